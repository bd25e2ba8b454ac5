// Machines on several networks, each network a bridge in a namespace of its
// own and each machine a namespace with a veth into the networks it is on:
// what --interfaces announces on and hears from, and a machine listed once
// whatever its number of addresses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node_harness.h"
#include "peer_table.h"
#include "room_key.h"

namespace {

using harness::FakeHostname;
using harness::Namespace;
using harness::NodeOptions;
using harness::NodeProcess;
using std::chrono::milliseconds;

// A machine's link to a network: its interface there and its address.
struct Link {
  int network;           // index into the layout's networks
  std::string address;   // with its prefix, e.g. "10.31.1.11/24"
  bool up_late = false;  // brought up 3 s after the nodes start
};

struct Machine {
  std::string host;
  std::vector<std::string> args;  // besides --room lab
  std::vector<Link> links;  // eth0, eth1, …; routed by eth0 if it has one
};

// Each watched host and how often a document lists it.
using Listing = std::map<std::string, int>;

struct Layout {
  const char* name;
  int networks;
  std::vector<Machine> machines;
  std::vector<Listing> expected;  // one per machine
};

std::optional<Listing> listing_of(const std::string& body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  Listing listing;
  for (const auto& peer : doc.at("peers")) {
    ++listing[peer.at("host").get<std::string>()];
  }
  return listing;
}

// The networks and machines of a layout, with a node on each machine.
// Members are destroyed in reverse order: nodes, machines, networks.
struct Built {
  std::vector<std::unique_ptr<Namespace>> networks;
  std::vector<std::unique_ptr<Namespace>> machines;
  std::vector<std::unique_ptr<FakeHostname>> hostnames;
  std::vector<std::unique_ptr<NodeProcess>> nodes;
};

void must(int status, const std::string& what) { ASSERT_EQ(status, 0) << what; }

void build(const Layout& layout, Built& built) {
  for (int n = 0; n < layout.networks; ++n) {
    built.networks.push_back(std::make_unique<Namespace>(
        harness::unique_name("net" + std::to_string(n))));
    Namespace& net = *built.networks.back();
    must(net.ip("link add br0 type bridge mcast_snooping 0"), "bridge");
    must(net.ip("link set br0 up"), "bridge up");
  }
  for (std::size_t m = 0; m < layout.machines.size(); ++m) {
    const Machine& machine = layout.machines[m];
    built.machines.push_back(std::make_unique<Namespace>(
        harness::unique_name("host" + std::to_string(m))));
    Namespace& ns = *built.machines.back();
    // A link-local address is usable at once, without duplicate detection.
    must(std::system(("ip netns exec " + ns.name() +
                      " sysctl -q -w net.ipv6.conf.all.accept_dad=0 "
                      "net.ipv6.conf.default.accept_dad=0")
                         .c_str()),
         "accept_dad");
    for (std::size_t l = 0; l < machine.links.size(); ++l) {
      const Link& link = machine.links[l];
      Namespace& net = *built.networks[link.network];
      const std::string eth = "eth" + std::to_string(l);
      std::string port = "p";
      port.append(std::to_string(m)).append("x").append(std::to_string(l));
      must(ns.ip("link add " + eth + " type veth peer name " + port +
                 " netns " + net.name()),
           "veth " + port);
      must(net.ip("link set " + port + " master br0 up"), "port " + port);
      if (!link.address.empty()) {
        must(ns.ip("addr add " + link.address + " dev " + eth), link.address);
      }
      if (!link.up_late) must(ns.ip("link set " + eth + " up"), eth + " up");
    }
    if (!machine.links.at(0).address.empty()) {
      must(ns.ip("route add default dev eth0"), "default route");
    }
    built.hostnames.push_back(std::make_unique<FakeHostname>(
        FakeHostname::printing(machine.host + "\n")));
  }
  for (std::size_t m = 0; m < layout.machines.size(); ++m) {
    NodeOptions options;
    options.args = {"--room", "lab"};
    options.args.insert(options.args.end(), layout.machines[m].args.begin(),
                        layout.machines[m].args.end());
    options.path = built.hostnames[m]->path();
    built.nodes.push_back(
        std::make_unique<NodeProcess>(*built.machines[m], options));
  }
}

// A room key file, mode 0600, removed on destruction.
struct KeyFile {
  std::string path = "/tmp/pim-networks-key-XXXXXX";
  KeyFile() {
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    const std::string line =
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
    EXPECT_EQ(write(fd, line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    close(fd);
  }
  ~KeyFile() { unlink(path.c_str()); }
};

TEST(Networks, EachMachineListedWhereItIsHeardAndOnce) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  const KeyFile key;
  const std::vector<std::string> all = {"--interfaces", "all"};
  const std::vector<std::string> ipv6 = {"--ipv6"};
  const std::vector<std::string> keyed = {"--ipv6", "--key-file", key.path};
  const std::vector<std::string> ipv6_all = {"--ipv6", "--interfaces", "all"};
  const Layout layouts[] = {
      {"h2 on A and B, all",
       2,
       {{"a1", {}, {{0, "10.31.1.11/24"}}},
        {"b1", {}, {{1, "10.31.2.11/24"}}},
        {"h2", all, {{0, "10.31.1.2/24"}, {1, "10.31.2.2/24"}}}},
       {{{"a1", 1}, {"h2", 1}},
        {{"b1", 1}, {"h2", 1}},
        {{"a1", 1}, {"b1", 1}, {"h2", 1}}}},
      {"h2 on A and B, all but eth0",
       2,
       {{"a1", {}, {{0, "10.31.1.11/24"}}},
        {"b1", {}, {{1, "10.31.2.11/24"}}},
        {"h2",
         {"--interfaces", "all,!eth0"},
         {{0, "10.31.1.2/24"}, {1, "10.31.2.2/24"}}}},
       {{{"a1", 1}}, {{"b1", 1}, {"h2", 1}}, {{"b1", 1}, {"h2", 1}}}},
      {"h2 twice on A",
       1,
       {{"a1", {}, {{0, "10.31.1.11/24"}}},
        {"h2", all, {{0, "10.31.1.2/24"}, {0, "10.31.1.3/24"}}}},
       {{{"a1", 1}, {"h2", 1}}, {{"a1", 1}, {"h2", 1}}}},
      {"h2's link to B up late",
       2,
       {{"b1", {}, {{1, "10.31.2.11/24"}}},
        {"h2", all, {{0, "10.31.1.2/24"}, {1, "10.31.2.2/24", true}}}},
       {{{"b1", 1}, {"h2", 1}}, {{"b1", 1}, {"h2", 1}}}},
      {"IPv6 only",
       1,
       {{"a1", ipv6, {{0, ""}}}, {"b1", ipv6, {{0, ""}}}},
       {{{"a1", 1}, {"b1", 1}}, {{"a1", 1}, {"b1", 1}}}},
      {"IPv6 only, all",
       1,
       {{"a1", ipv6_all, {{0, ""}}}, {"b1", ipv6, {{0, ""}}}},
       {{{"a1", 1}, {"b1", 1}}, {{"a1", 1}, {"b1", 1}}}},
      {"IPv6 only, two of three keyed",
       1,
       {{"a1", keyed, {{0, ""}}},
        {"b1", keyed, {{0, ""}}},
        {"c1", ipv6, {{0, ""}}}},
       {{{"a1", 1}, {"b1", 1}},
        {{"a1", 1}, {"b1", 1}},
        {{"a1", 1}, {"b1", 1}, {"c1", 1}}}},
      {"both families",
       1,
       {{"a1", ipv6, {{0, "10.31.1.11/24"}}},
        {"b1", ipv6, {{0, "10.31.1.12/24"}}}},
       {{{"a1", 1}, {"b1", 1}}, {{"a1", 1}, {"b1", 1}}}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    Built built;
    build(layout, built);
    if (HasFatalFailure()) return;
    milliseconds wait{4000};
    for (std::size_t m = 0; m < layout.machines.size(); ++m) {
      for (std::size_t l = 0; l < layout.machines[m].links.size(); ++l) {
        if (!layout.machines[m].links[l].up_late) continue;
        std::this_thread::sleep_for(milliseconds{3000});
        must(built.machines[m]->ip("link set eth" + std::to_string(l) + " up"),
             "late link up");
        wait = milliseconds{7000};
      }
    }
    for (std::size_t m = 0; m < layout.machines.size(); ++m) {
      const std::string body = harness::wait_for_status(
          *built.machines[m],
          [&](const std::string& b) {
            return listing_of(b) == layout.expected[m];
          },
          wait);
      EXPECT_EQ(listing_of(body), layout.expected[m])
          << "seen by " << layout.machines[m].host << ": " << body;
    }
    // Listed once at every poll, not only once in a while: a few more
    // polls across a period.
    for (int poll = 0; poll < 4; ++poll) {
      std::this_thread::sleep_for(milliseconds{800});
      for (std::size_t m = 0; m < layout.machines.size(); ++m) {
        const auto body = harness::status_body(*built.machines[m]);
        ASSERT_TRUE(body);
        EXPECT_EQ(listing_of(*body), layout.expected[m])
            << "seen by " << layout.machines[m].host << " at poll " << poll;
      }
    }
  }
}

// The instance id that the node in `ns` holds for `host`, or "".
std::string instance_of(const Namespace& ns, const std::string& host) {
  const auto answer = harness::http_exchange(ns, "GET /peers HTTP/1.1\r\n\r\n");
  const std::string entry = "{\"host\":\"" + host + "\",";
  const std::size_t at = answer ? answer->find(entry) : std::string::npos;
  const std::size_t id = answer ? answer->find("\"instance\":\"", at) : at;
  return id == std::string::npos ? "" : answer->substr(id + 12, 16);
}

// What the test sends before c1 stops: c1's instance from c1's address,
// unless it says.
enum class Forged {
  kNone,
  kFromB1,        // from b1's address
  kAfterRestart,  // c1's last run's instance, once c1 has started again
  kUnsigned,      // in a keyed room
  kTampered,      // signed, then its host changed
  kOlder,         // signed, older than c1's last announcement
};

// c1 stops with SIGTERM: a1 and b1 drop it at once, and it exits 0. A forged
// or replayed goodbye before that removes nothing.
TEST(Networks, GoodbyeRemovesOnlyTheEntryItNames) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  const KeyFile key;
  const RoomKeys keys = read_key_file(key.path).keys;
  const std::vector<std::string> keyed = {"--key-file", key.path};
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool ipv6_only;
    Forged forged;
  } cases[] = {
      {"plain", {}, false, Forged::kNone},
      {"keyed", keyed, false, Forged::kNone},
      {"IPv6 only", {"--ipv6"}, true, Forged::kNone},
      {"from another address", {}, false, Forged::kFromB1},
      {"replayed after a restart", {}, false, Forged::kAfterRestart},
      {"unsigned", keyed, false, Forged::kUnsigned},
      {"tampered", keyed, false, Forged::kTampered},
      {"older than the last announcement", keyed, false, Forged::kOlder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout{c.name, 1, {}, {}};
    for (const char* host : {"a1", "b1", "c1"}) {
      std::vector<std::string> args = {"--goodbye", "--peer-detail"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const std::string address =
          c.ipv6_only ? "" : "10.31.1." + std::to_string(11 + host[0] - 'a');
      layout.machines.push_back({host, args, {{0, address}}});
    }
    Built built;
    build(layout, built);
    if (HasFatalFailure()) return;
    const auto lists_c1 = [](const std::string& body) {
      return body.find(R"("host":"c1")") != std::string::npos;
    };
    for (int m = 0; m < 2; ++m) {
      EXPECT_TRUE(lists_c1(harness::wait_for_status(
          *built.machines[m], lists_c1, milliseconds{4000})));
    }
    std::string instance = instance_of(*built.machines[0], "c1");
    ASSERT_EQ(instance.size(), 16u);
    if (c.forged != Forged::kNone) {
      if (c.forged == Forged::kAfterRestart) {
        built.nodes[2].reset();
        NodeOptions options{layout.machines[2].args,
                            built.hostnames[2]->path()};
        options.args.insert(options.args.begin(), {"--room", "lab"});
        built.nodes[2] =
            std::make_unique<NodeProcess>(*built.machines[2], options);
        for (int i = 0;
             i < 40 && instance_of(*built.machines[0], "c1") == instance; ++i) {
          std::this_thread::sleep_for(milliseconds{100});
        }
        ASSERT_NE(instance_of(*built.machines[0], "c1"), instance);
      }
      const bool from_b1 = c.forged == Forged::kFromB1;
      const std::string from = from_b1 ? "10.31.1.12" : "10.31.1.13";
      std::string datagram = "MORUN-LEAVE|lab|c1|i." + instance;
      if (c.forged == Forged::kTampered || c.forged == Forged::kOlder) {
        IpAddress c1;
        c1.bytes = {10, 31, 1, 13};
        datagram = sign_announcement(
            datagram, c1,
            real_time_ms() - (c.forged == Forged::kOlder ? 5000 : 0), keys);
        if (c.forged == Forged::kTampered) datagram[17] = 'x';
      }
      const harness::UdpSocket socket(*built.machines[from_b1 ? 1 : 2], from,
                                      0);
      ASSERT_TRUE(socket.send_to("255.255.255.255", 47832, datagram));
      std::this_thread::sleep_for(milliseconds{600});
      for (int m = 0; m < 2; ++m) {
        const auto body = harness::status_body(*built.machines[m]);
        EXPECT_TRUE(body && lists_c1(*body)) << "seen by machine " << m;
      }
    }
    ASSERT_EQ(kill(built.nodes[2]->pid(), SIGTERM), 0);
    // Gone at once: without the goodbye it would stay for 12 s or more.
    for (int m = 0; m < 2; ++m) {
      EXPECT_FALSE(lists_c1(harness::wait_for_status(
          *built.machines[m],
          [&](const std::string& b) { return !lists_c1(b); },
          milliseconds{2000})))
          << "seen by machine " << m;
    }
    EXPECT_EQ(built.nodes[2]->wait_exit(milliseconds{2000}), 0);
    EXPECT_TRUE(built.nodes[2]
                    ->read_stderr_until("\x01", milliseconds{500})
                    .ends_with("[pim-node] left: goodbye sent on 1 path\n"));
  }
}

}  // namespace
