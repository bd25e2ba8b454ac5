#include "status_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "dashboard.h"
#include "http.h"
#include "log.h"
#include "metrics.h"
#include "status_connection.h"
#include "status_document.h"
#include "version.h"

namespace {

constexpr int LISTEN_BACKLOG = 128;
// After an accept error that is not part of normal operation (or a failed
// poll), the socket is left alone this long: a lasting error then costs a
// few calls a second instead of a spinning thread.
constexpr std::chrono::milliseconds FAILURE_PAUSE{100};
// A client sends its request right after its connect (on loopback within
// microseconds). While a connection accepted this recently still owes its
// request, the listening socket is left out of the poll: the next client's
// connect then does not wake the thread to find its request not sent yet,
// a wake that costs that client's own CPU. The thread still accepts on every
// turn, and turns at the latest when this time has passed.
constexpr std::chrono::milliseconds REQUEST_ON_ITS_WAY{1};
using Clock = StatusClock;

class StatusLoop {
 public:
  StatusLoop(int listen_fd, const NodeConfig& config, PeerTable& table,
             NodeCounters& counters, std::size_t max_connections,
             std::chrono::milliseconds time_limit)
      : listen_fd_(listen_fd),
        config_(config),
        table_(table),
        counters_(counters),
        max_connections_(max_connections),
        time_limit_(time_limit) {}

  [[noreturn]] void run() {
    for (;;) {
      const bool accept = wait();
      const auto now = Clock::now();
      step_connections(now);
      if (accept) accept_pending(now);
      answer_requests(now);
      responses_.expire(now);
    }
  }

 private:
  // Polls the connections that wait on their descriptors and, while there is
  // room and no failure pause, the listening socket, until one is ready or
  // the earliest time by which a connection, the pause, room for a newcomer
  // or the kept response wants a turn. Returns whether to accept in this
  // turn: the listening socket is ready, or it was left out only while a
  // request is on its way (REQUEST_ON_ITS_WAY).
  bool wait() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> wake;
    const auto wake_by = [&wake](Clock::time_point at) {
      if (!wake || at < *wake) wake = at;
    };
    polled_.clear();
    // The end of the newest connection's REQUEST_ON_ITS_WAY, while it lasts.
    std::optional<Clock::time_point> awaited;
    for (const Connection& c : connections_) {
      const Wait next = c.wait(now);
      if (next.events != 0) polled_.push_back(pollfd{c.fd, next.events, 0});
      wake_by(next.until);
      if (c.stage == Stage::kRequest && now < c.accepted + REQUEST_ON_ITS_WAY)
        awaited = c.accepted + REQUEST_ON_ITS_WAY;  // in accepted order
    }
    if (now < accept_resume_) wake_by(accept_resume_);
    const std::optional<Clock::time_point> room = room_from(now);
    if (room && *room > now) wake_by(*room);
    if (const auto expiry = responses_.expires_at()) wake_by(*expiry);
    const bool may_accept = now >= accept_resume_ && room && *room <= now;
    if (may_accept && awaited) wake_by(*awaited);
    const bool listening = may_accept && !awaited;
    if (listening) polled_.push_back(pollfd{listen_fd_, POLLIN, 0});
    int timeout = -1;
    if (wake) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      timeout = static_cast<int>(
          std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
    }
    if (poll(polled_.data(), polled_.size(), timeout) < 0) {
      const int error = errno;
      for (pollfd& p : polled_) p.revents = 0;
      // Only a shortage of kernel memory fails here; wait for it to pass.
      if (error != EINTR) std::this_thread::sleep_for(FAILURE_PAUSE);
    }
    return listening ? polled_.back().revents != 0 : may_accept;
  }

