// The churn benchmark's driver and checker: two meshes of --machines
// machines side by side, each machine a network namespace that scripts/bench
// made (/run/netns/PREFIX1 .. PREFIXn), machine i of both started at the
// same random moment of the first 3 s period. In mesh "churn", every 3 to
// 5 s (drawn at random) one machine chosen at random among all but the
// first --throughout is stopped with SIGTERM or killed with SIGKILL (as
// often each) or, when it is down, started again; while --min-running or
// fewer run, a machine that is down is started instead. Mesh "steady" runs
// unchanged. Once a second every node that has run for 1 s is asked for its
// status document and its /departed, and each answer is judged against what
// this program did (churn_judge.h).
//
//   churn --churn-ns PREFIX --steady-ns PREFIX [--machines 50]
//         [--throughout 10] [--min-running 40] [--warmup 10]
//         [--seconds 600] [--logs DIR] [--details FILE] [--seed 0]
//         -- NODE ARG...
//
// Each node is NODE ARG..., a child of this program that dies with it, run
// in its machine's network namespace and in a UTS namespace of its own
// named cI (churn) or sI (steady), so that the system's hostname program,
// which the node runs at its start, names it; its standard error goes to
// DIR/NAME.err. The churn begins --warmup s after the last machine's first
// start and lasts --seconds. Over that span each mesh's CPU time (the
// scheduler's count, the hostname program each node runs included), the
// seconds its nodes ran and the datagrams its machines read (Udp
// InDatagrams) are summed, and the private memory (Private_Clean +
// Private_Dirty) of its first --throughout machines is read at the span's
// start and end. Each wrong answer is one line of FILE. Prints one line:
// "seed=… seconds=… starts=… terms=… kills=… running_min=…", then for each
// mesh M, churn and steady, " M_docs=… M_failed=… M_checks_CHECK=…
// M_KIND=… (each check and each kind of wrong answer of churn_judge.h)
// M_cpu_ns=… M_node_s=… M_read=… M_private_start_kb=… M_private_end_kb=…".
// Run it as root, inside a private network namespace.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "churn_ask.h"
#include "churn_judge.h"
#include "churn_proc.h"
#include "options.h"

namespace {

using churn::How;
using churn::Machine;
using churn::Question;
using churn::Wrong;

constexpr double kPeriod = 3.0;           // a node announces every 3 s
constexpr double kAskedAfter = 1.0;       // a node is asked once up 1 s
constexpr double kKilledAfterTerm = 2.0;  // a node still up is then killed
constexpr int kFailuresNoted = 20;        // failed reads written, per mesh

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One mesh: its machines as churn_judge sees them, and what this program
// keeps of each.
struct Side {
  churn::Mesh mesh;
  std::vector<int> netns;
  std::vector<pid_t> pid;          // 0 when no process is left
  std::vector<unsigned> run;       // bumped at every start, signal and end
  std::vector<double> termed;      // SIGTERM sent to the process, else -1
  std::vector<const char*> cause;  // how the last run left
  churn::Tally tally;
  long long docs = 0;
  long long failed = 0;
  double cpu_ns = 0;
  double node_s = 0;
  long long private_start_kb = 0;
  long long private_end_kb = 0;
  long long read = 0;  // datagrams its nodes read over the span
};

// A node process: its mesh and machine, when it started, and its CPU time
// when the span began (0 when it started later).
struct Process {
  int side = 0;
  std::size_t machine = 0;
  double started = 0;
  double cpu0_ns = 0;
};

class Churn {
 public:
  Churn(const Options& options, std::vector<char*> node_argv)
      : node_argv_(std::move(node_argv)),
        machines_(static_cast<std::size_t>(options.integer("machines"))),
        throughout_(static_cast<std::size_t>(options.integer("throughout"))),
        min_running_(options.integer("min-running")),
        running_min_(options.integer("machines")),
        warmup_(options.number("warmup")),
        seconds_(options.number("seconds")),
        logs_(options.text("logs")),
        questions_(
            [this](const Question& q, std::optional<std::string_view> reply) {
              answer(q, reply);
            }) {
    seed_ = static_cast<unsigned long long>(options.integer("seed"));
    if (seed_ == 0) seed_ = std::random_device{}();
    random_.seed(seed_);
    const std::string details = options.text("details");
    details_ =
        std::fopen(details.empty() ? "/dev/null" : details.c_str(), "we");
    if (details_ == nullptr) {
      std::perror("churn: --details");
      std::exit(1);
    }
    const char* names[] = {"churn", "steady"};
    const std::string prefixes[] = {options.text("churn-ns"),
                                    options.text("steady-ns")};
    for (int s = 0; s < 2; ++s) {
      Side& side = sides_[s];
      side.mesh.name = names[s];
      for (std::size_t y = 0; y < machines_; ++y) {
        std::string host(1, names[s][0]);
        host += std::to_string(y + 1);
        const std::string path =
            "/run/netns/" + prefixes[s] + std::to_string(y + 1);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          std::perror(path.c_str());
          std::exit(1);
        }
        side.mesh.machines.push_back(Machine{host});
        side.mesh.by_host[host] = y;
        side.netns.push_back(fd);
      }
      side.pid.assign(machines_, 0);
      side.run.assign(machines_, 0);
      side.termed.assign(machines_, -1);
      side.cause.assign(machines_, "");
    }
  }

