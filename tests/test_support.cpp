/*
 * Implements the shared test helpers with POSIX calls: fake hostname folders made by mkdtemp and
 * removed by the destructor, a thread that unshares its network namespace, a detached thread whose
 * CPU clock is sampled around a sleep, a promtool run fed from a temporary file, and two captures
 * of standard error through a pipe. stderr_of redirects descriptor 2 only while its callback runs
 * and drains the pipe on a reader thread. CapturedStderr keeps the redirection for its lifetime
 * and reads a non-blocking pipe when asked. Both replace the process-wide descriptor 2 and later
 * restore a saved duplicate.
 */
#include "test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace test_support {

namespace {

std::string make_temporary_folder() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char folder[] = "/tmp/pim-hostname-XXXXXX";
  if (mkdtemp(folder) == nullptr)
    throw std::runtime_error("cannot create a temporary folder");
  return folder;
}

}  // namespace

FakeHostname FakeHostname::script(std::string_view body, mode_t mode) {
  FakeHostname fake;
  fake.folder_ = make_temporary_folder();
  const std::string program = fake.folder_ + "/hostname";
  // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
  std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
  if (chmod(program.c_str(), mode) != 0)
    throw std::runtime_error("cannot set the mode of " + program);
  // Any execute bit counts: 0644 gives false, so path() leaves out the system folders.
  fake.runnable_ = (mode & 0111) != 0;
  return fake;
}

FakeHostname FakeHostname::printing(std::string_view output, int status) {
  // Each byte goes through printf as an octal escape, so any bytes survive.
  std::string escaped;
  char octal[8];
  for (unsigned char c : output) {
    // Every byte, quotes included, becomes a three-digit escape, so nothing can end the shell's
    // single quotes: 'A' (65) gives \101, 255 gives \377, and the eight bytes hold the backslash,
    // three digits and the NUL.
    std::snprintf(octal, sizeof octal, "\\%03o", c);
    escaped += octal;
  }
  return script("printf '" + escaped + "'\nexit " + std::to_string(status));
}

FakeHostname FakeHostname::missing() {
  FakeHostname fake;
  fake.folder_ = make_temporary_folder();
  return fake;
}

FakeHostname::FakeHostname(FakeHostname&& other) noexcept
    : folder_(std::move(other.folder_)), runnable_(other.runnable_) {
  // An empty folder_ makes the moved-from destructor do nothing.
  other.folder_.clear();
}

FakeHostname::~FakeHostname() {
  if (folder_.empty()) return;
  std::ifstream pid_file(folder_ + "/pid");
  pid_t pid = 0;
  // Only a positive pid is signalled; 0 or a negative value would reach whole process groups.
  if (pid_file >> pid && pid > 0) kill(pid, SIGKILL);
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(folder_, ignored);
}

std::string FakeHostname::path() const {
  return runnable_ ? folder_ + ":/usr/sbin:/usr/bin:/sbin:/bin" : folder_;
}

int proc_entry_count(const std::string& folder) {
  DIR* entries = opendir(folder.c_str());
  if (entries == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(entries)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(entries);
  return count;
}

bool run_in_new_network_namespace(const std::function<void()>& work) {
  bool made = false;
  // A network namespace belongs to the thread that unshares it.
  std::thread([&] {
    // On failure, such as without privilege, made stays false and work never runs; join orders the
    // write to made before it is read.
    if (unshare(CLONE_NEWNET) != 0) return;
    made = true;
    work();
  }).join();
  return made;
}

std::chrono::nanoseconds cpu_time_of_detached(
    std::function<void()> work, std::chrono::milliseconds window) {
  std::thread worker(std::move(work));
  clockid_t clock{};
  // The clock id is taken before detach, after which the handle is no longer usable.
  const int error = pthread_getcpuclockid(worker.native_handle(), &clock);
  worker.detach();
  if (error != 0) throw std::runtime_error("no CPU clock for the thread");
  const auto cpu_time = [clock] {
    timespec now{};
    if (clock_gettime(clock, &now) != 0)
      throw std::runtime_error("cannot read the thread's CPU clock");
    return std::chrono::seconds{now.tv_sec} +
           std::chrono::nanoseconds{now.tv_nsec};
  };
  const auto before = cpu_time();
  std::this_thread::sleep_for(window);
  return cpu_time() - before;
}

bool on_search_path(const std::string& program) {
  // std::system returns the wait status, which is 0 only when command -v exits 0, that is, when
  // the program is found.
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) ==
         0;
}

std::pair<int, std::string> promtool_check_metrics(const std::string& text) {
  char path[] = "/tmp/pim-metrics-XXXXXX";
  // O_CLOEXEC keeps this descriptor out of the popen child; the shell reopens the file by its
  // path.
  const int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return {-1, "cannot create a temporary file"};
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  std::pair<int, std::string> verdict{-1, "cannot write a temporary file"};
  if (written) {
    verdict.second.clear();
    const std::string command =
        std::string("promtool check metrics < ") + path + " 2>&1";
    if (FILE* checker = popen(command.c_str(), "r")) {
      char buffer[512];
      while (const std::size_t got = fread(buffer, 1, sizeof buffer, checker)) {
        verdict.second.append(buffer, got);
      }
      const int status = pclose(checker);
      // A checker killed by a signal leaves the status at -1.
      if (status != -1 && WIFEXITED(status))
        verdict.first = WEXITSTATUS(status);
    }
  }
  // Reached on every path once the file exists, so it is always removed.
  unlink(path);
  return verdict;
}

std::string stderr_of(const std::function<void()>& run) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  std::string text;
  // The reader starts before the redirection so a long output never fills the pipe; it sees end of
  // file only once both write ends, pipe_fds[1] and descriptor 2, are closed.
  std::thread reader([&text, fd = pipe_fds[0]] {
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
  });
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  dup2(pipe_fds[1], STDERR_FILENO);
  close(pipe_fds[1]);
  run();
  dup2(saved, STDERR_FILENO);
  close(saved);
  // Joined only after descriptor 2 is restored, since until then the reader cannot reach end of
  // file.
  reader.join();
  close(pipe_fds[0]);
  return text;
}

CapturedStderr::CapturedStderr() {
  int pipe_fds[2];
  // O_NONBLOCK makes an empty pipe fail with EAGAIN instead of blocking text_once.
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  read_fd_ = pipe_fds[0];
  saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  dup2(pipe_fds[1], STDERR_FILENO);
  close(pipe_fds[1]);
}

CapturedStderr::~CapturedStderr() {
  // Descriptor 2 is restored before the read end closes, so later writes to standard error never
  // meet a pipe with no reader.
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  close(read_fd_);
}

std::string CapturedStderr::text_once(std::string_view expected,
                                      std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    char buffer[4096];
    const ssize_t got = read(read_fd_, buffer, sizeof buffer);
    if (got > 0) {
      text_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    // Checked only once the pipe is drained; text_ keeps what earlier calls read, so that output
    // counts too.
    if (text_.find(expected) != std::string::npos) return text_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return text_;
    pollfd readable{read_fd_, POLLIN, 0};
    (void)poll(&readable, 1, static_cast<int>(left.count()));
  }
}

}  // namespace test_support
