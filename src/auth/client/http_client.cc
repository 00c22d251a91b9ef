/*
 * Carries a POST from its URL to its answer. The public call puts the limit for the whole request
 * around an inner coroutine, which parses the URL, connects under a shorter limit of its own, adds
 * TLS for https and hands either kind of stream to one shared write-and-read step. Network
 * failures come back as error values naming the URL, while a cancelled operation leaves as an
 * exception. The TLS context is configured once when the client is built, then shared by its
 * connections. The multipart builder stands apart and yields a body and content type for a
 * request.
 */
#include "auth/client/http_client.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <optional>

#include "logging/log.h"
#include "logging/panic.h"

#include "runtime/runtime.h"
#include "sdk_version/sdk_version.h"
#include "time/generic.h"

namespace zelto::auth::client {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "zelto_auth::client";
// Makes an awaited operation return its error code as a value instead of throwing, so each step
// below can word its own failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Keeps cancellation apart from failure: as an exception it cannot be mistaken for an HttpError
// saying that the server was unreachable.
[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// (The causes come as separate texts: g++ 12 mishandles a braced list in a coroutine frame.)
HttpError error_of(std::string_view what, const boost::urls::url& url, std::vector<std::string> causes) {
  return HttpError{std::string(what) + " for url (" + std::string(url.buffer()) + ")", std::move(causes)};
}
HttpError error_of(std::string_view what, const boost::urls::url& url, std::string cause) {
  std::vector<std::string> causes;
  causes.push_back(std::move(cause));
  return error_of(what, url, std::move(causes));
}
// Puts the outer cause first, so a failed lookup reads "error trying to connect for url (...);
// caused by: dns error; caused by: " and then the resolver's text.
HttpError error_of(std::string_view what, const boost::urls::url& url, std::string cause, std::string inner) {
  std::vector<std::string> causes;
  causes.push_back(std::move(cause));
  causes.push_back(std::move(inner));
  return error_of(what, url, std::move(causes));
}


// The verification failure OpenSSL recorded, which says more than the handshake's error.
std::vector<std::string> tls_causes(const boost::system::error_code& ec, SSL* ssl) {
  std::vector<std::string> causes{ec.message()};
  // The result stays X509_V_OK when the handshake failed for a reason other than the certificate;
  // the list then holds the handshake's error alone.
  const long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) causes.push_back(X509_verify_cert_error_string(verify));
  return causes;
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  bool host_is_ip = false;
};

std::expected<Target, std::string> target_of(const boost::urls::url& url) {
  Target t;
  if (url.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (url.scheme_id() != boost::urls::scheme::http) {
    return std::unexpected(std::string("URL scheme is not http or https"));
  }
  t.host = std::string(url.host_address());
  if (t.host.empty()) return std::unexpected(std::string("URL has no host"));
  t.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : std::string(t.tls ? "443" : "80");
  boost::system::error_code ec;
  (void)asio::ip::make_address(t.host, ec);
  t.host_is_ip = !ec;
  return t;
}

// Builds the request in an order that matters, because set replaces a field of the same name: a
// caller's header wins over a default, a non-empty content_type wins over both, and "Connection:
// close" comes last so that no header can undo it.
http::request<http::string_body> beast_request(const HttpRequestSpec& spec, const std::vector<HttpHeader>& defaults) {
  std::string path = std::string(spec.url.encoded_path());
  if (path.empty()) path = "/";
  if (spec.url.has_query()) path += "?" + std::string(spec.url.encoded_query());
  http::request<http::string_body> req(http::verb::post, path, 11);
  req.set(http::field::host, std::string(spec.url.encoded_host_and_port()));
  for (const auto& h : defaults) req.set(h.name, h.value);
  for (const auto& h : spec.headers) req.set(h.name, h.value);
  if (!spec.content_type.empty()) req.set(http::field::content_type, spec.content_type);
  req.set(http::field::connection, "close");
  req.body() = spec.body;
  req.content_length(spec.body.size());
  return req;
}

// Works on a bare socket and on a TLS stream alike. The spec and the default headers are held by
// reference across suspensions, so the awaiting coroutine must keep them alive until this one
// ends.
template <class Stream>
runtime::Task<std::expected<HttpAnswer, HttpError>> write_and_read(Stream& stream, const HttpRequestSpec& spec,
                                                                   const std::vector<HttpHeader>& defaults,
                                                                   std::size_t body_limit) {
  auto req = beast_request(spec, defaults);
  auto [wec, written] = co_await http::async_write(stream, req, kTuple);
  (void)written;
  if (wec == asio::error::operation_aborted) throw_aborted();
  if (wec) co_return std::unexpected(error_of("error sending request", spec.url, wec.message()));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Must be set before the read: a body that passes the limit ends the read with an error,
  // reported as "error reading response".
  parser.body_limit(body_limit);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)read;
  if (rec == asio::error::operation_aborted) throw_aborted();
  if (rec) co_return std::unexpected(error_of("error reading response", spec.url, rec.message()));
  auto response = parser.release();
  co_return HttpAnswer{response.result_int(), std::move(response.body())};
}

// The connection: the name looked up, then each address tried in turn.
bool is_loopback(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

runtime::Task<std::expected<tcp::socket, HttpError>> connect(const Target& target, const boost::urls::url& url) {
  tcp::resolver resolver(runtime::Handle::current().core().io());
  auto [rec, results] = co_await resolver.async_resolve(target.host, target.port, tcp::resolver::numeric_service, kTuple);
  if (rec == asio::error::operation_aborted) throw_aborted();
  if (rec) co_return std::unexpected(error_of("error trying to connect", url, "dns error", rec.message()));
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::system::error_code last = asio::error::host_not_found;
  bool tried = false;
  for (const auto& entry : results) {
    // A login carries credentials, and what comes back is a token: in the clear they travel to
    // this machine only.
    if (!target.tls && !is_loopback(entry.endpoint().address())) continue;
    // Tells "no address was allowed" from "the allowed ones failed", since the two end in
    // different errors below.
    tried = true;
    boost::system::error_code ignored;
    // A failed attempt leaves the socket open for that address's family. Closing it lets the next
    // connect open it afresh, for instance as IPv4 after an IPv6 failure; on the first pass there
    // is nothing to close.
    socket.close(ignored);
    auto [cec] = co_await socket.async_connect(entry.endpoint(), kTuple);
    if (cec == asio::error::operation_aborted) throw_aborted();
    if (!cec) co_return std::move(socket);
    last = cec;
  }
  if (!tried) co_return std::unexpected(error_of("error trying to connect", url, "plain http only to loopback addresses"));
  co_return std::unexpected(error_of("error trying to connect", url, last.message()));
}

}  // namespace

std::string HttpError::text() const {
  std::string out = message;
  for (const auto& c : causes) out += "; caused by: " + c;
  return out;
}

// Refuses CR, LF, NUL, DEL and every byte of a non-ASCII UTF-8 character; an empty value passes.
bool is_header_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

HttpClient::HttpClient(std::shared_ptr<asio::ssl::context> tls, std::vector<HttpHeader> default_headers,
                       Settings settings)
    : tls_(std::move(tls)), default_headers_(std::move(default_headers)), settings_(settings) {}

std::expected<std::shared_ptr<const HttpClient>, AuthClientError> HttpClient::build(Settings settings) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) return std::unexpected(AuthClientError::tls(ec.message()));
  // An OpenSSL client does not verify its peer by default; without this the trust paths loaded
  // above would not stop a handshake.
  tls->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return std::unexpected(AuthClientError::tls(ec.message()));
  if (SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1) {
    return std::unexpected(AuthClientError::tls("cannot require TLS 1.2"));
  }
  // A version text that cannot be a header value keeps what can be: the host's part of it is
  // the only one not known to be plain ASCII.
  std::string version = sdk_version::human_readable_sdk_version();
  for (char& c : version) {
    if (!is_header_value(std::string_view(&c, 1))) c = '?';
  }
  std::vector<HttpHeader> headers{{"X-Zelto-SDK-Version", std::move(version)}};
  return std::make_shared<const HttpClient>(std::move(tls), std::move(headers), settings);
}

