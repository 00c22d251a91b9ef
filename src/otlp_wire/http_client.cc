/*
 * Sends one protobuf body per call as an HTTP/1.1 POST, over plain TCP or TLS, and reports success
 * or an error text. A client is built once with its headers and a TLS context; each send then
 * parses the endpoint and opens a fresh connection on an event loop of its own, which ends with
 * the call. The plain and TLS paths part after the TCP connect and meet again in one exchange
 * template.
 */
#include "otlp_wire/http_client.h"

#include "text_utils/http_header.h"

#include <pthread.h>

#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

namespace zelto::otlp_wire {
// Not in an anonymous namespace: the exchange's coroutine frame holds a Target.
namespace http_detail {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
// Makes an awaited operation return its error code in a tuple instead of throwing, so each step
// can turn a failure into its own error text.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

struct Target {
  bool tls;
  // An IPv6 address stands here without brackets, as the resolver takes it; `host_header` puts
  // them back.
  std::string host;
  std::string host_header;
  std::string port;
  std::string path;
};

// With https, host `collector` and no port or path, this gives port 443, host_header `collector`
// and path `/`. A port written in the URL also goes into the header, as in `collector:4318`.
std::expected<Target, std::string> target_of(const std::string& endpoint) {
  auto u = boost::urls::parse_uri(endpoint);
  if (!u) return std::unexpected("invalid OTLP endpoint URL");
  Target t;
  t.tls = u->scheme() == "https";
  if (!t.tls && u->scheme() != "http") return std::unexpected("OTLP endpoint must use HTTP or HTTPS");
  t.host = u->encoded_host_name().empty() ? std::string(u->host()) : std::string(u->encoded_host_address());
  if (u->host_type() == boost::urls::host_type::ipv6) t.host = std::string(u->host_ipv6_address().to_string());
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.host_header = u->host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  if (u->has_port()) t.host_header += ":" + t.port;
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  return t;
}

// Works on a connected stream, plain or TLS. The stream, target and headers are held by reference
// across suspensions, so the caller must keep them alive until the exchange completes.
template <class Stream>
boost::asio::awaitable<std::expected<void, std::string>> exchange(Stream& stream, const Target& t,
                                                                  const Headers& headers, std::string body) {
  http::request<http::string_body> req{http::verb::post, t.path, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::content_type, "application/x-protobuf");
  // `set` replaces a field of the same name: a client header can override the content type above,
  // and the last of two equal names wins.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is in place.
  req.prepare_payload();
  auto [wec, w] = co_await http::async_write(stream, req, kTuple);
  (void)w;
  if (wec) co_return std::unexpected("OTLP export request failed: " + wec.message());
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A response body over 1 MiB makes the read fail instead of growing the buffer further.
  parser.body_limit(1 << 20);
  auto [rec, r] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)r;
  if (rec) co_return std::unexpected("OTLP export response failed: " + rec.message());
  const unsigned status = parser.get().result_int();
  // Redirects are not followed: a 301 is an error just like a 500, while 200 and 204 both succeed.
  if (status < 200 || status >= 300) co_return std::unexpected("OTLP export failed with HTTP status " + std::to_string(status));
  co_return std::expected<void, std::string>{};
}

}  // namespace http_detail

using namespace http_detail;

bool valid_header_value(std::string_view value) {
  // The bytes are taken as unsigned so that those from 0x80 up pass; as signed chars they would be
  // negative and fall below 0x20. CR and LF are refused, and an empty value is accepted.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::expected<OtlpHttpClient, std::string> OtlpHttpClient::build(Headers headers) {
  std::optional<std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string>> built;
  try {
    // The name set in the thread is 15 characters, the longest Linux takes beside the terminating
    // null.
    std::thread builder([&] {
      ::pthread_setname_np(::pthread_self(), "zelto-otlp-http");
      try {
        auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        boost::system::error_code ec;
        tls->set_default_verify_paths(ec);
        if (!ec) tls->set_verify_mode(boost::asio::ssl::verify_peer, ec);
        if (ec) {
          built = std::unexpected(std::string("unable to build isolated OTLP HTTP client"));
        } else {
          built = tls;
        }
      } catch (const std::exception&) {
        built = std::unexpected(std::string("unable to build isolated OTLP HTTP client"));
      }
    });
    // The thread writes `built` by reference, so it must be joined before the result is read or
    // the local goes away.
    builder.join();
  } catch (const std::system_error&) {
    return std::unexpected("unable to spawn OTLP HTTP client construction thread");
  }
  if (!built) return std::unexpected("OTLP HTTP client construction thread panicked");
  if (!*built) return std::unexpected(built->error());
  return OtlpHttpClient(std::move(headers), std::move(**built));
}

std::expected<void, std::string> OtlpHttpClient::send_bytes(const std::string& endpoint, std::string body) const {
  auto target = target_of(endpoint);
  if (!target) return std::unexpected(target.error());
  boost::asio::io_context io;
  std::optional<std::expected<void, std::string>> result;
  // The closure is a named local because the coroutine reaches its captures through it; it must
  // outlive the event loop's run below.
  auto run = [&]() -> boost::asio::awaitable<void> {
    tcp::resolver resolver(io);
    auto [ec, endpoints] = co_await resolver.async_resolve(target->host, target->port, kTuple);
    if (ec) {
      result = std::unexpected("OTLP endpoint lookup failed: " + ec.message());
      co_return;
    }
    boost::beast::tcp_stream tcp_stream(io);
    auto [cec, connected] = co_await tcp_stream.async_connect(endpoints, kTuple);
    (void)connected;
    if (cec) {
      result = std::unexpected("OTLP endpoint connect failed: " + cec.message());
      co_return;
    }
    if (!target->tls) {
      result = co_await exchange(tcp_stream, *target, headers_, std::move(body));
      co_return;
    }
    boost::beast::ssl_stream<boost::beast::tcp_stream> tls_stream(std::move(tcp_stream), *tls_);
    // Names the host in the handshake (SNI), so it must be set before the handshake starts.
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target->host.c_str())) {
      result = std::unexpected(std::string("OTLP endpoint TLS set-up failed"));
      co_return;
    }
    // The context's peer verification covers the certificate chain; this adds the check that the
    // certificate belongs to the host.
    tls_stream.set_verify_callback(boost::asio::ssl::host_name_verification(target->host));
    auto [hec] = co_await tls_stream.async_handshake(boost::asio::ssl::stream_base::client, kTuple);
    if (hec) {
      result = std::unexpected("OTLP endpoint TLS handshake failed: " + hec.message());
      co_return;
    }
    result = co_await exchange(tls_stream, *target, headers_, std::move(body));
  };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  // One time limit covers lookup, connect, handshake and exchange together. The call returns
  // earlier when the coroutine finishes, and a coroutine still suspended at the limit has left
  // `result` empty.
  io.run_for(kRequestTimeout);
  if (!result) return std::unexpected(std::string("OTLP export request timed out"));
  return *result;
}

}  // namespace zelto::otlp_wire
