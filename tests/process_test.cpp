#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node_harness.h"
#include "version.h"

namespace {

using harness::FakeHostname;
using harness::Namespace;
using harness::NodeOptions;
using harness::NodeProcess;
using harness::StderrMode;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kDash[] = "\xE2\x80\x94";

constexpr char kAlphaBody[] =
    R"({"self":{"host":"alpha","ram":8.0},"peers":[],"total_ram":8.0})";

bool serves(const Namespace& ns) {
  return !harness::wait_for_status(
              ns, [](const std::string& b) { return !b.empty(); },
              milliseconds{5000})
              .empty();
}

// A TCP connection to the status port inside ns, or -1.
int connect_status(const Namespace& ns) {
  return ns.within([] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(47833);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address),
                           sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
}

// A namespace of the harness has no route for 255.255.255.255, so the node
// says once that its sends fail; that line may come at any point.
std::string without_send_error(std::string text) {
  static constexpr std::string_view LINE =
      "[pim-node] broadcast send error: Network is unreachable (os error "
      "101)\n";
  if (const auto at = text.find(LINE); at != std::string::npos) {
    text.erase(at, LINE.size());
  }
  return text;
}

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

TEST(NodeProcess, PrintsStartLineAndServesStatus) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  Namespace ns(harness::unique_name("start"));
  const auto fake = FakeHostname::printing("alpha\n");
  NodeProcess node(ns, NodeOptions{{}, fake.path()});
  EXPECT_EQ(
      without_send_error(node.read_stderr_until("\n", milliseconds{5000})),
      "[pim-node] Starting \xE2\x80\x94 room=MORUN-DEFAULT node_count=1 "
      "host=alpha ram=8.0GB\n");
  const std::string body = harness::wait_for_status(
      ns, [](const std::string& b) { return !b.empty(); }, milliseconds{3000});
  EXPECT_EQ(
      body,
      R"({"self":{"host":"alpha","ram":8.0},"peers":[],"total_ram":8.0})");
}

TEST(NodeProcess, StartLineFromArgumentsAndHostname) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  struct Case {
    std::vector<std::string> args;
    std::string hostname_output;
    std::string line;  // what standard error holds first, whole lines
  };
  // A keyed node names its keys after the start line: how many, the file as
  // given (not resolved) and the id of the first, which signs.
  char key_folder[] = "/tmp/pim-start-keys-XXXXXX";
  ASSERT_NE(mkdtemp(key_folder), nullptr);
  const std::string one_key = std::string(key_folder) + "/one.key";
  const std::string two_keys = std::string(key_folder) + "/./two.key";
  for (const auto& [path, text] :
       {std::pair{one_key,
                  "000102030405060708090a0b0c0d0e0f"
                  "101112131415161718191a1b1c1d1e1f\n"},
        std::pair{two_keys,
                  "# ea12f189 signs\n"
                  "202122232425262728292a2b2c2d2e2f"
                  "303132333435363738393a3b3c3d3e3f\n"
                  "000102030405060708090a0b0c0d0e0f"
                  "101112131415161718191a1b1c1d1e1f\n"}}) {
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text, strlen(text)),
              static_cast<ssize_t>(strlen(text)));
    close(fd);
  }
  const Case cases[] = {
      {{"--room", "lab", "--node-count", "3"},
       "beta\n",
       std::string("[pim-node] Starting ") + kDash +
           " room=lab node_count=3 host=beta ram=8.0GB\n"},
      {{"--room", "--node-count", "3"},
       "\xE3\x80\x80g\xFFmma\xE3\x80\x80\n",
       std::string("[pim-node] Starting ") + kDash +
           " room=--node-count node_count=3 host=g\xEF\xBF\xBDmma "
           "ram=8.0GB\n"},
      {{"--node-count", "+0", "--room", ""},
       " \n",
       std::string("[pim-node] Starting ") + kDash +
           " room= node_count=0 host= ram=8.0GB\n"},
      {{"--room", "lab", "--key-file", one_key},
       "beta\n",
       std::string("[pim-node] Starting ") + kDash +
           " room=lab node_count=1 host=beta ram=8.0GB\n"
           "[pim-node] room key: 1 key from " +
           one_key + ", signing with key id 93778263\n"},
      {{"--key-file", two_keys},
       "beta\n",
       std::string("[pim-node] Starting ") + kDash +
           " room=MORUN-DEFAULT node_count=1 host=beta ram=8.0GB\n"
           "[pim-node] room key: 2 keys from " +
           two_keys + ", signing with key id ea12f189\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Namespace ns(harness::unique_name("line"));
    const auto fake = FakeHostname::printing(c.hostname_output);
    char out_path[] = "/tmp/pim-stdout-XXXXXX";
    const int out_fd = mkstemp(out_path);
    ASSERT_GE(out_fd, 0);
    close(out_fd);
    NodeOptions options{c.args, fake.path()};
    options.stdout_path = out_path;
    NodeProcess node(ns, options);
    // The send error may come between two lines: wait for the last one.
    const std::string last_line =
        c.line.substr(c.line.find_last_of('\n', c.line.size() - 2) + 1);
    EXPECT_EQ(without_send_error(
                  node.read_stderr_until(last_line, milliseconds{5000})),
              c.line);
    // Serving a request is the last thing to be set up; nothing may have
    // gone to standard output by then.
    EXPECT_TRUE(serves(ns));
    struct stat out_stat {};
    EXPECT_EQ(stat(out_path, &out_stat), 0);
    EXPECT_EQ(out_stat.st_size, 0);
    unlink(out_path);
  }
  std::error_code ignored;
  std::filesystem::remove_all(key_folder, ignored);
}

