// The machine's IPv4 addresses, each with its netmask and interface, and the
// interfaces a broadcast can leave by, read through ioctl on an AF_INET
// socket (the service allows no other family, so neither netlink nor
// getifaddrs). The main thread and the broadcaster call them; no lock.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

#include "peer_table.h"

// The most addresses the list is read for, far above what a machine holds:
// the buffer doubles up to it and no further, so a list that never stops
// growing cannot take the node's memory.
inline constexpr int MOST_INTERFACE_ENTRIES = 1 << 16;

// Every IPv4 address of every interface, aliases and secondary addresses
// included; nothing when the list cannot be read, or when it holds
// `most_entries` addresses or more.
std::optional<std::vector<InterfaceAddress>> read_interface_addresses(
    int most_entries = MOST_INTERFACE_ENTRIES);

// An interface that can carry a broadcast by itself: up, broadcast-capable,
// not loopback, and its first IPv4 address.
struct BroadcastInterface {
  int ifindex = 0;
  in_addr address{};
  std::string name;
};

// Every such interface once, in the order the system lists their addresses;
// empty when there is none or the list cannot be read.
std::vector<BroadcastInterface> read_broadcast_interfaces();

// An interface that can carry the IPv6 announcement: up, multicast-capable,
// not loopback, and its first IPv6 link-local address.
struct MulticastInterface {
  int ifindex = 0;
  in6_addr address{};
  std::string name;
};

// Every such interface once, from /proc/net/if_inet6 (no netlink socket);
// empty when there is none or the list cannot be read. Addresses still being
// checked for duplicates (tentative) are passed over.
std::vector<MulticastInterface> read_multicast_interfaces();
