// The node's settings, worked out once at start-up on the main thread before
// any worker exists: the command line and the start line. Takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view DEFAULT_ROOM = "MORUN-DEFAULT";
inline constexpr float NODE_RAM = 8.0f;  // gigabytes, unless --ram sets it

struct NodeConfig {
  std::string room;
  std::uint32_t node_count = 1;
  std::string host;
  float ram = NODE_RAM;
  bool log_peers = false;  // --log-peers: membership changes on stderr
  // --key-file: the room key's file, read before the start line; none
  // without the option.
  std::optional<std::string> key_file = std::nullopt;
  bool metrics = false;      // --metrics: the metrics on the status port
  bool peer_detail = false;  // --peer-detail: GET /peers on the status port
  // --interfaces: the interfaces to announce on and hear from (see
  // interface_selection.h); none without the option.
  std::optional<std::string> interfaces = std::nullopt;
  bool ipv6 = false;  // --ipv6: announce and hear on IPv6 link-local too
  // --goodbye: on SIGTERM or SIGINT, say goodbye on every path, then exit 0.
  bool goodbye = false;
  // 16 lower-case hexadecimal digits carried in every announcement with
  // --interfaces, --ipv6 or --goodbye (main draws it); empty otherwise.
  std::string instance = std::string();
  // --tag: "KEY=VALUE" pairs in the order given, well-formed, each KEY once
  // (tags.h); main drops from the end those that would not fit the
  // announcement.
  std::vector<std::string> tags = std::vector<std::string>();
  // Seconds since the Unix epoch when the node started: the real-time clock,
  // read once by main (parse_command_line leaves it 0).
  double start_time = 0.0;
};

// What the command line asks for. For the actions other than kRun nothing
// else is filled in but what the action says: the process prints its help,
// its version, a fresh key line, the members of the running node's table or
// a usage error, and exits.
struct CommandLine {
  enum class Action {
    kRun,
    kHelp,
    kVersion,
    kGenerateKey,
    kMembers,     // with members_json, members_watch and members_departed
    kUsageError,  // with usage_error
  };
  Action action = Action::kRun;
  bool members_json = false;      // --members --json
  bool members_watch = false;     // --members --watch
  bool members_departed = false;  // --members --departed
  // --members --tag: "KEY=VALUE" or "KEY" filters, each KEY well-formed.
  std::vector<std::string> members_tags;
  // The line for log_line when the arguments after --members are not all
  // --json, --watch, --departed or --tag with its filter, or hold both
  // --watch and --departed; the process then exits with status 2.
  std::string usage_error;
  NodeConfig config;  // host left empty: read_host_name fills it
  // Lines for log_line, in argument order, to be printed right after the
  // start line: ignored arguments and rejected option values.
  std::vector<std::string> notes;
};

// Reads the program's arguments (args[0] is the program name) in one pass.
// Each option takes the element after its first occurrence, counted from
// position 0 and independently of the others, so that an element can be one
// option's value and another's name: --room (verbatim; "MORUN-DEFAULT"
// without one), --node-count (an optional '+' and ASCII digits up to
// 4294967295; anything else keeps 1), --ram ("auto" for MemTotal in
// `meminfo_path`, or a finite, non-negative ram figure; anything else keeps
// 8.0), --key-file and --interfaces (verbatim); as the last element an option
// name takes nothing. The first --log-peers, --metrics, --peer-detail, --ipv6,
// --goodbye, -h/--help, --version, --generate-key or --members at position 1 or
// later that no option took as its value counts; so does every --tag that
// none took, which takes the element after it (tag_fault decides: a
// malformed pair gets a note of its own, a KEY given before is noted as a
// repeated option and its value are); the first of -h, --help,
// --version, --generate-key and --members decides the action, and nothing is
// read for it (MemTotal included). Every element after --members must be
// --json, --watch or --departed (each may come more than once); the first
// that is not makes a kUsageError, so that no node option is silently
// dropped there, and so does --departed with --watch.
// Each element from
// position 1 on that none of this used gets a note, and so does a rejected
// value or an unreadable MemTotal. Arguments are valid UTF-8; control
// characters in them are escaped in the notes, so no argument can forge a
// log line.
CommandLine parse_command_line(const std::vector<std::string>& args,
                               const char* meminfo_path = "/proc/meminfo");

// "Starting — room=… node_count=… host=… ram=8.0GB", for log_line
std::string format_start_line(const NodeConfig& config);