TEST(NodeProcess, FatalStartFailures) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    StderrMode mode;
    std::string diagnostic = "";  // the whole of stderr; empty: any text
  };
  const Case cases[] = {
      {"stderr reader gone", {}, StderrMode::kClosedPipe},
      {"invalid byte", {"--room", "lab\xFF"}, StderrMode::kPipe},
      {"overlong form", {"\xC0\xAF"}, StderrMode::kPipe},
      {"cut-short sequence", {"x", "\xE2\x80"}, StderrMode::kPipe},
      {"surrogate", {"--node-count", "\xED\xA0\x80"}, StderrMode::kPipe},
      {"key file refused",
       {"--room", "lab", "--key-file", "/nonexistent/pim-room.key"},
       StderrMode::kPipe,
       "key file /nonexistent/pim-room.key: No such file or directory (os "
       "error 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Namespace ns(harness::unique_name("fatal"));
    const auto fake = FakeHostname::printing("alpha\n");
    NodeProcess node(ns, NodeOptions{c.args, fake.path(), c.mode});
    EXPECT_EQ(node.wait_exit(milliseconds{3000}), 101);
    if (c.mode == StderrMode::kPipe) {
      const std::string text = node.read_stderr_until("\n", milliseconds{1000});
      EXPECT_NE(text, "");
      EXPECT_EQ(text.find("Starting"), std::string::npos) << text;
      if (!c.diagnostic.empty()) {
        EXPECT_EQ(text, c.diagnostic);
      }
    }
  }
}

TEST(NodeProcess, ClosedStderrStillServes) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  Namespace ns(harness::unique_name("nostderr"));
  const auto fake = FakeHostname::printing("alpha\n");
  NodeProcess node(ns, NodeOptions{{}, fake.path(), StderrMode::kClosed});
  ASSERT_TRUE(serves(ns));
  EXPECT_EQ(harness::status_body(ns), kAlphaBody);
  EXPECT_EQ(node.wait_exit(milliseconds{0}), std::nullopt);
  // Left empty, descriptor 2 would be taken by the first socket.
  EXPECT_EQ(harness::descriptor_target(node.pid(), 2), "/dev/null");
}

TEST(NodeProcess, SecondNodeCannotBind) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  Namespace ns(harness::unique_name("twice"));
  const auto alpha = FakeHostname::printing("alpha\n");
  const auto beta = FakeHostname::printing("beta\n");
  NodeProcess first(ns, NodeOptions{{}, alpha.path()});
  ASSERT_TRUE(serves(ns));
  NodeProcess second(ns, NodeOptions{{}, beta.path()});
  const std::string start = std::string("[pim-node] Starting ") + kDash +
                            " room=MORUN-DEFAULT node_count=1 host=beta "
                            "ram=8.0GB\n";
  const std::string listen =
      "[pim-node] listen bind error: Address already in use (os error 98)\n";
  const std::string status =
      "[pim-node] status server error: Address already in use (os error "
      "98)\n";
  // The two workers fail on threads of their own, in either order.
  std::string text = second.read_stderr_until(listen, milliseconds{5000});
  text =
      without_send_error(second.read_stderr_until(status, milliseconds{5000}));
  EXPECT_TRUE(text == start + listen + status ||
              text == start + status + listen)
      << text;
  EXPECT_EQ(second.wait_exit(milliseconds{200}), std::nullopt);
  EXPECT_EQ(harness::status_body(ns), kAlphaBody);
  // Both failed workers have ended: the second node has two threads fewer
  // than the first (main and the broadcaster are left, plus any thread of a
  // sanitizer's runtime, which both have).
  const int expected = harness::thread_count(first.pid()) - 2;
  const auto deadline = Clock::now() + milliseconds{2000};
  while (harness::thread_count(second.pid()) != expected &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds{20});
  EXPECT_EQ(harness::thread_count(second.pid()), expected);
}

