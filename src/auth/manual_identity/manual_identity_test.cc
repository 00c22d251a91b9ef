/*
 * Checks the manual identity reader and writer against records built by Python's CBOR library, and
 * the date parser and X.509 error texts against tables of their own. One embedded script builds
 * every record under a name; records() runs it on first use and keeps the parsed output, and the
 * identity tests fetch their PEM text from it by name. Reading is judged by field values or by the
 * refusal's text. Writing is judged by reading the result back, first in C++ and then in Python.
 */
#include "auth/manual_identity/manual_identity.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::auth::manual_identity {
namespace {

using test_support::run_python;
using test_support::shell_quote;

// Records written by an outside CBOR encoder, in their PEM text form.
const char* const kMakeRecords = R"(
import sys, json, base64, cbor2, datetime

def pem(body, label="ZELTO IDENTITY", eol="\n"):
    b = base64.b64encode(body).decode()
    lines = [b[i:i + 64] for i in range(0, len(b), 64)]
    return eol.join(["-----BEGIN %s-----" % label] + lines + ["-----END %s-----" % label, ""])

def arr(b): return list(b)

x509 = {"private_key": arr(b"\x01\x02"), "my_certificate": arr(b"\x30\x03"),
        "ca_certificates": [arr(b"\x30\x04"), arr(b"\x30\x05")], "sub_authority_certificate": None,
        "metadata": {"issuer": "test"}}
inband = {"inband_certificate": {"v": 1, "p": b"\x25\x01", "k": b"\x02" * 33, "s": b"\x00" * 64},
          "inband_ca_pubkey_keys": [arr(b"\x02" * 33)], "metadata": {}}
zsoq = {"config": [[], [], []], "identity_data": {"app_name": "a", "site_id": 1, "permission": {}}}
v1 = {"app_id": "My-App", "private_key": arr(b"\x42\x43"), "expiry": "2030-01-01T01:00:00.5+01:00",
      "identity_data": arr(b"\x25\x02\xa0\xa0")}
full = dict(v1, inband_auth=inband, x509_auth=x509, zsoq_auth=zsoq,
            jwt_auth={"OnlineAuth": {"url": "https://auth.example", "provider": "p", "token_credential": "c"}})

def stored(d, version=1, **kw):
    r = {"version": version}
    r.update(d)
    r.update(kw)
    return cbor2.dumps(r)

def items(d): return b"".join(cbor2.dumps(k) + cbor2.dumps(v) for k, v in d.items())

no_expiry = dict(v1); del no_expiry["expiry"]
records = {
    "full": pem(stored(full)),
    "minimal": pem(stored(v1)),
    "crlf": pem(stored(v1), eol="\r\n"),
    "text_around": "an identity:\n" + pem(stored(v1)) + "\nend\n",
    "extra_keys": pem(stored(dict(v1, newer_field=[1, 2], x509_auth=dict(x509, later={"a": 1})))),
    "x509_null": pem(stored(v1, x509_auth=None, jwt_auth=None)),
    "jwt_static": pem(stored(v1, jwt_auth={"Static": {"jwt": "ready"}})),
    "jwt_static_array": pem(stored(v1, jwt_auth={"Static": ["ready"]})),
    "jwt_by_index": pem(stored(v1, jwt_auth={1: {"jwt": "ready"}})),
    "version_eight_bytes": pem(bytes([0xa0 + len(v1) + 1]) + cbor2.dumps("version") + b"\x1b" +
                               (1).to_bytes(8, "big") + items(v1)),
    "indefinite_map": pem(b"\xbf" + cbor2.dumps("version") + b"\x01" + items(v1) + b"\xff"),
    "version_last": pem(bytes([0xa0 + len(v1) + 1]) + items(v1) + cbor2.dumps("version") + b"\x01"),

    "label_case": pem(stored(v1), label="Zelto Identity"),
    "label_other": pem(stored(v1), label="CERTIFICATE"),
    "version_2": pem(stored(full, version=2)),
    "version_0": pem(stored(v1, version=0)),
    "no_expiry": pem(stored(no_expiry)),
    "expiry_not_rfc3339": pem(stored(dict(v1, expiry="2030-01-01"))),
    "key_as_byte_string": pem(stored(dict(v1, private_key=b"\x42\x43"))),
    "byte_over_255": pem(stored(dict(v1, private_key=[1, 256]))),
    "jwt_other_variant": pem(stored(v1, jwt_auth={"Other": {"jwt": "x"}})),
    "jwt_index_2": pem(stored(v1, jwt_auth={2: {"jwt": "x"}})),
    "jwt_two_entries": pem(stored(v1, jwt_auth={"Static": {"jwt": "x"}, "OnlineAuth": ["u", "p", "c"]})),
    "jwt_online_missing_key": pem(stored(v1, jwt_auth={"OnlineAuth": {"url": "u", "provider": "p"}})),
    "inband_certificate_text": pem(stored(v1, inband_auth=dict(inband, inband_certificate="cert"))),
    "duplicate_app_id": pem(bytes([0xa0 + len(v1) + 2]) + cbor2.dumps("version") + b"\x01" + items(v1) +
                            cbor2.dumps("app_id") + cbor2.dumps("again")),

    "version_65536": pem(stored(v1, version=65536)),
    "version_negative": pem(stored(v1, version=-1)),
    "version_text": pem(stored(v1, version="1")),
    "no_version": pem(cbor2.dumps(v1)),
    "duplicate_version": pem(bytes([0xa0 + len(v1) + 2]) + cbor2.dumps("version") + b"\x01" + items(v1) +
                             cbor2.dumps("version") + b"\x01"),
    "not_a_map": pem(cbor2.dumps([1, v1])),
    "trailing_bytes": pem(stored(v1) + b"\x00"),
    "not_cbor": pem(b"\xff\xff"),
    "not_pem": "no block here",
}
expiry = datetime.datetime.fromisoformat("2030-01-01T01:00:00.5+01:00")
print(json.dumps({"records": records, "expiry_seconds": int(expiry.timestamp())}))
)";

