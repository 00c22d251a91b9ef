// What the TLS and securing tests share: certificates issued by the identity code, byte
// streams over loopback TCP, and the openssl tool as the other end of a session.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/keys/peer_key.h"
#include "auth/text/pem.h"
#include "auth/x509/certificate_config.h"
#include "auth/x509/issuing.h"
#include "auth/x509/x509_utils.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "transports/model/async_io.h"
#include "transports/tls/config.h"
#include "transports/tls/test_tcp.h"

namespace zelto::transports::tls::testing {

using namespace std::chrono_literals;

inline std::string key_pem(const std::vector<std::uint8_t>& der) { return auth::text::pem_encode("PRIVATE KEY", der); }

struct Ca {
  std::vector<std::uint8_t> key_der;
  std::vector<std::uint8_t> der;
  std::string pem;
};

inline Ca make_ca(const std::string& name = "mesh-ca") {
  Ca ca;
  ca.key_der = *auth::issuing::generate_key();
  auto der = auth::issuing::create_ca_cert(key_pem(ca.key_der), name);
  EXPECT_TRUE(der.has_value());
  ca.der = *der;
  ca.pem = auth::issuing::certificate_pem(ca.der);
  return ca;
}

struct Leaf {
  std::vector<std::uint8_t> key_der;
  std::vector<std::uint8_t> der;
  std::string pem;
};

// A certificate for a new key, signed by `ca`, naming `dns_name` as common name and DNS name.
inline Leaf make_leaf(const Ca& ca, const std::string& dns_name, auth::UtcTime not_before, auth::UtcTime not_after,
                      bool is_ca = false) {
  Leaf leaf;
  leaf.key_der = *auth::issuing::generate_key();
  auto subject = auth::KeyPair::from_pkcs8_der(leaf.key_der);
  auto signer = auth::CertificateSigner::from_certificate(ca.der, *auth::KeyPair::from_pkcs8_der(ca.key_der));
  auth::CertificateParams params;
  params.common_name = dns_name;
  params.subject_alt_name = auth::DnsName{dns_name};
  params.is_ca = is_ca;
  params.not_before = not_before;
  params.not_after = not_after;
  auto der = auth::write_certificate(subject->get(), params, *signer);
  EXPECT_TRUE(der.has_value()) << der.error();
  leaf.der = *der;
  leaf.pem = auth::issuing::certificate_pem(leaf.der);
  return leaf;
}

inline Leaf make_leaf(const Ca& ca, const std::string& dns_name) {
  auto now = auth::utc_now();
  return make_leaf(ca, dns_name, now - std::chrono::seconds(60), now + std::chrono::hours(24));
}

inline SessionConfig session_of(const Ca& ca, const Leaf& leaf, std::string app_id) {
  return SessionConfig({ca.pem}, leaf.key_der, leaf.pem, std::move(app_id));
}

// The credential a shared-key identity issues itself: a self-signed certificate of the shared
// key naming the app, carrying the peer's own identity data, and trusted as its own anchor.
inline SessionConfig shared_key_session(const std::vector<std::uint8_t>& shared_key_der, const std::string& app_id) {
  auto made = auth::certificate_config::CertificateConfig::make_certificate_config(
      7, auth::keys::LocalPeerKey::random().public_key(), app_id, shared_key_der, {}, {}, std::nullopt, std::nullopt,
      std::nullopt, std::nullopt);
  EXPECT_TRUE(made.has_value());
  const auto& config = made->first;
  return SessionConfig(config.trust_certificates_pem(), config.key_der(), config.user_certificate_pem(), app_id);
}

// The files of one TLS credential for the openssl tool.
struct PemFiles {
  std::string cert;
  std::string key;
  std::string ca;
};

inline PemFiles write_pem_files(const test_support::TempDir& dir, const std::string& tag, const std::string& cert_pem,
                                const std::vector<std::uint8_t>& key_der, const std::string& ca_pem) {
  PemFiles f{(dir / (tag + "-cert.pem")).string(), (dir / (tag + "-key.pem")).string(),
             (dir / (tag + "-ca.pem")).string()};
  test_support::write_file(f.cert, cert_pem);
  test_support::write_file(f.key, key_pem(key_der));
  test_support::write_file(f.ca, ca_pem);
  return f;
}

// `openssl s_server` serving one connection on a loopback port the system picks; the port is
// read from its ACCEPT line, so nothing waits on time.
class OpensslServer {
 public:
  explicit OpensslServer(const std::string& arguments) {
    std::string command = "exec timeout 30 openssl s_server -accept 127.0.0.1:0 -naccept 1 -www " + arguments +
                          " </dev/null 2>&1";
    pipe_ = popen(command.c_str(), "r");
    EXPECT_NE(pipe_, nullptr);
    char line[512];
    // Bounded: the tool prints a few lines before it listens.
    for (int i = 0; i < 20 && pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr; ++i) {
      std::string text(line);
      output_ += text;
      if (text.rfind("ACCEPT ", 0) == 0) {
        port_ = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
        break;
      }
    }
    EXPECT_NE(port_, 0) << output_;
  }
  ~OpensslServer() { finish(); }

  std::uint16_t port() const { return port_; }
  // Waits for the tool to end and gives everything it printed.
  std::string finish() {
    if (pipe_ == nullptr) return output_;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe_) != nullptr) output_ += buf;
    pclose(pipe_);
    pipe_ = nullptr;
    return output_;
  }

 private:
  FILE* pipe_ = nullptr;
  std::uint16_t port_ = 0;
  std::string output_;
};

}  // namespace zelto::transports::tls::testing
