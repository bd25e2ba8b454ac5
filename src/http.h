// HTTP as the status endpoint speaks it: the one read of a request, the route
// it asks for, and the head of every response. Called by the status thread;
// takes no lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most a request read takes; a request is one read of at most this many
// bytes, and only its first three ("GET") are looked at, and with --metrics
// whether it asks for /metrics.
inline constexpr std::size_t REQUEST_READ_SIZE = 64;

inline constexpr std::string_view JSON_TYPE = "application/json";
inline constexpr std::string_view METRICS_TYPE =
    "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view HTML_TYPE = "text/html; charset=utf-8";

// What a request asks for.
enum class Route {
  kNotGet,     // not a GET, or a failed read: closed unanswered
  kDocument,   // any other GET
  kMetrics,    // with --metrics, a GET of /metrics
  kPeers,      // with --peer-detail, a GET of /peers
  kDeparted,   // with --peer-detail, a GET of /departed
  kDashboard,  // with --peer-detail, a GET of /dashboard
};

// The paths the node serves besides the document.
struct Routes {
  bool metrics = false;  // --metrics
  bool peers = false;    // --peer-detail: /peers, /departed, /dashboard
};

// Routes one read of a request: kNotGet unless it begins with "GET"; with
// `routes.metrics`, "GET /metrics" followed by a space, '?' or the end of what
// was read is kMetrics, and likewise "GET /peers", "GET /departed" and "GET
// /dashboard" with `routes.peers`; every other GET is kDocument. A path not
// turned on is never looked at.
Route route_request(std::string_view request, const Routes& routes);

// The connection's one read, made on `fd` (non-blocking).
struct Request {
  // False when no byte had arrived: nothing was read, and the connection
  // goes on waiting. A readiness that came to nothing is not the read.
  bool arrived = false;
  Route route = Route::kNotGet;  // a failed read, EINTR included, is kNotGet
  // The read took the request up to the blank line that ends it, and
  // nothing was left unread.
  bool whole = false;
};
Request read_request(int fd, const Routes& routes);

// "HTTP/1.1 200 OK" with the Content-Type `content_type`, the Content-Length
// `body_length` and, with `any_origin`, "Access-Control-Allow-Origin: *", then
// the blank line: the head of every response the endpoint gives.
std::string response_head(std::string_view content_type,
                          std::size_t body_length, bool any_origin);

// The whole response carrying `body`: response_head, then the body. The
// head is put in front of the body in its own storage, so a body built with
// room reserved for the head is not copied again.
std::string http_response(std::string_view content_type, std::string body,
                          bool any_origin);
