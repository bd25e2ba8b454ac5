#include "broadcaster.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "announcement.h"
#include "interface_selection.h"
#include "interfaces.h"
#include "log.h"
#include "text_format.h"
#include "udp_socket.h"

namespace {

constexpr std::string_view BIND_ERROR = "broadcast bind error: ";

std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// A UDP socket on a port the system chose, or -1 after the bind error line.
int open_udp_socket_any_port() {
  const int fd = new_udp_socket(BIND_ERROR);
  if (fd < 0 || !bind_udp_socket(fd, 0, BIND_ERROR)) return -1;
  return fd;
}

// The broadcaster's socket. The discovery port lies inside the ephemeral
// range, and the broadcaster binds before the listener: a socket that got it
// is replaced by one bound while it is still held, so the system must pick
// another port. The listener's bind, racing with this on its own thread,
// gives way a few times before it fails.
int open_broadcast_socket() {
  const int fd = open_udp_socket_any_port();
  if (fd < 0 || bound_port(fd) != DISCOVERY_PORT) return fd;
  const int other = open_udp_socket_any_port();
  close(fd);
  return other;
}

// The announcement, signed with `keys` for `source` (as is without a key).
std::string datagram_for(const std::string& payload, const IpAddress& source,
                         const RoomKeys& keys) {
  if (keys.empty()) return payload;
  return sign_announcement(payload, source, real_time_ms(), keys);
}

// How many datagrams left, and the error of the last send that failed.
struct Sent {
  std::size_t datagrams = 0;
  int error = 0;
};

// Sends `datagram` to `destination` with the one control message `info`
// (an in_pktinfo or in6_pktinfo, naming the interface and the source it
// leaves by), and counts it in `sent`. A failure on one interface leaves the
// others to carry the announcement.
template <typename Address, typename Info>
void send_out_of(int fd, std::string& datagram, const Address& destination,
                 const Info& info, Sent& sent) {
  constexpr bool v6 = std::is_same_v<Info, in6_pktinfo>;
  iovec piece{datagram.data(), datagram.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(Info))> control{};
  msghdr message{};
  message.msg_name = const_cast<void*>(static_cast<const void*>(&destination));
  message.msg_namelen = sizeof destination;
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  header->cmsg_type = v6 ? IPV6_PKTINFO : IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(Info));
  std::memcpy(CMSG_DATA(header), &info, sizeof info);
  if (sendmsg(fd, &message, MSG_NOSIGNAL) >= 0) {
    ++sent.datagrams;
  } else {
    sent.error = errno;
  }
}

// The limited broadcast sent out of each of `interfaces`, named in
// IP_PKTINFO, from that interface's address: it leaves by that interface
// whether or not a route would take it there.
Sent send_by_each_interface(int fd, const std::string& payload,
                            const RoomKeys& keys,
                            const sockaddr_in& destination,
                            const std::vector<BroadcastInterface>& interfaces) {
  Sent sent;
  for (const BroadcastInterface& out : interfaces) {
    std::string datagram =
        datagram_for(payload, IpAddress::from_v4(out.address), keys);
    in_pktinfo info{};
    info.ipi_ifindex = out.ifindex;
    info.ipi_spec_dst = out.address;
    send_out_of(fd, datagram, destination, info, sent);
  }
  return sent;
}

// The announcement to the IPv6 group out of each of `interfaces`, named in
// IPV6_PKTINFO with its link-local address as the source, signed for that
// address with a room key.
Sent send_to_group(int fd, const std::string& payload, const RoomKeys& keys,
                   const std::vector<MulticastInterface>& interfaces) {
  Sent sent;
  for (const MulticastInterface& out : interfaces) {
    const auto ifindex = static_cast<std::uint32_t>(out.ifindex);
    std::string datagram =
        datagram_for(payload, IpAddress::from_v6(out.address, ifindex), keys);
    sockaddr_in6 destination{};
    destination.sin6_family = AF_INET6;
    destination.sin6_addr = discovery_group();
    destination.sin6_port = htons(DISCOVERY_PORT);
    destination.sin6_scope_id = ifindex;
    in6_pktinfo info{};
    info.ipi6_addr = out.address;
    info.ipi6_ifindex = ifindex;
    send_out_of(fd, datagram, destination, info, sent);
  }
  return sent;
}

