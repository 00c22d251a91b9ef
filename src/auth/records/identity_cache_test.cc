#include "auth/records/identity_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "auth/keys/peer_key.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::auth::client {
namespace {

using manual_identity::UtcDateTime;
using test_support::hex;
using test_support::unhex;
using cbor::Writer;

identity_data::IssuedIdentityData issued_data(std::uint64_t site_id = 77) {
  return identity_data::IdentityData::issue_new("c5b0a3c8-63a4-4a58-8f59-2a3a1cf0c0de", site_id,
                                                keys::LocalPeerKey::random().public_key(), "user-1",
                                                identity_data::Permission{cbor::to_bytes(Permission{})}, {});
}

WebConfig web_config() {
  WebConfig w;
  w.identity_data_encoded = {0x00, 0x18, 0xff};
  w.user_id = "user-1";
  w.access_token = "tok";
  w.access_issued = UtcDateTime{1714564800, 0};
  w.access_expires = UtcDateTime{1714564800, 250'000'000};
  return w;
}

// Decodes our bytes with cbor2, checks that cbor2 writes the same document back byte for byte (so
// the heads are shortest and the map order is ours) and prints it for the expectations.
const char* const kEcho = R"PY(
import sys, cbor2
data = bytes.fromhex(sys.argv[1])
doc = cbor2.loads(data)
assert cbor2.dumps(doc) == data, 'not the shortest form'
print(repr(doc))
)PY";

std::string echo(const std::vector<std::uint8_t>& bytes) {
  std::string out = test_support::run_python(kEcho, hex(bytes));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CacheRecordsTest, WebConfigIsWrittenInFieldOrderWithIntArraysAndMillisecondFractions) {
  const auto bytes = cbor::to_bytes(web_config());
  EXPECT_EQ(echo(bytes),
            "{'identity_data_encoded': [0, 24, 255], 'user_id': 'user-1', 'access_token': 'tok', "
            "'access_issued': '2024-05-01T12:00:00Z', 'access_expires': '2024-05-01T12:00:00.250Z', "
            "'refresh_token': None, 'refresh_expires': None}");
  // The byte field as an array of one head per byte, never a byte string.
  EXPECT_NE(hex(bytes).find("8300181818ff"), std::string::npos) << hex(bytes);
  auto back = cbor::from_bytes<WebConfig>(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, web_config());
}


