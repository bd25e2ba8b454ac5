#include "peer_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "departures.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

IpAddress v4(const char* text) {
  in_addr addr{};
  EXPECT_EQ(inet_pton(AF_INET, text, &addr), 1) << text;
  return IpAddress::from_v4(addr);
}

// A copy of every entry, taken through the table's one read operation.
PeerMap entries(PeerTable& table) {
  PeerMap copy;
  table.read([&](const PeerMap& peers) { copy = peers; });
  return copy;
}

IpAddress numbered(std::uint8_t i) {
  IpAddress addr;
  addr.bytes = {10, 0, 0, i};
  return addr;
}

// The one interface of the admission cases, which numbered() is
// inside: 10.0.0.1/24 on index 2.
const InterfaceAddress LINK{2, {{10, 0, 0, 1}}, {{255, 255, 255, 0}}};

// The stamp that record_peer gave `addr`'s entry.
MonotonicClock::time_point last_seen(PeerTable& table, const IpAddress& addr) {
  return entries(table).at(addr).last_seen;
}

// Waits until the clock has moved past `stamp`, so that the next batch is
// stamped later.
void wait_past(MonotonicClock::time_point stamp) {
  while (MonotonicClock::now() <= stamp) {
  }
}

// "host:how " for each departure the table keeps, newest first.
std::string departed_hosts(PeerTable& table) {
  std::string hosts;
  table.read_departed([&](const Departures& departed) {
    for (const Departure& gone : departed.list()) {
      hosts.append(gone.host).append(
          gone.how == HowLeft::kGoodbye ? ":goodbye " : ":silent ");
    }
  });
  return hosts;
}