// A thousand connections that send nothing, more than a process holds under
// the usual limit of 1,024 descriptors, neither hold up a prompt client nor
// lose their places to it.
TEST(NodeProcess, SilentClientsDoNotHoldTheEndpoint) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1100) GTEST_SKIP() << "needs 1,100 descriptors";
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, 1100);
  Namespace ns(harness::unique_name("silent"));
  const auto fake = FakeHostname::printing("alpha\n");
  // The node starts with the usual soft limit, as under systemd, and has to
  // raise it itself.
  rlimit usual = own;
  usual.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
  NodeProcess node(ns, NodeOptions{{}, fake.path()});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(serves(ns));
  std::vector<int> silent;
  for (int i = 0; i < 1000; ++i) {
    silent.push_back(connect_status(ns));
    ASSERT_GE(silent.back(), 0);
  }
  const auto start = Clock::now();
  EXPECT_EQ(harness::status_body(ns), kAlphaBody);
  // Answered beside the silent ones, not after them.
  EXPECT_LT(elapsed_ms(start), 1000);
  char byte;
  int still_held = 0;
  for (const int fd : silent) {
    if (recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++still_held;
  }
  EXPECT_EQ(still_held, 1000);
  // Each is closed unanswered once its 5 s have passed.
  pollfd readable{silent.back(), POLLIN, 0};
  EXPECT_EQ(poll(&readable, 1, 7000), 1);
  EXPECT_GE(elapsed_ms(start), 4000);
  EXPECT_EQ(recv(silent.back(), &byte, 1, MSG_DONTWAIT), 0);
  for (const int fd : silent) close(fd);
}

TEST(NodeProcess, HostnameThatNeverEnds) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  Namespace ns(harness::unique_name("slowhost"));
  const auto fake = FakeHostname::script("printf 'slow\\n'\nexec sleep 20");
  const auto start = Clock::now();
  NodeProcess node(ns, NodeOptions{{}, fake.path()});
  EXPECT_EQ(
      without_send_error(node.read_stderr_until("\n", milliseconds{9000})),
      std::string("[pim-node] Starting ") + kDash +
          " room=MORUN-DEFAULT node_count=1 host=slow ram=8.0GB\n");
  EXPECT_LT(elapsed_ms(start), 7500);
}

// Output without end used to be kept whole: gigabytes, and a start line
// tens of seconds late.
TEST(NodeProcess, HostnameThatPrintsWithoutEnd) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  Namespace ns(harness::unique_name("loudhost"));
  const auto fake = FakeHostname::script("exec tr '\\0' a < /dev/zero");
  const auto start = Clock::now();
  NodeProcess node(ns, NodeOptions{{}, fake.path()});
  // The kept 4 KiB make an announcement longer than receivers read.
  const std::string too_long =
      "[pim-node] announcement is 4128 bytes; peers read only the first 256\n";
  const std::string text =
      without_send_error(node.read_stderr_until(too_long, milliseconds{9000}));
  EXPECT_TRUE(text == std::string("[pim-node] Starting ") + kDash +
                          " room=MORUN-DEFAULT node_count=1 host=" +
                          std::string(4096, 'a') + " ram=8.0GB\n" + too_long)
      << text.size() << " bytes: " << text.substr(0, 120) << "...";
  EXPECT_LT(elapsed_ms(start), 7500);
  EXPECT_TRUE(serves(ns));
}

constexpr char kUsage[] =
    R"(Usage: pim-node [--room ROOM] [--node-count N] [--ram auto|GB] [--log-peers]
                [--key-file PATH] [--metrics] [--peer-detail]
                [--interfaces LIST] [--ipv6] [--goodbye] [--tag KEY=VALUE]...
       pim-node --generate-key
       pim-node --members [--json] [--watch | --departed]
                [--tag KEY[=VALUE]]...
       pim-node -h | --help | --version

Announces this machine to the nodes of its room on the local network and
serves the room's members as JSON on the loopback interface.

