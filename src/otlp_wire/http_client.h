#pragma once
// The blocking HTTP client of the OTLP exports. Every export request is a
// POST of the protobuf body to the endpoint, unchanged, with the content type
// and the headers the client was built with (beside Host and Content-Length,
// which the transport needs). Requests time out after 10 seconds. Header
// values may hold secrets (an API key) and are never shown: the client has no
// text form.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace zelto::otlp_wire {

inline constexpr std::chrono::seconds kRequestTimeout{10};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Whether `value` can stand as an HTTP header value: no control characters
// other than horizontal tab.
bool valid_header_value(std::string_view value);

class OtlpHttpClient {
 public:
  // Builds the client (its TLS settings over the system's trust store) on a
  // thread of its own, "zelto-otlp-http", never on the caller's.
  static std::expected<OtlpHttpClient, std::string> build(Headers headers);

  // `endpoint` is an absolute http or https URL.
  std::expected<void, std::string> send_bytes(const std::string& endpoint, std::string body) const;

 private:
  OtlpHttpClient(Headers headers, std::shared_ptr<boost::asio::ssl::context> tls)
      : headers_(std::move(headers)), tls_(std::move(tls)) {}
  Headers headers_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace zelto::otlp_wire