  void run();

 private:
  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }
  void start(int s, std::size_t y);
  void stop(std::size_t y, int signal);
  void act();
  void ask_all();
  void answer(const Question& q, std::optional<std::string_view> reply);
  void reap(bool ending);
  void begin_span();
  void end_span();
  // Writes one wrong answer to the details: the node `observer` of `side`,
  // the machine `y` it was wrong about (npos: none of the mesh), and `what`.
  void note(const Side& side, Wrong wrong, std::size_t observer, std::size_t y,
            std::string_view what, double at);
  std::string describe(const Side& side, std::size_t y, double at) const;
  void print() const;

  std::vector<char*> node_argv_;
  std::size_t machines_;
  std::size_t throughout_;
  long long min_running_;
  long long running_min_;  // the fewest running after a stop
  double warmup_;
  double seconds_;
  std::string logs_;
  unsigned long long seed_ = 0;
  std::mt19937_64 random_;
  FILE* details_ = nullptr;
  Side sides_[2];
  std::unordered_map<pid_t, Process> processes_;
  churn::Questions questions_;
  double t0_ = 0;
  double span_start_ = -1;
  double span_end_ = -1;
  long long starts_ = 0;
  long long terms_ = 0;
  long long kills_ = 0;
};

void Churn::start(int s, std::size_t y) {
  Side& side = sides_[s];
  Machine& m = side.mesh.machines[y];
  const std::string log =
      logs_.empty() ? "/dev/null" : logs_ + "/" + m.host + ".err";
  const double at = now();
  const pid_t pid = churn::spawn(side.netns[y], m.host, log, node_argv_);
  if (pid < 0) {
    std::perror("churn: fork");
    std::exit(1);
  }
  m.running = true;
  m.started = at;
  m.changed = at;
  side.pid[y] = pid;
  ++side.run[y];
  side.termed[y] = -1;
  processes_[pid] = Process{s, y, at, 0};
  if (span_start_ >= 0) ++starts_;
}

void Churn::stop(std::size_t y, int signal) {
  Side& side = sides_[0];
  Machine& m = side.mesh.machines[y];
  const double at = now();
  kill(side.pid[y], signal);
  m.running = false;
  m.left = at;
  m.how = signal == SIGTERM ? How::kGoodbye : How::kSilent;
  m.left_run_started = m.started;
  m.changed = at;
  ++side.run[y];
  side.cause[y] = signal == SIGTERM ? "SIGTERM" : "SIGKILL";
  if (signal == SIGTERM) {
    side.termed[y] = at;
    ++terms_;
  } else {
    ++kills_;
  }
}

