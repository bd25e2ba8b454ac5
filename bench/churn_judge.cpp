#include "churn_judge.h"

#include <algorithm>

namespace churn {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// When the last run of `m` is due off every list and on /departed.
double due(const Machine& m) {
  return m.left + (m.how == How::kGoodbye ? kGoodbyeWithin : kSilentWithin);
}

// Whether `observer` has surely heard the current run of `m`.
bool heard_since_start(const Machine& observer, const Machine& m,
                       double asked) {
  return asked - std::max(observer.started, m.started) > kListedWithin;
}

// The machine of `host`, counting an unknown host as a wrong answer.
std::size_t find(const Mesh& mesh, const std::string& host, Tally& tally,
                 const OnWrong& on_wrong) {
  const auto it = mesh.by_host.find(host);
  if (it != mesh.by_host.end()) return it->second;
  ++tally.wrong[kUnknown];
  on_wrong(kUnknown, npos, host, {});
  return npos;
}

}  // namespace

void judge_peers(const Mesh& mesh, std::size_t observer, double asked,
                 const std::vector<std::string>& hosts, Tally& tally,
                 const OnWrong& on_wrong) {
  std::vector<int> listed(mesh.machines.size(), 0);
  for (const std::string& host : hosts) {
    const std::size_t y = find(mesh, host, tally, on_wrong);
    if (y != npos && ++listed[y] == 2) {
      ++tally.wrong[kTwice];
      on_wrong(kTwice, y, host, {});
    }
  }
  const Machine& x = mesh.machines[observer];
  for (std::size_t y = 0; y < mesh.machines.size(); ++y) {
    const Machine& m = mesh.machines[y];
    if (m.changed >= asked) continue;
    Wrong wrong;
    Check check;
    if (m.running) {
      if (!heard_since_start(x, m, asked)) continue;
      check = kListed;
      wrong = listed[y] > 0 ? kWrongKinds : kMissing;
    } else if (m.left >= 0) {
      if (asked < due(m)) continue;
      check = kUnlisted;
      wrong = m.how == How::kGoodbye ? kStaleGoodbye : kStaleSilent;
      if (listed[y] == 0) wrong = kWrongKinds;
    } else {
      continue;  // not started yet
    }
    ++tally.checks[check];
    if (wrong != kWrongKinds) {
      ++tally.wrong[wrong];
      on_wrong(wrong, y, m.host, {});
    }
  }
}

void judge_departed(const Mesh& mesh, std::size_t observer, double asked,
                    const std::vector<DepartedEntry>& entries, Tally& tally,
                    const OnWrong& on_wrong) {
  std::vector<const DepartedEntry*> listed(mesh.machines.size(), nullptr);
  for (const DepartedEntry& entry : entries) {
    const std::size_t y = find(mesh, entry.host, tally, on_wrong);
    if (y == npos) continue;
    if (listed[y] != nullptr) {
      ++tally.wrong[kDepartedTwice];
      on_wrong(kDepartedTwice, y, entry.host, entry.how);
      continue;
    }
    listed[y] = &entry;
  }
  const Machine& x = mesh.machines[observer];
  for (std::size_t y = 0; y < mesh.machines.size(); ++y) {
    const Machine& m = mesh.machines[y];
    if (m.changed >= asked) continue;
    const DepartedEntry* entry = listed[y];
    Wrong wrong = kWrongKinds;
    Check check = kNotDeparted;
    if (m.running) {
      // An announcement accepted from it takes it off the list.
      if (!heard_since_start(x, m, asked)) continue;
      if (entry != nullptr) wrong = kDepartedRunning;
    } else if (m.left < 0) {
      continue;  // not started yet
    } else if (x.started >= m.left) {
      // The observer never heard it: no run of it overlapped the
      // observer's, and a goodbye alone does not put it on the list.
      if (entry != nullptr) wrong = kDepartedUnheard;
    } else {
      // Only a run heard twice is kept, once its departure is due; a
      // shorter overlap may go either way and is not judged.
      if (asked < due(m)) continue;
      if (m.left - std::max(x.started, m.left_run_started) < kHeardTwice) {
        continue;
      }
      const char* how = m.how == How::kGoodbye ? "goodbye" : "silent";
      check = kDeparted;
      if (entry == nullptr) {
        wrong = kDepartedMissing;
      } else if (entry->how != how) {
        wrong = kDepartedHow;
      }
    }
    ++tally.checks[check];
    if (wrong != kWrongKinds) {
      ++tally.wrong[wrong];
      on_wrong(wrong, y, m.host, entry == nullptr ? "" : entry->how);
    }
  }
}

}  // namespace churn
