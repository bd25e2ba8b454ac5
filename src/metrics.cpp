/*
 * Builds the Prometheus text exposition as one string from a counter snapshot and the gauges,
 * keeping nothing between calls. metrics_text writes the families in a fixed order. Each family
 * starts with the HELP and TYPE lines from append_family, followed by its samples: a single sample
 * through append_sample, or one series per label value through append_labelled. append_labelled
 * pairs the label lists here with the snapshot's count arrays by index. Each label list is sized
 * by its enum's count constant, and the static_assert catches a list with too few names.
 */
#include "metrics.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>

namespace {

// Label values, in the order of their enums.
constexpr std::array<std::string_view, IGNORED_REASONS> IGNORED_LABELS = {
    "not_utf8",      "not_announcement", "other_room",  "unsigned",
    "unknown_key",   "bad_signature",    "out_of_time", "other_interface",
    "not_from_link", "not_held",
};
// Index i names the count at index i of counters.peers_recorded.
constexpr std::array<std::string_view, PEER_RESULTS> PEER_LABELS = {
    "joined", "refreshed", "refused", "displaced", "goodbye",
};
constexpr std::array<std::string_view, BROADCAST_RESULTS> BROADCAST_LABELS = {
    "sent",
    "failed",
};
constexpr std::array<std::string_view, STATUS_RESULTS> STATUS_LABELS = {
    "answered", "not_get", "timed_out", "dropped", "write_failed",
};
// A list shorter than its enum would leave its last names empty.
static_assert(!IGNORED_LABELS.back().empty() && !PEER_LABELS.back().empty() &&
              !BROADCAST_LABELS.back().empty() &&
              !STATUS_LABELS.back().empty());

// The node's gigabytes are of 1024^3 bytes; a float times a power of two is
// exact in a double.
constexpr double BYTES_PER_GIGABYTE = 1024.0 * 1024.0 * 1024.0;

// The HELP text is written as it is: none holds a backslash or a line break.
void append_family(std::string& out, std::string_view name,
                   std::string_view type, std::string_view help) {
  // Called once per family, before its samples, as the format asks.
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// A label value with backslash, double quote and line feed escaped, the
// three characters the format escapes.
void append_label_value(std::string& out, std::string_view value) {
  // Every other byte, including other control characters and non-ASCII bytes, is copied as it is.
  for (const char c : value) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
}

// The shortest decimal that reads back as the same double (an exponent
// where that is shorter), or the format's NaN, +Inf and -Inf.
void append_float(std::string& out, double value) {
  // NaN is tested first; any other value that is not finite is an infinity, and its sign picks
  // "+Inf" or "-Inf".
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-Inf" : "+Inf");
  } else {
    std::array<char, 32> buffer;  // the longest shortest form is 24
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    // result.ptr is the end of what to_chars wrote; no terminator is written or needed.
    out.append(buffer.data(), result.ptr);
  }
}

void append_sample(std::string& out, std::string_view name,
                   std::uint64_t value) {
  // Counts are written as decimal integers, never with an exponent or a fraction.
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

// The double overload serves the byte figures and the start time, going through append_float.
void append_sample(std::string& out, std::string_view name, double value) {
  out.append(name).append(" ");
  append_float(out, value);
  out.append("\n");
}

// One series per label value, in the order of the list.
void append_labelled(std::string& out, std::string_view name,
                     std::string_view label,
                     std::span<const std::string_view> values,
                     std::span<const std::uint64_t> counts) {
  // counts is read at the same index as values, so it must hold at least values.size() entries.
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.append(name).append("{").append(label).append("=\"");
    append_label_value(out, values[i]);
    out.append("\"} ").append(std::to_string(counts[i])).append("\n");
  }
}

}  // namespace

