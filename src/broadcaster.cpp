#include "broadcaster.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "announcement.h"
#include "interfaces.h"
#include "log.h"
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

// The announcement as the routed send carries it: signed, with `keys`, for
// `source`.
std::string datagram_for(const std::string& payload, const in_addr& source,
                         const RoomKeys& keys) {
  if (keys.empty()) return payload;
  return sign_announcement(payload, source, real_time_ms(), keys);
}

// Without a route the limited broadcast cannot leave by itself, but it can
// be sent out of each interface named in IP_PKTINFO, from that interface's
// address. Returns how many interfaces took it.
std::size_t send_by_each_interface(int fd, const std::string& payload,
                                   const RoomKeys& keys,
                                   const sockaddr_in& destination) {
  std::size_t sent = 0;
  for (const BroadcastInterface& out : read_broadcast_interfaces()) {
    std::string datagram = datagram_for(payload, out.address, keys);
    iovec piece{datagram.data(), datagram.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    msghdr message{};
    message.msg_name =
        const_cast<void*>(static_cast<const void*>(&destination));
    message.msg_namelen = sizeof destination;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = out.ifindex;
    info.ipi_spec_dst = out.address;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    // A failure on one interface leaves the others to carry it.
    if (sendmsg(fd, &message, MSG_NOSIGNAL) >= 0) ++sent;
  }
  return sent;
}

}  // namespace

void broadcast_loop(const NodeConfig& config, const RoomKeys& keys,
                    const std::shared_ptr<PeerTable>& table,
                    const std::shared_ptr<PeerLog>& log,
                    const std::shared_ptr<NodeCounters>& counters) {
  const int fd = open_broadcast_socket();
  if (fd < 0) return;
  const int enable = 1;
  // A failure here only means that every send below fails.
  (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable);
  const std::string payload = format_announcement(config);
  const sockaddr_in destination = broadcast_destination();
  bool failing = false;  // the last send failed and that has been said
  for (;;) {
    // Signed for the address the system picks now, so that an address
    // changed since the last cycle is the one signed for.
    const std::string datagram = datagram_for(
        payload, keys.empty() ? in_addr{} : broadcast_source(), keys);
    std::size_t sent = 0;
    int error = 0;
    if (sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&destination),
               sizeof destination) >= 0) {
      sent = 1;
    } else {
      error = errno;
      if (error == ENETUNREACH) {
        sent = send_by_each_interface(fd, payload, keys, destination);
      }
    }
    if (sent == 0) {
      // Said once per run of failures; the node keeps cycling either way.
      if (!failing) log_line("broadcast send error: " + os_error_text(error));
      failing = true;
      counters->count(BroadcastResult::kFailed);
    } else {
      failing = false;
      for (std::size_t i = 0; i < sent; ++i) {
        counters->count(BroadcastResult::kSent);
      }
    }
    counters->count_expired(
        expire_peers(*table, log.get(), MonotonicClock::now()));
    std::this_thread::sleep_for(BROADCAST_PERIOD);
  }
}
