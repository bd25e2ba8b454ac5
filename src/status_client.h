// The client side of the status endpoint: one request to the node on
// 127.0.0.1:47833 over plain blocking-style TCP with a time limit, for
// `pim-node --members`. Called on the main thread of a process that starts no
// node; takes no lock.
#pragma once

#include <string>
#include <string_view>

// The body of a "200" answer, or why there is none.
struct StatusAnswer {
  std::string body;
  // One line for log_line when no node answered or its answer cannot be
  // read, for example "no node listens on 127.0.0.1:47833 (Connection refused
  // (os error 111))"; empty when `body` holds the answer.
  std::string error;
};

// Sends `request` whole, then reads until the node closes the connection;
// connecting, sending and reading all end within 2 s of the call, and an
// answer past 64 MiB is refused. The body is what follows the head's blank
// line, after a status line "HTTP/1.x 200".
StatusAnswer ask_status_endpoint(std::string_view request);