std::string metrics_text(const CounterSnapshot& counts,
                         const MetricsGauges& gauges) {
  std::string out;
  // Reserving once keeps the appends below from reallocating for a text of this size.
  out.reserve(4096);  // the whole text is about 3 KB

  constexpr std::string_view RECEIVED = "pim_node_datagrams_received_total";
  append_family(out, RECEIVED, "counter",
                "Datagrams the listener read from its socket. Datagrams "
                "that the kernel's room filter dropped (other rooms, not "
                "announcements) are not counted.");
  append_sample(out, RECEIVED, counts.datagrams_received);

  constexpr std::string_view IGNORED = "pim_node_datagrams_ignored_total";
  append_family(out, IGNORED, "counter",
                "Datagrams read that changed nothing, by reason. The reasons "
                "unsigned, unknown_key, bad_signature and out_of_time occur "
                "only with a room key, other_interface only with "
                "--interfaces, not_from_link only with --ipv6; not_held is "
                "a goodbye whose address holds no entry of its instance.");
  append_labelled(out, IGNORED, "reason", IGNORED_LABELS,
                  counts.datagrams_ignored);

  constexpr std::string_view RECORDED = "pim_node_peers_recorded_total";
  append_family(out, RECORDED, "counter",
                "Announcements and goodbyes of this room offered to the peer "
                "table, by result: joined (a new entry), refreshed (a known "
                "address), refused (the table was full), displaced (a new "
                "entry in place of another), goodbye (a peer that left "
                "saying so, its entry removed).");
  append_labelled(out, RECORDED, "result", PEER_LABELS, counts.peers_recorded);

  constexpr std::string_view EXPIRED = "pim_node_peers_expired_total";
  append_family(out, EXPIRED, "counter",
                "Peers removed after 12 s or more without an announcement: "
                "peers that left silently.");
  append_sample(out, EXPIRED, counts.peers_expired);

  constexpr std::string_view PEERS = "pim_node_peers";
  append_family(out, PEERS, "gauge", "Peers in the table.");
  // The braces pick the integer overload of append_sample, so the count is written without a
  // decimal point.
  append_sample(out, PEERS, std::uint64_t{gauges.peers});

  constexpr std::string_view CAPACITY = "pim_node_peers_capacity";
  append_family(out, CAPACITY, "gauge", "The most peers the table holds.");
  append_sample(out, CAPACITY, std::uint64_t{gauges.peers_capacity});

  constexpr std::string_view RAM = "pim_node_ram_bytes";
  append_family(out, RAM, "gauge",
                "This node's own memory figure, as it announces it, in bytes "
                "(the figure is in gigabytes of 1024^3 bytes).");
  // The float is widened before the multiply. For example, 15.5 GB becomes 15.5 × 1073741824 =
  // 16642998272 bytes, exactly.
  append_sample(out, RAM, static_cast<double>(gauges.ram) * BYTES_PER_GIGABYTE);

  constexpr std::string_view TOTAL = "pim_node_total_ram_bytes";
  append_family(out, TOTAL, "gauge",
                "The status document's total memory of this node and its "
                "peers, in bytes; NaN where the document writes null (a "
                "total that is not finite).");
  // Any total that is not finite, infinite or NaN, is written as "NaN"; finite totals are scaled
  // like ram.
  append_sample(out, TOTAL,
                std::isfinite(gauges.total_ram)
                    ? static_cast<double>(gauges.total_ram) * BYTES_PER_GIGABYTE
                    : std::nan(""));

  constexpr std::string_view BROADCASTS = "pim_node_broadcasts_total";
  append_family(out, BROADCASTS, "counter",
                "Announcements broadcast, by the result of the send.");
  append_labelled(out, BROADCASTS, "result", BROADCAST_LABELS,
                  counts.broadcasts);

  constexpr std::string_view REQUESTS = "pim_node_status_requests_total";
  append_family(out, REQUESTS, "counter",
                "Connections to the status endpoint, by how they ended: "
                "answered, not_get (not a GET, or a failed read), timed_out, "
                "dropped (closed to make room for a newer one), write_failed "
                "(the client went before it took its whole answer).");
  append_labelled(out, REQUESTS, "result", STATUS_LABELS,
                  counts.status_requests);

  constexpr std::string_view BUILD = "pim_node_build_info";
  append_family(out, BUILD, "gauge",
                "The node's version, in the version label; always 1.");
  // The version is escaped like any label value; the sample's value is the constant 1.
  out.append(BUILD).append("{version=\"");
  append_label_value(out, gauges.version);
  out.append("\"} 1\n");

  constexpr std::string_view START = "pim_node_start_time_seconds";
  append_family(out, START, "gauge",
                "When the node started, in seconds since the Unix epoch.");
  // Written as a double through append_float, so fractional seconds are kept.
  append_sample(out, START, gauges.start_time_seconds);
  return out;
}
