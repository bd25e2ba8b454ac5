// The churn benchmark's node processes: starting one in its machine's
// namespaces, and what /proc says of it and of its machine. Single-threaded:
// churn.cpp's loop calls it all.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace churn {

// Starts the node `argv` (null-terminated) as a child that dies with this
// program, in the network namespace `netns` and a UTS namespace of its own
// named `host`, its standard error appended to `log`. Returns its PID (-1
// when fork failed); a child that cannot set itself up ends with status 127.
pid_t spawn(int netns, const std::string& host, const std::string& log,
            const std::vector<char*>& argv);

// CPU time of every thread of `pid`, in nanoseconds (0 once it has ended).
double cpu_ns(pid_t pid);

// Private_Clean + Private_Dirty of `pid`, in kB (0 when unreadable).
long long private_kb(pid_t pid);

// The UDP datagrams that programs have read in the network namespace
// `netns` (its Udp InDatagrams counter); the calling thread joins it, and
// stays in it.
long long udp_read(int netns);

}  // namespace churn