// The hosts of `peers`, sorted.
std::vector<std::string> hosts_of(const std::vector<Peer>& peers) {
  std::vector<std::string> hosts;
  for (const Peer& peer : peers) hosts.push_back(peer.host);
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

TEST(PruneStale, DropsPeersSilentForTwelveWholeSecondsOrMore) {
  struct Case {
    nanoseconds silent;
    bool kept;
  };
  const Case cases[] = {
      {seconds{0}, true},
      {milliseconds{11999}, true},
      {nanoseconds{11'999'999'999}, true},  // the fraction is discarded
      {seconds{12}, false},
      {milliseconds{12001}, false},
      {seconds{3600}, false},
  };
  PeerTable empty;
  EXPECT_EQ(empty.prune_stale(MonotonicClock::now()), 0u);  // stays empty
  EXPECT_TRUE(entries(empty).empty());
  // prune_stale never reads the clock itself: each case prunes at its
  // silence after the stamp that record_peer took.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "silent for " << c.silent.count() << " ns");
    PeerTable table;
    HeardPeer heard[] = {{numbered(1), "one", 8.0f}};
    table.record_peer(heard);
    std::vector<Peer> removed;
    EXPECT_EQ(
        table.prune_stale(last_seen(table, numbered(1)) + c.silent, &removed),
        c.kept ? 0u : 1u);
    EXPECT_EQ(entries(table).contains(numbered(1)), c.kept);
    EXPECT_EQ(hosts_of(removed), c.kept ? std::vector<std::string>{}
                                        : std::vector<std::string>{"one"});
  }
  // One pass drops some and keeps others: pruned 12 s after the first of two
  // batches, it drops that batch and keeps the one stamped later.
  PeerTable table;
  HeardPeer first[] = {{numbered(1), "one", 8.0f}, {numbered(2), "two", 8.0f}};
  table.record_peer(first);
  const MonotonicClock::time_point first_seen = last_seen(table, numbered(1));
  wait_past(first_seen);
  HeardPeer second[] = {{numbered(3), "three", 8.0f}};
  table.record_peer(second);
  std::vector<Peer> removed;
  EXPECT_EQ(table.prune_stale(first_seen + seconds{12}, &removed), 2u);
  EXPECT_EQ(hosts_of(removed), (std::vector<std::string>{"one", "two"}));
  const PeerMap left = entries(table);
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains(numbered(3)));
}

// A table full of on-link peers heard more than once refuses new addresses,
// still refreshes the ones it holds, and takes new ones again once expiry
// has made room.
TEST(RecordPeer, CapacityRefusesOnlyNewAddresses) {
  struct Step {
    std::uint8_t addr;
    Outcome expected;
  };
  const std::vector<Step> batches[] = {
      {{1, Outcome::kJoined},
       {2, Outcome::kJoined},
       {1, Outcome::kRefreshed},
       {2, Outcome::kRefreshed},
       {3, Outcome::kRefused}},
      // Stamped later than the first batch; 1 is refreshed all the same.
      {{1, Outcome::kRefreshed}, {3, Outcome::kRefused}},
      // After a prune 12 s after the first batch, which drops 2 and keeps 1.
      {{3, Outcome::kJoined}, {3, Outcome::kRefreshed}, {4, Outcome::kRefused}},
  };
  PeerTable table(2);
  table.set_interfaces({LINK});
  MonotonicClock::time_point first_seen;
  for (std::size_t b = 0; b < std::size(batches); ++b) {
    if (b == 1) wait_past(first_seen);
    if (b == 2) {
      EXPECT_EQ(table.prune_stale(first_seen + seconds{12}), 1u);
    }
    std::vector<HeardPeer> heard;
    for (const Step& step : batches[b]) {
      heard.push_back(
          HeardPeer{numbered(step.addr), "h", 1.0f, Outcome::kHeard, 2});
    }
    EXPECT_EQ(table.record_peer(heard), 0u);  // none displaced
    for (std::size_t i = 0; i < heard.size(); ++i) {
      EXPECT_EQ(heard[i].outcome, batches[b][i].expected)
          << "batch " << b << ", address " << int{batches[b][i].addr};
    }
    if (b == 0) first_seen = last_seen(table, numbered(1));
  }
  const PeerMap left = entries(table);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_GT(left.at(numbered(1)).last_seen, first_seen);
  EXPECT_TRUE(left.contains(numbered(3)));
}

// The status loop builds its document again only when read_changed says
// what it shows may have changed: a join, a leave, or a refresh with another
// host or ram bits, a displacement. A refresh with the same values and a
// prune that removes nothing change nothing.
TEST(ReadChanged, MovesWithWhatTheDocumentShows) {
  const float nan = std::bit_cast<float>(0x7fc00000u);
  const float other_nan = std::bit_cast<float>(0x7fc00001u);
  enum class Do { kRecord, kPruneNone, kPruneAll };
  struct Step {
    const char* what;
    Do action;
    std::uint8_t addr;
    const char* host;
    float ram;
    bool changed;
  };
  const Step steps[] = {
      {"join", Do::kRecord, 1, "a", 1.0f, true},
      {"same refresh", Do::kRecord, 1, "a", 1.0f, false},
      {"other host", Do::kRecord, 1, "b", 1.0f, true},
      {"longer host", Do::kRecord, 1, "bb", 1.0f, true},
      {"other ram", Do::kRecord, 1, "bb", 2.0f, true},
      {"ram NaN", Do::kRecord, 1, "bb", nan, true},
      {"NaN of the same bits", Do::kRecord, 1, "bb", nan, false},
      {"NaN of other bits", Do::kRecord, 1, "bb", other_nan, true},
      {"zero", Do::kRecord, 1, "bb", 0.0f, true},
      {"negative zero", Do::kRecord, 1, "bb", -0.0f, true},
      {"second join", Do::kRecord, 2, "c", 1.0f, true},
      {"a newcomer displaces an entry when full", Do::kRecord, 3, "d", 1.0f,
       true},
      {"same refresh of the newcomer", Do::kRecord, 3, "d", 1.0f, false},
      {"prune that keeps all", Do::kPruneNone, 0, "", 0.0f, false},
      {"expiry", Do::kPruneAll, 0, "", 0.0f, true},
      {"prune of an empty table", Do::kPruneAll, 0, "", 0.0f, false},
      {"join after expiry", Do::kRecord, 3, "d", 1.0f, true},
  };
  PeerTable table(2);
  std::uint64_t seen = 0;
  std::size_t visits = 0;
  const auto read = [&] {
    return table.read_changed(seen, [&](const PeerMap&) { ++visits; });
  };
  EXPECT_TRUE(read());  // nothing seen yet
  EXPECT_FALSE(read());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    switch (step.action) {
      case Do::kRecord: {
        HeardPeer heard{numbered(step.addr), step.host, step.ram};
        table.record_peer(std::span(&heard, 1));
        break;
      }
      case Do::kPruneNone:
        EXPECT_EQ(table.prune_stale(MonotonicClock::now()), 0u);
        break;
      case Do::kPruneAll:
        table.prune_stale(MonotonicClock::now() + PEER_EXPIRY);
        break;
    }
    EXPECT_EQ(read(), step.changed);
    EXPECT_FALSE(read());  // seen is up to date
  }
  EXPECT_EQ(visits, 13u);  // the first read and the 12 changes
}