// One step of the churn: a machine at random, started when down, else
// stopped or killed; a machine that is down when too few run.
void Churn::act() {
  Side& side = sides_[0];
  long long running = 0;
  std::vector<std::size_t> down;
  std::vector<std::size_t> either;
  for (std::size_t y = 0; y < machines_; ++y) {
    const bool up = side.mesh.machines[y].running;
    running += up ? 1 : 0;
    if (y < throughout_) continue;
    if (side.pid[y] == 0) down.push_back(y);
    if (side.pid[y] == 0 || up) either.push_back(y);  // not on its way out
  }
  const std::vector<std::size_t>& pool =
      running <= min_running_ ? down : either;
  if (pool.empty()) return;
  const std::size_t y = pool[std::uniform_int_distribution<std::size_t>(
      0, pool.size() - 1)(random_)];
  if (side.pid[y] == 0) {
    start(0, y);
  } else {
    stop(y, uniform(0, 1) < 0.5 ? SIGTERM : SIGKILL);
    running_min_ = std::min(running_min_, running - 1);
  }
}

void Churn::ask_all() {
  for (int s = 0; s < 2; ++s) {
    Side& side = sides_[s];
    for (std::size_t y = 0; y < machines_; ++y) {
      const Machine& m = side.mesh.machines[y];
      if (!m.running || now() - m.started < kAskedAfter) continue;
      questions_.ask(side.netns[y], Question{s, y, side.run[y], false, now()});
      questions_.ask(side.netns[y], Question{s, y, side.run[y], true, now()});
    }
  }
}

void Churn::answer(const Question& q, std::optional<std::string_view> reply) {
  Side& side = sides_[q.side];
  // A node signalled since it was asked owes no answer.
  if (side.run[q.machine] != q.run || span_end_ >= 0) return;
  const auto on_wrong = [&](Wrong wrong, std::size_t y, std::string_view host,
                            std::string_view how) {
    std::string what;
    if (y >= machines_) what.append("listed as \"").append(host).append("\"");
    if (!how.empty()) what.append("listed as ").append(how);
    note(side, wrong, q.machine, y, what, q.asked);
  };
  bool read = false;
  if (q.departed) {
    const auto entries = reply ? churn::read_departed(*reply) : std::nullopt;
    if (entries) {
      churn::judge_departed(side.mesh, q.machine, q.asked, *entries, side.tally,
                            on_wrong);
      read = true;
    }
  } else {
    const auto hosts = reply ? churn::read_peers(*reply) : std::nullopt;
    if (hosts) {
      churn::judge_peers(side.mesh, q.machine, q.asked, *hosts, side.tally,
                         on_wrong);
      read = true;
    }
  }
  if (read) {
    ++side.docs;
    return;
  }
  if (++side.failed > kFailuresNoted) return;
  std::string shown(reply ? reply->substr(0, 120) : "no answer");
  std::replace(shown.begin(), shown.end(), '\r', ' ');
  std::replace(shown.begin(), shown.end(), '\n', ' ');
  std::fprintf(details_, "t=%.1f %s failed_read: node %s, %s: %s\n",
               q.asked - t0_, side.mesh.name.c_str(),
               describe(side, q.machine, q.asked).c_str(),
               q.departed ? "/departed" : "/", shown.c_str());
}