TEST(CacheRecordsTest, TimestampsCarryThreeSixOrNineFractionDigitsOnlyWhenNeeded) {
  struct Case {
    UtcDateTime time;
    const char* text;
  } cases[] = {
      {{1714564800, 0}, "2024-05-01T12:00:00Z"},
      {{1714564800, 250'000'000}, "2024-05-01T12:00:00.250Z"},
      {{1714564800, 500'000'000}, "2024-05-01T12:00:00.500Z"},
      {{1714564800, 250'000}, "2024-05-01T12:00:00.000250Z"},
      {{1714564800, 1}, "2024-05-01T12:00:00.000000001Z"},
      {{1714564800, 123'456'780}, "2024-05-01T12:00:00.123456780Z"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache_timestamp(c.time), c.text);
    // Read back to the same instant.
    EXPECT_EQ(UtcDateTime::parse_rfc3339(c.text), c.time) << c.text;
  }
}

// Files as another writer lays them out (cbor2), read by our readers: keys in any order, unknown
// keys, the older names of "config", the accepted forms of an identity type and an identity.
const char* const kForeignFiles = R"PY(
import sys, cbor2
data = list(bytes.fromhex(sys.argv[1]))
web = {'refresh_expires': None, 'access_expires': '2024-05-01T12:00:00.250Z', 'extra': {'x': [1, 2]},
       'access_issued': '2024-05-01T12:00:00Z', 'access_token': 'tok', 'identity_data_encoded': data}
cached = {'identity_type': 'OnlinePlayground', 'auth_url': 'https://auth.example/', 'app_id': 'app', 'config': web}
def without(d, k):
    return {a: b for a, b in d.items() if a != k}
def pairs(*kv):
    out = bytes([0xa0 + len(kv)])
    for k, v in kv:
        out += cbor2.dumps(k) + cbor2.dumps(v)
    return out
ident_fields = {'an': 'app', 'si': 1}
cases = {
  'plain': cbor2.dumps(cached),
  'alias-web': cbor2.dumps(dict(without(cached, 'config'), web=web)),
  'alias-x509': cbor2.dumps(dict(without(cached, 'config'), x509=web)),
  'type-as-map': cbor2.dumps(dict(cached, identity_type={'OnlinePlayground': None})),
  'nothing-but-config': cbor2.dumps({'config': web}),
  'null-config': cbor2.dumps(dict(cached, config=None)),
  'trailing-byte': cbor2.dumps(cached) + b'\x00',
  'unknown-type': cbor2.dumps(dict(cached, identity_type='Offline')),
  'type-not-text': cbor2.dumps(dict(cached, identity_type=1)),
  'config-twice': pairs(('identity_type', 'OnlinePlayground'), ('config', web), ('x509', web)),
  'app-twice': pairs(('app_id', 'a'), ('app_id', 'b')),
  'web-without-token': cbor2.dumps(dict(cached, config=without(web, 'access_token'))),
  'web-token-not-text': cbor2.dumps(dict(cached, config=dict(web, access_token=7))),
  'not-a-map': cbor2.dumps(list(cached.values())),
}
for name, doc in cases.items():
    print(name, doc.hex())
)PY";

TEST(CacheRecordsTest, CachedIdentityReaderFollowsTheReadingRules) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  {
    std::istringstream lines(test_support::run_python(kForeignFiles, "0018ff"));
    std::string name, text;
    while (lines >> name >> text) files.emplace(name, unhex(text));
  }
  WebConfig expected = web_config();
  expected.user_id.reset();
  struct Case {
    const char* name;
    bool readable;
    bool has_type;
    bool has_config;
    const char* error;  // part of the reader's message, when refused
  } cases[] = {
      {"plain", true, true, true, nullptr},
      {"alias-web", true, true, true, nullptr},
      {"alias-x509", true, true, true, nullptr},
      {"type-as-map", true, true, true, nullptr},
      {"nothing-but-config", true, false, true, nullptr},
      {"null-config", true, true, false, nullptr},
      {"trailing-byte", false, false, false, nullptr},
      {"unknown-type", false, false, false, "unknown variant `Offline`"},
      {"type-not-text", false, false, false, nullptr},
      {"config-twice", false, false, false, "duplicate field `config`"},
      {"app-twice", false, false, false, "duplicate field `app_id`"},
      {"web-without-token", false, false, false, "missing field `access_token`"},
      {"web-token-not-text", false, false, false, nullptr},
      {"not-a-map", false, false, false, nullptr},
  };
  ASSERT_EQ(files.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = cbor::from_bytes<CachedIdentity<WebConfig>>(files.at(c.name));
    ASSERT_EQ(read.has_value(), c.readable) << (read ? "" : read.error().message);
    if (!read) {
      if (c.error) {
        EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
      }
      continue;
    }
    EXPECT_EQ(read->identity_type.has_value(), c.has_type);
    if (c.has_type) {
      EXPECT_EQ(*read->identity_type, IdentityType::OnlinePlayground);
    }
    ASSERT_EQ(read->config.has_value(), c.has_config);
    if (c.has_config) {
      EXPECT_EQ(*read->config, expected);
    }
  }
}

