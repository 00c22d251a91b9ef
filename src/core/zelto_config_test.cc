/*
 * Tests the configuration's encodings and the identity made from each connection mode. Python's
 * cbor2 builds the inputs and decodes the outputs, so a mistake shared by the project's own reader
 * and writer would still show. The openssl command supplies private keys, so both tools must be
 * available where the tests run. Error texts are compared literally, which makes their wording
 * part of what is tested.
 */
#include "core/zelto_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "types/value/value_json.h"

namespace zelto::core {
namespace {

using auth::identity_config::IdentityConfig;
using auth::identity_config::ValidatedPrivateKey;

// python3-cbor2 as the outside oracle. `expr` is a Python expression of bytes, with d = dumps.
std::vector<std::uint8_t> py_bytes(const std::string& expr) {
  // The bytes come back as hex text because the script's output is captured as a string: d(5)
  // prints "05", which becomes the single byte 5.
  return test_support::unhex(test_support::run_python(
      "import sys\nfrom cbor2 import dumps as d\nsys.stdout.write((" + expr + ").hex())\n"));
}

// Decodes what we wrote, printed as JSON with the keys in the order written.
std::string py_decode(const std::vector<std::uint8_t>& bytes) {
  // The separators drop the spaces json.dumps would add, so the result can be compared with
  // compact literals. Python dictionaries keep insertion order, so the order of the members is
  // checked too.
  return test_support::run_python("import cbor2,json,sys\nsys.stdout.write(json.dumps(cbor2.loads(bytes.fromhex('" +
                                  test_support::hex(bytes) + "')), separators=(',',':')))\n");
}

// Makes a new key on every call, so a test that compares keys must keep the one it got. The DER
// output is turned into hex and stripped of blanks to pass through a text result.
ValidatedPrivateKey p256_key() {
  auto der = test_support::unhex(test_support::run_checked(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | openssl pkcs8 -topk8 -nocrypt "
      "-outform DER | od -An -v -tx1 | "
      "tr -d ' \\n'"));
  auto key = ValidatedPrivateKey::try_from(der);
  if (!key) ADD_FAILURE() << "openssl gave no P-256 key";
  return std::move(*key);
}

// Sets every optional member, so the encoded top-level map has all six. One parameter has a secret
// name and one a plain name, to show both treatments side by side.
ZeltoConfig full_config() {
  ZeltoConfig c = ZeltoConfig::quick_start_default();
  c.database_id = DatabaseId{"my-app"};
  c.connect.mode = ZeltoConfigConnect::LumePeersOnly{p256_key()};
  c.persistence_directory = "/data/zelto";
  c.legacy_persistence_directory = "old";
  c.experimental.passphrase.emplace(std::string("hunter2"));
  c.system_parameters.insert_or_assign("sqlite_batch_size", types::Value(5));
  c.system_parameters.insert_or_assign("remote_access_token", types::Value("tok-123"));
  return c;
}

// Without optional members only the three required ones are written, and experimental appears as
// an empty map. As no secret is set, the record also survives the way back unchanged.
TEST(ZeltoConfigCbor, QuickStartDefaultIsThreeMembers) {
  auto bytes = ZeltoConfig::quick_start_default().to_cbor();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(py_decode(*bytes),
            R"({"database_id":"00000000-0000-0000-0000-000000000000","connect":{"type":"lume_peers_only"},)"
            R"("experimental":{}})");
  auto back = ZeltoConfig::from_cbor(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, ZeltoConfig::quick_start_default());
}

TEST(ZeltoConfigCbor, SecretsAreWrittenRedactedAndRefusedWhenReadBack) {
  const ZeltoConfig c = full_config();
  auto bytes = c.to_cbor();
  ASSERT_TRUE(bytes.has_value());
  // CBOR keeps the order of the struct's members, but the parameters come out sorted by name:
  // remote_access_token was inserted second and is written first.
  EXPECT_EQ(py_decode(*bytes),
            R"({"database_id":"my-app","connect":{"type":"lume_peers_only","private_key":"[REDACTED]"},)"
            R"("persistence_directory":"/data/zelto","legacy_persistence_directory":"old",)"
            R"("experimental":{"passphrase":"[REDACTED]"},)"
            R"("system_parameters":{"remote_access_token":"[REDACTED]","sqlite_batch_size":5}})");
  // The key comes before the passphrase, so it is the one refused.
  auto back = ZeltoConfig::from_cbor(*bytes);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message, prevent_redacted_message());
  // Spells the message out, since the comparison above would hold for any wording the function
  // returned.
  EXPECT_EQ(prevent_redacted_message(),
            "Attempting to use the literal string '[REDACTED]' as an input; this almost certainly indicates a logic "
            "error.");