// The script's output after parsing. The lookup goes through at(), which throws for a name the
// script did not produce, so a misspelled record name fails its test.
struct Records {
  boost::json::object records;
  std::int64_t expiry_seconds = 0;
  std::string operator[](const char* name) const { return std::string(records.at(name).as_string()); }
};

const Records& records() {
  // The static is filled once, so Python runs a single time for all tests of the process. If the
  // script's output does not parse, the exception leaves it unset and the next call tries again.
  static const Records r = [] {
    auto v = boost::json::parse(run_python(kMakeRecords)).as_object();
    return Records{v.at("records").as_object(), v.at("expiry_seconds").as_int64()};
  }();
  return r;
}

TEST(ManualIdentity, ReadsAFullRecordFromAnOutsideWriter) {
  auto id = ManualIdentity::from_pem_string(records()["full"]);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  const ManualIdentityV1& v = id->v1;
  EXPECT_EQ(v.app_id, "My-App");
  EXPECT_EQ(v.private_key.bytes, (std::vector<std::uint8_t>{0x42, 0x43}));
  // 01:00:00.5+01:00 is 00:00:00.5 in UTC. The script's int() cuts the timestamp to whole seconds,
  // so the half second is added here as nanoseconds.
  EXPECT_EQ(v.expiry, (UtcDateTime{records().expiry_seconds, 500'000'000}));
  EXPECT_EQ(v.identity_data.bytes, (std::vector<std::uint8_t>{0x25, 0x02, 0xa0, 0xa0}));
  ASSERT_TRUE(v.x509_auth.has_value());
  EXPECT_EQ(v.x509_auth->my_certificate.bytes, (std::vector<std::uint8_t>{0x30, 0x03}));
  EXPECT_EQ(v.x509_auth->ca_certificates.size(), 2u);
  EXPECT_EQ(v.x509_auth->sub_authority_certificate, std::nullopt);
  EXPECT_EQ(v.x509_auth->metadata, (std::map<std::string, std::string>{{"issuer", "test"}}));
  ASSERT_TRUE(v.inband_auth.has_value());
  // The certificate is kept as the writer's map, for the in-band reader.
  EXPECT_EQ(test_support::hex(v.inband_auth->inband_certificate.encoded).substr(0, 10), "a461760161");
  EXPECT_EQ(v.inband_auth->inband_ca_pubkey_keys.at(0).bytes, std::vector<std::uint8_t>(33, 2));
  ASSERT_TRUE(v.zsoq_auth.has_value());
  // The configuration is held as CBOR: 83 opens an array of three items and each 80 is an empty
  // array, which matches [[], [], []] in the script.
  EXPECT_EQ(test_support::hex(v.zsoq_auth->config.encoded), "83808080");
  ASSERT_TRUE(v.jwt_auth.has_value());
  EXPECT_EQ(v.jwt_auth->value,
            (std::variant<JwtAuthV1::OnlineAuth, JwtAuthV1::Static>{
                JwtAuthV1::OnlineAuth{"https://auth.example", "p", "c"}}));
}

