#include "http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace {

// The one routing table: what each first read of a request asks for.
TEST(RouteRequest, GetsTheDocumentOrTheMetrics) {
  const Route D = Route::kDocument;
  const Route M = Route::kMetrics;
  const Route N = Route::kNotGet;
  const Route P = Route::kPeers;
  const struct {
    std::string_view request;
    bool metrics_on;
    Route route;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, D},
      {"GET", false, D},
      {"GET /anything", true, D},
      {std::string_view("GET\0\xff", 5), true, D},
      {"GET /metrics", true, M},
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:47833\r\n\r\n", true, M},
      {"GET /metrics?x", true, M},
      {"GET /metricsx", true, D},
      {"GET /", true, D},
      {"GET /metric", true, D},
      {"GET  /metrics", true, D},
      // A scraper's request line and headers, as the one 64-byte read
      // leaves them.
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:47833\r\nUser-Agent: Prome",
       true, M},
      // Without --metrics the path is never looked at.
      {"GET /metrics", false, D},
      {"GET /metrics HTTP/1.1\r\n\r\n", false, D},
      {"GET /peers", true, P},
      {"GET /peers HTTP/1.1\r\n\r\n", true, P},
      {"GET /peers?x", true, P},
      {"GET /peersx", true, D},
      {"GET /peers", false, D},
      {"GET /departed HTTP/1.1\r\n\r\n", true, Route::kDeparted},
      {"GET /departed", false, D},
      {"GET /dashboard?x", true, Route::kDashboard},
      {"GET /dashboards", true, D},
      {"get /metrics", true, N},
      {"POST / HTTP/1.1\r\n\r\n", false, N},
      {"HEAD / HTTP/1.1\r\n\r\n", true, N},
      {" GET /", false, N},
      {"GE", false, N},
      {"", true, N},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_request(c.request, Routes{c.metrics_on, c.metrics_on}),
              c.route)
        << testing::PrintToString(std::string(c.request)) << " with metrics "
        << (c.metrics_on ? "on" : "off");
  }
}

// The one read: whether it took the whole request, and nothing when no byte
// has come yet.
TEST(ReadRequest, WholeOnlyUpToItsBlankLine) {
  const struct {
    std::string sent;
    bool whole;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.0\n\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"GET", false},
      // 64 bytes: more may be waiting behind them.
      {"GET /" + std::string(55, 'x') + "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds),
        0);
    EXPECT_FALSE(read_request(fds[0], Routes{}).arrived);
    ASSERT_EQ(write(fds[1], c.sent.data(), c.sent.size()),
              static_cast<ssize_t>(c.sent.size()));
    const Request request = read_request(fds[0], Routes{});
    EXPECT_TRUE(request.arrived);
    EXPECT_EQ(request.route, Route::kDocument);
    EXPECT_EQ(request.whole, c.whole) << testing::PrintToString(c.sent);
    close(fds[0]);
    close(fds[1]);
  }
  // A read that fails is the read, and not a GET: the connection ends. A
  // pipe stands in for a reset connection (recv refuses it, ENOTSOCK).
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  const Request failed = read_request(pipe_fds[0], Routes{});
  EXPECT_TRUE(failed.arrived);
  EXPECT_EQ(failed.route, Route::kNotGet);
  EXPECT_FALSE(failed.whole);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(HttpResponse, ExactBytes) {
  const struct {
    std::string_view type;
    std::string body;
    bool any_origin;
    std::string_view expected;
  } cases[] = {
      {METRICS_TYPE, "a 1\n", true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; "
       "charset=utf-8\r\nContent-Length: 4\r\n"
       "Access-Control-Allow-Origin: *\r\n\r\na 1\n"},
      {JSON_TYPE, "[]", false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
       "Content-Length: 2\r\n\r\n[]"},
      {JSON_TYPE, "", true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
       "Content-Length: 0\r\nAccess-Control-Allow-Origin: *\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_response(c.type, c.body, c.any_origin), c.expected);
  }
}

}  // namespace