Options:
  --room ROOM      the room (mesh) to join; default: MORUN-DEFAULT
  --node-count N   a number carried in every announcement, 0 to 4294967295;
                   default: 1
  --ram auto|GB    the memory to announce, in gigabytes, or auto for MemTotal
                   from /proc/meminfo; default: 8.0
  --log-peers      log peers joining and leaving on standard error
  --key-file PATH  the room key: sign announcements with the first key of PATH
                   and record only those signed with one of its keys;
                   default: none
  --generate-key   print a fresh key line for a key file and exit
  --members        print the peer table of the node running on this machine
                   (asked on 127.0.0.1:47833) and exit; --json: as JSON;
                   --watch: then a line per change until interrupted;
                   --departed: only the machines that left in the last hour;
                   --tag KEY=VALUE, --tag KEY: only the machines with that tag;
                   options before --members are read, not used
  --metrics        also serve the node's counts in Prometheus's text format
                   at /metrics on the status port
  --peer-detail    also serve each peer's address, interface, age and key id
                   as JSON at /peers on the status port, the machines that
                   left at /departed and the dashboard at /dashboard
  --interfaces LIST  announce on and hear from only these interfaces: a comma-
                   separated list of names, shell patterns and all, each
                   excluded with a leading '!' (all,!docker*); default: the
                   routed broadcast, or every interface when there is no route
  --ipv6           also announce and hear on IPv6 link-local multicast
  --goodbye        on SIGTERM or SIGINT, tell the room this node leaves, then
                   exit 0 (peers drop it at once, not 12 to 15 s later)
  --tag KEY=VALUE  a tag that peers show and filter on (role=gpu); repeatable;
                   KEY: 1 to 32 of a-z 0-9 _ . -; VALUE: up to 64 bytes
  -h, --help       print this help and exit
  --version        print the version and exit

Ports: UDP 47832 (broadcast announcements, all interfaces),
       TCP 127.0.0.1:47833 (status document, loopback only).
Manual: man 8 pim-node
)";

TEST(NodeProcess, HelpVersionAndIgnoredArguments) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  // A hostname that leaves a mark, to show whether start-up went that far.
  const auto fake =
      FakeHostname::script("touch \"$(dirname \"$0\")/ran\"\nprintf alpha");
  const std::string mark = fake.folder() + "/ran";
  enum Output { kHelpText, kVersionLine, kKeyLine };
  struct Case {
    std::vector<std::string> args;
    std::string out_path;  // empty: a temporary file
    int status;
    Output output;
  };
  const Case cases[] = {
      {{"--room", "lab", "--help"}, "", 0, kHelpText},
      {{"--room", "--help", "-h"}, "", 0, kHelpText},
      {{"--room", "--help", "--version", "-h"}, "", 0, kVersionLine},
      // A standard output that takes nothing fails the run, with no words.
      {{"--version"}, "/dev/full", 1, kVersionLine},
      // The key file is not read either.
      {{"--key-file", "/nonexistent/k", "--generate-key"}, "", 0, kKeyLine},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    Namespace ns(harness::unique_name("help"));
    char out_path[] = "/tmp/pim-stdout-XXXXXX";
    const int out_fd = mkstemp(out_path);
    ASSERT_GE(out_fd, 0);
    close(out_fd);
    NodeOptions options{c.args, fake.path()};
    options.stdout_path = c.out_path.empty() ? out_path : c.out_path;
    NodeProcess node(ns, options);
    EXPECT_EQ(node.wait_exit(milliseconds{2000}), c.status);
    EXPECT_EQ(node.read_stderr_until("\n", milliseconds{1000}), "");
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "hostname ran";
    std::ifstream out_file(out_path);
    std::stringstream out;
    out << out_file.rdbuf();
    unlink(out_path);
    if (!c.out_path.empty()) continue;
    switch (c.output) {
      case kHelpText:
        EXPECT_EQ(out.str(), kUsage);
        break;
      case kVersionLine:
        EXPECT_EQ(out.str(),
                  "pim-node " + std::string(PIM_NODE_VERSION) + "\n");
        break;
      case kKeyLine:
        // 64 lower-case hexadecimal digits and a newline.
        EXPECT_EQ(out.str().size(), 65u) << out.str();
        EXPECT_EQ(out.str().find_first_not_of("0123456789abcdef"), 64u)
            << out.str();
        EXPECT_EQ(out.str().back(), '\n');
        break;
    }
  }

  // Without help, start-up is as before; the lines for what it did not use
  // follow the start line, in argument order, control characters escaped.
  Namespace ns(harness::unique_name("ignored"));
  NodeProcess node(
      ns, NodeOptions{{"--room=lab", "--room", "lab", "x\ny", "--node-count",
                       "5x", "--ram", "16", "--log-peers", "--room"},
                      fake.path()});
  const std::string last = "[pim-node] ignored argument: --room\n";
  EXPECT_EQ(
      without_send_error(node.read_stderr_until(last, milliseconds{5000})),
      std::string("[pim-node] Starting ") + kDash +
          " room=lab node_count=1 host=alpha ram=16.0GB\n"
          "[pim-node] ignored argument: --room=lab\n"
          "[pim-node] ignored argument: x\\ny\n"
          "[pim-node] ignored --node-count value: 5x (using 1)\n" +
          last);
  EXPECT_TRUE(serves(ns));
  EXPECT_EQ(access(mark.c_str(), F_OK), 0);
}