// What the reader makes of each record: the fields that matter, or the refusal's text.
TEST(ManualIdentity, ReaderAcceptsAndRefuses) {
  // The one value behind three spellings: a map with named fields, an array with the fields in
  // order, and the variant chosen by index 1 instead of its name.
  const JwtAuthV1 ready{JwtAuthV1::Static{"ready"}};
  struct Accepted {
    const char* name;
    std::optional<JwtAuthV1> jwt;
  };
  // The same minimal identity in different outer forms or with additions. version_eight_bytes
  // stores the 1 as an eight-byte integer though the head byte could hold it; its map head, 0xa0 +
  // 4 + 1 = 0xa5, counts four identity fields and the version. indefinite_map has no count and
  // ends at the break byte 0xff. version_last puts the version behind the other keys, so the
  // reader cannot depend on key order.
  for (const Accepted& c : std::initializer_list<Accepted>{{"minimal", std::nullopt},
                                                           {"crlf", std::nullopt},
                                                           {"text_around", std::nullopt},
                                                           {"extra_keys", std::nullopt},
                                                           {"x509_null", std::nullopt},
                                                           {"jwt_static", ready},
                                                           {"jwt_static_array", ready},
                                                           {"jwt_by_index", ready},
                                                           {"version_eight_bytes", std::nullopt},
                                                           {"indefinite_map", std::nullopt},
                                                           {"version_last", std::nullopt}}) {
    auto id = ManualIdentity::from_pem_string(records()[c.name]);
    ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().message;
    EXPECT_EQ(id->v1.app_id, "My-App") << c.name;
    EXPECT_EQ(id->v1.jwt_auth, c.jwt) << c.name;
    EXPECT_EQ(id->v1.inband_auth, std::nullopt) << c.name;
    // extra_keys is the one record here with X.509 credentials; x509_null has the same key with a
    // null value, which must read as absent.
    EXPECT_EQ(id->v1.x509_auth.has_value(), std::string_view(c.name) == "extra_keys") << c.name;
  }

  struct Refused {
    const char* name;
    const char* message;
  };
  // version_2 carries a full record that reads well as version 1, so its number alone causes the
  // refusal. Faults in the other fields share one text, be it a byte of 256, a second app_id or a
  // JWT map of two entries. Faults in the version itself get a specific text: 65536 is one above
  // the largest 16-bit value, so it is a range error and not an unrecognized version.
  const Refused refused[] = {
      {"label_case", "Wrong tag"},
      {"label_other", "Wrong tag"},
      {"version_2", "Unrecognized version tag"},
      {"version_0", "Unrecognized version tag"},
      {"no_expiry", "Data stored does not match version tag"},
      {"expiry_not_rfc3339", "Data stored does not match version tag"},
      {"key_as_byte_string", "Data stored does not match version tag"},
      {"byte_over_255", "Data stored does not match version tag"},
      {"jwt_other_variant", "Data stored does not match version tag"},
      {"jwt_index_2", "Data stored does not match version tag"},
      {"jwt_two_entries", "Data stored does not match version tag"},
      {"jwt_online_missing_key", "Data stored does not match version tag"},
      {"inband_certificate_text", "Data stored does not match version tag"},
      {"duplicate_app_id", "Data stored does not match version tag"},
      {"version_65536", "invalid value: integer `65536`, expected u16"},
      {"version_negative", "invalid value: integer `-1`, expected u16"},
      {"version_text", "invalid type: string \"1\", expected u16"},
      {"no_version", "missing field `version`"},
      {"duplicate_version", "duplicate field `version`"},
      {"not_a_map", "invalid type: sequence, expected struct ManualIdentityStoredFormat"},
  };
  for (const Refused& c : refused) {
    auto id = ManualIdentity::from_pem_string(records()[c.name]);
    ASSERT_FALSE(id.has_value()) << c.name;
    EXPECT_EQ(id.error().message, c.message) << c.name;
  }
  // The CBOR reader's and the PEM reader's own texts.
  for (const char* name : {"trailing_bytes", "not_cbor", "not_pem"}) {
    // trailing_bytes is a valid record with one more zero byte inside the base64, not_cbor starts
    // with a break byte that closes nothing, and not_pem has no BEGIN line. Their exact wording is
    // left open.
    auto id = ManualIdentity::from_pem_string(records()[name]);
    ASSERT_FALSE(id.has_value()) << name;
    EXPECT_FALSE(id.error().message.empty()) << name;
    // Both version messages contain "version tag", so this single search rules out either of them
    // as the reason for the refusal.
    EXPECT_EQ(id.error().message.find("version tag"), std::string::npos) << name << ": " << id.error().message;
  }
}

