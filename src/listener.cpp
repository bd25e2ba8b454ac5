#include "listener.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "announcement.h"
#include "log.h"
#include "room_filter.h"
#include "udp_socket.h"

namespace {

// Only a sender on the link sends to the group with this hop limit: a
// datagram that crossed a router arrives with less.
constexpr int LINK_HOP_LIMIT = 255;

// Room for the control messages the listener asks for: the arrival
// interface, and on IPv6 the hop limit too.
struct ControlBuffer {
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in6_pktinfo)) +
                                        CMSG_SPACE(sizeof(int))> bytes;
};

// What the control messages of a received datagram say: the index of the
// interface it arrived on (0 when none says) and, on IPv6, its hop limit.
struct Arrival {
  int ifindex = 0;
  std::optional<int> hop_limit;
};

Arrival arrival_of(msghdr& message) {
  Arrival arrival;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
        header->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      arrival.ifindex = info.ipi_ifindex;
    } else if (header->cmsg_level == IPPROTO_IPV6 &&
               header->cmsg_type == IPV6_PKTINFO &&
               header->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      arrival.ifindex = static_cast<int>(info.ipi6_ifindex);
    } else if (header->cmsg_level == IPPROTO_IPV6 &&
               header->cmsg_type == IPV6_HOPLIMIT &&
               header->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int hops = 0;
      std::memcpy(&hops, CMSG_DATA(header), sizeof hops);
      arrival.hop_limit = hops;
    }
  }
  return arrival;
}

// A listener's socket, bound to the discovery port with the room filter
// attached first, so that no datagram is ever queued unfiltered; or -1 after
// the bind error line. With `v6`, the IPv6 one of --ipv6.
int open_listen_socket(std::string_view room, bool v6) {
  const std::string_view what =
      v6 ? "listen bind error (IPv6): " : "listen bind error: ";
  const int fd = new_udp_socket(what, v6 ? AF_INET6 : AF_INET);
  if (fd < 0) return -1;
  if (const int error = attach_room_filter(fd, room); error != 0) {
    log_line(room_filter_refused_line(error));
  }
  if (!bind_udp_socket(fd, DISCOVERY_PORT, what, v6)) return -1;
  timeval timeout{};
  timeout.tv_sec = RECEIVE_TIMEOUT.count();
  // Without the timeout the receive simply blocks; nothing depends on it.
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Room for the datagrams of a flood that arrive while the listener waits
  // for the table lock (a status document of a full table holds it for a
  // few milliseconds): a peer announcing at a steady phase to such waits
  // would otherwise lose every announcement. The system caps it at
  // net.core.rmem_max; a failure only leaves the default.
  const int receive_buffer = RECEIVE_BUFFER_BYTES;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                   sizeof receive_buffer);
  return fd;
}

