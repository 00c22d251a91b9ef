#include "auth/link/config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::auth::link {
namespace {

using test_support::hex;
using test_support::run_python;
using test_support::unhex;

const ZsoqCertificateConfig kSample{{{1, 2, 3}, {}}, {"-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n"},
                                    {{0xFF}}};

// The CBOR bytes python3-cbor2 writes for a Python literal.
std::vector<std::uint8_t> cbor2(const std::string& literal) {
  return unhex(run_python("import cbor2; print(cbor2.dumps(" + literal + ").hex(), end='')"));
}

TEST(ZsoqCertificateConfig, CborWritesBytesAsArraysOfByteValuesInFieldOrder) {
  auto bytes = kSample.to_cbor();
  // cbor2 reads it back as the same structure, keys in order, certificates as integer lists.
  EXPECT_EQ(run_python("import cbor2,sys; d = cbor2.loads(bytes.fromhex(sys.argv[1])); print(list(d.items()))",
                       hex(bytes)),
            "[('user_certificate_chain', [[1, 2, 3], []]), ('trust_anchors_pem', ['-----BEGIN "
            "CERTIFICATE-----\\nAA==\\n-----END CERTIFICATE-----\\n']), ('permission_certificates', [[255]])]\n");
  // Same bytes as cbor2 writes for that structure (shortest heads, definite lengths).
  EXPECT_EQ(hex(bytes), hex(cbor2("{'user_certificate_chain': [[1, 2, 3], []], 'trust_anchors_pem': ['-----BEGIN "
                                  "CERTIFICATE-----\\nAA==\\n-----END CERTIFICATE-----\\n'], "
                                  "'permission_certificates': [[255]]}")));
  EXPECT_EQ(ZsoqCertificateConfig::from_cbor(bytes), kSample);
}

TEST(ZsoqCertificateConfig, CborReaderTakesMapsOrArraysAndNamesWhatIsWrong) {
  struct Case {
    const char* label;
    std::string literal;
    std::optional<std::string> error;  // absent: reads as kSample's shape below
  };
  const std::string chain = "[[1, 2, 3], []]";
  const std::string anchors = "['-----BEGIN CERTIFICATE-----\\nAA==\\n-----END CERTIFICATE-----\\n']";
  const std::string perms = "[[255]]";
  const Case cases[] = {
      {"other keys are skipped", "{'x': {'deep': [1]}, 'user_certificate_chain': " + chain + ", 'trust_anchors_pem': " +
                                     anchors + ", 7: 1, 'permission_certificates': " + perms + "}",
       std::nullopt},
      {"keys in another order", "{'permission_certificates': " + perms + ", 'trust_anchors_pem': " + anchors +
                                    ", 'user_certificate_chain': " + chain + "}",
       std::nullopt},
      {"byte strings are taken too", "{'user_certificate_chain': [b'\\x01\\x02\\x03', b''], 'trust_anchors_pem': " +
                                         anchors + ", 'permission_certificates': [b'\\xff']}",
       std::nullopt},
      {"an array of the three", "[" + chain + ", " + anchors + ", " + perms + "]", std::nullopt},
      {"a tag in front", "cbor2.CBORTag(55799, [" + chain + ", " + anchors + ", " + perms + "])", std::nullopt},
      {"first missing field is named", "{'permission_certificates': []}", "missing field `user_certificate_chain`"},
      {"missing anchors", "{'user_certificate_chain': [], 'permission_certificates': []}",
       "missing field `trust_anchors_pem`"},
      {"missing permissions", "{'user_certificate_chain': [], 'trust_anchors_pem': []}",
       "missing field `permission_certificates`"},
      {"short array", "[" + chain + ", " + anchors + "]", "invalid length 2, expected struct ZsoqCertificateConfig with 3 elements"},
      {"long array", "[" + chain + ", " + anchors + ", " + perms + ", []]",
       "invalid length 4, expected struct ZsoqCertificateConfig with 3 elements"},
      {"a byte value over 255", "{'user_certificate_chain': [[256]], 'trust_anchors_pem': [], 'permission_certificates': []}",
       "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = ZsoqCertificateConfig::from_cbor(cbor2(c.literal));
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, kSample);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, *c.error);
    }
  }
  // A key given twice (which no Python dict can write).
  std::vector<std::uint8_t> dup;
  cbor::Writer w(dup);
  w.map(4);
  w.text("user_certificate_chain");
  w.array(0);
  w.text("trust_anchors_pem");
  w.array(0);
  w.text("trust_anchors_pem");
  w.array(0);
  w.text("permission_certificates");
  w.array(0);
  auto r = ZsoqCertificateConfig::from_cbor(dup);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "duplicate field `trust_anchors_pem`");
}

TEST(ZsoqCertificateConfig, JsonFormMatchesTheCertificateResponse) {
  auto text = boost::json::serialize(kSample.to_json());
  EXPECT_EQ(run_python("import json,sys; print(list(json.loads(sys.argv[1]).items()))", test_support::shell_quote(text)),
            "[('user_certificate_chain', [[1, 2, 3], []]), ('trust_anchors_pem', ['-----BEGIN "
            "CERTIFICATE-----\\nAA==\\n-----END CERTIFICATE-----\\n']), ('permission_certificates', [[255]])]\n");
  EXPECT_EQ(ZsoqCertificateConfig::from_json(boost::json::parse(text)), kSample);
  struct Case {
    std::string json;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"([[[1,2,3],[]],["-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n"],[[255]]])", std::nullopt},
      {R"({"extra":1,"user_certificate_chain":[[1,2,3],[]],"trust_anchors_pem":["-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n"],"permission_certificates":[[255]]})",
       std::nullopt},
      {R"([[],[]])", "invalid length 2, expected struct ZsoqCertificateConfig with 3 elements"},
      {R"([[],[],[],[]])", "trailing characters"},
      {R"({"user_certificate_chain":[],"permission_certificates":[]})", "missing field `trust_anchors_pem`"},
      {R"({"user_certificate_chain":[[-1]],"trust_anchors_pem":[],"permission_certificates":[]})",
       "invalid value: expected u8"},
  };
  for (const auto& c : cases) {
    auto r = ZsoqCertificateConfig::from_json(boost::json::parse(c.json));
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
      EXPECT_EQ(*r, kSample);
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

}  // namespace
}  // namespace zelto::auth::link
