#include "auth/records/credentials.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::auth::credentials_test {
namespace {

// Records made by cbor2 as the writers lay them out: byte fields as lists of integers.
const char* const kOracle = R"PY(
import cbor2
def ints(b):
    return list(b)
x509 = {
  'identity_data_encoded': ints(b'\x01\x02\xff'),
  'key_der': ints(b'\x30\x81\x87\x02\x01'),
  'user_certificate_pem': '-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n',
  'subauthority_certificate_pem': 'sub',
  'trust_certificates_pem': ['t1', 't2'],
  'access_issued': '2024-05-01T12:00:00Z',
  'access_expires': '2024-05-11T12:00:00Z',
}
def without(d, k):
    return {a: b for a, b in d.items() if a != k}
def pair(k, v):
    return cbor2.dumps(k) + cbor2.dumps(v)
print('x509-written', cbor2.dumps(x509).hex())
print('x509-null-subauthority', cbor2.dumps(dict(x509, subauthority_certificate_pem=None)).hex())
deep = []
for _ in range(200):
    deep = [deep]
cases = {
  'x509-no-subauthority': without(x509, 'subauthority_certificate_pem'),
  'x509-no-expiry': without(x509, 'access_expires'),
  'x509-no-key': without(x509, 'key_der'),
  'x509-extra-key-and-tag': cbor2.CBORTag(55799, dict(reversed(list(dict(x509, extra={'a': [1, 2]}).items())))),
  'x509-byte-string-key': dict(x509, key_der=b'\x30\x81\x87\x02\x01'),
  'x509-offset-time': dict(x509, access_issued='2024-05-01T14:30:00+02:30'),
  'x509-fraction': dict(x509, access_expires='2024-05-11T12:00:00.123456789Z'),
  'x509-bad-time': dict(x509, access_issued='2024-05-01'),
  'x509-time-not-text': dict(x509, access_issued=1714564800),
  'x509-trust-not-list': dict(x509, trust_certificates_pem='t1'),
  'x509-not-a-map': list(x509.values()),
  'x509-too-deep': dict(x509, extra=deep),
}
for name, doc in cases.items():
    print(name, cbor2.dumps(doc).hex())
dup = cbor2.dumps(x509)
print('x509-duplicate-key', (bytes([0xa8]) + dup[1:] + pair('key_der', [1])).hex())
cert = {'v': 1, 'p': b'payload', 'k': b'\x02' + b'\x11' * 32, 's': b'\x22' * 64}
in_band = {'identity_data_encoded': ints(b'\x09\x08'), 'certificate': cert, 'ca_keys': [ints(b'\x02\x03'), ints(b'\x03\x04')]}
print('inband-written', cbor2.dumps(in_band).hex())
print('inband-extra-key', cbor2.dumps(dict(in_band, unknown='x')).hex())
print('inband-no-ca-keys', cbor2.dumps(without(in_band, 'ca_keys')).hex())
print('inband-no-certificate', cbor2.dumps(without(in_band, 'certificate')).hex())
print('inband-certificate-not-a-record', cbor2.dumps(dict(in_band, certificate='x')).hex())
print('inband-duplicate-ca-keys', (bytes([0xa4]) + cbor2.dumps(in_band)[1:] + pair('ca_keys', [])).hex())
)PY";

std::map<std::string, std::vector<std::uint8_t>> oracle_records() {
  std::map<std::string, std::vector<std::uint8_t>> out;
  std::istringstream lines(test_support::run_python(kOracle));
  std::string name, hex;
  while (lines >> name >> hex) out.emplace(name, test_support::unhex(hex));
  return out;
}

std::string describe(const X509Config& c) {
  return "sub=" + c.subauthority_certificate_pem.value_or("-") + " key=" + test_support::hex(c.key_der) +
         " issued=" + c.access_issued.rfc3339() + " expires=" + c.access_expires.rfc3339() +
         " trust=" + std::to_string(c.trust_certificates_pem.size());
}

TEST(CredentialRecordsTest, X509ConfigAgreesWithOutsideWriter) {
  const auto records = oracle_records();
  ASSERT_TRUE(records.contains("x509-written"));
  const auto& written = records.at("x509-written");
  auto config = cbor::from_bytes<X509Config>(written);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(test_support::hex(config->identity_data_encoded), "0102ff");
  EXPECT_EQ(config->user_certificate_pem, "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(describe(*config),
            "sub=sub key=3081870201 issued=2024-05-01T12:00:00Z expires=2024-05-11T12:00:00Z trust=2");
  // The writer's bytes are the outside writer's, key order and byte arrays included.
  EXPECT_EQ(test_support::hex(cbor::to_bytes(*config)), test_support::hex(written));
  config->subauthority_certificate_pem.reset();
  EXPECT_EQ(test_support::hex(cbor::to_bytes(*config)), test_support::hex(records.at("x509-null-subauthority")));
}

TEST(CredentialRecordsTest, ReadingX509Config) {
  const std::map<std::string, std::string> want = {
      {"x509-no-subauthority", "sub=- key=3081870201"},
      {"x509-no-expiry", "missing field `access_expires`"},
      {"x509-no-key", "missing field `key_der`"},
      {"x509-extra-key-and-tag", "sub=sub key=3081870201 issued=2024-05-01T12:00:00Z"},
      {"x509-byte-string-key", "sub=sub key=3081870201"},
      {"x509-offset-time", "sub=sub key=3081870201 issued=2024-05-01T12:00:00Z"},
      {"x509-fraction", "expires=2024-05-11T12:00:00.123456789Z"},
      {"x509-bad-time", "invalid value: string \"2024-05-01\""},
      {"x509-time-not-text", "invalid type: integer `1714564800`"},
      {"x509-trust-not-list", "invalid type: string \"t1\""},
      {"x509-not-a-map", "invalid type: sequence, expected struct X509Config"},
      {"x509-too-deep", "recursion limit"},
      {"x509-duplicate-key", "duplicate field `key_der`"},
  };
  const auto records = oracle_records();
  for (const auto& [name, expected] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(records.contains(name));
    auto config = cbor::from_bytes<X509Config>(records.at(name));
    const std::string got = config ? describe(*config) : config.error().message;
    EXPECT_NE(got.find(expected), std::string::npos) << got;
  }
}

TEST(CredentialRecordsTest, InBandConfig) {
  const auto records = oracle_records();
  ASSERT_TRUE(records.contains("inband-written"));
  auto config = cbor::from_bytes<InBandConfig>(records.at("inband-written"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(test_support::hex(config->identity_data_encoded), "0908");
  EXPECT_EQ(std::string(config->certificate.payload.begin(), config->certificate.payload.end()), "payload");
  ASSERT_EQ(config->ca_keys.size(), 2u);
  EXPECT_EQ(test_support::hex(config->ca_keys[1]), "0304");
  EXPECT_EQ(test_support::hex(cbor::to_bytes(*config)), test_support::hex(records.at("inband-written")));

  auto extra = cbor::from_bytes<InBandConfig>(records.at("inband-extra-key"));
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(*extra, *config);

  const std::pair<const char*, const char*> refused[] = {
      {"inband-no-ca-keys", "missing field `ca_keys`"},
      {"inband-no-certificate", "missing field `certificate`"},
      {"inband-certificate-not-a-record", "invalid type: string \"x\""},
      {"inband-duplicate-ca-keys", "duplicate field `ca_keys`"},
  };
  for (const auto& [name, expected] : refused) {
    SCOPED_TRACE(name);
    auto r = cbor::from_bytes<InBandConfig>(records.at(name));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(expected), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace zelto::auth::credentials_test
