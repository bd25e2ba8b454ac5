#include "interfaces.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The list is asked for again with twice the room while it fills the
// buffer, since it may have grown between the two calls.
constexpr int FIRST_ENTRIES = 16;

IpAddress address_of(const sockaddr& address) {
  sockaddr_in inet{};
  std::memcpy(&inet, &address, sizeof inet);
  return IpAddress::from_v4(inet.sin_addr);
}

// The interface's entries as SIOCGIFCONF lists them (one for each IPv4
// address, named by the address's label), or nothing when they do not fit
// in `most_entries`.
// A descriptor and a count differ in meaning, not in type.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::optional<std::vector<ifreq>> list_addresses(int fd, int most_entries) {
  for (int entries = FIRST_ENTRIES; entries <= most_entries; entries *= 2) {
    std::vector<ifreq> requests(static_cast<std::size_t>(entries));
    ifconf list{};
    list.ifc_len = static_cast<int>(requests.size() * sizeof(ifreq));
    list.ifc_req = requests.data();
    if (ioctl(fd, SIOCGIFCONF, &list) != 0) return std::nullopt;
    const auto used = static_cast<std::size_t>(list.ifc_len) / sizeof(ifreq);
    if (used < requests.size()) {
      requests.resize(used);
      return requests;
    }
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 hexadecimal digits of an IPv6 address, as /proc lists it.
bool read_hex_address(const char* text, in6_addr& address) {
  for (std::size_t i = 0; i < sizeof address.s6_addr; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = high < 0 ? -1 : hex_value(text[2 * i + 1]);
    if (low < 0) return false;
    address.s6_addr[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> read_interface_addresses(
    int most_entries) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const auto requests = list_addresses(fd, most_entries);
  if (!requests) {
    close(fd);
    return std::nullopt;
  }
  std::vector<InterfaceAddress> addresses;
  for (const ifreq& listed : *requests) {
    if (listed.ifr_addr.sa_family != AF_INET) continue;
    InterfaceAddress own;
    own.address = address_of(listed.ifr_addr);
    // With the address given, the netmask asked for is that address's, not
    // the first one under the same label.
    ifreq request = listed;
    if (ioctl(fd, SIOCGIFNETMASK, &request) != 0) continue;  // gone meanwhile
    own.netmask = address_of(request.ifr_netmask);
    // An alias label ("eth0:1") names its interface's index.
    request = listed;
    if (ioctl(fd, SIOCGIFINDEX, &request) != 0) continue;
    own.ifindex = request.ifr_ifindex;
    addresses.push_back(own);
  }
  close(fd);
  return addresses;
}

std::vector<BroadcastInterface> read_broadcast_interfaces() {
  std::vector<BroadcastInterface> found;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return found;
  const auto requests = list_addresses(fd, MOST_INTERFACE_ENTRIES);
  if (requests) {
    for (const ifreq& listed : *requests) {
      if (listed.ifr_addr.sa_family != AF_INET) continue;
      ifreq request = listed;
      if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) continue;  // gone meanwhile
      const auto flags = static_cast<unsigned>(request.ifr_flags);
      if ((flags & IFF_UP) == 0 || (flags & IFF_BROADCAST) == 0 ||
          (flags & IFF_LOOPBACK) != 0) {
        continue;
      }
      request = listed;
      if (ioctl(fd, SIOCGIFINDEX, &request) != 0) continue;
      const int ifindex = request.ifr_ifindex;
      if (std::any_of(found.begin(), found.end(),
                      [&](const BroadcastInterface& known) {
                        return known.ifindex == ifindex;
                      })) {
        continue;
      }
      sockaddr_in inet{};
      std::memcpy(&inet, &listed.ifr_addr, sizeof inet);
      // An alias's label ("eth0:1") names its interface before the ':'.
      const std::string label(listed.ifr_name,
                              strnlen(listed.ifr_name, sizeof listed.ifr_name));
      found.push_back(BroadcastInterface{ifindex, inet.sin_addr,
                                         label.substr(0, label.find(':'))});
    }
  }
  close(fd);
  return found;
}

std::vector<MulticastInterface> read_multicast_interfaces() {
  std::vector<MulticastInterface> found;
  std::FILE* list = std::fopen("/proc/net/if_inet6", "re");
  if (list == nullptr) return found;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // "fe800000000000000000000000000001 02 40 20 80 eth0": the address, the
  // interface index, the prefix length, the scope and the flags in
  // hexadecimal, then the name.
  std::array<char, 33> hex{};
  unsigned ifindex = 0;
  unsigned prefix = 0;
  unsigned scope = 0;
  unsigned flags = 0;
  std::array<char, IF_NAMESIZE + 1> name{};
  constexpr unsigned LINK_SCOPE = 0x20;
  constexpr unsigned TENTATIVE = 0x40;
  while (fd >= 0 &&
         std::fscanf(list, "%32s %x %x %x %x %16s", hex.data(), &ifindex,
                     &prefix, &scope, &flags, name.data()) == 6) {
    if (scope != LINK_SCOPE || (flags & TENTATIVE) != 0) continue;
    const int index = static_cast<int>(ifindex);
    if (std::any_of(found.begin(), found.end(),
                    [&](const MulticastInterface& known) {
                      return known.ifindex == index;
                    })) {
      continue;
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(),
                strnlen(name.data(), IF_NAMESIZE - 1));
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) continue;  // gone meanwhile
    const auto interface_flags = static_cast<unsigned>(request.ifr_flags);
    if ((interface_flags & IFF_UP) == 0 ||
        (interface_flags & IFF_MULTICAST) == 0 ||
        (interface_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    MulticastInterface out;
    out.ifindex = index;
    out.name = name.data();
    if (!read_hex_address(hex.data(), out.address)) continue;
    found.push_back(std::move(out));
  }
  if (fd >= 0) close(fd);
  std::fclose(list);
  return found;
}
