#include "udp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"

namespace {

// Asked once a period by a node with a room key: it must not cost a
// descriptor each time. In a namespace of the test thread's own, with no
// route, where the answer is 0.0.0.0.
TEST(BroadcastSource, ClosesItsSocketWhenThereIsNoRoute) {
  int leaked = 0;
  in_addr source{};
  source.s_addr = htonl(INADDR_LOOPBACK);
  const bool made = test_support::run_in_new_network_namespace([&] {
    const int before = test_support::proc_entry_count("/proc/self/fd");
    for (int i = 0; i < 3; ++i) source = broadcast_source();
    leaked = test_support::proc_entry_count("/proc/self/fd") - before;
  });
  if (!made) {
    if (std::getenv("PIM_REQUIRE_NAMESPACES") != nullptr) {
      FAIL() << "cannot make a network namespace";
    }
    GTEST_SKIP() << "needs root (network namespaces)";
  }
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(source.s_addr, htonl(INADDR_ANY));
}

}  // namespace
