/*
 * Reads each request with one recv, routes it by matching its first bytes, and builds every
 * response head with a 200 status and an explicit Content-Length.
 */
#include "http.h"

#include <errno.h>
#include <sys/socket.h>

#include <array>

namespace {

// Whether `request` is "GET " + `path` followed by a space, '?' or the end of
// what was read.
bool asks_for(std::string_view request, std::string_view path) {
  constexpr std::string_view GET = "GET ";
  if (!request.starts_with(GET)) return false;
  request.remove_prefix(GET.size());
  if (!request.starts_with(path)) return false;
  // A read cut short right after the path still matches; otherwise the next character must end the
  // path, so "/peersx" never matches "/peers".
  if (request.size() == path.size()) return true;
  const char next = request[path.size()];
  return next == ' ' || next == '?';
}

}  // namespace

Route route_request(std::string_view request, const Routes& routes) {
  // Only "GET" without its space is checked here, so "GETX /" falls through to kDocument rather
  // than kNotGet.
  if (!request.starts_with("GET")) return Route::kNotGet;
  if (routes.metrics && asks_for(request, "/metrics")) return Route::kMetrics;
  if (routes.peers) {
    if (asks_for(request, "/peers")) return Route::kPeers;
    if (asks_for(request, "/departed")) return Route::kDeparted;
    if (asks_for(request, "/dashboard")) return Route::kDashboard;
  }
  return Route::kDocument;
}

Request read_request(int fd, const Routes& routes) {
  std::array<char, REQUEST_READ_SIZE> buffer;
  const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
  if (got < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return {};
    return {true, Route::kNotGet, false};
  }
  // A closed connection (got 0) gives an empty view, which route_request calls kNotGet, with whole
  // false.
  const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
  // A read that filled all REQUEST_READ_SIZE bytes may have left more unread, so it is never
  // whole, even when it ends in a blank line.
  return {true, route_request(text, routes),
          text.size() < buffer.size() &&
              (text.ends_with("\r\n\r\n") || text.ends_with("\n\n"))};
}

std::string response_head(std::string_view content_type,
                          std::size_t body_length, bool any_origin) {
  std::string head("HTTP/1.1 200 OK\r\nContent-Type: ");
  head.append(content_type).append("\r\nContent-Length: ");
  head.append(std::to_string(body_length)).append("\r\n");
  if (any_origin) head.append("Access-Control-Allow-Origin: *\r\n");
  head.append("\r\n");
  return head;
}

std::string http_response(std::string_view content_type, std::string body,
                          bool any_origin) {
  body.insert(0, response_head(content_type, body.size(), any_origin));
  return body;
}