// The IPv6 socket of --ipv6, or -1 after its bind error line.
int open_group_socket() {
  constexpr std::string_view WHAT = "broadcast bind error (IPv6): ";
  const int fd = new_udp_socket(WHAT, AF_INET6);
  if (fd < 0 || !bind_udp_socket(fd, 0, WHAT, true)) return -1;
  // Only a sender on the link sends with 255, and receivers check for it.
  const int hops = 255;
  (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
  return fd;
}

// The names of the interfaces of both lists, each once, joined with ", ".
std::string names_of(const std::vector<BroadcastInterface>& v4,
                     const std::vector<MulticastInterface>& v6) {
  std::vector<std::string> names;
  names.reserve(v4.size() + v6.size());
  for (const BroadcastInterface& out : v4) names.push_back(out.name);
  for (const MulticastInterface& out : v6) names.push_back(out.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined.append(", ");
    append_json_escaped(joined, name);
  }
  return joined;
}

// With --interfaces: the selection, and whether it was last found empty
// (said once when it becomes so, and once when it is no longer).
struct Selected {
  InterfaceSelection selection;
  bool empty = false;
};

// Says once at start each item of the selection that matches no interface.
void report_unmatched(const InterfaceSelection& selection) {
  for (const std::string& item :
       unmatched_items(selection, interface_names())) {
    std::string line = "--interfaces: ";
    append_json_escaped(line, item);
    log_line(line + " matches no interface");
  }
}

// One period's announcement: with --interfaces out of each selected
// interface; otherwise routed, or, when no route can take it, out of each
// interface that can carry it. With `fd6` (--ipv6) also to the IPv6 group on
// each interface that can carry that, or each selected one. The error is the
// IPv4 send's when nothing left.
Sent announce(int fd, int fd6, const std::string& payload, const RoomKeys& keys,
              const sockaddr_in& destination, Selected* selected) {
  if (selected != nullptr) {
    const std::vector<BroadcastInterface> chosen =
        selected_interfaces(selected->selection);
    std::vector<MulticastInterface> chosen6;
    if (fd6 >= 0) chosen6 = selected_multicast_interfaces(selected->selection);
    const bool empty = chosen.empty() && chosen6.empty();
    if (empty != selected->empty) {
      log_line(empty ? "--interfaces: nothing to announce on"
                     : "--interfaces: announcing on " +
                           names_of(chosen, chosen6));
      selected->empty = empty;
    }
    Sent sent = send_by_each_interface(fd, payload, keys, destination, chosen);
    const Sent sent6 = send_to_group(fd6, payload, keys, chosen6);
    sent.datagrams += sent6.datagrams;
    if (sent.error == 0) sent.error = sent6.error;
    return sent;
  }
  Sent sent;
  if (fd6 >= 0)
    sent = send_to_group(fd6, payload, keys, read_multicast_interfaces());
  // Signed for the address the system picks now, so that an address
  // changed since the last cycle is the one signed for.
  const std::string datagram = datagram_for(
      payload,
      keys.empty() ? IpAddress{} : IpAddress::from_v4(broadcast_source()),
      keys);
  if (sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&destination),
             sizeof destination) >= 0) {
    return Sent{sent.datagrams + 1, 0};
  }
  const int error = errno;
  if (error == ENETUNREACH) {
    sent.datagrams += send_by_each_interface(fd, payload, keys, destination,
                                             read_broadcast_interfaces())
                          .datagrams;
  }
  // Said as the routed send failed, unless an interface took it.
  return Sent{sent.datagrams, error};
}

// Waits until `until`, polling `fd` meanwhile; true when it became readable
// first.
bool readable_before(int fd, MonotonicClock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        until - MonotonicClock::now());
    if (left.count() <= 0) return false;
    pollfd wanted{fd, POLLIN, 0};
    const int ready = poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      // Only a shortage of kernel memory fails here: the period is kept.
      std::this_thread::sleep_until(until);
      return false;
    }
  }
}

// The broadcaster's answer to main: `paths` + 1, so that 0 paths is an answer.
void answer(const Farewell& farewell, std::size_t paths) {
  const std::uint64_t value = paths + 1;
  // A failure leaves main to time out and say 0 paths.
  (void)!write(farewell.answered, &value, sizeof value);
}

