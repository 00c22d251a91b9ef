/*
 * Turns an HTTP request for one of four paths into a call on the authentication server, and the
 * result into a JSON answer. The handler checks the path, then the method, then branches by route,
 * with small parsers for media types and multipart bodies supplying the certificate route.
 * Failures the server reports go through error_response, while a wrong path, a wrong method or an
 * unusable form body is answered directly by respond. The router's one member is the shared server
 * pointer, so nothing here changes from one request to the next.
 */
#include "auth/server/router.h"

#include <boost/beast/http/field.hpp>
#include <boost/json/serialize.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <cctype>

#include "auth/server/dto/form.h"
#include "auth/server/dto/json.h"

namespace zelto::auth::server {

namespace http = boost::beast::http;

namespace {

// An empty content type leaves the header out altogether, which is how the bare 404 and 405
// answers are made.
HttpResponse respond(unsigned version, http::status status, std::string body, std::string_view content_type) {
  HttpResponse r(status, version);
  if (!content_type.empty()) r.set(http::field::content_type, content_type);
  r.body() = std::move(body);
  // Must follow the body assignment, because it sets Content-Length from the body as it stands
  // now.
  r.prepare_payload();
  return r;
}

HttpResponse json_ok(unsigned version, std::string body) {
  return respond(version, http::status::ok, std::move(body), "application/json");
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower-cased, and its parameters.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
};

// Splits at each semicolon: "Multipart/Form-Data; charset=x; boundary=b" gives the type
// "multipart/form-data" and the pairs charset=x and boundary=b. Type and parameter names are
// lower-cased so callers can compare them directly; parameter values keep their case, since a
// boundary must match the body exactly.
MediaType media_type(std::string_view value) {
  MediaType m;
  std::size_t semi = value.find(';');
  m.type = lower(trim(value.substr(0, semi)));
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    semi = value.find(';');
    std::string_view param = trim(value.substr(0, semi));
    const std::size_t eq = param.find('=');
    // Skipping here cannot loop forever: semi already points at the next semicolon, or is npos and
    // ends the loop.
    if (eq == std::string_view::npos) continue;
    std::string_view v = trim(param.substr(eq + 1));
    // The length test keeps a lone quote character from being taken as both the opening and the
    // closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    m.params.emplace_back(lower(trim(param.substr(0, eq))), std::string(v));
  }
  return m;
}

// Returns nothing for another media type and for a missing or empty boundary alike;
// read_identity_data_field treats each of these as a body without identity data, not as an error.
std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const MediaType m = media_type(content_type);
  if (m.type != "multipart/form-data") return std::nullopt;
  for (const auto& [k, v] : m.params) {
    if (k == "boundary" && !v.empty()) return v;
  }
  return std::nullopt;
}

// The field name of a part's Content-Disposition header.
std::optional<std::string> part_name(std::string_view headers) {
  std::size_t pos = 0;
  while (pos < headers.size()) {
    std::size_t end = headers.find("\r\n", pos);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(pos, end - pos);
    // May step past the end of the headers after the last line; the loop condition then stops
    // before the next substr.
    pos = end + 2;
    const std::size_t colon = line.find(':');
    // Header names compare without regard to case, and lines without a colon are passed over.
    if (colon == std::string_view::npos || lower(trim(line.substr(0, colon))) != "content-disposition") continue;
    const MediaType m = media_type(line.substr(colon + 1));
    if (m.type != "form-data") return std::nullopt;
    for (const auto& [k, v] : m.params) {
      if (k == "name") return v;
    }
  }
  return std::nullopt;
}

// The view points into the request, so it is valid only while that request lives and the header is
// left unchanged. A missing header reads as empty text.
std::string_view header_text(const HttpRequest& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

// The token of the "Authorization" header: the whole value when it is visible ASCII or tabs.
std::string authorization_token(const HttpRequest& request) {
  auto it = request.find(http::field::authorization);
  if (it == request.end()) return {};
  const std::string_view v(it->value().data(), it->value().size());
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return std::string(v);
}

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_identity_data_field(
    std::string_view content_type, std::string_view body) {
  auto boundary = multipart_boundary(content_type);
  // An engaged result holding an empty optional: success, with no field found.
  if (!boundary) return std::optional<std::vector<std::uint8_t>>();
  if (body.size() > kBodyLimit) return std::unexpected(std::string("request body exceeds the size limit"));
  const std::string delimiter = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, not to the part's content, so a
  // value's own trailing line break survives.
  const std::string inner_delimiter = "\r\n" + delimiter;
  // The first delimiter opens the body (anything before it is preamble).
  std::size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    // With a preamble the delimiter counts only at the start of a line, hence the search for the
    // form with the leading line break.
    pos = body.find(inner_delimiter);
    if (pos == std::string_view::npos) return std::unexpected(std::string("incomplete multipart stream"));
    pos += inner_delimiter.size();
  }
  std::optional<std::vector<std::uint8_t>> identity;
  for (;;) {
    // Two dashes right after a delimiter close the body, and whatever follows them is ignored.
    // When pos equals the body size, substr yields an empty view instead of throwing.
    if (body.substr(pos, 2) == "--") return identity;
    // Transport padding after a delimiter is allowed before its line end.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return std::unexpected(std::string("incomplete multipart stream"));
    pos += 2;
    const std::size_t headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string_view::npos) return std::unexpected(std::string("failed to read part headers"));
    const std::string_view headers = body.substr(pos, headers_end - pos);
    const std::size_t content_start = headers_end + 4;
    const std::size_t next = body.find(inner_delimiter, content_start);
    if (next == std::string_view::npos) return std::unexpected(std::string("incomplete multipart stream"));
    auto name = part_name(headers);
    // One unnamed part fails the whole body, even if an identity field was already read.
    if (!name) return std::unexpected(std::string("part has no form-data name"));
    if (*name == "identity_data") {
      const std::string_view content = body.substr(content_start, next - content_start);
      // Replaces the value of an earlier field. A field with no content gives an empty vector,
      // which differs from the empty optional of an absent field.
      identity.emplace(content.begin(), content.end());
    }
    pos = next + inner_delimiter.size();
  }
}