// A full table gives way in a fixed order: entries not on-link heard once,
// then entries not on-link, then on-link entries heard once, the least
// recently heard first in each; it refuses only when every entry is on-link
// and heard more than once. Each row is heard one announcement at a time into
// a table of 4: an upper-case name from 10.0.0.N on index 2 (on-link), a
// lower-case one from 192.0.2.N (not), both N the letter's place; a `via` of
// 3 hears it on another interface, which is never on-link.
TEST(RecordPeer, FullTableDisplacesInOrderOfClass) {
  struct Heard {
    char name;
    Outcome expected;
    char displaced = 0;  // the entry that gave way to it, if any
    int via = 2;
  };
  const struct {
    const char* what;
    std::vector<Heard> heard;
    const char* left;  // the names in the table at the end, sorted
  } rows[] = {
      {"not on-link and heard once goes first, the oldest first",
       {{'a', Outcome::kJoined},
        {'B', Outcome::kJoined},
        {'c', Outcome::kJoined},
        {'D', Outcome::kJoined},
        {'E', Outcome::kJoined, 'a'},
        {'f', Outcome::kJoined, 'c'},
        {'g', Outcome::kJoined, 'f'}},
       "BDEg"},
      {"then not on-link heard again, in the order last heard",
       {{'a', Outcome::kJoined},
        {'b', Outcome::kJoined},
        {'C', Outcome::kJoined},
        {'D', Outcome::kJoined},
        {'b', Outcome::kRefreshed},
        {'a', Outcome::kRefreshed},
        {'E', Outcome::kJoined, 'b'},
        {'f', Outcome::kJoined, 'a'},  // before E, on-link and heard once
        {'g', Outcome::kJoined, 'f'}},
       "CDEg"},
      {"then on-link heard once, even for an address not on-link",
       {{'A', Outcome::kJoined},
        {'B', Outcome::kJoined},
        {'C', Outcome::kJoined},
        {'D', Outcome::kJoined},
        {'A', Outcome::kRefreshed},
        {'C', Outcome::kRefreshed},
        {'e', Outcome::kJoined, 'B'},
        {'F', Outcome::kJoined, 'e'},
        {'G', Outcome::kJoined, 'D'}},
       "ACFG"},
      {"refused only when all are on-link and heard again",
       {{'A', Outcome::kJoined},
        {'B', Outcome::kJoined},
        {'C', Outcome::kJoined},
        {'D', Outcome::kJoined},
        {'D', Outcome::kRefreshed},
        {'B', Outcome::kRefreshed},
        {'C', Outcome::kRefreshed},
        {'A', Outcome::kRefreshed},
        {'e', Outcome::kRefused},
        {'E', Outcome::kRefused},
        {'A', Outcome::kRefreshed}},
       "ABCD"},
      {"the flag is decided again by each refresh",
       {{'A', Outcome::kJoined},
        {'B', Outcome::kJoined},
        {'C', Outcome::kJoined},
        {'D', Outcome::kJoined},
        {'B', Outcome::kRefreshed},
        {'C', Outcome::kRefreshed},
        {'D', Outcome::kRefreshed},
        {'A', Outcome::kRefreshed, 0, 3},  // now heard on another interface
        {'E', Outcome::kJoined, 'A'},
        {'A', Outcome::kJoined, 'E', 3},
        {'F', Outcome::kJoined, 'A'}},
       "BCDF"},
      {"an on-link peer that joins during a flood stays",
       {{'A', Outcome::kJoined},
        {'A', Outcome::kRefreshed},
        {'x', Outcome::kJoined},
        {'y', Outcome::kJoined},
        {'B', Outcome::kJoined},
        {'z', Outcome::kJoined, 'x'},
        {'w', Outcome::kJoined, 'y'},
        {'v', Outcome::kJoined, 'z'},
        {'B', Outcome::kRefreshed},
        {'u', Outcome::kJoined, 'w'}},
       "ABuv"},
  };
  const auto address_of = [](char name) {
    IpAddress addr;
    if (name >= 'A' && name <= 'Z') {
      addr.bytes = {10, 0, 0, static_cast<std::uint8_t>(name - 'A' + 1)};
    } else {
      addr.bytes = {192, 0, 2, static_cast<std::uint8_t>(name - 'a' + 1)};
    }
    return addr;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    PeerTable table(4);
    table.set_interfaces({LINK});
    for (std::size_t i = 0; i < row.heard.size(); ++i) {
      const Heard& step = row.heard[i];
      const std::string host(1, step.name);
      HeardPeer heard[] = {
          {address_of(step.name), host, 1.0f, Outcome::kHeard, step.via}};
      std::vector<Peer> displaced;
      const std::size_t count = table.record_peer(heard, &displaced);
      EXPECT_EQ(heard[0].outcome, step.expected) << "step " << i;
      const std::string gone =
          step.displaced == 0 ? "" : std::string(1, step.displaced);
      EXPECT_EQ(count, gone.size()) << "step " << i;
      std::string displaced_hosts;
      for (const Peer& peer : displaced) displaced_hosts += peer.host;
      EXPECT_EQ(displaced_hosts, gone) << "step " << i;
    }
    std::vector<Peer> left;
    table.read([&](const PeerMap& peers) {
      for (const auto& [addr, peer] : peers) left.push_back(peer);
    });
    std::string names;
    for (const std::string& host : hosts_of(left)) names += host;
    EXPECT_EQ(names, row.left);
  }
}