std::expected<std::shared_ptr<const HttpClient>, AuthClientError> build_fetla_client() {
  return HttpClient::build(HttpClient::Settings{});
}

runtime::Task<std::expected<HttpAnswer, HttpError>> HttpClient::post(HttpRequestSpec request) const {
  // Copied first because the request is moved into the exchange, and the timeout error still has
  // to name the URL.
  const boost::urls::url url = request.url;
  // This limit includes the time spent connecting: with the defaults, a connection made after 29 s
  // leaves 31 s for the handshake, the write and the read.
  auto answered = co_await time::timeout(settings_.request_timeout, exchange(std::move(request)));
  if (!answered) co_return std::unexpected(error_of("error sending request", url, "operation timed out"));
  co_return std::move(*answered);
}

// Uses the client's members after suspending, so the client must outlive the task.
runtime::Task<std::expected<HttpAnswer, HttpError>> HttpClient::exchange(HttpRequestSpec request) const {
  auto target = target_of(request.url);
  if (!target) co_return std::unexpected(error_of("builder error", request.url, target.error()));
  auto connected = co_await time::timeout(settings_.connect_timeout, connect(*target, request.url));
  // Two layers to open: the outer one is empty when time ran out, the inner one holds either the
  // socket or the error that connect reported.
  if (!connected) {
    co_return std::unexpected(error_of("error trying to connect", request.url, "operation timed out"));
  }
  if (!*connected) co_return std::unexpected(std::move(connected->error()));
  tcp::socket socket = std::move(**connected);
  if (!target->tls) co_return co_await write_and_read(socket, request, default_headers_, settings_.body_limit);

  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
  SSL* ssl = stream.native_handle();
  // The certificate must name the host the URL names: a name, or an address.
  if (target->host_is_ip) {
    // Set before the handshake, because the certificate is matched during it. An address is
    // matched against the certificate's IP entries and is not sent as a server name.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target->host.c_str()) != 1) {
      co_return std::unexpected(error_of("error trying to connect", request.url, "invalid IP address"));
    }
  } else {
    // The first call tells the server which name is wanted, so that it can choose its certificate;
    // the second makes verification require that name. Neither does the other's work.
    if (SSL_set_tlsext_host_name(ssl, target->host.c_str()) != 1 || SSL_set1_host(ssl, target->host.c_str()) != 1) {
      co_return std::unexpected(error_of("error trying to connect", request.url, "invalid host name"));
    }
  }
  // The connect limit has already ended here, so only the limit on the whole request bounds a
  // stalled handshake.
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec == asio::error::operation_aborted) throw_aborted();
  if (hec) co_return std::unexpected(error_of("error trying to connect", request.url, tls_causes(hec, ssl)));
  co_return co_await write_and_read(stream, request, default_headers_, settings_.body_limit);
}