void Churn::reap(bool ending) {
  for (;;) {
    int status = 0;
    rusage usage{};
    const pid_t pid = wait4(-1, &status, ending ? 0 : WNOHANG, &usage);
    if (pid <= 0) return;
    const double at = now();
    const auto found = processes_.find(pid);
    if (found == processes_.end()) continue;
    const Process process = found->second;
    processes_.erase(found);
    Side& side = sides_[process.side];
    const std::size_t y = process.machine;
    if (span_start_ >= 0) {
      side.cpu_ns +=
          (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) *
               1e9 +
           static_cast<double>(usage.ru_utime.tv_usec +
                               usage.ru_stime.tv_usec) *
               1e3) -
          process.cpu0_ns;
      side.node_s += (span_end_ >= 0 ? std::min(at, span_end_) : at) -
                     std::max(process.started, span_start_);
    }
    side.pid[y] = 0;
    if (ending) continue;
    Machine& m = side.mesh.machines[y];
    char text[96];
    if (m.running) {
      m.running = false;
      m.left = at;
      m.how = How::kSilent;
      m.left_run_started = m.started;
      m.changed = at;
      ++side.run[y];
      side.cause[y] = "its own end";
      std::snprintf(text, sizeof text, "wait status %d", status);
      ++side.tally.wrong[churn::kEnded];
      note(side, churn::kEnded, y, y, text, at);
    } else if (side.termed[y] >= 0) {
      const double took = at - side.termed[y];
      side.termed[y] = -1;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
          took > churn::kGoodbyeWithin) {
        std::snprintf(text, sizeof text, "wait status %d after %.3f s", status,
                      took);
        ++side.tally.wrong[churn::kTermExit];
        note(side, churn::kTermExit, y, y, text, at);
      }
    }
  }
}

void Churn::begin_span() {
  span_start_ = now();
  for (auto& [pid, process] : processes_) process.cpu0_ns = churn::cpu_ns(pid);
  for (Side& side : sides_) {
    for (std::size_t y = 0; y < throughout_; ++y) {
      side.private_start_kb += churn::private_kb(side.pid[y]);
    }
    for (const int netns : side.netns) side.read -= churn::udp_read(netns);
  }
}

void Churn::end_span() {
  span_end_ = now();
  for (Side& side : sides_) {
    for (std::size_t y = 0; y < throughout_; ++y) {
      side.private_end_kb += churn::private_kb(side.pid[y]);
    }
    for (const int netns : side.netns) side.read += churn::udp_read(netns);
    for (const pid_t pid : side.pid) {
      if (pid != 0) kill(pid, SIGKILL);
    }
  }
  reap(true);
}

void Churn::note(const Side& side, Wrong wrong, std::size_t observer,
                 std::size_t y, std::string_view what, double at) {
  std::fprintf(details_, "t=%.1f %s %s: node %s", at - t0_,
               side.mesh.name.c_str(), churn::kWrongNames[wrong],
               describe(side, observer, at).c_str());
  if (y != observer) {
    const std::string machine =
        y < machines_ ? describe(side, y, at) : "unknown";
    std::fprintf(details_, "; machine %s", machine.c_str());
  }
  if (!what.empty()) {
    std::fprintf(details_, "; %.*s", static_cast<int>(what.size()),
                 what.data());
  }
  std::fputc('\n', details_);
}

std::string Churn::describe(const Side& side, std::size_t y, double at) const {
  const Machine& m = side.mesh.machines[y];
  char text[160];
  if (m.running) {
    std::snprintf(text, sizeof text, "%s (up %.1f s)", m.host.c_str(),
                  at - m.started);
  } else if (m.left >= 0) {
    std::snprintf(text, sizeof text,
                  "%s (left by %s %.1f s before, after %.1f s up)",
                  m.host.c_str(), side.cause[y], at - m.left,
                  m.left - m.left_run_started);
  } else {
    std::snprintf(text, sizeof text, "%s (not started)", m.host.c_str());
  }
  return text;
}

