// The HTTP routes of the local authentication server, on Beast request and response messages.
// The HTTP server mounts the router under "/_zelto/auth"; the paths here are relative to it.
//
//   POST /login        form-encoded login request   -> JSON login response
//   POST /http_login   form-encoded HTTP login      -> JSON HTTP-login response
//   POST /cert         optional multipart "identity_data", header "Authorization" -> JSON
//                      certificate response
//   POST /challenge    no body                      -> JSON challenge response
//
// Another method on one of these paths is 405, any other path 404. A body larger than the
// framework's limit (2,097,152 bytes) is refused. Failures inside the handlers are answered with
// the error's status and the failure form of the login response.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <memory>

#include "auth/server/auth_server.h"
#include "runtime/task.h"

namespace zelto::auth::server {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::size_t kBodyLimit = 2'097'152;

// How a request reached the server, as its HTTP server saw the connection.
struct RequestOrigin {
  bool tls = false;
  // None when the HTTP server cannot tell.
  std::optional<boost::asio::ip::address> peer;

  // Over TLS, or from a loopback address (an IPv4-mapped one included).
  bool is_private_channel() const noexcept;
};

class AuthRouter {
 public:
  explicit AuthRouter(std::shared_ptr<const AuthServer> server) : server_(std::move(server)) {}
  // Each request holds its own reference to the server while it runs. The answers that carry a
  // newly generated private key ("/cert", and the certificate part of "/login") are given only
  // over a private channel: "/cert" is refused with 403 elsewhere, and a login answers without
  // its certificate part.
  runtime::Task<HttpResponse> handle(HttpRequest request, RequestOrigin origin) const;
  // A request whose origin is not known: treated as neither TLS nor loopback.
  runtime::Task<HttpResponse> handle(HttpRequest request) const;


 private:
  std::shared_ptr<const AuthServer> server_;
};

AuthRouter router(std::shared_ptr<const AuthServer> server);

// The answer to a failed request: the error's status and its login failure record as JSON.
HttpResponse error_response(const AuthServerError& error, unsigned version = 11);

// The "identity_data" field of a multipart/form-data body (the last one when it occurs more than
// once); nothing when the field is absent; the multipart error's text when the body is malformed.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_identity_data_field(
    std::string_view content_type, std::string_view body);

}  // namespace zelto::auth::server