TEST(IsOnLink, SourceInsideASubnetOfTheArrivalInterface) {
  const std::vector<InterfaceAddress> addresses = {
      {1, {{127, 0, 0, 1}}, {{255, 0, 0, 0}}},
      {2, {{10, 0, 0, 1}}, {{255, 255, 255, 0}}},
      {2, {{172, 16, 5, 9}}, {{255, 255, 0, 0}}},  // a second address
      {3, {{192, 168, 7, 7}}, {{255, 255, 255, 255}}},
      {4, {{10, 1, 0, 1}}, {{255, 255, 255, 252}}},
  };
  const struct {
    int ifindex;
    IpAddress source;
    bool on_link;
  } cases[] = {
      {2, {{10, 0, 0, 77}}, true},
      {2, {{10, 0, 0, 255}}, true},
      {2, {{10, 0, 1, 77}}, false},
      {2, {{172, 16, 200, 1}}, true},
      {2, {{172, 17, 0, 1}}, false},
      {3, {{10, 0, 0, 77}}, false},  // another interface's subnet
      {0, {{10, 0, 0, 77}}, false},  // the interface is not known
      {9, {{10, 0, 0, 77}}, false},
      {1, {{127, 200, 3, 4}}, true},
      {3, {{192, 168, 7, 7}}, true},  // a /32 holds its own address only
      {3, {{192, 168, 7, 8}}, false},
      {4, {{10, 1, 0, 2}}, true},
      {4, {{10, 1, 0, 3}}, true},
      {4, {{10, 1, 0, 4}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_on_link(addresses, c.ifindex, c.source), c.on_link)
        << c.source.to_string() << " on " << c.ifindex;
  }
  EXPECT_FALSE(is_on_link({}, 2, {{10, 0, 0, 77}}));
}

TEST(RecordPeer, ReplacesTheWholeEntryAndStampsTheTime) {
  PeerTable table;
  const IpAddress addr = v4("192.168.1.20");
  const std::string long_host(40, 'a');
  HeardPeer heard[] = {{addr, long_host, 8.0f}, {addr, "", -0.0f}};
  const auto before = MonotonicClock::now();
  table.record_peer(heard);
  const auto after = MonotonicClock::now();
  EXPECT_EQ(heard[0].outcome, Outcome::kJoined);
  EXPECT_EQ(heard[1].outcome, Outcome::kRefreshed);
  const PeerMap peers = entries(table);
  ASSERT_EQ(peers.size(), 1u);
  const Peer& peer = peers.at(addr);
  EXPECT_EQ(peer.host, "");
  EXPECT_EQ(std::bit_cast<std::uint32_t>(peer.ram), 0x80000000u);
  EXPECT_EQ(peer.addr, addr);
  EXPECT_GE(peer.last_seen, before);
  EXPECT_LE(peer.last_seen, after);
}

// A machine that announces the same instance id from several addresses has
// one entry: it stays at its address while that is heard, and moves once
// that address has gone silent for the hold (100 ms here).
TEST(RecordPeer, OneEntryPerInstance) {
  PeerTable table(PEER_CAPACITY, milliseconds{100});
  const InstanceId x{'0', '1', '2', '3', '4', '5', '6', '7',
                     '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  InstanceId y = x;
  y[15] = '0';
  const struct {
    milliseconds after;  // the pause before this announcement
    const char* from;
    std::optional<InstanceId> instance;
    const char* host;
    Outcome outcome;
    std::vector<std::pair<const char*, const char*>> entries;  // addr, host
  } steps[] = {
      {milliseconds{0},
       "10.0.0.1",
       x,
       "a",
       Outcome::kJoined,
       {{"10.0.0.1", "a"}}},
      // Its first address is still heard: the second only refreshes.
      {milliseconds{0},
       "10.0.0.2",
       x,
       "b",
       Outcome::kRefreshed,
       {{"10.0.0.1", "b"}}},
      {milliseconds{60},
       "10.0.0.2",
       x,
       "b",
       Outcome::kRefreshed,
       {{"10.0.0.1", "b"}}},
      // Silent for the hold (refreshes from the other address do not count).
      {milliseconds{60},
       "10.0.0.2",
       x,
       "c",
       Outcome::kRefreshed,
       {{"10.0.0.2", "c"}}},
      {milliseconds{0},
       "10.0.0.1",
       x,
       "d",
       Outcome::kRefreshed,
       {{"10.0.0.2", "d"}}},
      {milliseconds{0},
       "10.0.0.3",
       y,
       "e",
       Outcome::kJoined,
       {{"10.0.0.2", "d"}, {"10.0.0.3", "e"}}},
      // Announced without its id, the entry no longer holds it.
      {milliseconds{0},
       "10.0.0.3",
       std::nullopt,
       "e",
       Outcome::kRefreshed,
       {{"10.0.0.2", "d"}, {"10.0.0.3", "e"}}},
      {milliseconds{0},
       "10.0.0.4",
       y,
       "f",
       Outcome::kJoined,
       {{"10.0.0.2", "d"}, {"10.0.0.3", "e"}, {"10.0.0.4", "f"}}},
  };
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    std::this_thread::sleep_for(step.after);
    HeardPeer heard[] = {{v4(step.from), step.host, 1.0f}};
    heard[0].instance = step.instance;
    table.record_peer(heard);
    EXPECT_EQ(heard[0].outcome, step.outcome);
    std::vector<std::pair<std::string, std::string>> held;
    for (const auto& [addr, peer] : entries(table)) {
      EXPECT_EQ(peer.addr, addr);
      held.emplace_back(addr.to_string(), peer.host);
    }
    std::sort(held.begin(), held.end());
    std::vector<std::pair<std::string, std::string>> expected(
        step.entries.begin(), step.entries.end());
    EXPECT_EQ(held, expected);
  }
}

// Who is kept among the departures: entries heard more than once that a
// goodbye or expiry removed, until their address or instance is heard again.
TEST(RecordPeer, KeepsWhoLeftAndHow) {
  PeerTable table(2);
  const InstanceId x{'0', '1', '2', '3', '4', '5', '6', '7',
                     '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  const struct {
    const char* from;
    std::optional<InstanceId> instance;
    const char* host;
    bool goodbye;
    Outcome outcome;
    const char* departed;  // host:how of each, newest first, after it
  } steps[] = {
      {"10.0.0.1", x, "a", false, Outcome::kJoined, ""},
      {"10.0.0.1", x, "a", false, Outcome::kRefreshed, ""},
      {"10.0.0.2", std::nullopt, "b", false, Outcome::kJoined, ""},
      // Its instance, from another address; no instance at that address.
      {"10.0.0.2", x, "b", true, Outcome::kNotHeld, ""},
      {"10.0.0.1", x, "a", true, Outcome::kLeft, "a:goodbye "},
      // A full table: b gives way, and did not leave.
      {"10.0.0.3", std::nullopt, "c", false, Outcome::kJoined, "a:goodbye "},
      {"10.0.0.4", std::nullopt, "d", false, Outcome::kJoined, "a:goodbye "},
      // a's instance again, from another address: it is back (c gives way).
      {"10.0.0.5", x, "a", false, Outcome::kJoined, ""},
      {"10.0.0.5", x, "a", false, Outcome::kRefreshed, ""},
  };
  std::size_t displaced = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.from) + " " + step.host);
    HeardPeer heard[] = {{v4(step.from), step.host, 1.0f}};
    heard[0].instance = step.instance;
    heard[0].goodbye = step.goodbye;
    displaced += table.record_peer(heard);
    EXPECT_EQ(heard[0].outcome, step.outcome);
    EXPECT_EQ(departed_hosts(table), step.departed);
  }
  EXPECT_EQ(displaced, 2u);
  // Heard once, d is not kept; a, heard twice, is, for an hour.
  const auto now = MonotonicClock::now();
  EXPECT_EQ(table.prune_stale(now + seconds{12}), 2u);
  EXPECT_EQ(departed_hosts(table), "a:silent ");
  table.prune_stale(now + seconds{12} + std::chrono::hours{1});
  EXPECT_EQ(departed_hosts(table), "");
}