// The listener's state across batches: its buffers, its lines and what the
// machine's interfaces were when last looked at.
class Listener {
 public:
  Listener(int fd, int fd6, std::string_view room, const RoomKeys& keys,
           PeerTable& table, PeerLog* log, NodeCounters& counters,
           RoomKeyLog& key_log, const InterfaceSelection* selection)
      : fd_(fd),
        fd6_(fd6),
        room_(room),
        keys_(keys),
        table_(table),
        log_(log),
        counters_(counters),
        key_log_(key_log),
        selection_(selection) {
    // Each datagram comes with the interface it arrived on, which decides
    // whether its source is on-link. Without the option every source counts
    // as off-link, which matters only once the table is full.
    const int enable = 1;
    (void)setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &enable, sizeof enable);
    if (fd6 >= 0) {
      (void)setsockopt(fd6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &enable,
                       sizeof enable);
      // Without it no datagram on IPv6 is taken for one from the link.
      (void)setsockopt(fd6, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &enable,
                       sizeof enable);
    }
    for (std::size_t i = 0; i < RECEIVE_BATCH; ++i) {
      pieces_[i] = iovec{buffers_[i].data(), buffers_[i].size()};
      messages_[i] = mmsghdr{};
      messages_[i].msg_hdr.msg_name = &sources_[i];
      messages_[i].msg_hdr.msg_iov = &pieces_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
      messages_[i].msg_hdr.msg_control = controls_[i].bytes.data();
      messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
      messages_[i].msg_hdr.msg_controllen = sizeof(ControlBuffer::bytes);
    }
    if (fd6_ >= 0) follow_interfaces(MonotonicClock::now());
  }

  [[noreturn]] void run() {
    for (;;) {
      if (fd6_ < 0) {
        // Blocks (up to the receive timeout) for the first datagram only,
        // then takes whatever else is already queued.
        take(fd_, MSG_WAITFORONE);
        gather(filled_, filled_ == RECEIVE_BATCH);
        continue;
      }
      std::array<pollfd, 2> both = {pollfd{fd_, POLLIN, 0},
                                    pollfd{fd6_, POLLIN, 0}};
      const int ready = poll(both.data(), both.size(),
                             static_cast<int>(RECEIVE_TIMEOUT.count() * 1000));
      if (ready <= 0) {
        idle(ready == 0 || errno == EINTR ? EAGAIN : errno);
        continue;
      }
      std::size_t received = 0;
      bool full = false;
      for (const pollfd& socket : both) {
        if (socket.revents == 0) continue;
        take(socket.fd, MSG_DONTWAIT);
        received += filled_;
        full = full || filled_ == RECEIVE_BATCH;
      }
      gather(received, full);
    }
  }

 private:
  // One receive on `fd` and the batch it brings. A longer datagram is cut to
  // its buffer; its rest is lost.
  void take(int fd, int flags) {
    // A receive overwrites the name and control lengths of the headers it
    // filled with the lengths it stored, and no others: only those are set
    // again, so that a wake touches no more of the batch than it used.
    for (std::size_t i = 0; i < filled_; ++i) {
      messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
      messages_[i].msg_hdr.msg_controllen = sizeof(ControlBuffer::bytes);
    }
    const int received =
        recvmmsg(fd, messages_.data(), RECEIVE_BATCH, flags, nullptr);
    if (received < 0) {
      filled_ = 0;
      idle(errno);
      return;
    }
    filled_ = static_cast<std::size_t>(received);
    record(filled_);
  }

  // After a wake that took `received` datagrams (`full`: a batch was full),
  // waits as the gatherer says.
  void gather(std::size_t received, bool full) {
    const std::chrono::nanoseconds wait =
        gatherer_.wait_after(received, full, recorded_at_);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }

  // After a receive that brought nothing (its timeout, or an error): lines
  // held back are written when due, and an error other than the timeout
  // costs a pause, so that one that persists cannot spin.
  void idle(int error) {
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
      std::this_thread::sleep_for(RECEIVE_FAILURE_PAUSE);
    }
    const MonotonicClock::time_point now = MonotonicClock::now();
    report_table_full(table_full_, table_.capacity(), now);
    if (!keys_.empty()) key_log_.report(now);
    if (fd6_ >= 0) follow_interfaces(now);
  }

  // With a selection, the interfaces it picks; with --ipv6, the group joined
  // on each interface that can carry the IPv6 announcement. Looked at again
  // once a period.
  void follow_interfaces(MonotonicClock::time_point now) {
    if (followed_at_ && now - *followed_at_ < BROADCAST_PERIOD) return;
    followed_at_ = now;
    if (selection_ != nullptr) {
      picked_.clear();
      for (const BroadcastInterface& in : selected_interfaces(*selection_)) {
        picked_.push_back(in.ifindex);
      }
    }
    if (fd6_ < 0) return;
    std::vector<MulticastInterface> interfaces =
        selection_ != nullptr ? selected_multicast_interfaces(*selection_)
                              : read_multicast_interfaces();
    std::vector<int> now_joined;
    for (const MulticastInterface& in : interfaces) {
      if (selection_ != nullptr) picked_.push_back(in.ifindex);
      const bool was = std::find(joined_.begin(), joined_.end(), in.ifindex) !=
                       joined_.end();
      ipv6_mreq request{};
      request.ipv6mr_multiaddr = discovery_group();
      request.ipv6mr_interface = static_cast<unsigned>(in.ifindex);
      // A failure leaves that interface unheard until the next look.
      if (was || setsockopt(fd6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request,
                            sizeof request) == 0) {
        now_joined.push_back(in.ifindex);
      }
    }
    for (const int gone : joined_) {
      if (std::find(now_joined.begin(), now_joined.end(), gone) !=
          now_joined.end()) {
        continue;
      }
      ipv6_mreq request{};
      request.ipv6mr_multiaddr = discovery_group();
      request.ipv6mr_interface = static_cast<unsigned>(gone);
      // An interface that went away took its membership with it.
      (void)setsockopt(fd6_, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &request,
                       sizeof request);
    }
    joined_.swap(now_joined);
  }

  // The outcome of a datagram dropped before it is read, or nothing.
  std::optional<Outcome> dropped(const Source& source,
                                 const Arrival& arrival) const {
    if (source.addr.v6 && arrival.hop_limit.value_or(0) != LINK_HOP_LIMIT) {
      return Outcome::kNotFromLink;
    }
    if (selection_ != nullptr && std::find(picked_.begin(), picked_.end(),
                                           source.ifindex) == picked_.end()) {
      return Outcome::kOtherInterface;
    }
    return std::nullopt;
  }

  // Reads, records, reports and counts the `received` datagrams of a batch.
  void record(std::size_t received) {
    const bool keyed = !keys_.empty();
    // One reading for the batch: its datagrams arrived together.
    const std::int64_t now_ms = keyed ? real_time_ms() : 0;
    if (selection_ != nullptr || fd6_ >= 0) {
      follow_interfaces(MonotonicClock::now());
    }
    std::size_t count = 0;
    bool any_heard = false;
    for (std::size_t i = 0; i < received; ++i) {
      msghdr& header = messages_[i].msg_hdr;
      const Arrival arrival = arrival_of(header);
      Source source{IpAddress{}, arrival.ifindex};
      const sockaddr_in6& from = sources_[i];
      if (from.sin6_family == AF_INET6 && header.msg_namelen >= sizeof from) {
        source.addr = IpAddress::from_v6(from.sin6_addr, from.sin6_scope_id);
      } else if (from.sin6_family == AF_INET &&
                 header.msg_namelen >= sizeof(sockaddr_in)) {
        sockaddr_in v4{};
        std::memcpy(&v4, &from, sizeof v4);
        source.addr = IpAddress::from_v4(v4.sin_addr);
      } else {
        continue;
      }
      HeardPeer& peer = batch_[count++];
      if (const std::optional<Outcome> outcome = dropped(source, arrival)) {
        peer = HeardPeer{};
        peer.addr = source.addr;
        peer.outcome = *outcome;
        continue;
      }
      peer = decode_datagram(
          std::string_view(buffers_[i].data(), messages_[i].msg_len), source,
          room_, keys_, now_ms);
      any_heard = any_heard || peer.outcome == Outcome::kHeard;
    }
    const std::span heard(batch_.data(), count);
    std::size_t displaced_count = 0;
    if (any_heard) {
      displaced_.clear();
      displaced_count =
          table_.record_peer(heard, log_ != nullptr ? &displaced_ : nullptr);
    }
    const MonotonicClock::time_point now = MonotonicClock::now();
    recorded_at_ = now;
    if (any_heard) {
      report_recorded(heard, displaced_count, displaced_, table_.capacity(),
                      log_, table_full_, now);
    }
    std::array<std::uint64_t, OUTCOMES> outcomes{};
    for (const HeardPeer& peer : heard) {
      ++outcomes[static_cast<std::size_t>(peer.outcome)];
      if (!keyed) continue;
      key_log_.ignored(peer.outcome, peer.addr);
      // Only a time stamp off the clock says anything about the clocks; an
      // older one from a known address is a replay or a reordering.
      if (peer.outcome == Outcome::kOutOfTime && !peer.fresh) {
        key_log_.clock_off(peer.addr, *peer.ts - now_ms, now);
      }
    }
    if (keyed) key_log_.report(now);
    counters_.count_received(received);
    for (std::size_t i = 0; i < OUTCOMES; ++i) {
      if (outcomes[i] != 0) {
        counters_.count(static_cast<Outcome>(i), outcomes[i]);
      }
    }
    if (displaced_count != 0) counters_.count_displaced(displaced_count);
  }

  const int fd_;
  const int fd6_;  // -1 without --ipv6
  const std::string_view room_;
  const RoomKeys& keys_;
  PeerTable& table_;
  PeerLog* const log_;
  NodeCounters& counters_;
  RoomKeyLog& key_log_;
  const InterfaceSelection* const selection_;
  std::array<std::array<char, DATAGRAM_BUFFER_SIZE>, RECEIVE_BATCH> buffers_;
  std::array<sockaddr_in6, RECEIVE_BATCH> sources_;
  std::array<ControlBuffer, RECEIVE_BATCH> controls_;
  std::array<iovec, RECEIVE_BATCH> pieces_;
  std::array<mmsghdr, RECEIVE_BATCH> messages_;
  std::array<HeardPeer, RECEIVE_BATCH> batch_;
  std::size_t filled_ = 0;  // headers the last receive filled
  std::vector<Peer> displaced_;
  TableFullLog table_full_;
  // The interfaces the selection picked, and the interfaces whose group
  // membership the IPv6 socket holds, when last looked at.
  std::vector<int> picked_;
  std::vector<int> joined_;
  std::optional<MonotonicClock::time_point> followed_at_;
  MonotonicClock::time_point recorded_at_{};  // when the last batch was
  Gatherer gatherer_;
};

}  // namespace