// Reading back through the same module would miss a mistake that reader and writer share, so the
// text also goes through Python's decoder.
TEST(ManualIdentity, WrittenFormReadsInAnOutsideDecoder) {
  auto id = ManualIdentity::from_pem_string(records()["full"]);
  ASSERT_TRUE(id.has_value());
  const std::string pem = id->to_pem_string();
  EXPECT_EQ(pem.find('\r'), std::string::npos);
  EXPECT_TRUE(pem.starts_with("-----BEGIN ZELTO IDENTITY-----\n"));
  auto again = ManualIdentity::from_pem_string(pem);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *id);
  // The script drops the BEGIN and END lines and decodes what is between them. Printing the first
  // key shows that the version is written first, and the last item tells a null sub-authority
  // certificate from an omitted one. The PEM text is quoted because it contains spaces and line
  // breaks.
  const std::string out = run_python(R"(
import sys, base64, cbor2, json
lines = sys.argv[1].strip().split("\n")
assert all(len(l) <= 64 for l in lines)
d = cbor2.loads(base64.b64decode("".join(lines[1:-1])))
print(json.dumps([list(d.keys())[0], d["version"], d["expiry"], d["private_key"], d["jwt_auth"],
                  d["x509_auth"]["sub_authority_certificate"] if "sub_authority_certificate" in d["x509_auth"] else "absent"]))
)",
                                     shell_quote(pem));
  // The private key returns as the list [66, 67], that is 0x42 and 0x43; a byte string would make
  // json.dumps raise. The closing null shows that the X.509 record writes its empty optional
  // instead of leaving it out.
  EXPECT_EQ(out,
            R"(["version", 1, "2030-01-01T00:00:00.5Z", [66, 67], {"OnlineAuth": {"url": "https://auth.example", )"
            R"("provider": "p", "token_credential": "c"}}, null])"
            "\n");
}

