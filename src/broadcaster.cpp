#include "broadcaster.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include "announcement.h"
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
  std::string signed_payload;
  bool failing = false;  // the last send failed and that has been said
  for (;;) {
    // Signed for the address the system picks now, so that an address
    // changed since the last cycle is the one signed for.
    if (!keys.empty()) {
      signed_payload =
          sign_announcement(payload, broadcast_source(), real_time_ms(), keys);
    }
    const std::string& datagram = keys.empty() ? payload : signed_payload;
    const ssize_t sent = sendto(
        fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
        reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    if (sent < 0) {
      const int error = errno;
      // Said once per run of failures; the node keeps cycling either way.
      if (!failing) {
        log_line("broadcast send error: " + os_error_text(error));
      }
      failing = true;
      counters->count(BroadcastResult::kFailed);
    } else {
      failing = false;
      counters->count(BroadcastResult::kSent);
    }
    counters->count_expired(
        expire_peers(*table, log.get(), MonotonicClock::now()));
    std::this_thread::sleep_for(BROADCAST_PERIOD);
  }
}
