// Text from the network as a terminal shows it: escaped so that it cannot
// move the cursor, end a line or reorder one, and how many columns it takes.
// Pure functions for any thread; no lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` with every byte that is not part of a printable UTF-8 character (C0
// and C1 controls, DEL, bidirectional formatting, malformed sequences) and
// the backslash written as \xNN, so that no peer can forge a line or move the
// cursor.
std::string printable_text(std::string_view text);

// Columns a text takes in a terminal, counted as characters.
std::size_t width_of(std::string_view text);
