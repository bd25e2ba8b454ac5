/*
 * Reads a machine's tags from one JSON entry of a node's answer, writes them as the TAGS cell and
 * tests them against the --tag filters; the three functions share no state and can be called in
 * any order.
 */
#include "member_tags.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "terminal_text.h"

using Json = nlohmann::ordered_json;

std::optional<TagPairs> read_tag_pairs(const Json& entry) {
  const auto found = entry.find("tags");
  if (found == entry.end() || found->is_null()) return TagPairs();
  if (!found->is_object()) return std::nullopt;
  TagPairs tags;
  for (const auto& [key, value] : found->items()) {
    if (!value.is_string()) return std::nullopt;
    tags.emplace_back(key, value.get<std::string>());
  }
  return tags;
}

std::string tags_cell(const TagPairs& tags) {
  if (tags.empty()) return "-";
  std::string cell;
  for (const auto& [key, value] : tags) {
    if (!cell.empty()) cell.push_back(',');
    cell.append(printable_text(key)).append("=").append(printable_text(value));
  }
  return cell;
}

bool has_tags(const TagPairs& tags, const std::vector<std::string>& filters) {
  return std::all_of(
      filters.begin(), filters.end(), [&](const std::string& filter) {
        // A filter without '=' gives npos, so substr(0, npos) is the whole filter and any value
        // passes; "role=gpu" needs key role with value gpu. With no filters at all, all_of is true
        // and every entry is kept.
        const std::size_t equals = filter.find('=');
        return std::any_of(tags.begin(), tags.end(), [&](const auto& tag) {
          return tag.first == filter.substr(0, equals) &&
                 (equals == std::string::npos ||
                  tag.second == filter.substr(equals + 1));
        });
      });
}
