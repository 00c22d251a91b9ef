/*
 * Turns one HTTP request into one response, whatever protocol carried it. `answer` opens a log
 * span and runs `traced` inside it; `traced` answers preflights itself, passes everything else to
 * `route`, and adds the cross-origin headers to whatever comes back. `route` chooses by path and
 * the enabled switches between the health answer, the authentication router and 404. The `Routes`
 * reference runs through all three coroutines, so the caller must keep that object alive until the
 * returned task has finished.
 */
#include "transport_websocket/http/routes.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <string>

#include "logging/log.h"
#include "utils/kron.h"

namespace zelto::transport_websocket::http {

namespace bhttp = boost::beast::http;

namespace {
constexpr std::string_view kTarget = "zelto_transport_websocket::http";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Both headers must be present. A bare OPTIONS request is routed like any other, so OPTIONS on an
// enabled health path ends as 405.
bool is_preflight(const Request& r) {
  return r.method() == bhttp::verb::options && r.find(bhttp::field::origin) != r.end() &&
         r.find(bhttp::field::access_control_request_method) != r.end();
}

Response method_not_allowed(unsigned version, std::string_view allow) {
  Response r = make_response(bhttp::status::method_not_allowed, version);
  r.set(bhttp::field::allow, allow);
  return r;
}

runtime::Task<Response> route(const Routes& routes, Request request, auth::server::RequestOrigin origin) {
  const unsigned version = request.version();
  const std::string_view path = target_path(request.target());
  // With the switch off the health path is not special and falls through to the 404 below.
  if (routes.health && path == kHealthPath) {
    if (request.method() == bhttp::verb::get || request.method() == bhttp::verb::head) {
      Response r = make_response(bhttp::status::ok, version, "ok", "text/plain; charset=utf-8");
      co_return r;
    }
    co_return method_not_allowed(version, "GET,HEAD");
  }
  // The slash in the second test keeps the prefix to whole segments: "/_zelto/auth" and
  // "/_zelto/auth/x" match, "/_zelto/authx" does not.
  if (routes.auth && (path == kAuthPrefix || path.starts_with(std::string(kAuthPrefix) + "/"))) {
    std::string rest(request.target().substr(kAuthPrefix.size()));
    // The nested router gets a target that starts with a slash even when nothing followed the
    // prefix: "/_zelto/auth?a=1" leaves "?a=1", which becomes "/?a=1".
    if (rest.empty() || rest.front() == '?') rest.insert(rest.begin(), '/');
    // This overwrites the buffer that `path` views, so `path` must not be used from here on.
    request.target(rest);
    co_return co_await routes.auth->handle(std::move(request), std::move(origin));
  }
  co_return make_response(bhttp::status::not_found, version);
}
}  // namespace

// The result views the caller's characters and lives only as long as they do.
std::string_view target_path(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

bool is_sync_route(const Routes& routes, std::string_view target) {
  return routes.websocket && target_path(target) == kSyncPath;
}

Response make_response(bhttp::status status, unsigned version, std::string body, std::string_view content_type) {
  Response r(status, version);
  if (!content_type.empty()) r.set(bhttp::field::content_type, content_type);
  r.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is set.
  r.prepare_payload();
  return r;
}

void add_cors_headers(Response& response) {
  response.set(bhttp::field::access_control_allow_origin, "*");
  response.set(bhttp::field::vary, kVary);
}

namespace {
runtime::Task<Response> traced(const Routes& routes, Request request, auth::server::RequestOrigin origin) {
  const auto started = std::chrono::steady_clock::now();
  ZLOG_DEBUG(kTarget, "started processing request");
  Response response;
  if (is_preflight(request)) {
    response = make_response(bhttp::status::ok, request.version());
    response.set(bhttp::field::access_control_allow_methods, kAllowedMethods);
  } else {
    // Read before the request is moved into `route`.
    const bool head = request.method() == bhttp::verb::head;
    response = co_await route(routes, std::move(request), std::move(origin));
    if (head) {
      // The length of what GET would send, without its bytes.
      response.body().clear();
    }
  }
  // Done after routing, so that 404, 405 and the authentication answers carry the headers too.
  add_cors_headers(response);
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Only 5xx counts as a failure here; a 404 or 405 is logged at debug level.
  if (bhttp::to_status_class(response.result()) == bhttp::status_class::server_error) {
    ZLOG_ERROR(kTarget, "response failed", logging::field("status", static_cast<std::uint64_t>(response.result_int())),
               logging::field("latency_ms", static_cast<std::uint64_t>(latency)));
  } else {
    ZLOG_DEBUG(kTarget, "finished processing request",
               logging::field("status", static_cast<std::uint64_t>(response.result_int())),
               logging::field("latency_ms", static_cast<std::uint64_t>(latency)));
  }
  co_return response;
}
}  // namespace

runtime::Task<Response> answer(const Routes& routes, Request request, auth::server::RequestOrigin origin) {
  // The fields copy what they need before the request is moved into `traced`.
  auto span = logging::Span(logging::Level::Debug, "request",
                            logging::field("method", std::string(request.method_string())),
                            logging::field("uri", std::string(request.target())),
                            logging::field("version", static_cast<std::uint64_t>(request.version())));
  co_return co_await utils::detail::in_span(std::move(span), traced(routes, std::move(request), std::move(origin)));
}

}  // namespace zelto::transport_websocket::http

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>

namespace zelto::transport_websocket::http {

std::optional<std::map<std::string, std::string>> parse_query(std::string_view target) {
  // Accepts only the origin form, a path with an optional query; anything else, or a broken
  // percent escape, gives nothing.
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  std::map<std::string, std::string> out;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (const auto& param : url->params(opts)) {
    // "a" and "a=" both store an empty string, so callers cannot tell them apart.
    out[std::string(param.key)] = param.has_value ? std::string(param.value) : std::string();
  }
  return out;
}

}  // namespace zelto::transport_websocket::http
