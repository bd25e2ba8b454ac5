// What the churn benchmark knows to be true of each machine of a mesh, and
// the judging of one node's answers against it: the peers of its status
// document, and its /departed list. Pure functions of the times given
// (seconds on the monotonic clock); churn.cpp keeps the machines and asks.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace churn {

// Once both have run this long, each lists the other (and itself): a node
// announces every 3 s, and a second covers its start.
inline constexpr double kListedWithin = 4.0;
// A node stopped with SIGTERM says goodbye and is off every list, and on
// every /departed that is to hold it, this long after the signal.
inline constexpr double kGoodbyeWithin = 1.0;
// A node killed announced at most 3 s before; it is forgotten, and enters
// /departed as silent, 12 to about 15 s after that. Polls come every second.
inline constexpr double kSilentWithin = 16.0;
// A run that overlapped a node's for this long surely reached it with two
// announcements (two periods, and a second for both starts); one that
// overlapped it for less may have been heard once or twice, and /departed
// keeps only those heard twice.
inline constexpr double kHeardTwice = 7.0;

enum class How { kGoodbye, kSilent };

// One machine: its current or last run of the node.
struct Machine {
  std::string host;
  bool running = false;          // started, neither signalled nor ended
  double started = -1;           // start of the current or last run
  double left = -1;              // when the last run was signalled or ended
  How how = How::kSilent;        // how the last run left
  double left_run_started = -1;  // start of the run that left last
  double changed = -1;           // the last start, signal or end
};

struct Mesh {
  std::string name;
  std::vector<Machine> machines;
  std::unordered_map<std::string, std::size_t> by_host;
};

enum Wrong {
  kMissing,          // running, both up 4 s, not listed
  kStaleGoodbye,     // listed 1 s after SIGTERM
  kStaleSilent,      // listed 16 s after SIGKILL
  kTwice,            // listed twice in one document
  kUnknown,          // a host that is no machine of the mesh
  kDepartedMissing,  // left, heard twice, due, not on /departed
  kDepartedHow,      // on /departed with the other `how`
  kDepartedRunning,  // on /departed, running and heard since it came back
  kDepartedUnheard,  // on /departed of a node started after it left
  kDepartedTwice,    // on /departed twice
  kTermExit,         // not ended with status 0 within 1 s of SIGTERM
  kEnded,            // ended without a signal
  kWrongKinds
};
inline constexpr std::array<const char*, kWrongKinds> kWrongNames = {
    "missing",          "stale_goodbye",    "stale_silent", "twice",
    "unknown_host",     "departed_missing", "departed_how", "departed_running",
    "departed_unheard", "departed_twice",   "term_exit",    "ended"};

// What an answer was judged on, for one machine.
enum Check {
  kListed,       // running: listed
  kUnlisted,     // gone: not listed
  kDeparted,     // gone, heard twice: on /departed, with its how
  kNotDeparted,  // running, or never heard: not on /departed
  kCheckKinds
};
inline constexpr std::array<const char*, kCheckKinds> kCheckNames = {
    "listed", "unlisted", "departed", "not_departed"};

struct Tally {
  std::array<long long, kCheckKinds> checks{};
  std::array<long long, kWrongKinds> wrong{};
};

// Called once for each wrong answer, after it is counted: its kind, the
// machine (npos for an unknown host), the host as listed, and for
// kDepartedHow the `how` listed.
using OnWrong = std::function<void(
    Wrong, std::size_t machine, std::string_view host, std::string_view how)>;

struct DepartedEntry {
  std::string host;
  std::string how;
};

// Judges the peers' hosts of one status document of mesh.machines[observer]
// asked for at `asked`. A machine that changed at or after `asked` is not
// judged: the document may show it either way.
void judge_peers(const Mesh& mesh, std::size_t observer, double asked,
                 const std::vector<std::string>& hosts, Tally& tally,
                 const OnWrong& on_wrong);

// Judges one /departed list of mesh.machines[observer] asked for at `asked`,
// likewise.
void judge_departed(const Mesh& mesh, std::size_t observer, double asked,
                    const std::vector<DepartedEntry>& entries, Tally& tally,
                    const OnWrong& on_wrong);

}  // namespace churn
