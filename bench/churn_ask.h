// The churn benchmark's questions to its nodes: GET / or GET /departed on
// 127.0.0.1:47833 inside a machine's network namespace, each on a
// non-blocking connection of its own that one poll loop drives, and the
// reading of the answers. Single-threaded: churn.cpp's loop calls it all.
#pragma once

#include <poll.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "churn_judge.h"

namespace churn {

// Every question ends within this many seconds of being asked.
inline constexpr double kAnswerWithin = 2.0;

struct Question {
  int side = 0;
  std::size_t machine = 0;
  unsigned run = 0;       // the machine's run counter when asked
  bool departed = false;  // GET /departed, else GET /
  double asked = 0;
};

class Questions {
 public:
  // Called once per question: its answer (the whole reply up to the
  // server's close), or nothing when it could not connect, failed, or took
  // longer than kAnswerWithin.
  using OnAnswer =
      std::function<void(const Question&, std::optional<std::string_view>)>;

  explicit Questions(OnAnswer on_answer) : on_answer_(std::move(on_answer)) {}
  ~Questions();

  // Connects inside the network namespace `netns` (the calling thread joins
  // it, and stays in it). A connection that fails at once is answered with
  // nothing before this returns.
  void ask(int netns, const Question& question);

  // Appends a pollfd for every open question; `step` takes the same ones
  // back, in the same order, from `first`.
  void fill(std::vector<pollfd>& fds) const;
  // Takes one step for each ready question and ends those past their time.
  void step(const std::vector<pollfd>& fds, std::size_t first, double now);

  std::size_t open() const { return open_.size(); }

 private:
  struct Open {
    Question question;
    int fd = -1;
    bool sent = false;
    std::string reply;
  };
  void end(std::size_t index, bool answered);

  OnAnswer on_answer_;
  std::vector<Open> open_;
};

// The peers' hosts of a status document reply, or nothing when it is not a
// 200 response with such a document.
std::optional<std::vector<std::string>> read_peers(std::string_view reply);
// The entries of a /departed reply, or nothing when it is not a 200
// response with a JSON array of objects that each have a host and a how.
std::optional<std::vector<DepartedEntry>> read_departed(std::string_view reply);

}  // namespace churn