void log_fetla_error(const HttpError& error, std::string_view narrative) {
  ZLOG_WARN(kTarget, "", logging::field("error", error.text()), logging::field("narrative", narrative));
}

MultipartBody multipart_form_data(std::string_view field_name, std::span<const std::uint8_t> content) {
  const std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
  std::string boundary;
  // 24 random bytes as hex: a content holding it by chance is drawn around again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) zelto::panic("the entropy source failed");
    static constexpr char hex[] = "0123456789abcdef";
    boundary = "zelto-";
    for (unsigned char b : raw) {
      // High half first: 0x3f becomes "3f". The 24 bytes give 48 digits, so the boundary is 54
      // characters with its prefix.
      boundary += hex[b >> 4];
      boundary += hex[b & 15];
    }
    if (bytes.find(boundary) == std::string_view::npos) break;
    // An empty boundary after the loop is the sign that every draw collided.
    boundary.clear();
  }
  if (boundary.empty()) zelto::panic("a random multipart boundary to be missing from the content within 16 draws");
  MultipartBody out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  // The fixed text besides the two boundaries takes 55 bytes, so a field name of up to 73 fits
  // without growing the buffer; a longer one only costs a reallocation.
  out.body.reserve(bytes.size() + 2 * boundary.size() + 128);
  out.body += "--" + boundary + "\r\n";
  out.body += "Content-Disposition: form-data; name=\"" + std::string(field_name) + "\"\r\n\r\n";
  out.body += bytes;
  // The line break before the closing boundary belongs to the delimiter, so content that ends in a
  // newline of its own keeps it.
  out.body += "\r\n--" + boundary + "--\r\n";
  return out;
}

}  // namespace zelto::auth::client
