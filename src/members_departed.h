// The machines that left, as `pim-node --members` reads them from the node's
// /departed and shows them: their table, and how one of them left for the
// lines of --watch. Runs on the main thread of a process that starts no
// node; takes no lock.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A machine's tags as a node lists them, in their order: any text, whatever
// the node answers.
using TagPairs = std::vector<std::pair<std::string, std::string>>;

// The "tags" object of `entry`, a machine as /peers or /departed gives it:
// empty when it has none or it is null, nothing when it is not an object of
// texts.
std::optional<TagPairs> read_tag_pairs(const nlohmann::ordered_json& entry);

// The TAGS cell: "KEY=VALUE" joined by ',' as printable_text writes them, or
// "-" for none.
std::string tags_cell(const TagPairs& tags);

// Whether `tags` has every one of `filters`: "KEY=VALUE" that pair, "KEY"
// that key with any value.
bool has_tags(const TagPairs& tags, const std::vector<std::string>& filters);

// Keeps the entries of `entries` (each with its `tags` and its `json`
// object) that have every tag of `filters`, and returns them as a JSON array.
template <typename Entry>
std::string keep_tagged_entries(std::vector<Entry>& entries,
                                const std::vector<std::string>& filters) {
  std::erase_if(entries, [&](const Entry& entry) {
    return !has_tags(entry.tags, filters);
  });
  std::string json = "[";
  for (const Entry& entry : entries) {
    if (json.size() > 1) json.push_back(',');
    json.append(entry.json);
  }
  return json + "]";
}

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
