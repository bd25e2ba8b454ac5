/*
 * Checks, repairs and trims UTF-8 text. next_sequence measures one character at a position: either
 * its whole valid length or the maximal invalid subpart to step over. is_valid_utf8,
 * decode_utf8_lossy and trim_white_space each walk their text with it. trim_white_space also turns
 * each candidate into a code point with decode and tests it with is_white_space.
 */
#include "utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Sequence {
  bool valid;
  std::size_t length;  // a whole character, or the maximal invalid subpart
};

// The sequence starting at text[pos]. Second-byte ranges follow the table of
// well-formed sequences, which rules out overlongs, surrogates and values
// above U+10FFFF.
Sequence next_sequence(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint8_t>(text[i]);
  };
  // pos must be below text.size(); every caller's loop or emptiness check ensures it.
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {true, 1};
  std::size_t needed;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes, 0xC0, 0xC1 and 0xF5 and above cannot start a character, so one byte is
    // skipped.
    return {false, 1};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    // Running out of bytes counts as invalid, with the length seen so far; "\xF0\x9F\x98" gives
    // length 3.
    if (pos + length >= text.size()) return {false, length};
    const std::uint8_t next = byte(pos + length);
    // Only the second byte has the narrowed range. For example, E0 80 stops here with length 1,
    // and the 80 is then judged again on its own as a stray continuation byte.
    if (next < low || next > high) return {false, length};
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return {true, length};
}

// Expects a valid sequence of 1 to 4 bytes from next_sequence; C3 A9 gives (0x03 << 6) | 0x29 =
// 0xE9.
char32_t decode(std::string_view sequence) {
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<std::uint8_t>(sequence[i]));
  };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 |
             (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

// These are the characters that Unicode gives the White_Space property, including NEL (U+0085),
// no-break space and the ideographic space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  // ASCII, the whole of a usual announcement, eight bytes at a time.
  std::size_t pos = 0;
  // A word with no high bit set is eight ASCII bytes. The first word with one ends the fast path
  // at that word's start, so the sequence loop reads it again byte by byte; memcpy avoids an
  // unaligned read.
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
  for (; pos + sizeof(std::uint64_t) <= text.size();
       pos += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if ((word & HIGH_BITS) != 0) break;
  }
  // This loop also covers the last fewer than eight bytes that the word loop leaves.
  while (pos < text.size()) {
    const Sequence sequence = next_sequence(text, pos);
    if (!sequence.valid) return false;
    pos += sequence.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string result;
  result.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Sequence sequence = next_sequence(bytes, pos);
    if (sequence.valid) {
      result.append(bytes.substr(pos, sequence.length));
    } else {
      // Each maximal invalid subpart becomes one U+FFFD, so a single bad byte grows to three, and
      // the result can outgrow the reserve.
      result.append("\xEF\xBF\xBD");
    }
    pos += sequence.length;
  }
  return result;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Sequence first = next_sequence(text, 0);
    // Leading trimming also stops at the first invalid sequence, leaving it in place.
    if (!first.valid || !is_white_space(decode(text.substr(0, first.length))))
      break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the last character's lead. If that sequence
    // is invalid or does not reach the end, as with a stray continuation byte, trimming stops.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    const std::string_view last = text.substr(start);
    const Sequence sequence = next_sequence(last, 0);
    if (!sequence.valid || sequence.length != last.size() ||
        !is_white_space(decode(last)))
      break;
    text.remove_suffix(last.size());
  }
  return text;
}
