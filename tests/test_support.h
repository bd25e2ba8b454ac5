// Helpers that several test binaries share: a fake hostname program, the
// count of a process's descriptors or threads, a thread in a network
// namespace of its own, the CPU time of a thread
// that may never return, Prometheus's checker of a metrics text, and what
// a call writes to standard error. Called
// from the tests' own threads; no lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace test_support {

// A temporary folder holding a `hostname` program: either a script that
// prints `output` (any bytes) and exits with `status`, or a script given
// whole, or nothing. Removed on destruction, after killing the process whose
// pid a script may have left in folder()/pid (a background sleep that holds
// the output pipe, say).
class FakeHostname {
 public:
  static FakeHostname printing(std::string_view output, int status = 0);
  static FakeHostname script(std::string_view body, mode_t mode = 0755);
  static FakeHostname missing();  // a folder with no hostname in it
  ~FakeHostname();
  FakeHostname(FakeHostname&& other) noexcept;
  FakeHostname(const FakeHostname&) = delete;
  FakeHostname& operator=(const FakeHostname&) = delete;

  // A PATH that finds this hostname first, then the system's programs; only
  // this folder when its hostname is missing or cannot be run, so that the
  // system's own is not found instead.
  std::string path() const;
  const std::string& folder() const { return folder_; }

 private:
  FakeHostname() = default;
  std::string folder_;
  bool runnable_ = false;
};

// The entries of a /proc folder such as /proc/self/fd (the open descriptors,
// the one reading the folder included) or /proc/PID/task (the threads), or -1
// when it cannot be read.
int proc_entry_count(const std::string& folder);

// Runs `work` on a thread of its own that has left for a new network
// namespace (a loopback, down, and nothing else; the programs the thread
// starts share it), and waits for it. Returns false, without running
// `work`, when no namespace can be made (not root).
bool run_in_new_network_namespace(const std::function<void()>& work);

// Starts `work` on a thread that is never joined (a loop that never returns
// may go on until the process ends) and returns the CPU time that thread used
// during the `window` after it started.
std::chrono::nanoseconds cpu_time_of_detached(std::function<void()> work,
                                              std::chrono::milliseconds window);

// What `run` writes to standard error, read as it is written so that a long
// output never fills the pipe. Throws std::system_error when the pipe cannot
// be made.
std::string stderr_of(const std::function<void()>& run);

// Standard error sent into a pipe for the object's life, for output that
// threads of their own write while the test goes on.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Everything written so far, once it holds `expected` or `wait` has
  // passed, whichever comes first.
  std::string text_once(std::string_view expected,
                        std::chrono::milliseconds wait);

 private:
  int saved_ = -1;
  int read_fd_ = -1;
  std::string text_;
};

// Whether `program` is found on the search path.
bool on_search_path(const std::string& program);

// The exit status of `promtool check metrics` reading `text` (-1 when it
// could not be run) and everything it said, standard error included.
std::pair<int, std::string> promtool_check_metrics(const std::string& text);

}  // namespace test_support
