/*
 * Sends HTTP GET questions to nodes over non-blocking loopback TCP connections and reads their
 * JSON replies. `ask` enters a namespace, starts a connect and queues an `Open`. `fill` adds one
 * pollfd per open question: POLLOUT until the request is sent, then POLLIN. `step` reads the
 * revents back in that same order, sends the request once the connect completes, and collects the
 * reply until the server closes or `kAnswerWithin` passes. Questions that have ended leave `open_`
 * before `on_answer_` runs, so a callback that asks again adds to the new list. `read_peers` and
 * `read_departed` turn a finished reply into hosts or entries.
 */
#include "churn_ask.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

namespace churn {

namespace {

constexpr std::string_view kStatusRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr std::string_view kDepartedRequest =
    "GET /departed HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// The JSON body of a 200 response, or a discarded value.
nlohmann::json body_of(std::string_view reply) {
  // The body starts four bytes past the blank line that ends the headers. A reply with no such
  // line, or with any status other than 200, yields discarded, which neither is_object nor
  // is_array accepts.
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 200 ") ||
      head_end == std::string_view::npos) {
    return nlohmann::json::value_t::discarded;
  }
  // With exceptions off, malformed JSON comes back as discarded instead of throwing.
  return nlohmann::json::parse(reply.substr(head_end + 4), nullptr, false);
}

// The string member `key` of `object`, or nothing.
std::optional<std::string> text_of(const nlohmann::json& object,
                                   const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Questions::~Questions() {
  // Questions still open here are closed without their callback ever being called.
  for (const Open& open : open_) close(open.fd);
}

void Questions::ask(int netns, const Question& question) {
  // The calling thread stays in this namespace, and a later ask with another netns switches it
  // again. A failure ends the whole program.
  if (setns(netns, CLONE_NEWNET) != 0) {
    std::perror("churn: setns");
    std::exit(1);
  }
  // Being non-blocking, connect returns at once and the poll loop learns of completion through
  // POLLOUT.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    on_answer_(question, std::nullopt);
    return;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(47833);
  // Either an immediate success or EINPROGRESS leaves the socket for step to finish. Any other
  // error is answered with nothing at once.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) !=
          0 &&
      errno != EINPROGRESS) {
    close(fd);
    on_answer_(question, std::nullopt);
    return;
  }
  open_.push_back(Open{question, fd, false, {}});
}

void Questions::fill(std::vector<pollfd>& fds) const {
  for (const Open& open : open_) {
    fds.push_back(
        {open.fd, static_cast<short>(open.sent ? POLLIN : POLLOUT), 0});
  }
}

void Questions::step(const std::vector<pollfd>& fds, std::size_t first,
                     double now) {
  // 0: goes on, 1: answered, 2: failed.
  std::vector<char> outcome(open_.size(), 0);
  for (std::size_t i = 0; i < open_.size(); ++i) {
    Open& open = open_[i];
    const short ready = fds[first + i].revents;
    // The first readiness of an unsent question means the connect finished; SO_ERROR tells whether
    // it succeeded, so a refused connection fails here.
    if (!open.sent && ready != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(open.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
          error != 0) {
        outcome[i] = 2;
        continue;
      }
      const std::string_view request =
          open.question.departed ? kDepartedRequest : kStatusRequest;
      // A fresh connection's send buffer takes the whole request at once.
      ssize_t sent;
      // Only EINTR is retried; a short send counts as a failure.
      do {
        sent = send(open.fd, request.data(), request.size(), MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      if (sent != static_cast<ssize_t>(request.size())) {
        outcome[i] = 2;
        continue;
      }
      open.sent = true;
    } else if (ready != 0) {
      char buffer[16384];
      // The socket is drained until it would block. EAGAIN keeps the outcome at 0 to wait for the
      // next POLLIN, 0 means the server closed and the reply is whole, and any other error fails.
      for (;;) {
        const ssize_t got = recv(open.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          open.reply.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) outcome[i] = 1;
        if (got < 0 && errno != EAGAIN) outcome[i] = 2;
        break;
      }
    }
    // The deadline is checked even for a question that just made progress. Asked at 10.0 and
    // stepped at 12.1, 2.1 > 2.0 fails it and drops any partial reply.
    if (outcome[i] == 0 && now - open.question.asked > kAnswerWithin) {
      outcome[i] = 2;
    }
  }
  // Splitting happens first and callbacks run after, so fds indices stay matched to open_
  // throughout the loop above.
  std::vector<Open> kept;
  kept.reserve(open_.size());
  std::vector<Open> ended;
  for (std::size_t i = 0; i < open_.size(); ++i) {
    if (outcome[i] == 0) {
      kept.push_back(std::move(open_[i]));
    } else {
      close(open_[i].fd);
      ended.push_back(std::move(open_[i]));
      if (outcome[i] == 2) ended.back().reply.clear();
    }
  }
  open_ = std::move(kept);
  // n walks ended in the same order as the nonzero outcomes were pushed.
  for (std::size_t i = 0, n = 0; i < outcome.size(); ++i) {
    if (outcome[i] == 0) continue;
    const Open& done = ended[n++];
    if (outcome[i] == 1) {
      // The view points into done.reply and is valid only during the callback, since ended is
      // destroyed on return.
      on_answer_(done.question, std::string_view(done.reply));
    } else {
      on_answer_(done.question, std::nullopt);
    }
  }
}

std::optional<std::vector<std::string>> read_peers(std::string_view reply) {
  const nlohmann::json document = body_of(reply);
  if (!document.is_object()) return std::nullopt;
  const auto peers = document.find("peers");
  if (peers == document.end() || !peers->is_array()) return std::nullopt;
  std::vector<std::string> hosts;
  for (const nlohmann::json& peer : *peers) {
    std::optional<std::string> host = text_of(peer, "host");
    // One peer without a string host rejects the whole document; an empty array gives an empty
    // vector.
    if (!host) return std::nullopt;
    hosts.push_back(std::move(*host));
  }
  return hosts;
}

std::optional<std::vector<DepartedEntry>> read_departed(
    std::string_view reply) {
  const nlohmann::json document = body_of(reply);
  if (!document.is_array()) return std::nullopt;
  std::vector<DepartedEntry> entries;
  for (const nlohmann::json& item : document) {
    std::optional<std::string> host = text_of(item, "host");
    std::optional<std::string> how = text_of(item, "how");
    // Each item must be an object with both string members, or the whole list is rejected.
    if (!host || !how) return std::nullopt;
    entries.push_back({std::move(*host), std::move(*how)});
  }
  return entries;
}

}  // namespace churn
