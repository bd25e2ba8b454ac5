// Tags: the KEY=VALUE pairs an operator sets with --tag, carried in the
// announcement as one piece "t.KEY=VALUE,KEY=VALUE", kept with each peer and
// shown by /peers, /departed and --members. The grammar, and reading and
// writing the piece. Pure functions for any thread; no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t TAG_KEY_LIMIT = 32;    // characters
inline constexpr std::size_t TAG_VALUE_LIMIT = 64;  // bytes
// A receiver keeps at most this many pairs of an announcement.
inline constexpr std::size_t TAGS_KEPT = 16;
// What the announcement's tags piece starts with.
inline constexpr std::string_view TAGS_PIECE_START = "t.";

// One pair, viewing the text it was split from.
struct TagView {
  std::string_view key;
  std::string_view value;
};

// A KEY: 1 to TAG_KEY_LIMIT characters of a-z, 0-9, '_', '.' and '-'.
bool is_tag_key(std::string_view key);

// Why `pair` is not KEY=VALUE (the KEY before the first '='; the VALUE, after
// it, at most TAG_VALUE_LIMIT bytes of UTF-8 without control characters,
// U+0000-U+001F and U+007F-U+009F, '|' or ','), in a few words for a log
// line; nullopt when it is a pair.
std::optional<std::string_view> tag_fault(std::string_view pair);

// The pair at the start of well-formed `pair` (tag_fault found nothing).
TagView split_tag(std::string_view pair);

// "t.PAIR,PAIR" of `pairs`, each "KEY=VALUE"; empty for none.
std::string format_tags_piece(const std::vector<std::string>& pairs);

// Writes into `kept` (its storage reused) the pairs of a received piece's
// text after "t." that a node keeps, joined by ',': those that are
// well-formed and whose KEY no earlier kept pair has, at most TAGS_KEPT.
// A piece that is already so comes back unchanged.
void keep_tags(std::string_view pairs, std::string& kept);

// The pairs of `kept` (as keep_tags writes them), in order.
std::vector<TagView> tag_list(std::string_view kept);
