/*
 * Tests the node's command-line scan and its start line. ArgumentScans runs parse_command_line
 * over a table of argument lists, each prefixed by a program name and given a meminfo path for
 * --ram auto. It compares the chosen action, the members fields and, for a plain run, the config
 * and the ordered notes about ignored or refused input. FakeMeminfo supplies a temporary file in
 * the /proc/meminfo layout for that path, and StartLine checks format_start_line on hand-built
 * NodeConfig values.
 */
#include "node_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// A file laid out as /proc/meminfo, removed on destruction.
class FakeMeminfo {
 public:
  // mkstemp creates the file under a unique name and its descriptor is closed at once. The text is
  // then written by reopening the path with a temporary ofstream, which is flushed and closed at
  // the end of that statement.
  explicit FakeMeminfo(const std::string& text) {
    char path[] = "/tmp/pim-unit-meminfo-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) ADD_FAILURE() << "mkstemp failed";
    close(fd);
    path_ = path;
    std::ofstream(path_) << text;
  }
  // Copying is deleted so that only one object removes the file.
  ~FakeMeminfo() { std::remove(path_.c_str()); }
  FakeMeminfo(const FakeMeminfo&) = delete;
  FakeMeminfo& operator=(const FakeMeminfo&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  // The name mkstemp filled in, used by path() and by the removal in the destructor.
  std::string path_;
};

TEST(NodeConfig, ArgumentScans) {
  using Action = CommandLine::Action;
  // Shared by every case that names no meminfo path of its own. --ram auto reads MemTotal here:
  // 16318424 / 2^20 = 15.562461853027344 GB, the ram expected in the auto case.
  const FakeMeminfo meminfo(
      "MemTotal:       16318424 kB\nMemFree:         1202200 kB\n");
  // A path that cannot be opened, for the cases where --ram auto must fall back to 8.0 with a
  // note.
  const char* const no_meminfo = "/nonexistent/pim-meminfo";
  const std::string ignored = "ignored argument: ";
  const std::string bad_count = "ignored --node-count value: ";
  // --ram takes a decimal number, with an exponent allowed: 1e3 gives 1000 and 0 is kept. -1, -0,
  // nan, inf, hex and 1e39 (beyond float range) are refused, and 8.0 is kept.
  const std::string bad_ram = "ignored --ram value: ";
  // Every field after node_count has a default, so a case names only what differs from a plain
  // run. The later cases use designated initialisers for that reason.
  struct Case {
    std::vector<std::string> args;  // after the program name
    std::string room;
    // The count is 1 whenever the option is absent or its value is refused.
    std::uint32_t node_count;
    std::vector<std::string> notes = {};
    float ram = 8.0f;
    bool log_peers = false;
    Action action = Action::kRun;   // for help and version nothing else counts
    const char* meminfo = nullptr;  // the fake file unless set
    // Element 0 is scanned for option names like any other element, but is
    // never an ignored argument, a flag or an action.
    const char* program = "pim-node";
    // nullopt means no --key-file was given, while an empty string is a given, empty path.
    std::optional<std::string> key_file = std::nullopt;
    bool metrics = false;
    bool members_json = false;
    bool members_watch = false;
    // Empty unless the action is kUsageError. The message then ends with the --members usage text.
    std::string usage_error = "";
    bool members_departed = false;
    std::vector<std::string> tags = {};
    // Tags after --members are filters, so a bare KEY such as rack is accepted there, while an
    // invalid KEY is a usage error.
    std::vector<std::string> members_tags = {};
  };
  // Appended to every usage error after --members: an unknown argument (escaped as in the notes,
  // an empty one shown as nothing), an invalid tag KEY, or --departed together with --watch.
  const std::string members_usage =
      " (usage: pim-node --members [--json] "
      "[--watch | --departed] [--tag KEY[=VALUE]]...)";
  // A --tag value is KEY=VALUE. In the cases a malformed pair is noted once with its reason and
  // set aside, a second pair for a KEY already kept (role=cpu after role=gpu) is an ignored
  // repeat, and a VALUE holding a backslash is kept as given.
  const std::string bad_tag = "ignored --tag value: ";
  // The count takes one optional '+' and leading zeros, and it must fit in 32 bits: 4294967295 is
  // kept and 4294967296 is refused. A refused value keeps 1 and is echoed as given, so "5 " shows
  // two spaces before "(using 1)". Each option counts at its first occurrence only: a later one is
  // noted as an ignored name and an ignored value, even when the first value was refused.
  // Value-taking option names can still start an option in a value position or as element 0, as in
  // {--node-count, --room, x} giving room x.
  const Case cases[] = {
      {{}, "MORUN-DEFAULT", 1},
      // An empty argument is no action: the options around it still count.
      {{"", "--room", "lab"}, "lab", 1, {ignored}},
      {{"--node-count", "+7"}, "MORUN-DEFAULT", 7},
      {{"--node-count", "007"}, "MORUN-DEFAULT", 7},
      {{"--node-count", "0"}, "MORUN-DEFAULT", 0},
      {{"--node-count", "+0"}, "MORUN-DEFAULT", 0},
      {{"--node-count", "4294967295"}, "MORUN-DEFAULT", 4294967295u},
      {{"--node-count", "4294967296"},
       "MORUN-DEFAULT",
       1,
       {bad_count + "4294967296 (using 1)"}},
      {{"--node-count", "99999999999999999999"},
       "MORUN-DEFAULT",
       1,
       {bad_count + "99999999999999999999 (using 1)"}},
      {{"--node-count", "-1"},
       "MORUN-DEFAULT",
       1,
       {bad_count + "-1 (using 1)"}},
      {{"--node-count", "5x"},
       "MORUN-DEFAULT",
       1,
       {bad_count + "5x (using 1)"}},
      {{"--node-count", " 5"},
       "MORUN-DEFAULT",
       1,
       {bad_count + " 5 (using 1)"}},
      {{"--node-count", "5 "},
       "MORUN-DEFAULT",
       1,
       {bad_count + "5  (using 1)"}},
      {{"--node-count", ""}, "MORUN-DEFAULT", 1, {bad_count + " (using 1)"}},
      {{"--node-count", "+"}, "MORUN-DEFAULT", 1, {bad_count + "+ (using 1)"}},
      {{"--node-count", "++5"},
       "MORUN-DEFAULT",
       1,
       {bad_count + "++5 (using 1)"}},
      {{"--node-count", "\xD9\xA5"},  // Arabic-Indic 5
       "MORUN-DEFAULT",
       1,
       {bad_count + "\xD9\xA5 (using 1)"}},
      {{"--node-count"}, "MORUN-DEFAULT", 1, {ignored + "--node-count"}},
      {{"--node-count=5"}, "MORUN-DEFAULT", 1, {ignored + "--node-count=5"}},
      {{"--NODE-COUNT", "5"},
       "MORUN-DEFAULT",
       1,
       {ignored + "--NODE-COUNT", ignored + "5"}},
      {{"--node-count", "x", "--node-count", "5"},
       "MORUN-DEFAULT",
       1,
       {bad_count + "x (using 1)", ignored + "--node-count", ignored + "5"}},
      {{"--node-count", "4", "--node-count", "5"},
       "MORUN-DEFAULT",
       4,
       {ignored + "--node-count", ignored + "5"}},
      {{"--room", "lab"}, "lab", 1},
      {{"--room", ""}, "", 1},
      {{"--room", "a b|c\xE2\x80\x94"}, "a b|c\xE2\x80\x94", 1},
      {{"--room"}, "MORUN-DEFAULT", 1, {ignored + "--room"}},
      {{"--room=lab"}, "MORUN-DEFAULT", 1, {ignored + "--room=lab"}},
      {{"--room", "lab", "--room", "other"},
       "lab",
       1,
       {ignored + "--room", ignored + "other"}},
      {{"--room", "--node-count", "3"}, "--node-count", 3},
      // "--room" is the count's (bad) value and the room option as well.
      {{"--node-count", "--room", "x"},
       "x",
       1,
       {bad_count + "--room (using 1)"}},
      {{"--room", "lab", "--node-count", "12"}, "lab", 12},
      {{"lab", "--room", "--room"}, "--room", 1, {ignored + "lab"}},
      {{"lab", "--room", "lab", "--ram", "16", "extra"},
       "lab",
       1,
       {ignored + "lab", ignored + "extra"},
       16.0f},
      // Control characters could otherwise end a log line and forge another.
      {{"a\nb\x1B\"\\", "--room", "lab"},
       "lab",
       1,
       {ignored + "a\\nb\\u001b\\\"\\\\"}},
      {{"--help"}, "", 1, {}, 8.0f, false, Action::kHelp},
      {{"x", "-h"}, "", 1, {}, 8.0f, false, Action::kHelp},
      {{"--version", "-h"}, "", 1, {}, 8.0f, false, Action::kVersion},
      {{"-h", "--version"}, "", 1, {}, 8.0f, false, Action::kHelp},
      // A value is never an option, even when it reads like one.
      {{"--room", "--help"}, "--help", 1},
      {{"--node-count", "-h", "--ram", "--version"},
       "MORUN-DEFAULT",
       1,
       {bad_count + "-h (using 1)", bad_ram + "--version (using 8.0)"}},
      {{"--room", "--help", "--version"},
       "",
       1,
       {},
       8.0f,
       false,
       Action::kVersion},
      {{"--log-peers"}, "MORUN-DEFAULT", 1, {}, 8.0f, true},
      {{"--room", "--log-peers"}, "--log-peers", 1},
      {{"--room", "--log-peers", "--log-peers", "x", "--log-peers"},
       "--log-peers",
       1,
       {ignored + "x", ignored + "--log-peers"},
       8.0f,
       true},
      {{"--ram", "auto"}, "MORUN-DEFAULT", 1, {}, 15.562461853027344f},
      {{"--ram", "auto"},
       "MORUN-DEFAULT",
       1,
       {"--ram auto: cannot read MemTotal from "
        "/nonexistent/pim-meminfo (using 8.0)"},
       8.0f,
       false,
       Action::kRun,
       no_meminfo},
      {{"--ram", "16"}, "MORUN-DEFAULT", 1, {}, 16.0f},
      {{"--ram", "1e3"}, "MORUN-DEFAULT", 1, {}, 1000.0f},
      {{"--ram", "0"}, "MORUN-DEFAULT", 1, {}, 0.0f},
      {{"--ram", "-1"}, "MORUN-DEFAULT", 1, {bad_ram + "-1 (using 8.0)"}},
      {{"--ram", "-0"}, "MORUN-DEFAULT", 1, {bad_ram + "-0 (using 8.0)"}},
      {{"--ram", "nan"}, "MORUN-DEFAULT", 1, {bad_ram + "nan (using 8.0)"}},
      {{"--ram", "inf"}, "MORUN-DEFAULT", 1, {bad_ram + "inf (using 8.0)"}},
      {{"--ram", "1e39"}, "MORUN-DEFAULT", 1, {bad_ram + "1e39 (using 8.0)"}},
      {{"--ram", "abc"}, "MORUN-DEFAULT", 1, {bad_ram + "abc (using 8.0)"}},
      {{"--ram", "0x10"}, "MORUN-DEFAULT", 1, {bad_ram + "0x10 (using 8.0)"}},
      {{"--ram"}, "MORUN-DEFAULT", 1, {ignored + "--ram"}},
      {{"--ram", "4", "--ram", "5"},
       "MORUN-DEFAULT",
       1,
       {ignored + "--ram", ignored + "5"},
       4.0f},
      // The note of an unreadable MemTotal keeps its place among the others.
      {.args = {"x", "--ram", "auto", "--node-count", "y", "z"},
       .room = "MORUN-DEFAULT",
       .node_count = 1,
       .notes = {ignored + "x",
                 "--ram auto: cannot read MemTotal from "
                 "/nonexistent/pim-meminfo (using 8.0)",
                 bad_count + "y (using 1)", ignored + "z"},
       .meminfo = no_meminfo},
      {.args = {"--metrics"},
       .room = "MORUN-DEFAULT",
       .node_count = 1,
       .metrics = true},
      {.args = {"--metrics", "--log-peers", "--metrics"},
       .room = "MORUN-DEFAULT",
       .node_count = 1,
       .notes = {ignored + "--metrics"},
       .log_peers = true,
       .metrics = true},
      {.args = {"--room", "--metrics"}, .room = "--metrics", .node_count = 1},
      {.args = {"x"}, .room = "x", .node_count = 1, .program = "--room"},
      {.args = {},
       .room = "MORUN-DEFAULT",
       .node_count = 1,
       .program = "--help"},
      {.args = {"--key-file", "/etc/pim-node/room.key"},
       .room = "MORUN-DEFAULT",
       .node_count = 1,
       .key_file = "/etc/pim-node/room.key"},
      // Taken verbatim: an empty path is refused when the file is read.
      {.args = {"--key-file", ""},
       .room = "MORUN-DEFAULT",
       .node_count = 1,
       .key_file = ""},
      {.args = {"--key-file", "a", "--key-file", "b"},
       .room = "MORUN-DEFAULT",
       .node_count = 1,
       .notes = {ignored + "--key-file", ignored + "b"},
       .key_file = "a"},
      {.args = {"--key-file", "--room", "lab"},
       .room = "lab",
       .node_count = 1,
       .key_file = "--room"},
      {.args = {"--key-file", "--generate-key"},
       .room = "MORUN-DEFAULT",
       .node_count = 1,
       .key_file = "--generate-key"},
      {.args = {"--key-file"},
       .room = "MORUN-DEFAULT",
       .node_count = 1,
       .notes = {ignored + "--key-file"}},
      {.args = {"--generate-key"},
       .room = "",
       .node_count = 1,
       .action = Action::kGenerateKey},
      {.args = {"--key-file", "k", "--generate-key", "--help"},
       .room = "",
       .node_count = 1,
       .action = Action::kGenerateKey},
      {.args = {"--version", "--generate-key"},
       .room = "",
       .node_count = 1,
       .action = Action::kVersion},
      {.args = {"--members"},
       .room = "",
       .node_count = 1,
       .action = Action::kMembers},
      {.args = {"--members", "--watch", "--json", "--watch"},
       .room = "",
       .node_count = 1,
       .action = Action::kMembers,
       .members_json = true,
       .members_watch = true},
      // Options before it are read as for a node, and not used.
      {.args = {"--room", "lab", "x", "--ram", "auto", "--members", "--json"},
       .room = "",
       .node_count = 1,
       .action = Action::kMembers,
       .members_json = true},
      {.args = {"--room", "--members", "--json"},
       .room = "--members",
       .node_count = 1,
       .notes = {ignored + "--json"}},
      {.args = {"--help", "--members", "--bad"},
       .room = "",
       .node_count = 1,
       .action = Action::kHelp},
      // After it nothing is dropped unsaid, a node option or an action.
      {.args = {"--members", "--json", "--room", "lab"},
       .room = "",
       .node_count = 1,
       .action = Action::kUsageError,
       .usage_error =
           "unknown argument after --members: --room" + members_usage},
      {.args = {"--members", "--help"},
       .room = "",
       .node_count = 1,
       .action = Action::kUsageError,
       .usage_error =
           "unknown argument after --members: --help" + members_usage},
      {.args = {"--members", "--json=1\n\x1b"},
       .room = "",
       .node_count = 1,
       .action = Action::kUsageError,
       .usage_error = "unknown argument after --members: --json=1\\n\\u001b" +
                      members_usage},
      {.args = {"--members", ""},
       .room = "",
       .node_count = 1,
       .action = Action::kUsageError,
       .usage_error = "unknown argument after --members: " + members_usage},
      {.args = {"--members", "--departed", "--json"},
       .room = "",
       .node_count = 1,
       .action = Action::kMembers,
       .members_json = true,
       .members_departed = true},
      // A KEY given again is a repeated option; a malformed pair is said
      // once, with why.
      {.args = {"--tag", "role=gpu", "--tag", "Role=x", "--tag", "role=cpu",
                "--tag", "v=a\\b\u202e", "--tag", "n", "--tag", "w=a,b",
                "--tag", "x=\u0085", "--room", "--tag", "--tag"},
       .room = "--tag",
       .node_count = 1,
       .notes =
           {bad_tag + "Role=x (KEY is 1 to 32 of a-z, 0-9, '_', '.' and '-')",
            ignored + "--tag", ignored + "role=cpu", bad_tag + "n (no '=')",
            bad_tag + "w=a,b (VALUE holds '|' or ',')",
            bad_tag + "x=\u0085 (VALUE holds a control character)",
            ignored + "--tag"},
       .tags = {"role=gpu", "v=a\\b\u202e"}},
      {.args = {"--members", "--tag", "role=gpu", "--json", "--tag", "rack"},
       .room = "",
       .node_count = 1,
       .action = Action::kMembers,
       .members_json = true,
       .members_tags = {"role=gpu", "rack"}},
      {.args = {"--members", "--tag", "Role=gpu"},
       .room = "",
       .node_count = 1,
       .action = Action::kUsageError,
       .usage_error = "not a tag KEY: Role=gpu" + members_usage},
      {.args = {"--members", "--departed", "--watch"},
       .room = "",
       .node_count = 1,
       .action = Action::kUsageError,
       .usage_error = "--departed does not go with --watch" + members_usage},
      {.args = {},
       .room = "MORUN-DEFAULT",
       .node_count = 1,
       .program = "--members"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    // Element 0 is the case's program name. The trace brackets each argument, so an empty or
    // space-padded one is visible in a failure.
    for (const auto& arg : args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    // Unless a case names its own path, every case reads the fake file, so --ram auto gives the
    // same 15.56 GB on any machine.
    const CommandLine command_line =
        parse_command_line(args, c.meminfo ? c.meminfo : meminfo.path());
    // The first action wins: -h before --version gives help, --version before --generate-key gives
    // version, and --help before --members gives help despite a bad argument after it. After
    // --members only its own options are accepted, and anything else, --help included, is a usage
    // error.
    EXPECT_EQ(command_line.action, c.action);
    EXPECT_EQ(command_line.members_json, c.members_json);
    EXPECT_EQ(command_line.members_watch, c.members_watch);
    EXPECT_EQ(command_line.members_departed, c.members_departed);
    EXPECT_EQ(command_line.usage_error, c.usage_error);
    EXPECT_EQ(command_line.members_tags, c.members_tags);
    // The config and notes are compared only for kRun. For every other action the fields above are
    // the whole check.
    if (c.action != Action::kRun) continue;
    EXPECT_EQ(command_line.config.tags, c.tags);
    EXPECT_EQ(command_line.config.room, c.room);
    EXPECT_EQ(command_line.config.node_count, c.node_count);
    EXPECT_EQ(command_line.config.ram, c.ram);
    // EXPECT_EQ cannot tell 0.0 from -0.0, so the sign is checked on its own: ram 0 must be
    // positive zero, and -0 is refused.
    EXPECT_FALSE(std::signbit(command_line.config.ram));
    EXPECT_EQ(command_line.config.log_peers, c.log_peers);
    EXPECT_EQ(command_line.config.key_file, c.key_file);
    EXPECT_EQ(command_line.config.metrics, c.metrics);
    // No argument sets host, so every case expects it empty.
    EXPECT_EQ(command_line.config.host, "");
    // Notes are compared as an ordered list, one per ignored or refused argument, so both their
    // number and their sequence matter.
    EXPECT_EQ(command_line.notes, c.notes);
  }
}

// NodeConfig is brace-initialised as room, node count, host and ram. The line shows each field
// verbatim, with ram to one decimal and a GB suffix: 16.0GB, 15.562461853027344 as 15.6GB, and
// 0.25 as 0.2GB, so a tie does not round up. Empty fields and a 4096-byte host are printed whole.
TEST(NodeConfig, StartLine) {
  struct Case {
    NodeConfig config;
    std::string line;
  };
  const Case cases[] = {
      {{"MORUN-DEFAULT", 1, "alpha", 8.0f},
       "Starting \xE2\x80\x94 room=MORUN-DEFAULT node_count=1 host=alpha "
       "ram=8.0GB"},
      {{"lab", 3, "beta", 8.0f},
       "Starting \xE2\x80\x94 room=lab node_count=3 host=beta ram=8.0GB"},
      {{"--node-count", 3, "g\xEF\xBF\xBDmma", 8.0f},
       "Starting \xE2\x80\x94 room=--node-count node_count=3 "
       "host=g\xEF\xBF\xBDmma ram=8.0GB"},
      {{"", 0, "", 8.0f},
       "Starting \xE2\x80\x94 room= node_count=0 host= ram=8.0GB"},
      {{"lab", 1, "alpha", 16.0f},
       "Starting \xE2\x80\x94 room=lab node_count=1 host=alpha ram=16.0GB"},
      // What --ram auto makes of MemTotal 16318424 kB.
      {{"lab", 4294967295u, "alpha", 15.562461853027344f},
       "Starting \xE2\x80\x94 room=lab node_count=4294967295 host=alpha "
       "ram=15.6GB"},
      {{"lab", 1, "alpha", 0.25f},
       "Starting \xE2\x80\x94 room=lab node_count=1 host=alpha ram=0.2GB"},
      {{"MORUN-DEFAULT", 1, std::string(4096, 'a'), 8.0f},
       "Starting \xE2\x80\x94 room=MORUN-DEFAULT node_count=1 host=" +
           std::string(4096, 'a') + " ram=8.0GB"},
  };
  for (const Case& c : cases) {
    // Only the first 80 characters go into the trace, since one expected line carries a
    // 4096-character host.
    SCOPED_TRACE(c.line.substr(0, 80));
    EXPECT_EQ(format_start_line(c.config), c.line);
  }
}

}  // namespace
