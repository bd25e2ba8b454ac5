/*
 * Starts node processes and reads figures about them and their namespaces from /proc. spawn forks
 * a child that clears its signal mask, dies with this program, redirects its standard streams,
 * enters the machine's namespaces and execs the node. cpu_ns, private_kb and udp_read each return
 * 0 when their file cannot be opened.
 */
#include "churn_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace churn {

double cpu_ns(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  double sum = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..".
    if (entry->d_name[0] == '.') continue;
    const std::string path = tasks + "/" + entry->d_name + "/schedstat";
    if (FILE* file = std::fopen(path.c_str(), "re")) {
      unsigned long long ns = 0;
      // A thread that ends between readdir and fopen is simply left out of the sum.
      if (std::fscanf(file, "%llu", &ns) == 1) sum += static_cast<double>(ns);
      std::fclose(file);
    }
  }
  closedir(dir);
  return sum;
}

long long private_kb(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return 0;
  long long sum = 0;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    long long kb = 0;
    // Each line matches at most one pattern; all other smaps_rollup lines are ignored.
    if (std::sscanf(line, "Private_Clean: %lld", &kb) == 1 ||
        std::sscanf(line, "Private_Dirty: %lld", &kb) == 1) {
      sum += kb;
    }
  }
  std::fclose(file);
  return sum;
}

long long udp_read(int netns) {
  if (setns(netns, CLONE_NEWNET) != 0) {
    std::perror("churn: setns");
    std::exit(1);
  }
  // thread-self shows the namespace this thread has just joined.
  FILE* file = std::fopen("/proc/thread-self/net/snmp", "re");
  if (file == nullptr) return 0;
  char header[1024];
  char values[1024];
  long long read = 0;
  // The snmp lines come in pairs, a header line followed by its values, so reading two lines at a
  // time keeps them aligned.
  while (std::fgets(header, sizeof header, file) != nullptr &&
         std::fgets(values, sizeof values, file) != nullptr) {
    if (std::strncmp(header, "Udp: ", 5) != 0) continue;
    // "Udp: InDatagrams NoPorts ..." over "Udp: N N ...".
    std::sscanf(values, "Udp: %lld", &read);
  }
  std::fclose(file);
  return read;
}

pid_t spawn(int netns, const std::string& host, const std::string& log,
            const std::vector<char*>& argv) {
  // Taken before fork so the child can tell that the parent died before PR_SET_PDEATHSIG took
  // effect, because getppid then differs.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: the signals this program blocks are the node's to take.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  const int log_fd =
      open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  // dup2 copies do not keep O_CLOEXEC, so fds 0, 1 and 2 survive exec while the originals close.
  if (log_fd < 0 || null_fd < 0 || dup2(null_fd, 0) < 0 ||
      dup2(null_fd, 1) < 0 || dup2(log_fd, 2) < 0) {
    _exit(127);
  }
  // A UTS namespace of its own keeps sethostname from renaming this program's host.
  if (setns(netns, CLONE_NEWNET) != 0 || unshare(CLONE_NEWUTS) != 0 ||
      sethostname(host.data(), host.size()) != 0) {
    std::perror("churn: the machine's namespaces");
    _exit(127);
  }
  // execv returns only on failure.
  execv(argv[0], argv.data());
  std::perror("churn: exec");
  _exit(127);
}

}  // namespace churn