  // The one pass of a turn over the connections polled in wait(): each that
  // is ready, or waits on no descriptor, takes its step; then each that is
  // past its deadline ends. The closed ones leave the list.
  void step_connections(Clock::time_point now) {
    std::size_t slot = 0;
    for (Connection& c : connections_) {
      // In the order wait() polled them, one slot for each that waits on
      // its descriptor.
      bool ready = true;
      if (c.wait(now).events != 0) ready = polled_[slot++].revents != 0;
      if (ready) c.step(now, time_limit_);
      if (!c.closed() && now >= c.deadline) c.end();
    }
    std::erase_if(connections_, [](const Connection& c) { return c.closed(); });
  }

  // The one place where admission is decided: from when a connection
  // accepted can be held. At once while fewer than the bound are; else once
  // the oldest that has not sent its request has had its grace; never while
  // each has sent its request. Until then new connections wait in the backlog
  // (once it is full the kernel makes clients retry): each answer ends within
  // its time limit, while a connection accepted only to be closed would cost
  // its client the request.
  std::optional<Clock::time_point> room_from(Clock::time_point now) const {
    if (connections_.size() < max_connections_) return now;
    // In accepted order, so the first that may make room is the oldest.
    for (const Connection& c : connections_) {
      if (const auto from = c.may_make_room_from()) return from;
    }
    return std::nullopt;
  }

  bool has_room(Clock::time_point now) const {
    const std::optional<Clock::time_point> room = room_from(now);
    return room && *room <= now;
  }

  // Accepts every pending connection while there is room, so that the
  // backlog never fills.
  void accept_pending(Clock::time_point now) {
    while (has_room(now)) {
      const int fd =
          accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        // Out of descriptors or memory, or a fault of the socket itself:
        // retrying at once would only spin.
        accept_resume_ = now + FAILURE_PAUSE;
        return;
      }
      Connection accepted;
      accepted.fd = fd;
      accepted.accepted = now;
      accepted.deadline = now + time_limit_;
      accepted.counters = &counters_;
      accepted.routes = Routes{config_.metrics, config_.peer_detail};
      connections_.push_back(std::move(accepted));
      if (connections_.size() > max_connections_ && !make_room(now)) {
        // Every older connection turned out to have sent its request and is
        // being answered; the new one is refused rather than any answer cut.
        connections_.back().drop();
        connections_.pop_back();
        continue;
      }
      // A client sends its request with its connect or right after it: read
      // now, it is answered in this turn rather than after another poll.
      (void)connections_.back().read(now, time_limit_);
      if (connections_.back().closed()) connections_.pop_back();
    }
  }

  // Drops the connection that has waited longest without sending its
  // request, among those past their grace. One whose request has arrived
  // (readiness not polled yet) gets its read now instead, and the search goes
  // on. Returns false when no connection older than the newest could be let
  // go.
  bool make_room(Clock::time_point now) {
    for (auto c = connections_.begin(); c + 1 < connections_.end(); ++c) {
      const std::optional<Clock::time_point> from = c->may_make_room_from();
      if (!from || *from > now) continue;
      if (!c->read(now, time_limit_)) c->drop();
      if (c->closed()) {
        connections_.erase(c);
        return true;
      }
    }
    return false;
  }

  // Answers the requests read, oldest first, while the responses held (the
  // kept one and those being written) leave room in the budget; the others
  // wait, their time running, until a write ends.
  void answer_requests(Clock::time_point now) {
    for (Connection& c : connections_) {
      if (c.stage == Stage::kAnswer &&
          response_bytes_held() < RESPONSE_MEMORY_BUDGET) {
        handle_status(c, now);
      }
    }
    std::erase_if(connections_, [](const Connection& c) { return c.closed(); });
  }

  // Answers one request that passed the GET check: the document is built
  // under the table's lock, or kept from an earlier request while the table
  // has not changed (see ResponseCache); the metrics from one read of the
  // table; either is written after the lock is released, within the time
  // limit from the request's read.
  void handle_status(Connection& c, Clock::time_point now) {
    if (c.route == Route::kMetrics) {
      c.answer(std::make_shared<const std::string>(http_response(
          METRICS_TYPE, metrics_text(counters_.snapshot(), metrics_gauges()),
          true)));
      return;
    }
    // No Access-Control-Allow-Origin on these: a page of another origin
    // must not read the peers' addresses.
    if (c.route == Route::kPeers || c.route == Route::kDeparted) {
      std::string document;
      if (c.route == Route::kPeers) {
        table_.read([&](const PeerMap& peers) {
          document = peer_detail_document(peers, now, interface_name_now);
        });
      } else {
        table_.read_departed([&](const Departures& departed) {
          document = departed_document(departed, now, interface_name_now);
        });
      }
      c.answer(std::make_shared<const std::string>(
          http_response(JSON_TYPE, std::move(document), false)));
      return;
    }
    if (c.route == Route::kDashboard) {
      c.answer(std::make_shared<const std::string>(
          http_response(HTML_TYPE, std::string(dashboard_page()), false)));
      return;
    }
    c.answer(responses_.get(config_.host, table_, config_.ram, now));
  }

  // The gauges now; the peers and their total from one read of the table.
  MetricsGauges metrics_gauges() {
    MetricsGauges gauges;
    table_.read([&](const PeerMap& peers) {
      gauges.peers = peers.size();
      gauges.total_ram = total_ram(peers, config_.ram);
    });
    gauges.peers_capacity = table_.capacity();
    gauges.ram = config_.ram;
    gauges.version = PIM_NODE_VERSION;
    gauges.start_time_seconds = config_.start_time;
    return gauges;
  }

  // The bytes of the kept response and of those being written, each buffer
  // counted once.
  std::size_t response_bytes_held() {
    std::vector<const std::string*>& counted = counted_;
    counted.clear();  // keeps its room: no allocation per answer
    std::size_t bytes = 0;
    const auto count = [&](const std::string* buffer) {
      if (buffer == nullptr ||
          std::find(counted.begin(), counted.end(), buffer) != counted.end()) {
        return;
      }
      counted.push_back(buffer);
      bytes += buffer->size();
    };
    count(responses_.kept());
    for (const Connection& c : connections_) count(c.response.get());
    return bytes;
  }

  const int listen_fd_;
  const NodeConfig& config_;
  PeerTable& table_;
  NodeCounters& counters_;
  const std::size_t max_connections_;
  const std::chrono::milliseconds time_limit_;
  // Open connections in accepted order, so the first that may make room has
  // waited longest.
  std::vector<Connection> connections_;
  // The connections that wait on their descriptors, in order, then the
  // listening socket while it is polled.
  std::vector<pollfd> polled_;
  Clock::time_point accept_resume_{};
  // The buffers response_bytes_held has counted; kept for its room.
  std::vector<const std::string*> counted_;
  ResponseCache responses_;
};

}  // namespace

