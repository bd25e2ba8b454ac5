/*
 * Reads the node's answer to `GET /departed` into Departed entries, shows them as a table, and
 * finds how a machine left for the lines of --watch. fetch_departed sends the fixed request
 * through ask_status_endpoint, has read_departed check the JSON entry by entry, and narrows both
 * the entries and the array by tag when filters are given. print_departed turns that result into
 * output and an exit status. Every failure travels in DepartedAnswer::error, with NOT_SERVED kept
 * bare so that a node without --peer-detail can be told apart from an unreadable answer.
 */
#include "members_departed.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "log.h"
#include "status_client.h"
#include "status_server.h"
#include "terminal_text.h"
#include "text_format.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view DEPARTED_REQUEST =
    "GET /departed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// print_departed logs this in place of the bare NOT_SERVED error.
constexpr std::string_view NOT_SERVED_HINT =
    "the node does not list the machines that left: start it with "
    "--peer-detail, or set PIM_NODE_PEER_DETAIL=--peer-detail in "
    "/etc/default/pim-node";

// HEADS is the first row of every table, so column_widths measures the head text along with the
// values.
const TableRow HEADS = {"HOST", "ADDRESS", "RAM", "LEFT", "HOW", "TAGS"};
// RAM and LEFT are figures, aligned on the right.
const std::vector<bool> RIGHT_ALIGNED = {false, false, true,
                                         true,  false, false};

// Every failure is built here, so its departed list and json stay empty, as DepartedAnswer
// promises.
DepartedAnswer unreadable(std::string why) {
  DepartedAnswer answer;
  answer.error = std::move(why);
  return answer;
}

// The field `name` of `entry` when it is of the kind `is` checks; nothing
// when it is missing or null. `wrong` is set when it is of another kind.
template <typename T>
std::optional<T> field(const Json& entry, const char* name,
                       bool (Json::*is)() const noexcept, bool& wrong) {
  // A missing field and a null one both mean unknown. Only a present value of another kind sets
  // `wrong`, which is never cleared, so it gathers faults across all the fields of one entry.
  const auto found = entry.find(name);
  if (found == entry.end() || found->is_null()) return std::nullopt;
  if (!((*found).*is)()) {
    wrong = true;
    return std::nullopt;
  }
  return found->get<T>();
}

}  // namespace

DepartedAnswer read_departed(std::string_view body) {
  // Parsing without exceptions: a malformed body yields a discarded value instead of throwing.
  const Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return unreadable("not JSON");
  // An object with "self" is the status document that a node without --peer-detail answers with,
  // so it maps to the bare NOT_SERVED.
  if (parsed.is_object() && parsed.contains("self")) {
    return unreadable(std::string(NOT_SERVED));
  }
  if (!parsed.is_array()) return unreadable("not a list of machines");
  DepartedAnswer answer;
  for (const Json& entry : parsed) {
    bool wrong = !entry.is_object();
    if (wrong) return unreadable("a machine is not an object");
    const auto host =
        field<std::string>(entry, "host", &Json::is_string, wrong);
    const auto how = field<std::string>(entry, "how", &Json::is_string, wrong);
    // Only host and how are required; every other field may be absent or null.
    if (!host || !how) return unreadable("a machine without a host or how");
    std::optional<TagPairs> tags = read_tag_pairs(entry);
    // The entry is pushed before its kinds are checked, but any wrong kind, or tags that
    // read_tag_pairs rejects, discards the whole answer below, so no partial list is returned.
    answer.departed.push_back(
        {*host, field<double>(entry, "ram", &Json::is_number, wrong),
         field<std::string>(entry, "address", &Json::is_string, wrong),
         field<std::string>(entry, "instance", &Json::is_string, wrong), *how,
         field<double>(entry, "left_s", &Json::is_number, wrong),
         tags.value_or(TagPairs()), printable_json(entry.dump())});
    if (wrong || !tags) {
      return unreadable("a machine with a field of the wrong kind");
    }
  }
  // The array is dumped again from the parsed value, not copied from the body.
  answer.json = printable_json(parsed.dump());
  return answer;
}

std::string format_ago(double seconds) {
  // Negative seconds count as 0 and the fraction is dropped. For example, 3725.9 gives whole 3725,
  // then "1h", then 3725/60%60 = 2 for "2m", then 5 for "1h2m5s ago"; 3600 gives "1h0m0s ago".
  const long long whole = seconds > 0 ? static_cast<long long>(seconds) : 0;
  std::string text;
  if (whole >= 3600) text += std::to_string(whole / 3600) + "h";
  if (whole >= 60) text += std::to_string(whole / 60 % 60) + "m";
  return text + std::to_string(whole % 60) + "s ago";
}

std::string format_departed_table(const std::vector<Departed>& departed) {
  std::vector<TableRow> rows = {HEADS};
  for (const Departed& gone : departed) {
    rows.push_back(
        {printable_text(gone.host),
         gone.address ? printable_text(*gone.address) : "-",
         gone.ram ? format_fixed(static_cast<float>(*gone.ram), 1) : "-",
         gone.left_s ? format_ago(*gone.left_s) : "-", printable_text(gone.how),
         tags_cell(gone.tags)});
  }
  const std::vector<std::size_t> widths = column_widths(rows);
  std::string table;
  for (const TableRow& row : rows) {
    table += aligned_line(row, widths, RIGHT_ALIGNED);
  }
  return table;
}

std::optional<std::string> how_left(
    const std::vector<Departed>& departed,
    const std::optional<std::string>& address,
    const std::optional<std::string>& instance) {
  // Without an address no departure matches, even when the instance is known.
  if (!address) return std::nullopt;
  for (const Departed& gone : departed) {
    if (gone.address != address) continue;
    // The instance only narrows the match when both sides know it; the first match in the node's
    // newest-first order wins.
    if (instance && gone.instance && gone.instance != instance) continue;
    return gone.how;
  }
  return std::nullopt;
}

DepartedAnswer fetch_departed(const std::vector<std::string>& filters) {
  const StatusAnswer answer = ask_status_endpoint(DEPARTED_REQUEST);
  // A failure to reach the endpoint is passed on as it is, without the read-error prefix.
  if (!answer.error.empty()) return unreadable(answer.error);
  DepartedAnswer departed = read_departed(answer.body);
  // Only read errors get the prefix; NOT_SERVED stays bare so that print_departed can compare
  // against it.
  if (!departed.error.empty() && departed.error != NOT_SERVED) {
    departed.error = "cannot read the answer of the node on 127.0.0.1:" +
                     std::to_string(STATUS_PORT) + ": " + departed.error;
  }
  // Filters are applied only to a good answer; keep_tagged_entries rewrites the array to match the
  // kept entries.
  if (filters.empty() || !departed.error.empty()) return departed;
  departed.json = keep_tagged_entries(departed.departed, filters);
  return departed;
}

int print_departed(bool json, const std::vector<std::string>& filters) {
  const DepartedAnswer answer = fetch_departed(filters);
  if (answer.error == NOT_SERVED) {
    log_line(NOT_SERVED_HINT);
    return EXIT_FAILURE;
  }
  if (!answer.error.empty()) {
    log_line(answer.error);
    return EXIT_FAILURE;
  }
  // The array gets its line break here; the exit status also reports a failed write to standard
  // output.
  return write_stdout(json ? answer.json + "\n"
                           : format_departed_table(answer.departed))
             ? EXIT_SUCCESS
             : EXIT_FAILURE;
}