std::string room_filter_refused_line(int error) {
  return "room filter not attached: " + os_error_text(error) +
         "; datagrams of other rooms reach the listener";
}

void listen_loop(const NodeConfig& config, const RoomKeys& keys,
                 const std::shared_ptr<PeerTable>& table,
                 const std::shared_ptr<PeerLog>& log,
                 const std::shared_ptr<NodeCounters>& counters) {
  const int fd = open_listen_socket(config.room, false);
  if (fd < 0) return;
  // Without its socket, IPv6 is only announced, not heard.
  const int fd6 = config.ipv6 ? open_listen_socket(config.room, true) : -1;
  RoomKeyLog key_log;
  std::optional<InterfaceSelection> selection;
  if (config.interfaces) {
    selection = parse_interface_list(*config.interfaces);
  }
  receive_datagrams(fd, config.room, keys, *table, log.get(), *counters,
                    key_log, selection ? &*selection : nullptr, fd6);
}

void receive_datagrams(int fd, std::string_view room, const RoomKeys& keys,
                       PeerTable& table, PeerLog* log, NodeCounters& counters,
                       RoomKeyLog& key_log, const InterfaceSelection* selection,
                       int fd6) {
  // Its buffers are about 50 KB: on the heap, not the thread's stack.
  auto listener = std::make_unique<Listener>(fd, fd6, room, keys, table, log,
                                             counters, key_log, selection);
  listener->run();
}