// The whole of a file, for what a process wrote to it.
std::string file_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// `pim-node --members` asks the node of its own namespace. This node has no
// --peer-detail, so its document gives host and memory only, and its own
// echo is its one peer; with no node, status 1 and one line.
TEST(NodeProcess, MembersListsTheNodesPeers) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  Namespace ns(harness::unique_name("members"));
  // A route for the broadcast, over a veth pair inside the namespace, so
  // that the node hears its own.
  ASSERT_EQ(ns.ip("link add v0 type veth peer name v1"), 0);
  ASSERT_EQ(ns.ip("addr add 10.9.9.1/24 dev v0"), 0);
  ASSERT_EQ(ns.ip("link set v1 up"), 0);
  ASSERT_EQ(ns.ip("link set v0 up"), 0);
  ASSERT_EQ(ns.ip("route add default dev v0"), 0);
  const auto node_hostname = FakeHostname::printing("alpha\n");
  NodeProcess node(ns, NodeOptions{{"--ram", "16"}, node_hostname.path()});
  const std::string echo = R"("peers":[{"host":"alpha","ram":16.0}])";
  ASSERT_NE(harness::wait_for_status(
                ns,
                [&](const std::string& body) {
                  return body.find(echo) != std::string::npos;
                },
                milliseconds{8000})
                .find(echo),
            std::string::npos);

  // A hostname that leaves a mark: --members must never run it.
  const auto fake =
      FakeHostname::script("touch \"$(dirname \"$0\")/ran\"\nprintf beta");
  const std::string mark = fake.folder() + "/ran";
  const std::string hint =
      "[pim-node] the node lists host names and memory only: start it with "
      "--peer-detail, or set PIM_NODE_PEER_DETAIL=--peer-detail in "
      "/etc/default/pim-node, for addresses, interfaces, ages and key ids\n";
  struct Case {
    std::vector<std::string> args;
    bool with_node;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"--members"},
       true,
       0,
       "HOST   ADDRESS  INTERFACE   RAM  HEARD  KEY  TAGS\n"
       "alpha  -        -          16.0      -  -    -\n"
       "1 machine, 16.0 GB\n",
       hint},
      {{"--room", "lab", "--members", "--json"},
       true,
       0,
       R"([{"host":"alpha","ram":16.0,"address":null,"interface":null,)"
       R"("heard_s":null,"key_id":null,"instance":null}])"
       "\n",
       hint},
      {{"--members", "--json", "--ram", "4"},
       true,
       2,
       "",
       "[pim-node] unknown argument after --members: --ram (usage: pim-node "
       "--members [--json] [--watch | --departed] [--tag KEY[=VALUE]]...)\n"},
      // The node has no --peer-detail: it does not list who left.
      {{"--members", "--departed"},
       true,
       1,
       "",
       "[pim-node] the node does not list the machines that left: start it "
       "with --peer-detail, or set PIM_NODE_PEER_DETAIL=--peer-detail in "
       "/etc/default/pim-node\n"},
      {{"--members"},
       false,
       1,
       "",
       "[pim-node] no node listens on 127.0.0.1:47833 (Connection refused "
       "(os error 111))\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown + (c.with_node ? " with the node" : " without"));
    std::optional<Namespace> empty;
    if (!c.with_node) empty.emplace(harness::unique_name("members-none"));
    char out_path[] = "/tmp/pim-stdout-XXXXXX";
    const int out_fd = mkstemp(out_path);
    ASSERT_GE(out_fd, 0);
    close(out_fd);
    NodeOptions options{c.args, fake.path()};
    options.stdout_path = out_path;
    NodeProcess members(c.with_node ? ns : *empty, options);
    EXPECT_EQ(members.wait_exit(milliseconds{5000}), c.status);
    EXPECT_EQ(members.read_stderr_until("\x01", milliseconds{1000}), c.err);
    const std::string out = file_text(out_path);
    unlink(out_path);
    EXPECT_EQ(out, c.out);
    if (c.args.back() == "--json") {
      const auto parsed = nlohmann::json::parse(out, nullptr, false);
      EXPECT_TRUE(parsed.is_array()) << out;
    }
  }
  EXPECT_NE(access(mark.c_str(), F_OK), 0) << "hostname ran";

  // A watch says once that the node stopped answering, goes on, and ends
  // with status 0 on SIGTERM.
  char out_path[] = "/tmp/pim-stdout-XXXXXX";
  const int out_fd = mkstemp(out_path);
  ASSERT_GE(out_fd, 0);
  close(out_fd);
  NodeOptions options{{"--members", "--watch"}, fake.path()};
  options.stdout_path = out_path;
  NodeProcess watch(ns, options);
  EXPECT_EQ(watch.read_stderr_until(hint, milliseconds{3000}), hint);
  node.stop();
  const std::string stopped =
      "[pim-node] no node listens on 127.0.0.1:47833 (Connection refused (os "
      "error 111)); watching until it answers\n";
  EXPECT_EQ(watch.read_stderr_until(stopped, milliseconds{4000}),
            hint + stopped);
  // Two more polls without a node, and no more lines.
  std::this_thread::sleep_for(milliseconds{2500});
  ASSERT_EQ(kill(watch.pid(), SIGTERM), 0);
  EXPECT_EQ(watch.wait_exit(milliseconds{3000}), 0);
  EXPECT_EQ(watch.read_stderr_until("\x01", milliseconds{1000}),
            hint + stopped);
  EXPECT_EQ(file_text(out_path),
            "HOST   ADDRESS  INTERFACE   RAM  HEARD  KEY  TAGS\n"
            "alpha  -        -          16.0      -  -    -\n"
            "1 machine, 16.0 GB\n");
  unlink(out_path);
}