  auto json = c.to_json();
  ASSERT_TRUE(json.has_value());
  // In JSON the members of each object are sorted, so connect precedes database_id and private_key
  // precedes type.
  EXPECT_EQ(types::to_json_string(*json),
            R"({"connect":{"private_key":"[REDACTED]","type":"lume_peers_only"},"database_id":"my-app",)"
            R"("experimental":{"passphrase":"[REDACTED]"},"legacy_persistence_directory":"old",)"
            R"("persistence_directory":"/data/zelto",)"
            R"("system_parameters":{"remote_access_token":"[REDACTED]","sqlite_batch_size":5}})");
}

TEST(ZeltoConfigCbor, SmuggledIdentityCannotBeWritten) {
  ZeltoConfig c = ZeltoConfig::quick_start_default();
  c.connect.mode = ZeltoConfigConnect::SmuggledIdentityConfig{auth::identity_config::OfflinePlaygroundIdentityConfig{}};
  const std::string message = "the enum variant ZeltoConfigConnect::SmuggledIdentityConfig cannot be serialized";
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  auto written = c.serialize(w);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, message);
  // Shows that the refusal comes before the first byte, so a caller's buffer holds no partial
  // record.
  EXPECT_TRUE(out.empty());
  ASSERT_FALSE(c.to_json().has_value());
  EXPECT_EQ(c.to_json().error().message, message);
}

