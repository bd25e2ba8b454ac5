#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "room_key.h"
#include "test_support.h"

namespace {

using std::chrono::milliseconds;

// A listener's loop on its own socket bound to 127.0.0.1, on a thread that
// runs until the test process ends (as its table, counters and log do).
struct LoopbackListener {
  PeerTable& table;
  NodeCounters& counters = *new NodeCounters;
  std::uint16_t port = 0;
};

in_addr loopback_address(std::uint8_t last) {
  in_addr address{};
  address.s_addr = htonl(0x7F000000u | last);  // 127.0.0.<last>
  return address;
}

// Starts receive_datagrams for room lab with `keys` and a key log whose lines
// come at most once in `key_log_period`; the socket's receive times out after
// 50 ms, so held-back lines are due soon after nothing arrives.
LoopbackListener start_listener(PeerTable& table, const RoomKeys& keys,
                                std::chrono::microseconds key_log_period) {
  LoopbackListener listener{table};
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = loopback_address(1);
  socklen_t size = sizeof address;
  EXPECT_EQ(
      bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  listener.port = ntohs(address.sin_port);
  const timeval timeout{0, 50000};
  EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout),
            0);
  auto* key_log = new RoomKeyLog(key_log_period);
  std::thread([fd, &table, keys, &counters = listener.counters, key_log] {
    receive_datagrams(fd, "lab", keys, table, nullptr, counters, *key_log);
  }).detach();
  return listener;
}

// Sends `payload` from 127.0.0.<from> to the listener.
void send_from(std::uint8_t from, const LoopbackListener& to,
               std::string_view payload) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr = loopback_address(from);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source),
            0);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr = loopback_address(1);
  destination.sin_port = htons(to.port);
  EXPECT_EQ(sendto(fd, payload.data(), payload.size(), 0,
                   reinterpret_cast<const sockaddr*>(&destination),
                   sizeof destination),
            static_cast<ssize_t>(payload.size()));
  close(fd);
}

// Waits up to 3 s for the listener to have read `datagrams` in all.
CounterSnapshot after_reading(const LoopbackListener& listener,
                              std::uint64_t datagrams) {
  const auto deadline = std::chrono::steady_clock::now() + milliseconds{3000};
  CounterSnapshot counted = listener.counters.snapshot();
  while (counted.datagrams_received < datagrams &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds{5});
    counted = listener.counters.snapshot();
  }
  return counted;
}

// One key, read as the node reads a key file.
RoomKeys one_key() {
  char path[] = "/tmp/pim-listener-key-XXXXXX";
  const int fd = mkostemp(path, O_CLOEXEC);  // created with mode 0600
  EXPECT_GE(fd, 0);
  const std::string_view line =
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
  EXPECT_EQ(write(fd, line.data(), line.size()),
            static_cast<ssize_t>(line.size()));
  close(fd);
  KeyFile file = read_key_file(path);
  (void)unlink(path);
  EXPECT_EQ(file.keys.size(), 1u) << file.diagnostic;
  return std::move(file.keys);
}

// A receive error that persists (here: the descriptor is not a socket) used
// to be retried at once, forever: a thread spinning at a whole core.
TEST(ReceiveDatagrams, PausesAfterAnErrorThatPersists) {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The loop never returns; its thread and table live as long as the tests.
  static PeerTable table;
  static NodeCounters counters;
  static RoomKeyLog key_log;
  const auto used = test_support::cpu_time_of_detached(
      [fd] {
        receive_datagrams(fd, "lab", {}, table, nullptr, counters, key_log);
      },
      milliseconds{1000});
  EXPECT_LT(used, milliseconds{200});
}

// Entries that gave way to new addresses in a full table are counted as
// displaced, besides the joins that took their places.
TEST(ReceiveDatagrams, CountsEveryOutcomeOfABatch) {
  const LoopbackListener listener =
      start_listener(*new PeerTable(2), {}, std::chrono::seconds{60});
  send_from(2, listener, "MORUN-MESH|lab|b|8.00|1");
  send_from(3, listener, "MORUN-MESH|lab|c|8.00|1");
  send_from(2, listener, "MORUN-MESH|lab|b|8.00|1");
  send_from(4, listener, "MORUN-MESH|lab|d|8.00|1");
  send_from(4, listener, "MORUN-MESH|other|d|8.00|1");
  send_from(4, listener, "MORUN-MESH|lab|\xFF|8.00|1");
  send_from(4, listener, "HELLO");
  const CounterSnapshot counted = after_reading(listener, 7);
  EXPECT_EQ(counted.datagrams_received, 7u);
  // joined, refreshed, refused, displaced
  EXPECT_EQ(counted.peers_recorded,
            (std::array<std::uint64_t, PEER_RESULTS>{3, 1, 0, 1}));
  EXPECT_EQ(counted.datagrams_ignored,
            (std::array<std::uint64_t, IGNORED_REASONS>{1, 1, 1, 0, 0, 0, 0}));
}

// With a room key: the clock line for an announcement stamped 120 s before
// this machine's clock, and a count line held back by its period written
// once the period is over although nothing more arrives.
TEST(ReceiveDatagrams, RoomKeyLinesOnTimeAndAfterATimeout) {
  const RoomKeys keys = one_key();
  test_support::CapturedStderr captured;
  const LoopbackListener listener =
      start_listener(*new PeerTable, keys, milliseconds{300});
  const std::string payload = "MORUN-MESH|lab|alpha|8.00|1";
  send_from(2, listener,
            sign_announcement(payload, IpAddress::from_v4(loopback_address(2)),
                              real_time_ms() - 120000, keys));
  const std::string clock_line =
      "[pim-node] room key: announcement from 127.0.0.2 is -120 s off this "
      "machine's clock\n";
  EXPECT_NE(captured.text_once(clock_line, milliseconds{3000}).find(clock_line),
            std::string::npos);
  // The first count line came with that datagram; this one waits out the
  // period, and nothing arrives after it.
  send_from(3, listener, payload);
  const std::string held =
      "1 unsigned, 0 unknown key, 0 bad signature, 0 "
      "out of time; last from 127.0.0.3\n";
  EXPECT_NE(captured.text_once(held, milliseconds{3000}).find(held),
            std::string::npos)
      << captured.text_once(held, milliseconds{0});
}

TEST(RoomFilterRefusedLine, SaysWhatGetsThrough) {
  EXPECT_EQ(room_filter_refused_line(EPERM),
            "room filter not attached: Operation not permitted (os error 1); "
            "datagrams of other rooms reach the listener");
}

}  // namespace