TEST(CacheRecordsTest, CachedIdentityIsWrittenWithEveryFieldAndNullsForTheAbsentOnes) {
  CachedIdentity<WebConfig> full{IdentityType::OnlineWithAuthentication, "https://auth.example/", "app", web_config()};
  const std::string doc = echo(cbor::to_bytes(full));
  EXPECT_TRUE(doc.starts_with("{'identity_type': 'OnlineWithAuthentication', 'auth_url': 'https://auth.example/', "
                              "'app_id': 'app', 'config': {'identity_data_encoded': [0, 24, 255], "))
      << doc;
  CachedIdentity<WebConfig> empty{IdentityType::SharedKey, std::nullopt, "app", std::nullopt};
  EXPECT_EQ(echo(cbor::to_bytes(empty)), "{'identity_type': 'SharedKey', 'auth_url': None, 'app_id': 'app', 'config': None}");
  EXPECT_EQ(cbor::from_bytes<CachedIdentity<WebConfig>>(cbor::to_bytes(full)), full);
  EXPECT_EQ(cbor::from_bytes<CachedIdentity<WebConfig>>(cbor::to_bytes(empty)), empty);
  // Every kind by its name.
  for (int i = 0; i < 8; ++i) {
    const auto type = static_cast<IdentityType>(i);
    CachedIdentity<WebConfig> c{type, std::nullopt, std::nullopt, std::nullopt};
    auto back = cbor::from_bytes<CachedIdentity<WebConfig>>(cbor::to_bytes(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->identity_type, type);
  }
}

TEST(CacheRecordsTest, SiteInfoWritesBothFieldsAndReadsMissingOnesAsAbsent) {
  const auto key = keys::LocalPeerKey::random();
  CachedSiteInfo info(18446744073709551614ull, key.private_key());
  const auto bytes = cbor::to_bytes(info);
  std::string ints;
  for (auto b : key.private_key()) ints += (ints.empty() ? "" : ", ") + std::to_string(b);
  EXPECT_EQ(echo(bytes), "{'random_site_id_u64': 18446744073709551614, 'peer_privkey': [" + ints + "]}");
  EXPECT_EQ(cbor::from_bytes<CachedSiteInfo>(bytes), info);

  struct Case {
    const char* hex;
    bool readable;
    std::optional<std::uint64_t> site;
    bool key;
  } cases[] = {
      {"a0", true, std::nullopt, false},
      {"a1 72 72616e646f6d5f736974655f69645f753634 07", true, 7, false},        // {"random_site_id_u64": 7}
      {"a1 6c 706565725f707269766b6579 f6", true, std::nullopt, false},           // {"peer_privkey": null}
      {"a1 6c 706565725f707269766b6579 43 010203", true, std::nullopt, true},     // a byte string is taken too
      {"a1 72 72616e646f6d5f736974655f69645f753634 20", false, std::nullopt, false},  // -1
      {"a2 72 72616e646f6d5f736974655f69645f753634 01 72 72616e646f6d5f736974655f69645f753634 02", false,
       std::nullopt, false},
      {"a0 00", false, std::nullopt, false},
      {"", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto read = cbor::from_bytes<CachedSiteInfo>(unhex(c.hex));
    ASSERT_EQ(read.has_value(), c.readable);
    if (!read) continue;
    EXPECT_EQ(read->random_site_id_u64, c.site);
    EXPECT_EQ(read->peer_privkey.has_value(), c.key);
  }
}

TEST(CacheRecordsTest, IdentityIsTheConfigurationWithTheIdentityDataFieldMap) {
  const auto issued = issued_data();
  Identity<ZsoqCertificateConfig> identity{
      ZsoqCertificateConfig{{{0x30, 0x00, 0xff}}, {"-----BEGIN CERTIFICATE-----"}, {{0x30, 0x01}}}, issued.identity_data};
  const auto bytes = cbor::to_bytes(identity);
  const std::string doc = echo(bytes);
  EXPECT_TRUE(doc.starts_with("{'config': {'user_certificate_chain': [[48, 0, 255]], 'trust_anchors_pem': "
                              "['-----BEGIN CERTIFICATE-----'], 'permission_certificates': [[48, 1]]}, "
                              "'identity_data': {"))
      << doc;
  // The identity data is written in place as its own record, not as its envelope.
  Writer fields;
  issued.identity_data.fields().write_cbor(fields);
  const auto field_bytes = fields.take();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - static_cast<std::ptrdiff_t>(field_bytes.size()), bytes.end()),
            field_bytes);
  EXPECT_EQ(cbor::from_bytes<Identity<ZsoqCertificateConfig>>(bytes), identity);

  // Other accepted forms: byte-string keys, and the array [config, identity data].
  const auto config_bytes = cbor::to_bytes(identity.config);
  auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto byte_keys = join({unhex("a2 46"), {'c', 'o', 'n', 'f', 'i', 'g'}, config_bytes, unhex("4d"),
                               {'i', 'd', 'e', 'n', 't', 'i', 't', 'y', '_', 'd', 'a', 't', 'a'}, field_bytes});
  EXPECT_EQ(cbor::from_bytes<Identity<ZsoqCertificateConfig>>(byte_keys), identity);
  EXPECT_EQ(cbor::from_bytes<Identity<ZsoqCertificateConfig>>(join({unhex("82"), config_bytes, field_bytes})), identity);
  EXPECT_EQ(cbor::from_bytes<Identity<ZsoqCertificateConfig>>(join({unhex("9f"), config_bytes, field_bytes, unhex("ff")})),
            identity);

  auto short_array = cbor::from_bytes<Identity<ZsoqCertificateConfig>>(join({unhex("81"), config_bytes}));
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message, "invalid length 1, expected struct Identity with 2 elements");
  EXPECT_FALSE(cbor::from_bytes<Identity<ZsoqCertificateConfig>>(join({unhex("83"), config_bytes, field_bytes, unhex("f6")})));
  auto no_data = cbor::from_bytes<Identity<ZsoqCertificateConfig>>(join({unhex("a1 66"), {'c', 'o', 'n', 'f', 'i', 'g'}, config_bytes}));
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().message, "missing field `identity_data`");
}

