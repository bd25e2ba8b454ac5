// Text from the network as a terminal shows it: escaped so that it cannot
// move the cursor, end a line or reorder one, how many columns it takes, and
// tables of it. Pure functions for any thread; no lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// `text` with every byte that is not part of a printable UTF-8 character (C0
// and C1 controls, DEL, bidirectional formatting, malformed sequences) and
// the backslash written as \xNN, so that no peer can forge a line or move the
// cursor.
std::string printable_text(std::string_view text);

// `json`, a JSON text as a JSON writer gives it (valid UTF-8, C0 controls
// already escaped), with DEL and the characters printable_text hides written
// as \uXXXX escapes: the same JSON to a reader, and nothing a terminal acts
// on.
std::string printable_json(std::string_view json);

// Columns a text takes in a terminal, counted as characters.
std::size_t width_of(std::string_view text);

// One line of a table: its cells, already printable.
using TableRow = std::vector<std::string>;

// The widths of a table's columns: each column's widest cell among `rows`
// (all of the same length).
std::vector<std::size_t> column_widths(const std::vector<TableRow>& rows);

// `cells` padded to `widths`, two spaces apart, those whose `right_aligned`
// is set (the figures) on the right, with no trailing space, and a newline.
std::string aligned_line(const TableRow& cells,
                         const std::vector<std::size_t>& widths,
                         const std::vector<bool>& right_aligned);