TEST(ManualIdentity, ExpiryTakesRfc3339WithAnyOffset) {
  struct Case {
    const char* text;
    std::optional<UtcDateTime> value;
  };
  // Seconds round down and nanos count forward from them, so half a second before the epoch is -1
  // and 500,000,000. An offset is subtracted: 12:00:00+05:30 is 06:30:00 UTC. The refused texts
  // break one rule each: 29 February outside a leap year, hour 24, no offset, a point without
  // digits, an offset without its colon, a trailing space and a two-digit year.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", UtcDateTime{0, 0}},
      {"1970-01-01t00:00:01.000000001z", UtcDateTime{1, 1}},
      {"1970-01-01 01:00:00+01:00", UtcDateTime{0, 0}},
      {"1969-12-31T23:59:59.5-00:00", UtcDateTime{-1, 500'000'000}},
      {"9999-12-31T23:59:59Z", UtcDateTime{253402300799, 0}},
      {"0000-01-01T00:00:00Z", UtcDateTime{-62167219200, 0}},
      {"2024-02-29T12:00:00+05:30", UtcDateTime{1709188200, 0}},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T00:00:00", std::nullopt},
      {"2030-01-01T00:00:00.Z", std::nullopt},
      {"2030-01-01T00:00:00+0100", std::nullopt},
      {"2030-01-01T00:00:00Z ", std::nullopt},
      {"30-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UtcDateTime::parse_rfc3339(c.text), c.value) << c.text;
    if (c.value) {
      // The written text may differ from the input, as 01:00:00+01:00 becomes 00:00:00Z; the
      // instant is what must survive the round trip.
      EXPECT_EQ(UtcDateTime::parse_rfc3339(c.value->rfc3339()), c.value) << c.value->rfc3339();
    }
  }
  // Second -1 belongs to the previous day, so the date must come from rounding down, and the zeros
  // after .5 are not written.
  EXPECT_EQ(UtcDateTime(-1, 500'000'000).rfc3339(), "1969-12-31T23:59:59.5Z");
}

TEST(ManualIdentity, X509DecodeErrorTexts) {
  using E = X509AuthV1DecodeError;
  struct Case {
    E error;
    const char* message;
    const char* debug;
  };
  // The two indexes of the DER error differ, 3 and 4, so swapping them would change both texts. In
  // the debug form a single value stands in parentheses, while an index together with a text is
  // written as named fields in braces.
  const Case cases[] = {
      {E::no_user_certificate(), "X.509 identity does not contain a user certificate", "NoUserCertificate"},
      {E::invalid_user_certificate("bad base64"), "invalid X.509 user certificate PEM: bad base64",
       "InvalidUserCertificate(\"bad base64\")"},
      {E::no_ca_certificates(), "X.509 identity does not contain any trust certificates", "NoCaCertificates"},
      {E::no_ca_certificate(2), "X.509 trust certificate PEM at index 2 contains no certificates", "NoCaCertificate(2)"},
      {E::invalid_ca_certificate(1, "bad"), "invalid X.509 trust certificate PEM at index 1: bad",
       "InvalidCaCertificate { index: 1, source: \"bad\" }"},
      {E::invalid_ca_certificate_der(3, 4, "short"),
       "invalid X.509 trust certificate DER at PEM index 3, certificate index 4: short",
       "InvalidCaCertificateDer { pem_index: 3, certificate_index: 4, error: \"short\" }"},
      {E::no_subauthority_certificate(), "X.509 identity does not contain a subauthority certificate",
       "NoSubauthorityCertificate"},
      {E::invalid_subauthority_certificate("x"), "invalid X.509 subauthority certificate PEM: x",
       "InvalidSubauthorityCertificate(\"x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(E::invalid_ca_certificate(1, "bad").source(), "bad");
  // The DER error's text appears in message() and debug() but is not offered as a source; its
  // debug field is named error accordingly.
  EXPECT_EQ(E::invalid_ca_certificate_der(3, 4, "short").source(), std::nullopt);
}

}  // namespace
}  // namespace zelto::auth::manual_identity
