// Tests only: revocation entries as an issuing authority makes them. `Authority` is a P-256 key
// made and used by the openssl tool (its DER signatures turned into r then s by Python's
// cryptography), with payloads written by cbor2; `encode_payload` and `sign_with` make entries
// in-process for tests that need many of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/keys/peer_key.h"
#include "auth/revocation/entry_writer_test_support.h"
#include "auth/revocation/protocol.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::auth::revocation::testing {

inline DateTime at(std::int64_t seconds, std::uint32_t nanos = 0) { return DateTime{seconds, nanos}; }

// A payload written by cbor2: "c" is left out when none is given.
inline std::vector<std::uint8_t> payload(const std::string& id, const std::string& filter, const std::string& reason,
                                         const std::string& time, std::optional<std::uint64_t> commit) {
  std::string script = "import sys, cbor2\nm = {'i': sys.argv[1], 'f': sys.argv[2], 'r': sys.argv[3], 't': sys.argv[4]}\n";
  script += "if len(sys.argv) > 5:\n    m['c'] = int(sys.argv[5])\nprint(cbor2.dumps(m).hex())\n";
  std::string args = test_support::shell_quote(id) + " " + test_support::shell_quote(filter) + " " +
                     test_support::shell_quote(reason) + " " + test_support::shell_quote(time);
  if (commit) args += " " + std::to_string(*commit);
  std::string hex = test_support::run_python(script, args);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return test_support::unhex(hex);
}

// A payload whose "t" is no date-time.
inline std::vector<std::uint8_t> payload_with_bad_time() {
  std::string hex = test_support::run_python(
      "import cbor2\nprint(cbor2.dumps({'i': 'x', 'f': 'true', 'r': 'r', 't': 'not a time'}).hex())\n");
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  return test_support::unhex(hex);
}

class Authority {
 public:
  Authority() {
    const auto pem = (dir_.path() / "key.pem").string();
    test_support::run_checked("openssl ecparam -name prime256v1 -genkey -noout -out " + test_support::shell_quote(pem));
    const auto spki = test_support::run_checked("openssl ec -in " + test_support::shell_quote(pem) +
                                                " -pubout -outform DER 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'");
    const auto der = test_support::unhex(spki);
    EXPECT_GE(der.size(), 65u);
    if (der.size() >= 65) point_.assign(der.end() - 65, der.end());
    pkcs8_ = test_support::unhex(test_support::run_checked("openssl pkcs8 -topk8 -nocrypt -in " +
                                                           test_support::shell_quote(pem) +
                                                           " -outform DER | od -An -v -tx1 | tr -d ' \\n'"));
    pem_ = pem;
  }

  // An authority over an existing key given as PKCS#8 DER (an application's shared key).
  explicit Authority(std::span<const std::uint8_t> pkcs8) : pkcs8_(pkcs8.begin(), pkcs8.end()) {
    const auto der = (dir_.path() / "key.der").string();
    pem_ = (dir_.path() / "key.pem").string();
    test_support::write_file(der, pkcs8);
    test_support::run_checked("openssl pkey -inform DER -in " + test_support::shell_quote(der) + " -out " +
                              test_support::shell_quote(pem_));
    const auto spki = test_support::run_checked("openssl pkey -in " + test_support::shell_quote(pem_) +
                                                " -pubout -outform DER | od -An -v -tx1 | tr -d ' \\n'");
    const auto bytes = test_support::unhex(spki);
    EXPECT_GE(bytes.size(), 65u);
    if (bytes.size() >= 65) point_.assign(bytes.end() - 65, bytes.end());
  }

  // The signature over the signing domain's 8 bytes and the payload, made by openssl.
  SignedRevocationEntry sign(const std::vector<std::uint8_t>& payload) const {
    std::vector<std::uint8_t> message(8, 0);
    message[7] = static_cast<std::uint8_t>(kRevocationPurpose);
    message.insert(message.end(), payload.begin(), payload.end());
    const auto msg = dir_.path() / "message.bin";
    const auto sig = dir_.path() / "signature.der";
    test_support::write_file(msg, message);
    test_support::run_checked("openssl dgst -sha256 -sign " + test_support::shell_quote(pem_) + " -out " +
                              test_support::shell_quote(sig.string()) + " " + test_support::shell_quote(msg.string()));
    std::string rs = test_support::run_python(
        "import sys\n"
        "from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature\n"
        "r, s = decode_dss_signature(open(sys.argv[1], 'rb').read())\n"
        "print((r.to_bytes(32, 'big') + s.to_bytes(32, 'big')).hex())\n",
        test_support::shell_quote(sig.string()));
    while (!rs.empty() && rs.back() == '\n') rs.pop_back();
    return SignedRevocationEntry{payload, test_support::unhex(rs), key().public_key()};
  }

  keys::RemotePeerKey key() const {
    auto k = keys::RemotePeerKey::from_pub_key_bytes_raw(point_);
    EXPECT_TRUE(k.has_value());
    return *k;
  }
  const std::vector<std::uint8_t>& uncompressed_point() const { return point_; }
  // The key as PKCS#8 DER: an application's shared key.
  const std::vector<std::uint8_t>& pkcs8() const { return pkcs8_; }

 private:
  test_support::TempDir dir_{"revocation-authority"};
  std::string pem_;
  std::vector<std::uint8_t> point_;
  std::vector<std::uint8_t> pkcs8_;
};

}  // namespace zelto::auth::revocation::testing