TEST(CacheRecordsTest, IdentityDataOfACachedConfigurationDecodesOrIsTheTlvError) {
  const auto issued = issued_data(4242);
  WebConfig web = web_config();
  web.identity_data_encoded = issued.serialized;
  X509Config x509;
  x509.identity_data_encoded = issued.serialized;
  InBandConfig in_band;
  in_band.identity_data_encoded = issued.serialized;
  EXPECT_EQ(web.identity_data().value(), issued.identity_data);
  EXPECT_EQ(x509.identity_data().value(), issued.identity_data);
  EXPECT_EQ(in_band.identity_data().value(), issued.identity_data);
  auto bad = web_config().identity_data();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AuthClientError::Kind::Tlv);
  EXPECT_EQ(bad.error().message(), "Parsing TLV failed");
  EXPECT_TRUE(bad.error().debug().starts_with("Tlv(")) << bad.error().debug();
}

TEST(CacheRecordsTest, TheTlsPublicKeyIsTheUserCertificatesKeyInAPublicKeyEnvelope) {
  test_support::TempDir dir;
  const std::string d = test_support::shell_quote(dir.path().string());
  test_support::run_checked("cd " + d +
                            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec.key"
                            " -out ec.pem -subj /CN=peer -days 2 2>/dev/null"
                            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem -subj /CN=peer"
                            " -days 2 2>/dev/null");
  // The subject key's bit string as openssl shows it: the last 65 bytes of the DER public key.
  const std::string point = test_support::run_checked(
      "openssl x509 -in " + d + "/ec.pem -pubkey -noout | openssl pkey -pubin -outform DER | tail -c 65 | xxd -p | tr -d '\\n'");
  auto read_text = [&](const char* name) {
    auto bytes = test_support::read_file(dir / name);
    return std::string(bytes.begin(), bytes.end());
  };
  Identity<X509Config> identity;
  identity.config.user_certificate_pem = read_text("ec.pem");
  auto tlv = identity.local_tls_public_key_tlv();
  ASSERT_TRUE(tlv) << tlv.error().message();
  // The point as the certificate holds it, in an envelope the peer-key reader takes as a P-256
  // public key.
  ASSERT_EQ(point.size(), 130u);
  EXPECT_TRUE(hex(*tlv).ends_with(point)) << hex(*tlv);
  EXPECT_TRUE(keys::RemotePeerKey::from_pub_key_bytes_tlv(*tlv)) << hex(*tlv);

  for (std::string pem : {read_text("rsa.pem"), std::string("not a certificate"), std::string()}) {
    identity.config.user_certificate_pem = pem;
    auto refused = identity.local_tls_public_key_tlv();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AuthClientError::Kind::InvalidCertificate);
  }
}
}  // namespace
}  // namespace zelto::auth::client