// Hostile and unusual inputs, made by cbor2 (byte-level pieces where cbor2 would not write them:
// indefinite lengths and repeated keys).
TEST(ZeltoConfigCbor, ReadingRefusesWhatItMust) {
  // Two encoded pairs without a map head, so each case can put its own in front: b'\xa3' announces
  // three pairs, b'\xa4' four and b'\xa5' five, while b'\xbf' opens an indefinite map that b'\xff'
  // closes.
  const std::string base = "d('database_id')+d('db')+d('connect')+d({'type':'lume_peers_only'})";
  const std::string redacted = prevent_redacted_message();
  // The input is a Python expression for py_bytes, not the encoded bytes themselves.
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
  };
  // The offset in the trailing-data case is the length of the record before the extra byte: 1 for
  // the map head, 12 and 3 for database_id and its value, 8 for connect, 1 + 5 + 16 for the inner
  // map, 13 for experimental and 1 for its empty map, 60 in all. A case that changes those names
  // or values changes the offset as well.
  const std::vector<Case> cases = {
      // Indefinite maps, at the top and inside.
      {"b'\\xbf'+" + base + "+d('experimental')+b'\\xbf\\xff'+b'\\xff'", ""},
      {"b'\\xbf'+d('database_id')+d('db')+d('connect')+b'\\xbf'+d('type')+d('server')+d('url')+d('https://x.example')"
       "+b'\\xff'+d('experimental')+d({})+b'\\xff'",
       ""},
      // Repeated keys.
      {"b'\\xa4'+" + base + "+d('database_id')+d('db2')+d('experimental')+d({})", "duplicate field `database_id`"},
      {"b'\\xa3'+d('database_id')+d('db')+d('connect')+b'\\xa2'+d('type')+d('server')+d('type')+d('server')"
       "+d('experimental')+d({})",
       "duplicate field `type`"},
      {"b'\\xa3'+" + base + "+d('experimental')+b'\\xa2'+d('passphrase')+d('a')+d('passphrase')+d('b')",
       "duplicate field `passphrase`"},
      // Unknown keys, text or not, are skipped with their values.
      {"b'\\xa5'+" + base + "+d('extra')+d([1,{'a':2}])+d(7)+d({'x':[]})+d('experimental')+d({'other':1})", ""},
      // The placeholder where a secret belongs.
      {"d({'database_id':'db','connect':{'type':'lume_peers_only'},'experimental':{'passphrase':'[REDACTED]'}})",
       redacted},
      {"d({'database_id':'db','connect':{'type':'lume_peers_only','private_key':'[REDACTED]'},'experimental':{}})",
       redacted},
      {"d({'database_id':'db','connect':{'type':'lume_peers_only'},'experimental':{},"
       "'system_parameters':{'some_secret':'[REDACTED]'}})",
       redacted},
      // ... but not elsewhere.
      {"d({'database_id':'[REDACTED]','connect':{'type':'lume_peers_only'},'experimental':{},"
       "'system_parameters':{'sqlite_batch_size':'[REDACTED]'}})",
       ""},
      // Members missing, present as null, or of the wrong shape.
      {"d({'database_id':'db','connect':{'type':'lume_peers_only'}})", "missing field `experimental`"},
      {"d({'connect':{'type':'lume_peers_only'},'experimental':{}})", "missing field `database_id`"},
      {"d({'database_id':'db','connect':{'type':'lume_peers_only'},'experimental':{},'persistence_directory':None})",
       ""},
      {"d(['db',{'type':'lume_peers_only'},None,None,{}])", "invalid type: sequence, expected struct ZeltoConfig"},
      {"d({'database_id':'db','connect':{'type':'lume_peers_only'},'experimental':{}})+b'\\x00'",
       "trailing data at offset 60"},
      {"d({'database_id':'db','connect':{'type':'lume_peers_only'},'experimental':{},'system_parameters':{'p':b'x'}})",
       "invalid type: byte array, expected any valid JSON value"},
      // The connection mode.
      {"d({'database_id':'db','connect':'server','experimental':{}})",
       "invalid type: string \"server\", expected internally tagged enum ZeltoConfigConnect"},
      {"d({'database_id':'db','connect':{'url':'https://x.example'},'experimental':{}})", "missing field `type`"},
      {"d({'database_id':'db','connect':{'type':'server'},'experimental':{}})", "missing field `url`"},
      {"d({'database_id':'db','connect':{'type':'cloud'},'experimental':{}})",
       "unknown variant `cloud`, expected `lume_peers_only` or `server`"},
      {"d({'database_id':'db','connect':['server','https://x.example'],'experimental':{}})", ""},
      {"d({'database_id':'db','connect':['server'],'experimental':{}})",
       "invalid length 0, expected struct variant ZeltoConfigConnect::Server with 1 element"},
      {"d({'database_id':'db','connect':['lume_peers_only'],'experimental':{}})", ""},
      {"d({'database_id':'db','connect':{'type':'server','url':'not a url'},'experimental':{}})",
       "relative URL without a base"},
      {"d({'database_id':'db','connect':{'type':'lume_peers_only','private_key':'abc'},'experimental':{}})",
       "Invalid Private Key"},
  };
  for (const auto& c : cases) {
    auto r = ZeltoConfig::from_cbor(py_bytes(c.input));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.input << ": " << (r ? "" : r.error().message);
    } else {
      // Stops the whole test, because the next line reads the error; a wrongly refused input above
      // only records a failure and lets the later cases run.
      ASSERT_FALSE(r.has_value()) << c.input;
      // Only the beginning is compared, so a case may leave out the tail of a longer message.
      EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << c.input;
    }
  }
}

