/*
 * Turns the comma-separated interface LIST into include and exclude items, and tests interface
 * names against them with shell-style fnmatch patterns, where any matching exclusion beats every
 * inclusion. It reports which items match none of a set of names, and narrows the broadcast and
 * IPv6 multicast interface lists from interfaces.h to the selected ones. interface_names reads the
 * current names from /proc/net/dev, sorted.
 */
#include "interface_selection.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

bool matches(const InterfaceSelection::Item& item, const std::string& name) {
  return fnmatch(item.pattern.c_str(), name.c_str(), 0) == 0;
}

}  // namespace

// Each pass takes the text up to the next comma; an item that is empty, or is "!" alone, adds
// nothing. Example: "eth*,!eth1,,all" gives eth* (include), eth1 (exclude) and * (include).
InterfaceSelection parse_interface_list(std::string_view list) {
  InterfaceSelection selection;
  for (;;) {
    const std::size_t comma = list.find(',');
    std::string_view text = list.substr(0, comma);
    InterfaceSelection::Item item;
    if (text.starts_with('!')) {
      item.exclude = true;
      text.remove_prefix(1);
    }
    if (!text.empty()) {
      item.pattern = text == "all" ? "*" : std::string(text);
      selection.items.push_back(std::move(item));
    }
    if (comma == std::string_view::npos) return selection;
    list.remove_prefix(comma + 1);
  }
}

// The order of items does not matter for exclusions: "!eth1,eth*" still rejects eth1. An empty
// selection selects nothing.
bool selects(const InterfaceSelection& selection, std::string_view name) {
  const std::string text(name);
  bool included = false;
  for (const InterfaceSelection::Item& item : selection.items) {
    if (!matches(item, text)) continue;
    if (item.exclude) return false;
    included = true;
  }
  return included;
}

std::vector<std::string> unmatched_items(
    const InterfaceSelection& selection,
    const std::vector<std::string>& names) {
  std::vector<std::string> unmatched;
  for (const InterfaceSelection::Item& item : selection.items) {
    const bool any = std::any_of(
        names.begin(), names.end(),
        [&](const std::string& name) { return matches(item, name); });
    if (any) continue;
    // "*" is shown back as "all", so a literal "*" item is reported as "all".
    const std::string shown = item.pattern == "*" ? "all" : item.pattern;
    unmatched.push_back(item.exclude ? "!" + shown : shown);
  }
  return unmatched;
}

std::vector<BroadcastInterface> selected_interfaces(
    const InterfaceSelection& selection) {
  std::vector<BroadcastInterface> chosen = read_broadcast_interfaces();
  std::erase_if(chosen, [&](const BroadcastInterface& candidate) {
    return !selects(selection, candidate.name);
  });
  return chosen;
}

std::vector<MulticastInterface> selected_multicast_interfaces(
    const InterfaceSelection& selection) {
  std::vector<MulticastInterface> chosen = read_multicast_interfaces();
  std::erase_if(chosen, [&](const MulticastInterface& candidate) {
    return !selects(selection, candidate.name);
  });
  return chosen;
}

std::vector<std::string> interface_names() {
  std::vector<std::string> names;
  // The network namespace's own list: /sys/class/net may be another's (a
  // container handed a namespace keeps the machine's /sys).
  std::FILE* list = std::fopen("/proc/net/dev", "re");
  if (list == nullptr) return names;
  std::array<char, 512> line{};
  int number = 0;
  while (std::fgets(line.data(), static_cast<int>(line.size()), list) !=
         nullptr) {
    // After the headings, each line is the name, right-aligned with spaces, then ':' and the
    // counters.
    if (++number <= 2) continue;  // the two heading lines
    std::string_view text(line.data());
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    text = text.substr(0, colon);
    // When the text is all spaces, find_first_not_of gives npos, and min clamps it to the size, so
    // the text becomes empty.
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    if (!text.empty()) names.emplace_back(text);
  }
  std::fclose(list);
  std::sort(names.begin(), names.end());
  return names;
}
