#pragma once
// The blocking HTTP client of the OTLP exporter. Every export request is a
// POST of the protobuf body to the endpoint, unchanged, with exactly two
// headers of its own: "content-type" and "x-api-key" (beside Host and
// Content-Length, which the transport needs). Requests time out after 10
// seconds. The key is never shown: the client has no text form.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace zelto::metrics_exporters::otlp {

inline constexpr std::chrono::seconds kRequestTimeout{10};

// Whether `key` can stand as an HTTP header value: no control characters
// other than horizontal tab.
bool valid_header_value(std::string_view key);

class ZeltoOtlpHttpClient {
 public:
  // Builds the client (its TLS settings over the system's trust store) on a
  // thread of its own, "zelto-otlp-http-client-init", never on the caller's.
  static std::expected<ZeltoOtlpHttpClient, std::string> build(std::string api_key);

  // `endpoint` is an absolute http or https URL.
  std::expected<void, std::string> send_bytes(const std::string& endpoint, std::string body) const;

 private:
  ZeltoOtlpHttpClient(std::string api_key, std::shared_ptr<boost::asio::ssl::context> tls)
      : api_key_(std::move(api_key)), tls_(std::move(tls)) {}
  std::string api_key_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace zelto::metrics_exporters::otlp