// Request bytes left unread make close() reset the connection; the response
// and its end of stream must still reach a client that reads late.
TEST(NodeProcess, LongRequestAnsweredWithCleanEnd) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  Namespace ns(harness::unique_name("curl"));
  const auto fake = FakeHostname::printing("alpha\n");
  NodeProcess node(ns, NodeOptions{{}, fake.path()});
  ASSERT_TRUE(serves(ns));
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:47833\r\nUser-Agent: curl/7.88.1\r\n"
      "Accept: */*\r\nAccept-Language: en\r\n\r\n";
  ASSERT_EQ(request.size(), 100u);
  const int fd = connect_status(ns);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), 100);
  // Everything, the end included, has arrived before the first read.
  std::this_thread::sleep_for(milliseconds{300});
  std::string response;
  int end_errno = -1;  // 0 for a clean end of stream
  pollfd readable{fd, POLLIN, 0};
  while (poll(&readable, 1, 3000) > 0) {
    char buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      end_errno = got == 0 ? 0 : errno;
      break;
    }
    response.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  EXPECT_EQ(response,
            std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Content-Length: 62\r\nAccess-Control-Allow-Origin: "
                        "*\r\n\r\n") +
                kAlphaBody);
  EXPECT_EQ(end_errno, 0);
}

