// The bare library over loopback TCP, the yardstick the connection benchmarks measure against in
// the same run: a mutually authenticated TLS 1.3 handshake between two certificates of one CA
// (checked by the library's own verifier for the server name) with one byte each way, and the
// bandwidth of one such link, a server thread writing and the caller reading with blocking
// sockets and nothing else in the way.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "auth/text/pem.h"
#include "auth/x509/issuing.h"
#include "auth/x509/ossl.h"
#include "transports/tls/config.h"

namespace zelto::bench {

inline constexpr const char* kBareTlsApp = "mesh.example";

[[noreturn]] inline void bench_fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::abort();
}

struct BareTlsMaterial {
  std::vector<std::uint8_t> ca_key = auth::issuing::generate_key().value();
  std::vector<std::uint8_t> ca_der =
      auth::issuing::create_ca_cert(auth::text::pem_encode("PRIVATE KEY", ca_key), "mesh-ca").value();
  std::string ca_pem = auth::issuing::certificate_pem(ca_der);

  transports::tls::SessionConfig peer() const {
    auto key = auth::issuing::generate_key().value();
    auto pem = auth::issuing::sign_peer_certificate_as_pem(key, kBareTlsApp, std::vector<std::uint8_t>(34, 1),
                                                           std::nullopt, ca_der,
                                                           auth::text::pem_encode("PRIVATE KEY", ca_key), false)
                   .value();
    return transports::tls::SessionConfig({ca_pem}, key, pem, kBareTlsApp);
  }
};

inline const BareTlsMaterial& bare_tls_material() {
  static const BareTlsMaterial m;
  return m;
}

inline SSL_CTX* bare_context(const transports::tls::SessionConfig& key, bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  auto blocks = auth::text::pem_decode_all(key.user_certificate_pem).value();
  auto leaf = auth::ossl::from_der(blocks[0].contents);
  SSL_CTX_use_certificate(ctx, leaf.get());
  const unsigned char* p = key.key_der.data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.key_der.size()));
  SSL_CTX_use_PrivateKey(ctx, pkey);
  EVP_PKEY_free(pkey);
  auto ca = auth::ossl::from_der(auth::text::pem_decode_all(key.trust_certificates_pem[0]).value()[0].contents);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.get());
  SSL_CTX_set_verify(ctx, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, nullptr);
  if (!server) SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_check_private_key(ctx) != 1) bench_fail("bare key");
  return ctx;
}

// A listener on 127.0.0.1 whose thread serves each accepted connection with `serve(ssl)` after
// the handshake, until it is destroyed.
class BareTlsServer {
 public:
  template <class Serve>
  BareTlsServer(const transports::tls::SessionConfig& key, Serve serve) : ctx_(bare_context(key, true)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 || listen(listener_, 64) != 0) {
      bench_fail("listen");
    }
    socklen_t len = sizeof addr_;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &len);
    thread_ = std::thread([this, serve] {
      while (true) {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0 || stop_.load()) {
          if (fd >= 0) close(fd);
          return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) bench_fail("bare accept");
        serve(ssl);
        SSL_free(ssl);
        close(fd);
      }
    });
  }
  ~BareTlsServer() {
    stop_.store(true);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    close(fd);
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  BareTlsServer(const BareTlsServer&) = delete;
  BareTlsServer& operator=(const BareTlsServer&) = delete;

  // A handshaken client connection; the caller frees the SSL and closes the descriptor.
  std::pair<SSL*, int> dial(SSL_CTX* client_ctx) const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) bench_fail("connect");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(client_ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, kBareTlsApp);
    SSL_set_tlsext_host_name(ssl, kBareTlsApp);
    if (SSL_connect(ssl) != 1) bench_fail("bare connect");
    return {ssl, fd};
  }

 private:
  SSL_CTX* ctx_;
  int listener_ = -1;
  sockaddr_in addr_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Seconds per bare handshake (contexts made once), over `count` handshakes.
inline double bare_handshake_seconds(int count) {
  const auto& m = bare_tls_material();
  BareTlsServer server(m.peer(), [](SSL* ssl) {
    char byte = 's';
    SSL_write(ssl, &byte, 1);
    SSL_read(ssl, &byte, 1);
  });
  SSL_CTX* client_ctx = bare_context(m.peer(), false);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    auto [ssl, fd] = server.dial(client_ctx);
    char byte = 'c';
    SSL_write(ssl, &byte, 1);
    if (SSL_read(ssl, &byte, 1) != 1) bench_fail("bare read");
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  SSL_CTX_free(client_ctx);
  return took.count() / count;
}

namespace detail {

// Bytes per second of one bare link carrying `total` bytes, write `i` of `write_size` bytes taken
// from `source(i)`, from the end of the handshake to the last byte read; each read is handed to
// `check(bytes, offset)`. `source` is called from the writing thread and, through `check`, may be
// called from the reading one: it must not change what it returns.
template <class Source, class Check>
double raw_tls_transfer(std::size_t total, std::size_t write_size, Source source, Check check) {
  const auto& m = bare_tls_material();
  BareTlsServer server(m.peer(), [total, write_size, source](SSL* ssl) {
    std::uint64_t i = 0;
    for (std::size_t sent = 0; sent < total; ++i) {
      const int n = SSL_write(ssl, source(i), static_cast<int>(std::min(write_size, total - sent)));
      if (n <= 0) bench_fail("bare write");
      sent += static_cast<std::size_t>(n);
    }
    char byte;
    SSL_read(ssl, &byte, 1);
  });
  SSL_CTX* client_ctx = bare_context(m.peer(), false);
  auto [ssl, fd] = server.dial(client_ctx);
  std::vector<unsigned char> buf(256 * 1024);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t got = 0; got < total;) {
    const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) bench_fail("bare read");
    check(std::span<const unsigned char>(buf.data(), static_cast<std::size_t>(n)), got);
    got += static_cast<std::size_t>(n);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  char byte = 'c';
  SSL_write(ssl, &byte, 1);
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(client_ctx);
  return static_cast<double>(total) / took.count();
}

}  // namespace detail

// Bytes per second of one bare link carrying `total` bytes written `write_size` at a time, from
// the end of the handshake to the last byte read.
inline double raw_tls_bandwidth(std::size_t total, std::size_t write_size) {
  auto block = std::make_shared<const std::vector<char>>(write_size, 'x');
  return detail::raw_tls_transfer(
      total, write_size, [block](std::uint64_t) { return block->data(); },
      [](std::span<const unsigned char>, std::size_t) {});
}

// The same, carrying payload `i` of `write_size` bytes from `payload_at(i)` in each write and
// comparing every byte read with the payload it belongs to, the work a receiver of checked
// payloads does; `payload_at` is called from two threads and must not change what it returns.
template <class PayloadAt>
double raw_tls_bandwidth_checked(std::size_t total, std::size_t write_size, PayloadAt payload_at) {
  return detail::raw_tls_transfer(
      total, write_size, payload_at, [write_size, payload_at](std::span<const unsigned char> read, std::size_t got) {
        // The bytes read may start and end inside payloads.
        for (std::size_t at = 0; at < read.size();) {
          const std::size_t in = (got + at) % write_size;
          const std::size_t len = std::min(write_size - in, read.size() - at);
          if (std::memcmp(read.data() + at, payload_at((got + at) / write_size) + in, len) != 0) {
            bench_fail("the bare link changed bytes");
          }
          at += len;
        }
      });
}

}  // namespace zelto::bench