// A signed goodbye must be later than the last announcement, whose time
// stamp was read at or before `last_signed_ms`; the clock is given up to
// this long to pass it (a clock set back further makes receivers refuse the
// goodbye, and the peer is forgotten as a silent one).
constexpr std::chrono::milliseconds GOODBYE_CLOCK_WAIT{100};

void wait_past(std::int64_t last_signed_ms) {
  const auto until = MonotonicClock::now() + GOODBYE_CLOCK_WAIT;
  while (real_time_ms() <= last_signed_ms && MonotonicClock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
}

}  // namespace

std::optional<Farewell> open_farewell() {
  Farewell farewell;
  farewell.asked = eventfd(0, EFD_CLOEXEC);
  if (farewell.asked < 0) return std::nullopt;
  farewell.answered = eventfd(0, EFD_CLOEXEC);
  if (farewell.answered < 0) {
    const int error = errno;
    close(farewell.asked);
    errno = error;
    return std::nullopt;
  }
  return farewell;
}

std::size_t say_goodbye(const Farewell& farewell,
                        std::chrono::milliseconds limit) {
  const std::uint64_t one = 1;
  if (write(farewell.asked, &one, sizeof one) != sizeof one) return 0;
  if (!readable_before(farewell.answered, MonotonicClock::now() + limit)) {
    return 0;
  }
  std::uint64_t value = 0;
  if (read(farewell.answered, &value, sizeof value) != sizeof value ||
      value == 0) {
    return 0;
  }
  return static_cast<std::size_t>(value - 1);
}

std::string format_left(std::size_t paths) {
  return "left: goodbye sent on " + std::to_string(paths) +
         (paths == 1 ? " path" : " paths");
}

void broadcast_loop(const NodeConfig& config, const RoomKeys& keys,
                    const std::shared_ptr<PeerTable>& table,
                    const std::shared_ptr<PeerLog>& log,
                    const std::shared_ptr<NodeCounters>& counters,
                    std::optional<Farewell> farewell) {
  const int fd = open_broadcast_socket();
  if (fd < 0) {
    if (farewell) answer(*farewell, 0);
    return;
  }
  const int enable = 1;
  // A failure here only means that every send below fails.
  (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable);
  const std::string payload = format_announcement(config);
  const sockaddr_in destination = broadcast_destination();
  const int fd6 = config.ipv6 ? open_group_socket() : -1;
  std::optional<Selected> selected;
  if (config.interfaces) {
    selected = Selected{parse_interface_list(*config.interfaces)};
    report_unmatched(selected->selection);
  }
  bool failing = false;  // the last send failed and that has been said
  std::int64_t last_signed_ms = 0;
  for (;;) {
    const Sent sent = announce(fd, fd6, payload, keys, destination,
                               selected ? &*selected : nullptr);
    if (!keys.empty()) last_signed_ms = real_time_ms();
    // With --interfaces, nothing selected is said on its own line; an
    // interface that went away is simply no longer sent on.
    const bool nothing_tried = selected && selected->empty;
    if (sent.datagrams == 0 && !nothing_tried) {
      // Said once per run of failures; the node keeps cycling either way.
      if (!failing) {
        log_line("broadcast send error: " + os_error_text(sent.error));
      }
      failing = true;
      counters->count(BroadcastResult::kFailed);
    } else if (sent.datagrams != 0) {
      failing = false;
      for (std::size_t i = 0; i < sent.datagrams; ++i) {
        counters->count(BroadcastResult::kSent);
      }
    }
    counters->count_expired(
        expire_peers(*table, log.get(), MonotonicClock::now()));
    if (!farewell) {
      std::this_thread::sleep_for(BROADCAST_PERIOD);
      continue;
    }
    if (!readable_before(farewell->asked,
                         MonotonicClock::now() + BROADCAST_PERIOD)) {
      continue;
    }
    if (!keys.empty()) wait_past(last_signed_ms);
    const Sent goodbye = announce(fd, fd6, format_goodbye(config), keys,
                                  destination, selected ? &*selected : nullptr);
    answer(*farewell, goodbye.datagrams);
    return;
  }
}
