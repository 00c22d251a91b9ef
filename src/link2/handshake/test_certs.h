// Link certificates for the handshake tests: ours from the issuer, and foreign ones written by
// the openssl tool with whatever link extensions a case needs.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "auth/link/link_test_util.h"
#include "auth/link/parse.h"
#include "link2/handshake/fields.h"
#include "link2/handshake/sync.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::link2::handshake::testing {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline FieldValue text(std::string_view s) { return FieldValue(bytes(s)); }

inline std::vector<std::uint8_t> openssl_certificate(const std::vector<std::string>& exts) {
  using test_support::shell_quote;
  test_support::TempDir dir;
  std::string key = (dir / "k.pem").string(), der = (dir / "c.der").string();
  test_support::run_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                            shell_quote(key) + " 2>&1");
  std::string cmd = "openssl req -x509 -new -key " + shell_quote(key) +
                    " -subj /CN=link -days 2 -outform DER -out " + shell_quote(der);
  for (const auto& e : exts) cmd += " -addext " + shell_quote(e);
  test_support::run_checked(cmd + " 2>&1");
  std::ifstream in(der, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One side of a link: its certificate and the values it holds of itself.
struct TestPeer {
  std::vector<std::uint8_t> der;
  base::PeerPubkey key;
  std::vector<std::uint8_t> salt;
  LinkFields local;

  PeerCertificate certificate() const { return {der, key}; }
};

inline TestPeer peer_from_der(std::vector<std::uint8_t> der, LinkFields local) {
  auto cert = auth::link::ZsoqCertificate::parse(der);
  EXPECT_TRUE(cert.has_value());
  TestPeer p{std::move(der), *cert->public_key(), cert->hash_salt().value_or(std::vector<std::uint8_t>{}),
             std::move(local)};
  return p;
}

// A peer whose certificate certifies `certified_user` and `certified_ism`; its own fields hold
// `local` (which may differ, to make it lie).
inline TestPeer issued_peer(const auth::link::Issuer& issuer, std::string_view certified_user,
                            std::string_view certified_ism, LinkFields local) {
  auto key = auth::link::testing::new_key();
  auto der = issuer.sign_zsoq_certificate(bytes("app"), bytes(certified_user), bytes(certified_ism),
                                          auth::link::testing::point_of(key));
  EXPECT_TRUE(der.has_value());
  return peer_from_der(std::move(*der), std::move(local));
}

}  // namespace zelto::link2::handshake::testing
