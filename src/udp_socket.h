// What the broadcaster and the listener share below them: the discovery port,
// their UDP sockets and where a broadcast goes and comes from. Each worker
// calls these for its own socket only; no lock.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string_view>

inline constexpr std::uint16_t DISCOVERY_PORT = 47832;
// The broadcaster announces once a period; what follows the machine's
// interfaces catches up within one.
inline constexpr std::chrono::seconds BROADCAST_PERIOD{3};

// The IPv6 link-local group that --ipv6 announces to, on port 47832.
in6_addr discovery_group();

// A new UDP socket of `family` (AF_INET, or AF_INET6 for IPv6 only),
// close-on-exec, or -1 after printing the bind error line that starts with
// `what` ("listen bind error: ", say).
int new_udp_socket(std::string_view what, int family = AF_INET);

// Binds `fd` to 0.0.0.0:`port`, or [::]:`port` with `v6` (0: a port the
// system chooses), and returns true; otherwise closes it, prints the line
// that starts with `what` and returns false. A bind to a taken port gives way
// a few times, a few milliseconds apart, before the port counts as taken: the
// broadcaster may hold it for a moment (see open_broadcast_socket).
bool bind_udp_socket(int fd, std::uint16_t port, std::string_view what,
                     bool v6 = false);

// 255.255.255.255:47832.
sockaddr_in broadcast_destination();

// The source address that the system gives a broadcast sent now, as its
// receivers see it: that of a UDP socket connected to the broadcast
// destination (connecting sends nothing). 0.0.0.0 when there is none, for
// then the send fails as well.
in_addr broadcast_source();