std::size_t connection_bound(std::uint64_t open_files) {
  if (open_files <= DESCRIPTOR_RESERVE) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(
      open_files - DESCRIPTOR_RESERVE, MAX_STATUS_CONNECTIONS));
}

void serve_status(int listen_fd, const NodeConfig& config, PeerTable& table,
                  NodeCounters& counters, std::size_t max_connections,
                  std::chrono::milliseconds time_limit) {
  StatusLoop(listen_fd, config, table, counters, max_connections, time_limit)
      .run();
}

void status_server(const NodeConfig& config,
                   const std::shared_ptr<PeerTable>& table,
                   const std::shared_ptr<NodeCounters>& counters) {
  const auto fail = [](int fd, int error) {
    if (fd >= 0) close(fd);
    log_line("status server error: " + os_error_text(error));
  };
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1, errno);
  const int enable = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) != 0)
    return fail(fd, errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(STATUS_PORT);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0)
    return fail(fd, errno);
  if (listen(fd, LISTEN_BACKLOG) != 0) return fail(fd, errno);
  rlimit open_files{};
  // Without a reading the bound is that of the usual limit of 1,024.
  const std::uint64_t limit =
      getrlimit(RLIMIT_NOFILE, &open_files) == 0 ? open_files.rlim_cur : 1024;
  serve_status(fd, config, *table, *counters, connection_bound(limit));
}
