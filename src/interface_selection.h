// Which interfaces --interfaces selects: the LIST grammar, and the machine's
// interfaces that it picks. The broadcaster and the listener each keep a
// selection of their own and apply it every few seconds; no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "interfaces.h"

// LIST as given: comma-separated items, each "all" (every interface that can
// carry an announcement), an interface name or a shell-style pattern
// ("eth*", "enp?s0"); an item that starts with '!' removes what it matches.
// Empty items are passed over.
struct InterfaceSelection {
  struct Item {
    std::string pattern;  // "*" for all
    bool exclude = false;
  };
  std::vector<Item> items;
};

InterfaceSelection parse_interface_list(std::string_view list);

// Whether the interface called `name` is selected: an item that is not an
// exclusion matches it, and no exclusion does. Only interfaces that can
// carry an announcement are ever asked about.
bool selects(const InterfaceSelection& selection, std::string_view name);

// The items, as given (with their '!'), that match none of `names` (all
// counts as matching any interface at all).
std::vector<std::string> unmatched_items(const InterfaceSelection& selection,
                                         const std::vector<std::string>& names);

// The interfaces that `selection` picks now among those that can carry an
// announcement (read_broadcast_interfaces).
std::vector<BroadcastInterface> selected_interfaces(
    const InterfaceSelection& selection);

// The interfaces that `selection` picks now among those that can carry the
// IPv6 announcement (read_multicast_interfaces).
std::vector<MulticastInterface> selected_multicast_interfaces(
    const InterfaceSelection& selection);

// The names of the network interfaces now (/proc/net/dev, this network
// namespace's), in name order; empty when they cannot be read.
std::vector<std::string> interface_names();
