// Tags as `pim-node --members` reads them from the node's answers, whatever
// the node answers: reading them, their TAGS cell and the --tag filters. Runs
// on the main thread of a process that starts no node; takes no lock.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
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
