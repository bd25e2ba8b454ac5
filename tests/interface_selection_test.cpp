#include "interface_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// The LIST grammar: which of a machine's interfaces a list picks, and which
// of its items match none of them.
TEST(InterfaceSelection, PicksByNamePatternAndExclusion) {
  const std::vector<std::string> machine = {"docker0", "enp3s0", "eth0",
                                            "eth1",    "veth7a", "wg0"};
  const struct {
    std::string_view list;
    std::vector<std::string> picked;
    std::vector<std::string> unmatched = {};
  } cases[] = {
      {"all", machine},
      {"eth0", {"eth0"}},
      {"eth*", {"eth0", "eth1"}},
      {"enp?s0,wg0", {"enp3s0", "wg0"}},
      {"all,!docker*,!veth*", {"enp3s0", "eth0", "eth1", "wg0"}},
      {"all,!eth0", {"docker0", "enp3s0", "eth1", "veth7a", "wg0"}},
      // An exclusion wins wherever it stands.
      {"!eth0,eth*", {"eth1"}},
      {",eth1,,", {"eth1"}},
      {"!eth0", {}},
      {"", {}},
      {"eth9,all,!ppp*", machine, {"eth9", "!ppp*"}},
      {"eth[01]", {"eth0", "eth1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list));
    const InterfaceSelection selection = parse_interface_list(c.list);
    std::vector<std::string> picked;
    for (const std::string& name : machine) {
      if (selects(selection, name)) picked.push_back(name);
    }
    EXPECT_EQ(picked, c.picked);
    EXPECT_EQ(unmatched_items(selection, machine), c.unmatched);
  }
}

}  // namespace
