// The HTTP client through which the authentication client talks to its authentication server:
// HTTP/1.1 over TLS verified against the system's default trust paths with the URL's host
// checked against the server's certificate, or over plain TCP to loopback addresses only (a
// login's credentials and the tokens it brings back never cross a network in the clear). One
// connection per request, closed after the answer.
//
// Every request carries the "X-Zelto-SDK-Version" header. A connection that is not made within
// 30 s is abandoned, and so is a whole request that has not been answered within 60 s: a server
// that accepts and then stalls must not hold a login or a refresh for ever.
//
//   auto client = build_fetla_client();
//   auto answer = co_await (*client)->send(HttpRequestSpec{url, {}, "application/json", body});
#pragma once

#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity_config.h"
#include "runtime/task.h"

namespace boost::asio::ssl {
class context;
}

namespace zelto::auth::client {

struct HttpHeader {
  std::string name;
  std::string value;
};

// One POST: the URL, the headers beside the client's own, the body and its type (none when empty).
struct HttpRequestSpec {
  boost::urls::url url;
  std::vector<HttpHeader> headers;
  std::string content_type;
  std::string body;
};

// The status and the whole body, whatever the status.
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// Why no answer came: what failed, and the chain of its causes, outermost first.
struct HttpError {
  std::string message;
  std::vector<std::string> causes;
  // The message and each cause, joined by "; caused by: ".
  std::string text() const;
};

class HttpClient {
 public:
  struct Settings {
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
    // An answer's body beyond this is refused rather than held.
    std::size_t body_limit = 4 * 1024 * 1024;
  };

  // Fails with `Tls` when the trust paths cannot be loaded.
  static std::expected<std::shared_ptr<const HttpClient>, AuthClientError> build(Settings settings);
  HttpClient(std::shared_ptr<boost::asio::ssl::context> tls, std::vector<HttpHeader> default_headers,
             Settings settings);

  // Posts the request on the calling task's executor. The time limits are those of the clock
  // abstraction.
  runtime::Task<std::expected<HttpAnswer, HttpError>> post(HttpRequestSpec request) const;

  const std::vector<HttpHeader>& default_headers() const noexcept { return default_headers_; }
  const Settings& settings() const noexcept { return settings_; }

 private:
  runtime::Task<std::expected<HttpAnswer, HttpError>> exchange(HttpRequestSpec request) const;

  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::vector<HttpHeader> default_headers_;
  Settings settings_;
};

// The client every online kind builds once, with the default settings.
std::expected<std::shared_ptr<const HttpClient>, AuthClientError> build_fetla_client();

// One warning with the error's whole chain as `error` and the caller's `narrative`.
void log_fetla_error(const HttpError& error, std::string_view narrative);

// Whether `value` can travel as a header value: visible ASCII, spaces and tabs only.
bool is_header_value(std::string_view value) noexcept;

// A multipart/form-data body (RFC 7578) of one field without a file name, and its content type
// with the boundary, which never occurs in the content.
struct MultipartBody {
  std::string content_type;
  std::string body;
};
MultipartBody multipart_form_data(std::string_view field_name, std::span<const std::uint8_t> content);

}  // namespace zelto::auth::client
