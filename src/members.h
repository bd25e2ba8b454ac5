// `pim-node --members`: asks the node on this machine for its peer table over
// the loopback and prints it as a table or as JSON, once or followed by its
// changes, with the machines that left (members_departed.h). Runs on the main
// thread of a process that starts no node and no other thread; takes no lock
// (the table is read only through the answer).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "members_departed.h"

// One entry of the node's peer table. What the node did not give (all but
// the host and the memory, from a node without --peer-detail) is empty.
struct Member {
  std::string host;
  std::optional<double> ram;           // gigabytes
  std::optional<std::string> address;  // "10.0.0.2", "fe80::1%eth0"
  std::optional<std::string> interface;
  std::optional<double> heard_s;  // seconds since last heard
  std::optional<std::string> key_id;
  std::optional<std::string> instance;
  TagPairs tags;
  // The entry as one JSON object without white space, its fields as the node
  // gave them.
  std::string json;
};

// What one body of the node's answer holds.
struct MemberAnswer {
  std::vector<Member> members;  // sorted by host, then by address
  // False for the status document, the answer of a node without
  // --peer-detail: only hosts and memory figures are known.
  bool detailed = false;
  // The entries as the JSON array of `GET /peers`, on one line without a line
  // break, as printable_json writes it; from the document, with null for what
  // it does not give.
  std::string json;
  // Why the body cannot be read; when set, nothing else is filled in.
  std::string error;
};

// Reads the body of an answer to `GET /peers`: the array of a node with
// --peer-detail, or the status document {"self":…,"peers":[…],…} of a node
// without it (its "peers", without "self": the entries of the table).
MemberAnswer read_members(std::string_view body);

// The table of `members`, in their order: a head line, one line per member,
// then "N machines, T GB". A machine is a distinct instance id, or for an
// entry without one a distinct host name, so a node's own echo heard on two
// networks counts once; its memory is that of its first entry, and an unknown
// figure adds nothing. Text from peers is written as printable_text does.
std::string format_members_table(const std::vector<Member>& members);

// Keeps only the members that have every tag of `filters` (has_tags), in the
// array too; nothing changes without filters.
void keep_tagged(MemberAnswer& answer, const std::vector<std::string>& filters);

// One line per change from `before` to `after` (both sorted as read_members
// sorts): "joined", "moved" (another address for the same instance, or host
// without one), "changed" (the same entry with another host, memory, key id
// or tags) or "left", with the member's columns or, with `json`, as its JSON
// object with an "event" field first. Sorted by host, then address. A "left"
// line ends with how the machine left as `departed` (the node's list, read
// after `after`) gives it, "-" where it does not list it (null in JSON's
// "how" field, the last).
std::string format_member_changes(const std::vector<Member>& before,
                                  const std::vector<Member>& after, bool json,
                                  const std::vector<Departed>& departed);

// What --members prints.
enum class MembersView {
  kTable,     // the table, then the machines that left when there are any
  kDeparted,  // --departed: only the machines that left
};

// The --members action: prints the table (or with `json` the array), then
// with `watch` the changes, polled once a second until SIGINT or SIGTERM,
// each time of the machines that have every tag of `filters` alone: one
// whose tags come to match joins, one whose tags no longer do leaves.
// Returns the exit status: 0 once the node answered, 1 when it does not
// answer, its answer cannot be read, it does not list the machines that left
// when only they are asked for, or standard output cannot be written.
int run_members(bool json, bool watch, MembersView view,
                const std::vector<std::string>& filters);