TEST(ZeltoConfigCbor, ReadsWhatTheHostWrites) {
  // The members come in a different order from the one the writer uses, with experimental first
  // and database_id third.
  auto r = ZeltoConfig::from_cbor(py_bytes(
      "d({'experimental':{'passphrase':'s3cret'},'connect':{'type':'server','url':'https://auth.example'},"
      "'database_id':'db','legacy_persistence_directory':'/old','system_parameters':{'a':[1,-2,1.5,None,True]}})"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->experimental.passphrase.has_value());
  EXPECT_EQ(r->experimental.passphrase->expose(), "s3cret");
  // The input has no path, so the slash was added while reading.
  EXPECT_EQ(std::get<ZeltoConfigConnect::Server>(r->connect.mode).url, "https://auth.example/");
  EXPECT_EQ(r->legacy_persistence_directory, std::filesystem::path("/old"));
  EXPECT_FALSE(r->persistence_directory.has_value());
  EXPECT_EQ(types::to_json_string(types::Value(r->system_parameters)), R"({"a":[1,-2,1.5,null,true]})");
  // The parameter values read back as the same JSON values.
  auto again = r->to_cbor();
  ASSERT_TRUE(again.has_value());
  // Searches for a fragment, which leaves the other members out of this check; None and True from
  // the input must come out as null and true.
  EXPECT_EQ(py_decode(*again).find(R"("system_parameters":{"a":[1,-2,1.5,null,true]})") != std::string::npos, true);
}

TEST(ZeltoConfigConnect, IdentityOfEachMode) {
  // Upper-case letters are used on purpose of the comparisons below: the offline identity keeps
  // them, the shared-key one has them in lower case.
  const DatabaseId db{"A1B2C3D4-0000-4000-8000-00000000000A"};
  using namespace auth::identity_config;
  auto offline = ZeltoConfigConnect{ZeltoConfigConnect::LumePeersOnly{}}.try_into_identity(db);
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ(std::get<OfflinePlaygroundIdentityConfig>(*offline).app_id, db.text);

  auto key = p256_key();
  // The key is copied into the mode, so the original remains for the comparison with the
  // identity's key.
  auto shared = ZeltoConfigConnect{ZeltoConfigConnect::LumePeersOnly{key}}.try_into_identity(db);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(std::get<SharedKeyIdentityConfig>(*shared).app_id, "a1b2c3d4-0000-4000-8000-00000000000a");
  EXPECT_EQ(std::get<SharedKeyIdentityConfig>(*shared).private_key, key);

  auto online = ZeltoConfigConnect{ZeltoConfigConnect::Server{"https://auth.example/"}}.try_into_identity(db);
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(std::get<OnlineWithAuthenticationIdentityConfig>(*online).base_url, "https://auth.example/");
  // The same "my-app" id is accepted when a configuration is decoded or encoded. Its form matters
  // only once an identity that needs a UUID is built.
  auto not_uuid =
      ZeltoConfigConnect{ZeltoConfigConnect::Server{"https://auth.example/"}}.try_into_identity(DatabaseId{"my-app"});
  ASSERT_FALSE(not_uuid.has_value());
  EXPECT_EQ(not_uuid.error().message(), "Provided App ID was not a valid UUID");

  // The id "x" is no UUID and differs from db, so equality shows that the carried identity is
  // neither checked nor rewritten.
  const IdentityConfig carried = OfflinePlaygroundIdentityConfig{"x", 3};
  EXPECT_EQ(*ZeltoConfigConnect{ZeltoConfigConnect::SmuggledIdentityConfig{carried}}.try_into_identity(db), carried);
}

TEST(ZeltoConfig, SecretParameterNames) {
  // Covers a secret word at the end of a name, standing alone as in "key", and in upper case as in
  // "Auth_TOKEN".
  for (const char* secret : {"some_secret", "remote_access_token", "db_password", "signing_key", "key", "Auth_TOKEN"}) {
    EXPECT_TRUE(is_secret_parameter_name(secret)) << secret;
  }
  // A secret word that is only part of a longer one does not count: "keys", "tokenizer" and
  // "keyed" leave their names plain, so such parameters are written with their real values.
  for (const char* plain : {"sqlite_batch_size", "max_keys_per_request", "tokenizer_mode", "keyed_cache", ""}) {
    EXPECT_FALSE(is_secret_parameter_name(plain)) << plain;
  }
}

}  // namespace
}  // namespace zelto::core
