#include "interfaces.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// The list as read in a network namespace of this thread's own, whose
// loopback holds 127.0.0.1 and `more` addresses besides; the descriptors
// open before and after the read are counted in `leaked`. Nothing when the
// namespace cannot be made (not root).
struct ListRead {
  bool made = false;
  std::optional<std::vector<InterfaceAddress>> list;
  int leaked = 0;
};

ListRead read_in_own_namespace(int more, int most_entries) {
  ListRead result;
  // A network namespace belongs to the thread that unshares it, and to the
  // programs that thread starts.
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    std::string commands = "ip link set lo up";
    for (int i = 1; i <= more; ++i) {
      commands +=
          " && ip address add 10.0.0." + std::to_string(i) + "/32 dev lo";
    }
    if (std::system(commands.c_str()) != 0) return;
    result.made = true;
    const int before = test_support::proc_entry_count("/proc/self/fd");
    result.list = read_interface_addresses(most_entries);
    result.leaked = test_support::proc_entry_count("/proc/self/fd") - before;
  }).join();
  return result;
}

// The list is read while it fits in `most_entries`; one that fills them is
// given up, and the descriptor used for it is closed all the same.
TEST(ReadInterfaceAddresses, GivesUpAtItsLimitAndClosesWhatItOpened) {
  const struct {
    int more;
    int most_entries;
    std::optional<std::size_t> listed;
  } cases[] = {
      {0, 16, 1},   {14, 16, 15},          {15, 16, std::nullopt},
      {15, 32, 16}, {15, 8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.more) + " more, at most " +
                 std::to_string(c.most_entries));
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
