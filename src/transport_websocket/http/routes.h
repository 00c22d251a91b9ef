// What the peer's HTTP server answers, whatever the connection's protocol: the health answer, the
// local authentication routes nested under their prefix, 404 and 405, all behind the request
// trace and the cross-origin layer. The sync endpoint's upgrade is the connection's business; it
// only asks `is_sync_route` first.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <memory>
#include <optional>
#include <string_view>

#include "auth/server/router.h"
#include "runtime/task.h"

namespace zelto::transport_websocket::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::string_view kSyncPath = "/_zelto/ws";
inline constexpr std::string_view kAuthPrefix = "/_zelto/auth";
inline constexpr std::string_view kHealthPath = "/healthz";
// The largest request body the server takes in; a larger one is answered 413 and its connection
// (HTTP/1.1) or stream (HTTP/2) goes.
inline constexpr std::size_t kBodyLimit = auth::server::kBodyLimit;
inline constexpr std::string_view kAllowedMethods = "GET,POST,HEAD";

struct Routes {
  bool health = false;
  bool websocket = false;
  std::optional<auth::server::AuthRouter> auth;
};

// The path of a request target, without its query.
std::string_view target_path(std::string_view target);

// The request goes to the sync endpoint: the route is served and the path is its own.
bool is_sync_route(const Routes& routes, std::string_view target);

// A response with the cross-origin headers every answer carries.
Response make_response(boost::beast::http::status status, unsigned version, std::string body = {},
                       std::string_view content_type = {});
void add_cors_headers(Response& response);

// Answers one request (never the sync route's upgrade); traced at debug level. The origin (TLS,
// the peer's address) decides what the authentication routes may hand out.
runtime::Task<Response> answer(const Routes& routes, Request request, auth::server::RequestOrigin origin);

}  // namespace zelto::transport_websocket::http

namespace zelto::transport_websocket::http {

// The query of a request target as a map (a key given twice keeps its last value); nothing when
// it does not decode as application/x-www-form-urlencoded.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view target);

}  // namespace zelto::transport_websocket::http