// Addresses as the lines and /peers write them: an IPv6 link-local one with
// its interface's name, or its index when it has none.
TEST(IpAddress, WrittenWithItsInterface) {
  in6_addr link_local{};
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::2", &link_local), 1);
  const struct {
    IpAddress addr;
    std::string text;
  } cases[] = {
      {v4("10.0.0.2"), "10.0.0.2"},
      {IpAddress::from_v6(link_local, 0), "fe80::2"},
      {IpAddress::from_v6(link_local, 1), "fe80::2%lo"},
      {IpAddress::from_v6(link_local, 999999), "fe80::2%999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.addr.to_string(), c.text);
  // The same bytes on another interface, or as IPv4, are another address.
  EXPECT_FALSE(IpAddress::from_v6(link_local, 1) ==
               IpAddress::from_v6(link_local, 2));
  EXPECT_TRUE(IpAddress::from_v6(link_local, 1).is_link_local());
  EXPECT_FALSE(v4("254.128.0.0").is_link_local());
}

TEST(IpAddress, IsKeyedByAllFourBytes) {
  PeerTable table;
  // Each differs from 1.2.3.4 in one byte, or in their order.
  const IpAddress addresses[] = {v4("1.2.3.4"), v4("1.2.3.5"), v4("1.2.4.4"),
                                 v4("1.3.3.4"), v4("2.2.3.4"), v4("4.3.2.1")};
  std::vector<std::string> texts;
  std::vector<HeardPeer> heard;
  for (const IpAddress& addr : addresses) texts.push_back(addr.to_string());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    heard.push_back(HeardPeer{addresses[i], texts[i], 1.0f});
  }
  table.record_peer(heard);
  const PeerMap peers = entries(table);
  EXPECT_EQ(peers.size(), std::size(addresses));
  EXPECT_EQ(peers.at(v4("1.2.3.4")).host, "1.2.3.4");
  EXPECT_EQ(peers.at(v4("1.2.3.5")).host, "1.2.3.5");
  EXPECT_EQ(peers.at(v4("4.3.2.1")).host, "4.3.2.1");
}

}  // namespace