HttpResponse error_response(const AuthServerError& error, unsigned version) {
  HttpResponse r = respond(version, static_cast<http::status>(error.status()),
                           boost::json::serialize(dto::to_json_value(error.to_failure())), "application/json");
  return r;
}

AuthRouter router(std::shared_ptr<const AuthServer> server) { return AuthRouter(std::move(server)); }

bool RequestOrigin::is_private_channel() const noexcept {
  if (tls) return true;
  if (!peer) return false;
  if (peer->is_loopback()) return true;
  if (peer->is_v6()) {
    const auto v6 = peer->to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  return false;
}

runtime::Task<HttpResponse> AuthRouter::handle(HttpRequest request) const {
  return handle(std::move(request), RequestOrigin{});
}

runtime::Task<HttpResponse> AuthRouter::handle(HttpRequest request, RequestOrigin origin) const {
  // The local copy lives in the coroutine frame, so the server outlasts every suspension below
  // without going back to the member.
  const std::shared_ptr<const AuthServer> server = server_;
  const unsigned version = request.version();
  std::string_view target(request.target().data(), request.target().size());
  // "/challenge?x=1" becomes "/challenge"; without a question mark, find gives npos and the whole
  // target is kept. A trailing slash is not removed, so "/challenge/" matches no path.
  target = target.substr(0, target.find('?'));
  static constexpr std::string_view paths[] = {"/login", "/http_login", "/cert", "/challenge"};
  if (std::find(std::begin(paths), std::end(paths), target) == std::end(paths)) {
    co_return respond(version, http::status::not_found, {}, {});
  }
  if (request.method() != http::verb::post) co_return respond(version, http::status::method_not_allowed, {}, {});
  if (target == "/challenge") {
    auto token = server->generate_key_challenge();
    if (!token) co_return error_response(token.error(), version);
    co_return json_ok(version, dto::to_json(dto::ChallengeResponse{std::move(*token)}));
  }

  if (target == "/cert") {
    // The answer holds the private key the server generated: never in the clear off this host.
    if (!origin.is_private_channel()) {
      dto::AuthenticateResponseFailure refused;
      refused.reason = dto::AuthenticateError::MalformedRequest;
      refused.description = "X.509 credentials are issued only over TLS or from loopback";
      co_return respond(version, http::status::forbidden, boost::json::serialize(dto::to_json_value(refused)),
                        "application/json");
    }
    // Runs after the channel check, so a refused caller's body is never parsed.
    auto identity = read_identity_data_field(header_text(request, http::field::content_type), request.body());
    if (!identity) co_return error_response(AuthServerError::bad_request(identity.error()), version);
    auto issued = co_await server->issue_certificate_request(authorization_token(request), std::move(*identity));
    if (!issued) co_return error_response(issued.error(), version);
    co_return json_ok(version, dto::to_json(dto::IssueCertificateResponse(std::move(*issued))));
  }

  // The form routes: the framework's form rejection for a body of another type or one that does
  // not read as the record.
  if (request.body().size() > kBodyLimit) {
    co_return respond(version, http::status::payload_too_large, "length limit exceeded", "text/plain; charset=utf-8");
  }
  // Only the type is compared, so parameters such as "; charset=utf-8" are accepted.
  if (media_type(header_text(request, http::field::content_type)).type != "application/x-www-form-urlencoded") {
    co_return respond(version, http::status::unsupported_media_type,
                      "Form requests must have `Content-Type: application/x-www-form-urlencoded`",
                      "text/plain; charset=utf-8");
  }
  const auto unreadable = [version](const std::string& why) {
    return respond(version, http::status::unprocessable_entity, "Failed to deserialize form body: " + why,
                   "text/plain; charset=utf-8");
  };
  if (target == "/login") {
    auto form = dto::read_authenticate_request(request.body());
    if (!form) co_return unreadable(form.error());
    // The certificate part would carry a generated private key: off a private channel the login
    // answers without it.
    if (form->include_x509 && !origin.is_private_channel()) form->include_x509 = false;

    auto answer = co_await server->handle_auth_request(std::move(*form));
    if (!answer) co_return error_response(answer.error(), version);
    co_return json_ok(version, dto::to_json(*answer));
  }
  // Only "/http_login" is left at this point, since the other three paths have returned.
  auto form = dto::read_http_authenticate_request(request.body());
  if (!form) co_return unreadable(form.error());
  auto answer = co_await server->handle_http_auth_request(std::move(*form));
  if (!answer) co_return error_response(answer.error(), version);
  co_return json_ok(version, dto::to_json(*answer));
}

}  // namespace zelto::auth::server