void Churn::run() {
  std::vector<double> offset(machines_);
  for (double& o : offset) o = uniform(0, kPeriod);
  std::vector<std::size_t> order(machines_);
  for (std::size_t y = 0; y < machines_; ++y) order[y] = y;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return offset[a] < offset[b];
  });

  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);
  const int child_fd = signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC);
  if (child_fd < 0) {
    std::perror("churn: signalfd");
    std::exit(1);
  }

  t0_ = now();
  std::size_t started = 0;
  double next_ask = t0_ + kAskedAfter;
  double next_act = std::numeric_limits<double>::infinity();
  const double begin_at = t0_ + offset[order.back()] + warmup_;
  std::vector<pollfd> fds;
  for (;;) {
    const double t = now();
    for (; started < machines_ && t0_ + offset[order[started]] <= t;
         ++started) {
      start(0, order[started]);
      start(1, order[started]);
    }
    if (span_start_ < 0 && t >= begin_at) {
      begin_span();
      next_act = span_start_ + uniform(3, 5);
    }
    if (span_start_ >= 0 && t >= span_start_ + seconds_) break;
    if (t >= next_act) {
      act();
      next_act += uniform(3, 5);
    }
    Side& churned = sides_[0];
    for (std::size_t y = 0; y < machines_; ++y) {
      if (churned.termed[y] >= 0 && t - churned.termed[y] > kKilledAfterTerm) {
        kill(churned.pid[y], SIGKILL);
        churned.termed[y] = -1;
        ++churned.tally.wrong[churn::kTermExit];
        note(churned, churn::kTermExit, y, y,
             "still running 2 s after SIGTERM: killed", t);
      }
    }
    if (t >= next_ask) {
      ask_all();
      while (next_ask <= t) next_ask += 1.0;
    }
    double wake = std::min(next_ask, next_act);
    if (started < machines_)
      wake = std::min(wake, t0_ + offset[order[started]]);
    const int timeout_ms =
        static_cast<int>(std::clamp((wake - now()) * 1000, 0.0, 50.0));
    fds.clear();
    fds.push_back({child_fd, POLLIN, 0});
    questions_.fill(fds);
    if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      std::perror("churn: poll");
      std::exit(1);
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      while (read(child_fd, &info, sizeof info) == sizeof info) {
      }
      reap(false);
    }
    questions_.step(fds, 1, now());
  }
  end_span();
  print();
}

void Churn::print() const {
  std::printf(
      "seed=%llu seconds=%.3f starts=%lld terms=%lld kills=%lld "
      "running_min=%lld",
      seed_, span_end_ - span_start_, starts_, terms_, kills_, running_min_);
  for (const Side& side : sides_) {
    const char* m = side.mesh.name.c_str();
    std::printf(" %s_docs=%lld %s_failed=%lld", m, side.docs, m, side.failed);
    for (int k = 0; k < churn::kCheckKinds; ++k) {
      std::printf(" %s_checks_%s=%lld", m, churn::kCheckNames[k],
                  side.tally.checks[k]);
    }
    for (int k = 0; k < churn::kWrongKinds; ++k) {
      std::printf(" %s_%s=%lld", m, churn::kWrongNames[k], side.tally.wrong[k]);
    }
    std::printf(
        " %s_cpu_ns=%.0f %s_node_s=%.3f %s_read=%lld %s_private_start_kb=%lld "
        "%s_private_end_kb=%lld",
        m, side.cpu_ns, m, side.node_s, m, side.read, m, side.private_start_kb,
        m, side.private_end_kb);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int split = 1;
  while (split < argc && std::strcmp(argv[split], "--") != 0) ++split;
  const Options options(split, argv,
                        {{"machines", "50"},
                         {"throughout", "10"},
                         {"min-running", "40"},
                         {"warmup", "10"},
                         {"seconds", "600"},
                         {"churn-ns", ""},
                         {"steady-ns", ""},
                         {"logs", ""},
                         {"details", ""},
                         {"seed", "0"}});
  std::vector<char*> node_argv(argv + std::min(split + 1, argc), argv + argc);
  if (node_argv.empty() || options.text("churn-ns").empty() ||
      options.text("steady-ns").empty() || options.integer("machines") < 1 ||
      options.integer("throughout") > options.integer("machines")) {
    std::fprintf(stderr,
                 "usage: churn --churn-ns PREFIX --steady-ns PREFIX [OPTION "
                 "VALUE]... -- NODE ARG...\n");
    return 2;
  }
  node_argv.push_back(nullptr);
  Churn churn(options, std::move(node_argv));
  churn.run();
  return 0;
}
