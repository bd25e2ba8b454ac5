#include "interfaces.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The list as read in a network namespace of this thread's own, whose
// loopback holds 127.0.0.1 and which holds `more` addresses besides, a
// thousand to an interface (the kernel adds an address in time linear in
// its interface's); the descriptors open before and after the read are
// counted in `leaked`. Nothing when the namespace cannot be made (not root).
// Without `most_entries`, the read is made with the default limit.
struct ListRead {
  bool made = false;
  std::optional<std::vector<InterfaceAddress>> list;
  int leaked = 0;
};

ListRead read_in_own_namespace(int more, std::optional<int> most_entries) {
  ListRead result;
  (void)test_support::run_in_new_network_namespace([&] {
    std::string commands = "link set lo up\n";
    constexpr int PER_INTERFACE = 1000;
    for (int i = 0; i < more; i += PER_INTERFACE) {
      const std::string n = std::to_string(i / PER_INTERFACE);
      commands += "link add v" + n + " type veth peer name w" + n + "\n";
    }
    for (int i = 1; i <= more; ++i) {
      commands += "address add 10." + std::to_string(i >> 16) + "." +
                  std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) +
                  "/32 dev v" + std::to_string((i - 1) / PER_INTERFACE) + "\n";
    }
    std::FILE* ip = popen("ip -batch -", "w");
    if (ip == nullptr) return;
    const bool written =
        std::fwrite(commands.data(), 1, commands.size(), ip) == commands.size();
    if (pclose(ip) != 0 || !written) return;
    result.made = true;
    const int before = test_support::proc_entry_count("/proc/self/fd");
    result.list = most_entries ? read_interface_addresses(*most_entries)
                               : read_interface_addresses();
    result.leaked = test_support::proc_entry_count("/proc/self/fd") - before;
  });
  return result;
}

// The list is read while it fits in `most_entries`; one that fills them is
// given up, and the descriptor used for it is closed all the same.
TEST(ReadInterfaceAddresses, GivesUpAtItsLimitAndClosesWhatItOpened) {
  const struct {
    int more;
    std::optional<int> most_entries;
    std::optional<std::size_t> listed;
  } cases[] = {
      {0, 16, 1},
      {14, 16, 15},
      {15, 16, std::nullopt},
      {15, 32, 16},
      {15, 8, std::nullopt},
      // A machine with more addresses than a list of 32,768 entries holds.
      {33000, std::nullopt, 33001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.more) + " more, at most " +
                 (c.most_entries ? std::to_string(*c.most_entries)
                                 : std::string("the default")));
    const ListRead read = read_in_own_namespace(c.more, c.most_entries);
    if (!read.made) {
      if (std::getenv("PIM_REQUIRE_NAMESPACES") != nullptr) {
        FAIL() << "cannot make a network namespace";
      }
      GTEST_SKIP() << "needs root (network namespaces)";
    }
    EXPECT_EQ(read.leaked, 0);
    ASSERT_EQ(read.list.has_value(), c.listed.has_value());
    if (read.list) {
      EXPECT_EQ(read.list->size(), *c.listed);
    }
  }
}

}  // namespace
