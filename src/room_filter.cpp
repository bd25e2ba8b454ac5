#include "room_filter.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "announcement.h"

namespace {

// A UDP socket's filter sees the datagram from its 8-byte UDP header on.
constexpr std::uint32_t PAYLOAD_OFFSET = 8;
// A filter's result is the number of bytes to keep: 0 drops the datagram.
constexpr std::uint32_t KEEP_ALL = 0xFFFFFFFF;
constexpr std::uint32_t DROP = 0;

sock_filter load_payload_bytes(std::uint16_t size, std::uint32_t offset) {
  return sock_filter{static_cast<std::uint16_t>(BPF_LD | size | BPF_ABS), 0, 0,
                     offset};
}

sock_filter return_kept(std::uint32_t bytes) {
  return sock_filter{static_cast<std::uint16_t>(BPF_RET | BPF_K), 0, 0, bytes};
}

}  // namespace

std::vector<sock_filter> room_filter_program(std::string_view room) {
  std::vector<std::string> prefixes;
  if (room.find('|') == std::string_view::npos) {
    for (const std::string_view magic : {ANNOUNCEMENT_MAGIC, GOODBYE_MAGIC}) {
      std::string prefix(magic);
      prefix.append("|").append(room).append("|");
      if (prefix.size() < DATAGRAM_BUFFER_SIZE) prefixes.push_back(prefix);
    }
  }
  // Each prefix in words, then a half-word and a byte for what is left, each
  // loaded and compared, then a KEEP; a mismatch jumps to the next prefix's
  // first load, or past the last to the final DROP. A load past the end of a
  // shorter datagram ends the program with 0, a drop as well. A prefix of at
  // most 255 bytes takes at most 65 pairs, so every jump fits the 8-bit
  // offset, and the program stays far below BPF_MAXINSNS (4096).
  std::vector<sock_filter> program;
  program.reserve(2 * (DATAGRAM_BUFFER_SIZE / 4 + 3));
  for (const std::string& prefix : prefixes) {
    const std::size_t first = program.size();
    std::size_t at = 0;
    while (at < prefix.size()) {
      const std::size_t left = prefix.size() - at;
      const std::size_t width = left >= 4 ? 4 : left >= 2 ? 2 : 1;
      const std::uint16_t size = width == 4   ? BPF_W
                                 : width == 2 ? BPF_H
                                              : BPF_B;
      // Loads are big-endian: the first byte is the most significant.
      std::uint32_t expected = 0;
      for (std::size_t i = 0; i < width; ++i) {
        expected = (expected << 8) | static_cast<unsigned char>(prefix[at + i]);
      }
      program.push_back(load_payload_bytes(
          size, PAYLOAD_OFFSET + static_cast<std::uint32_t>(at)));
      program.push_back(
          sock_filter{static_cast<std::uint16_t>(BPF_JMP | BPF_JEQ | BPF_K), 0,
                      0, expected});
      at += width;
    }
    program.push_back(return_kept(KEEP_ALL));
    // A jump goes that many instructions past the one after it.
    const std::size_t next = program.size();
    for (std::size_t i = first + 1; i < next - 1; i += 2) {
      program[i].jf = static_cast<std::uint8_t>(next - (i + 1));
    }
  }
  program.push_back(return_kept(DROP));
  return program;
}

int attach_room_filter(int fd, std::string_view room) {
  std::vector<sock_filter> program = room_filter_program(room);
  const sock_fprog attached{static_cast<unsigned short>(program.size()),
                            program.data()};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &attached,
                 sizeof attached) != 0) {
    return errno;
  }
  return 0;
}
