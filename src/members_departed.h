// The machines that left, as `pim-node --members` reads them from the node's
// /departed and shows them: their table, `--members --departed`, and how one
// of them left for the lines of --watch. Runs on the main thread of a process
// that starts no node; takes no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "member_tags.h"

// One machine that left, as the node lists it.
struct Departed {
  std::string host;
  std::optional<double> ram;  // gigabytes
  std::optional<std::string> address;
  std::optional<std::string> instance;
  std::string how;               // "goodbye" or "silent"
  std::optional<double> left_s;  // seconds since it left
  TagPairs tags;
  std::string json;  // its object as `json` below writes it
};

// What one answer to `GET /departed` holds.
struct DepartedAnswer {
  std::vector<Departed> departed;  // the node's order: newest first
  // The array as the node gave it, on one line without a line break, as
  // printable_json writes it.
  std::string json;
  // Why the body cannot be read; when set, nothing else is filled in. A
  // node without --peer-detail answers with its status document:
  // NOT_SERVED then.
  std::string error;
};
inline constexpr std::string_view NOT_SERVED = "not served";

DepartedAnswer read_departed(std::string_view body);

// The table of `departed`, in their order: a head line (HOST, ADDRESS, RAM,
// LEFT, HOW, TAGS), then one line per machine, its time since it left as
// format_ago writes it. Text from peers is written as printable_text does.
std::string format_departed_table(const std::vector<Departed>& departed);

// "2m10s ago": whole seconds (the fraction dropped), as hours, minutes and
// seconds from the largest unit that is not 0 ("0s ago", "45s ago",
// "1h0m5s ago").
std::string format_ago(double seconds);

// How a machine listed at `address` with `instance` (either may be unknown)
// left, as `departed` says: the departure of its address, of its instance
// too when both are known; nothing when none is listed.
std::optional<std::string> how_left(const std::vector<Departed>& departed,
                                    const std::optional<std::string>& address,
                                    const std::optional<std::string>& instance);

// The node's answer to `GET /departed`, or why there is none: the error ready
// to print, NOT_SERVED itself when the node does not list departures. Only
// the machines that have every tag of `filters` are kept, in the array too.
DepartedAnswer fetch_departed(const std::vector<std::string>& filters = {});

// --members --departed: the machines that left that have every tag of
// `filters`, as a table or with `json` as the array, on standard output.
// Returns the exit status: 1, with a line on standard error, when the node
// does not answer or does not list them, or standard output cannot be
// written.
int print_departed(bool json, const std::vector<std::string>& filters);
