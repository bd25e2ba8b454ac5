#include "terminal_text.h"

#include <algorithm>
#include <cstdint>

#include "utf8.h"

namespace {

// The code point of a well-formed sequence of 2 to 4 bytes.
std::uint32_t code_point(std::string_view sequence) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[i]));
  };
  // The lead byte gives 5, 4 or 3 bits by length, each continuation byte 6: 0xC2 0x85 gives 0x02
  // << 6 | 0x05 = 0x85.
  if (sequence.size() == 2) return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
  if (sequence.size() == 3) {
    return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
  }
  return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 |
         (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
}

// Characters that a terminal does not print as themselves: the C1 controls,
// and the marks, embeddings, overrides and isolates that reorder a line.
bool is_hidden(std::uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void append_escaped_bytes(std::string& out, std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0F];
  }
}

std::size_t sequence_length(unsigned char lead) {
  // ASCII, continuation bytes, 0xC0, 0xC1 and 0xF5 and up cannot start a well-formed sequence, so
  // they count as one byte.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

void append_json_escape(std::string& out, std::uint32_t c) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  // Four hex digits hold every code point escaped here, all below U+10000.
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(c >> shift) & 0xF];
}

}  // namespace

std::string printable_json(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  std::size_t i = 0;
  while (i < json.size()) {
    const auto lead = static_cast<unsigned char>(json[i]);
    const std::size_t length = sequence_length(lead);
    const std::string_view sequence = json.substr(i, length);
    // DEL is the only ASCII byte escaped: the writer has escaped C0 controls, and a backslash must
    // stay JSON's own escape.
    if (lead == 0x7F) {
      append_json_escape(out, lead);
    } else if (length > 1 && is_valid_utf8(sequence) &&
               is_hidden(code_point(sequence))) {
      append_json_escape(out, code_point(sequence));
    } else {
      out += sequence;
    }
    i += length;
  }
  return out;
}

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      // The backslash is escaped too, so text cannot forge an escape: "\x41" becomes "\x5cx41".
      if (lead < 0x20 || lead == 0x7F || lead == '\\') {
        append_escaped_bytes(out, text.substr(i, 1));
      } else {
        out += static_cast<char>(lead);
      }
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(lead);
    const std::string_view sequence = text.substr(i, length);
    // A bad sequence escapes only its lead byte and moves on one byte, so the bytes after it are
    // judged afresh.
    if (length == 1 || !is_valid_utf8(sequence)) {
      append_escaped_bytes(out, text.substr(i, 1));
      ++i;
      continue;
    }
    // A hidden character escapes all its bytes: U+202E becomes \xe2\x80\xae.
    if (is_hidden(code_point(sequence))) {
      append_escaped_bytes(out, sequence);
    } else {
      out += sequence;
    }
    i += length;
  }
  return out;
}

std::size_t width_of(std::string_view text) {
  // Continuation bytes (10xxxxxx) are skipped: "é", 0xC3 0xA9, counts 1.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(),
      [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::vector<std::size_t> column_widths(const std::vector<TableRow>& rows) {
  std::vector<std::size_t> widths;
  for (const TableRow& row : rows) {
    widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], width_of(row[i]));
    }
  }
  return widths;
}

std::string aligned_line(const TableRow& cells,
                         const std::vector<std::size_t>& widths,
                         const std::vector<bool>& right_aligned) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += "  ";
    const std::string padding(widths[i] - width_of(cells[i]), ' ');
    line += right_aligned[i] ? padding + cells[i] : cells[i] + padding;
  }
  // Cuts the padding of a left-aligned last cell; an all-space line becomes empty, since npos + 1
  // is 0.
  line.erase(line.find_last_not_of(' ') + 1);
  return line + "\n";
}