// The body of an HTTP/1.1 response, its chunks joined when it came chunked.
std::string http_body(const std::string& response) {
  const std::size_t blank = response.find("\r\n\r\n");
  if (blank == std::string::npos) return "";
  const std::string head = response.substr(0, blank);
  std::string rest = response.substr(blank + 4);
  if (head.find("Transfer-Encoding: chunked") == std::string::npos) return rest;
  std::string body;
  std::size_t at = 0;
  for (;;) {
    const std::size_t line_end = rest.find("\r\n", at);
    if (line_end == std::string::npos) return body;
    const std::size_t size =
        std::stoul(rest.substr(at, line_end - at), nullptr, 16);
    if (size == 0) return body;
    body.append(rest, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

// A TCP port on 127.0.0.1 inside ns that nothing is bound to just now.
int free_port(const Namespace& ns) {
  return ns.within([] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 &&
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
  });
}

// A Prometheus server inside ns, on 127.0.0.1 only, scraping the node's
// /metrics every second, its configuration and data in a folder of its own.
// Stopped by its PID and the folder removed on destruction, whatever the
// test's outcome.
class PrometheusServer {
 public:
  explicit PrometheusServer(const Namespace& ns) : ns_(ns) {
    char folder[] = "/tmp/pim-prometheus-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    port_ = free_port(ns);
    std::ofstream(folder_ + "/prometheus.yml")
        << "global:\n"
           "  scrape_interval: 1s\n"
           "  scrape_timeout: 1s\n"
           "scrape_configs:\n"
           "  - job_name: pim-node\n"
           "    metrics_path: /metrics\n"
           "    static_configs:\n"
           "      - targets: ['127.0.0.1:47833']\n";
    const std::vector<std::string> args = {
        "prometheus",
        "--config.file=" + folder_ + "/prometheus.yml",
        "--storage.tsdb.path=" + folder_ + "/data",
        "--web.listen-address=127.0.0.1:" + std::to_string(port_),
    };
    std::vector<char*> argv;
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const std::string ns_path = "/run/netns/" + ns.name();
    const int ns_fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string log_path = folder_ + "/prometheus.log";
    const int log_fd =
        open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (ns_fd >= 0 && log_fd >= 0 && port_ > 0) {
      pid_ = fork();
      if (pid_ == 0) {
        if (setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
      }
    }
    if (ns_fd >= 0) close(ns_fd);
    if (log_fd >= 0) close(log_fd);
  }
  ~PrometheusServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  bool started() const { return pid_ > 0; }
  std::string log() const {
    std::ifstream file(folder_ + "/prometheus.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // The instant vector of `query` through the HTTP API, as series labels
  // (name included) to value; empty when the server does not answer yet.
  std::map<std::string, double> query(const std::string& query) const {
    std::string encoded;
    for (const char c : query) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
        encoded.push_back(c);
      } else {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X",
                      static_cast<unsigned char>(c));
        encoded.append(escaped);
      }
    }
    const auto response = harness::http_exchange(
        ns_,
        "GET /api/v1/query?query=" + encoded +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        port_, milliseconds{3000});
    std::map<std::string, double> values;
    if (!response || !response->starts_with("HTTP/1.1 200 ")) return values;
    const auto answer = nlohmann::json::parse(http_body(*response));
    for (const auto& series : answer.at("data").at("result")) {
      values[series.at("metric").dump()] =
          std::stod(series.at("value").at(1).get<std::string>());
    }
    return values;
  }

  // The one value of `query`, or nullopt while it has none (or several).
  std::optional<double> value(const std::string& query_text) const {
    const auto values = query(query_text);
    if (values.size() != 1) return std::nullopt;
    return values.begin()->second;
  }

 private:
  const Namespace& ns_;
  std::string folder_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// Polls until `done` holds or `timeout` passes; returns whether it held.
bool eventually(const std::function<bool()>& done, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds{250});
  }
}

// A real Prometheus server scrapes a node started with --metrics: the target
// is up, the peers gauge agrees with the document, and crafted datagrams
// move the counters by exactly what they are. The datagram of another room
// is dropped by the kernel's room filter before the node reads it, so it
// counts neither as received nor as other_room: both stay where they were.
TEST(NodeProcess, PrometheusScrapesTheMetrics) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  if (!test_support::on_search_path("prometheus") ||
      !test_support::on_search_path("promtool")) {
    if (std::getenv("PIM_REQUIRE_NAMESPACES") != nullptr) {
      FAIL() << "prometheus and promtool (Debian package prometheus) are "
                "required but missing";
    }
    GTEST_SKIP() << "needs prometheus and promtool (Debian package prometheus)";
  }
  Namespace ns(harness::unique_name("prom"));
  const auto fake = FakeHostname::printing("alpha\n");
  NodeProcess node(ns,
                   NodeOptions{{"--room", "lab", "--metrics"}, fake.path()});
  ASSERT_TRUE(serves(ns));
  // Every other GET still gets the document.
  EXPECT_EQ(harness::status_body(ns), kAlphaBody);
  const auto metrics = harness::http_exchange(
      ns, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:47833\r\n\r\n");
  ASSERT_TRUE(metrics);
  const std::string text = http_body(*metrics);
  EXPECT_EQ(metrics->substr(0, metrics->size() - text.size()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; "
            "charset=utf-8\r\nContent-Length: " +
                std::to_string(text.size()) +
                "\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
  const auto [status, said] = test_support::promtool_check_metrics(text);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");

  const PrometheusServer prometheus(ns);
  ASSERT_TRUE(prometheus.started());
  ASSERT_TRUE(eventually(
      [&] { return prometheus.value("up{job=\"pim-node\"}") == 1.0; },
      milliseconds{30000}))
      << prometheus.log();
  const auto document_peers = [&] {
    const auto body = harness::status_body(ns);
    return body ? nlohmann::json::parse(*body).at("peers").size() : 99u;
  };
  EXPECT_EQ(prometheus.value("pim_node_peers"), document_peers());
  EXPECT_EQ(prometheus.value("pim_node_peers_capacity"), 16384.0);
  EXPECT_EQ(prometheus.value("pim_node_ram_bytes"), 8589934592.0);
  EXPECT_EQ(
      prometheus.query("pim_node_build_info"),
      (std::map<std::string, double>{
          {R"({"__name__":"pim_node_build_info","instance":"127.0.0.1:47833","job":"pim-node","version":")" +
               std::string(PIM_NODE_VERSION) + R"("})",
           1.0}}));

  // The counts before the datagrams; nothing else sends to the node.
  const std::vector<std::string> series = {
      "pim_node_datagrams_received_total",
      R"(pim_node_datagrams_ignored_total{reason="not_utf8"})",
      R"(pim_node_datagrams_ignored_total{reason="not_announcement"})",
      R"(pim_node_datagrams_ignored_total{reason="other_room"})",
      R"(pim_node_peers_recorded_total{result="joined"})",
      R"(pim_node_peers_recorded_total{result="refreshed"})",
      "pim_node_peers",
  };
  std::map<std::string, double> before;
  for (const std::string& name : series) {
    const auto value = prometheus.value(name);
    ASSERT_TRUE(value) << name;
    before[name] = *value;
  }
  const harness::UdpSocket sender(ns, "127.3.0.1", 0);
  EXPECT_TRUE(
      sender.send_to("127.0.0.1", 47832, "MORUN-MESH|kitchen|gamma|2.00|1"));
  EXPECT_TRUE(
      sender.send_to("127.0.0.1", 47832, "MORUN-MESH|lab|gam\xFFma|2.00|1"));
  EXPECT_TRUE(
      sender.send_to("127.0.0.1", 47832, "MORUN-MESH|lab|gamma|2.00|1"));
  std::map<std::string, double> moved = {
      {series[0], 2}, {series[1], 1}, {series[2], 0}, {series[3], 0},
      {series[4], 1}, {series[5], 0}, {series[6], 1},
  };
  const auto moved_as_sent = [&] {
    for (const std::string& name : series) {
      if (prometheus.value(name) != before[name] + moved[name]) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(moved_as_sent, milliseconds{15000}));
  // A later scrape shows no more than that.
  std::this_thread::sleep_for(milliseconds{2500});
  for (const std::string& name : series) {
    EXPECT_EQ(prometheus.value(name), before[name] + moved[name]) << name;
  }
  EXPECT_EQ(prometheus.value("pim_node_peers"), document_peers());
  // 2.0 + 8.0 gigabytes of 1024^3 bytes.
  EXPECT_EQ(prometheus.value("pim_node_total_ram_bytes"), 10737418240.0);
}

// Two peers heard twice each: "gone" says goodbye, "quiet" falls silent.
// /departed and --members list both with how they left, newest first, and
// drop "gone" once it announces again.
TEST(NodeProcess, DepartedListsWhoLeftAndHow) {
  if (!harness::can_use_namespaces()) GTEST_SKIP() << "needs root";
  Namespace ns(harness::unique_name("departed"));
  const auto hostname = FakeHostname::printing("alpha\n");
  NodeProcess node(
      ns, NodeOptions{{"--room", "lab", "--peer-detail"}, hostname.path()});
  const harness::UdpSocket gone(ns, "127.0.0.2", 0);
  const harness::UdpSocket quiet(ns, "127.0.0.3", 0);
  // /departed, with the times since they left and were heard as "T".
  const auto departed = [&] {
    const auto answer =
        harness::http_exchange(ns, "GET /departed HTTP/1.1\r\n\r\n");
    return std::regex_replace(answer ? http_body(*answer) : "",
                              std::regex("_s\":[0-9]+\\.[0-9]"), "_s\":T");
  };
  const std::string gone_left =
      R"({"host":"gone","ram":4.0,"address":"127.0.0.2","interface":"lo",)"
      R"("instance":"00000000000000b2","how":"goodbye","left_s":T,"heard_s":T,)"
      R"("tags":{"role":"gpu"}})";
  const std::string quiet_left =
      R"({"host":"quiet","ram":2.0,"address":"127.0.0.3","interface":"lo",)"
      R"("instance":"00000000000000c3","how":"silent","left_s":T,"heard_s":T,)"
      R"("tags":{}})";
  ASSERT_TRUE(eventually([&] { return serves(ns); }, milliseconds{5000}));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(gone.send_to(
        "127.0.0.1", 47832,
        "MORUN-MESH|lab|gone|4.00|1|i.00000000000000b2|t.role=gpu"));
    ASSERT_TRUE(quiet.send_to(
        "127.0.0.1", 47832, "MORUN-MESH|lab|quiet|2.00|1|i.00000000000000c3"));
    std::this_thread::sleep_for(milliseconds{100});
  }
  ASSERT_TRUE(gone.send_to("127.0.0.1", 47832,
                           "MORUN-LEAVE|lab|gone|i.00000000000000b2"));
  EXPECT_TRUE(eventually(
      [&] { return departed() == "[" + quiet_left + "," + gone_left + "]"; },
      milliseconds{17000}))
      << departed();

  NodeOptions options{{"--members"}, hostname.path()};
  options.stdout_path = hostname.folder() + "/members";
  NodeProcess members(ns, options);
  EXPECT_EQ(members.wait_exit(milliseconds{5000}), 0);
  // The times since they left vary, and with them the LEFT column's width.
  const std::string out = file_text(options.stdout_path);
  EXPECT_TRUE(std::regex_match(
      out, std::regex("HOST  ADDRESS  INTERFACE  RAM  HEARD  KEY  TAGS\n"
                      "0 machines, 0\\.0 GB\n\n"
                      "HOST   ADDRESS    RAM +LEFT  HOW      TAGS\n"
                      "quiet  127\\.0\\.0\\.3  2\\.0 +[0-9]+s ago  silent   -\n"
                      "gone   127\\.0\\.0\\.2  4\\.0 +[0-9]+s ago  goodbye  "
                      "role=gpu\n")))
      << out;

  ASSERT_TRUE(gone.send_to("127.0.0.1", 47832,
                           "MORUN-MESH|lab|gone|4.00|1|i.00000000000000b4"));
  EXPECT_TRUE(eventually([&] { return departed() == "[" + quiet_left + "]"; },
                         milliseconds{2000}))
      << departed();
}

}  // namespace
