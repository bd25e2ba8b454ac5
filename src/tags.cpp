/*
 * Checks, splits, joins and filters the KEY=VALUE tag pairs. tag_fault applies the grammar;
 * keep_tags uses it to reduce a received piece to a comma-joined string of pairs with distinct
 * keys; tag_list and split_tag read that string back as views into it, so the text must outlive
 * the views.
 */
#include "tags.h"

#include "utf8.h"

bool is_tag_key(std::string_view key) {
  if (key.empty() || key.size() > TAG_KEY_LIMIT) return false;
  for (const char c : key) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '_' || c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::string_view> tag_fault(std::string_view pair) {
  // Only the first '=' splits, so a value may hold '=': "a=b=c" has key "a" and value "b=c".
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return "no '='";
  if (!is_tag_key(pair.substr(0, equals))) {
    return "KEY is 1 to 32 of a-z, 0-9, '_', '.' and '-'";
  }
  const std::string_view value = pair.substr(equals + 1);
  if (value.size() > TAG_VALUE_LIMIT) return "VALUE is longer than 64 bytes";
  if (!is_valid_utf8(value)) return "VALUE is not UTF-8";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    // U+0080-U+009F are 0xC2 0x80-0x9F in UTF-8.
    const bool c1 = byte == 0xC2 && i + 1 < value.size() &&
                    static_cast<unsigned char>(value[i + 1]) < 0xA0;
    if (byte < 0x20 || byte == 0x7F || c1) {
      return "VALUE holds a control character";
    }
    // ',' separates pairs in the piece, so a value holding one would read back as two pairs.
    if (byte == '|' || byte == ',') return "VALUE holds '|' or ','";
  }
  return std::nullopt;
}

TagView split_tag(std::string_view pair) {
  const std::size_t equals = pair.find('=');
  // Needs an '=' in `pair`, as tag_fault requires.
  return {pair.substr(0, equals), pair.substr(equals + 1)};
}

std::string format_tags_piece(const std::vector<std::string>& pairs) {
  if (pairs.empty()) return std::string();
  std::string piece(TAGS_PIECE_START);
  for (const std::string& pair : pairs) {
    // A comma goes before each pair but the first: {"a=1","b=2"} gives "t.a=1,b=2".
    if (piece.size() > TAGS_PIECE_START.size()) piece.push_back(',');
    piece.append(pair);
  }
  return piece;
}

void keep_tags(std::string_view pairs, std::string& kept) {
  kept.clear();
  std::size_t count = 0;
  // `count` counts kept pairs only, so malformed or repeated pairs do not use up TAGS_KEPT.
  while (count < TAGS_KEPT && !pairs.empty()) {
    const std::size_t comma = pairs.find(',');
    const std::string_view pair = pairs.substr(0, comma);
    pairs.remove_prefix(comma == std::string_view::npos ? pairs.size()
                                                        : comma + 1);
    if (tag_fault(pair)) continue;
    const std::string_view key = split_tag(pair).key;
    bool repeated = false;
    // The first pair with a key wins: "a=1,a=2" keeps "a=1".
    for (const TagView& earlier : tag_list(kept)) {
      repeated = repeated || earlier.key == key;
    }
    if (repeated) continue;
    if (count++ > 0) kept.push_back(',');
    kept.append(pair);
  }
}

std::vector<TagView> tag_list(std::string_view kept) {
  std::vector<TagView> list;
  while (!kept.empty()) {
    const std::size_t comma = kept.find(',');
    list.push_back(split_tag(kept.substr(0, comma)));
    kept.remove_prefix(comma == std::string_view::npos ? kept.size()
                                                       : comma + 1);
  }
  return list;
}
