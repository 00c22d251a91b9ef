/*
 * Tests identity records against independent tools, so an error shared by this program's writer
 * and reader still shows. Python with cbor2 builds and re-encodes records, and b3sum recomputes
 * the hash; both must be installed where the tests run. The cases cover encoding, hashing, reading
 * from CBOR and JSON in map and array form, refusal of bad records, the choice of app and the
 * issuing of subauthorities. They share one permission and one random peer key, each created on
 * first use, so records built in different places compare equal.
 */
#include "auth/identity_data/identity_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/keys/peer_key.h"
#include "auth/keys/record_envelope.h"
#include "auth/text/base64.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "tlv/envelope.h"

namespace zelto::auth::identity_data::identity_data_test {
namespace {

using test_support::hex;
using test_support::unhex;

// A permission in its canonical CBOR form, as an outside encoder writes it: everything allowed.
const Permission& allow_all() {
  // The static runs Python once per process, however many tests ask for the permission.
  static const Permission p = [] {
    auto bytes = unhex(test_support::run_python(
        "import cbor2,sys\nr={'everything':True,'queries_by_collection':{}}\n"
        "sys.stdout.write(cbor2.dumps({'ql_version':'Zql','remote_query':True,'read':r,'write':r}).hex())\n"));
    return *cbor::from_bytes<Permission>(bytes);
  }();
  return p;
}

const keys::LocalPeerKey& key() {
  // Random, so its bytes differ from run to run and no expected value may spell them out. Being
  // static, it stays the same within a run, which the equality checks rely on.
  static const keys::LocalPeerKey k = keys::LocalPeerKey::random();
  return k;
}

std::span<const std::uint8_t> value_of(const std::vector<std::uint8_t>& encoded) {
  // Static so that the returned span outlives the call. The next call on the same thread replaces
  // t, so a span must be used up or copied before value_of is called again.
  static thread_local tlv::TLV t;
  t = *tlv::decode_strict(encoded);
  return t.value.bytes();
}

IdentityDataFields full_fields() {
  IdentityDataFields f;
  f.app_name = "app-1";
  // Wider than 32 bits, so CBOR needs its eight-byte integer form. The JSON record further down
  // writes the same number in decimal, 78187493520.
  f.site_id = 0x1234567890ULL;
  f.user_id = "user@example.org";
  f.permission = allow_all();
  // Listed out of order to show that the writer sorts the keys; "m" covers an empty value.
  f.user_info = {{"z", "last"}, {"a", "first"}, {"m", ""}};
  // Bytes around the CBOR size step: 23 is the largest number that fits in the head byte, 24 the
  // smallest that needs a second byte, 255 the largest byte.
  f.si = std::vector<std::uint8_t>{0, 23, 24, 255};
  f.subauthority = allow_all();
  f.pk = key().public_key();
  return f;
}

// An outside CBOR encoder, given the same field values, writes the same bytes.
TEST(IdentityData, SerializedFormMatchesAnOutsideEncoder) {
  // cbor2 writes a dict in insertion order, so the script adds the keys in field order and sorts
  // user_info itself. Turning si and pk into lists makes cbor2 write arrays of numbers rather than
  // byte strings. "sub" is a mere flag: the script reuses perm, which works because full_fields
  // gives both fields the same permission.
  const char* script = R"(
import sys, json, cbor2
spec = json.loads(sys.argv[1])
perm = cbor2.loads(bytes.fromhex(spec['perm']))
out = {'app_name': spec['app_name'], 'site_id': spec['site_id']}
if 'user_id' in spec: out['user_id'] = spec['user_id']
out['permission'] = perm
out['user_info'] = dict(sorted(spec['user_info'].items()))
if 'si' in spec: out['si'] = list(bytes.fromhex(spec['si']))
if spec.get('sub'): out['subauthority'] = perm
if 'pk' in spec: out['pk'] = list(bytes.fromhex(spec['pk']))
sys.stdout.write(cbor2.dumps(out).hex())
)";
  IdentityDataFields full = full_fields();
  IdentityDataFields minimal;
  minimal.app_name = std::string(kWildcardAppName);
  minimal.site_id = 23;
  minimal.permission = allow_all();
  minimal.pk = key().public_key();
  for (const auto& f : {full, minimal}) {
    SCOPED_TRACE(f.app_name);
    // The JSON is pasted together without escaping, so the field values used here must not contain
    // quotes or backslashes.
    std::string spec = "{\"app_name\":\"" + f.app_name + "\",\"site_id\":" + std::to_string(f.site_id) +
                       ",\"perm\":\"" + hex(f.permission.cbor) + "\"";
    if (f.user_id) spec += ",\"user_id\":\"" + *f.user_id + "\"";
    spec += ",\"user_info\":{";
    bool first = true;
    for (const auto& [k, v] : f.user_info) {
      spec += (first ? "\"" : ",\"") + k + "\":\"" + v + "\"";
      first = false;
    }
    spec += "}";
    if (f.si) spec += ",\"si\":\"" + hex(*f.si) + "\"";
    if (f.subauthority) spec += ",\"sub\":true";
    if (f.pk) spec += ",\"pk\":\"" + hex(f.pk->bytes()) + "\"";
    spec += "}";
    auto issued = IdentityData(f).issue();
    EXPECT_EQ(issued.serialized[0], 0x25);
    // value_of removes the envelope, since the script produces the bare CBOR.
    EXPECT_EQ(hex(value_of(issued.serialized)), test_support::run_python(script, test_support::shell_quote(spec)));
  }
  // Without user_id, si and subauthority: five entries, in the fixed key order.
  auto minimal_issued = IdentityData(minimal).issue();
  auto bytes = value_of(minimal_issued.serialized);
  // 0xA0 marks a CBOR map and the low bits hold its size: 8 fields less user_id, si and
  // subauthority leave 5.
  EXPECT_EQ(bytes[0], 0xA5);
  auto keys_in_order = test_support::run_python(
      "import sys,cbor2\nprint(' '.join(cbor2.loads(bytes.fromhex(sys.argv[1])).keys()))\n", hex(bytes));
  // The newline comes from Python's print; the other scripts use sys.stdout.write and add none.
  EXPECT_EQ(keys_in_order, "app_name site_id permission user_info pk\n");
}

// The hash is BLAKE3 of the encoded record followed by its length (u64 little-endian), as an
// outside BLAKE3 tool computes it.
TEST(IdentityData, HashMatchesAnOutsideBlake3) {
  test_support::TempDir dir;
  // The second record is all defaults, without even a peer key: issuing does not check the fields.
  for (const auto& f : {full_fields(), IdentityDataFields{}}) {
    auto issued = IdentityData(f).issue();
    auto input = issued.serialized;
    // Appends the length as eight bytes, lowest first. A length of 300, which is 0x012C, would add
    // 2c 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(issued.serialized.size()) >> (8 * i)));
    test_support::write_file(dir / "input", input);
    auto digest = test_support::run_checked("b3sum --no-names " + test_support::shell_quote((dir / "input").string()));
    ASSERT_EQ(issued.serialized_hash.size(), 34u);
    // Two envelope bytes come before the digest. The 64 hex digits are 32 bytes, which makes the
    // 34 checked above; substr also drops the line end that b3sum prints.
    EXPECT_EQ(hex(issued.serialized_hash), "4541" + digest.substr(0, 64));
    EXPECT_EQ(issued.serialized_hash_b64, text::base64_encode(issued.serialized_hash));
    EXPECT_EQ(issued.serialized_hash_b64.size(), 48u);
    EXPECT_TRUE(issued.serialized_hash_b64.ends_with("=="));
    EXPECT_EQ(IdentityData::hash_canonical_serialized_bytes(issued.serialized), issued.serialized_hash);
    // Issuing again gives the same bytes, hash and text.
    auto again = IdentityData(f).issue();
    EXPECT_EQ(again.serialized, issued.serialized);
    EXPECT_EQ(again.serialized_hash_b64, issued.serialized_hash_b64);
  }
}

TEST(IdentityData, RecordsReadBackFromEveryForm) {
  auto full = full_fields();
  auto issued = IdentityData(full).issue();
  auto back = IdentityData::deserialize(issued.serialized);
  ASSERT_TRUE(back) << back.error().debug();
  // Compares every field, so it also shows that the sorted user_info and the number arrays come
  // back unchanged.
  EXPECT_EQ(back->fields(), full);
  EXPECT_EQ(*back->peer_id(), key().public_key());

  // The array form in field order, absent fields as null, from an outside encoder.
  auto array_form = unhex(test_support::run_python(
      "import sys,cbor2\np=cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
      "sys.stdout.write(cbor2.dumps(['app', 7, None, p, {'k':'v'}, None, None, b'\\x01\\x02']).hex())\n",
      hex(allow_all().cbor)));
  auto from_array = IdentityData::deserialize(keys::cbor_envelope(array_form));
  ASSERT_TRUE(from_array) << from_array.error().debug();
  EXPECT_EQ(from_array->fields().app_name, "app");
  EXPECT_EQ(from_array->fields().site_id, 7u);
  EXPECT_FALSE(from_array->fields().user_id);
  EXPECT_EQ(from_array->fields().user_info, (std::map<std::string, std::string>{{"k", "v"}}));
  // The encoder sent pk as a byte string, though write_cbor writes an array of numbers; the reader
  // takes both.
  EXPECT_EQ(from_array->fields().pk, base::PeerPubkey(std::vector<std::uint8_t>{1, 2}));

  // JSON, object and array forms.
  std::string pk_array = "[";
  for (std::size_t i = 0; i < key().public_key().size(); ++i)
    pk_array += (i ? "," : "") + std::to_string(key().public_key().bytes()[i]);
  pk_array += "]";
  const std::string perm_json =
      R"({"ql_version":"Zql","remote_query":true,"read":{"everything":true,"queries_by_collection":{}},"write":{"everything":true,"queries_by_collection":{}}})";
  // Holds the same values as full_fields, with pk as an array of numbers. The unknown "extra" key
  // must be passed over for the comparison with full to hold.
  const std::string json_obj = R"({"app_name":"app-1","site_id":78187493520,"user_id":"user@example.org","permission":)" +
                               perm_json + R"(,"user_info":{"z":"last","a":"first","m":""},"si":[0,23,24,255],"subauthority":)" +
                               perm_json + R"(,"pk":)" + pk_array + R"(,"extra":[1,2]})";
  // Built by hand because the JSON type tag is what leads deserialize to from_json.
  auto from_json = IdentityData::deserialize(tlv::encode_to_vec(tlv::TLV(std::nullopt, {tlv::TypeTag::JSON},
                                                                         std::vector<std::uint8_t>(json_obj.begin(), json_obj.end()))));
  ASSERT_TRUE(from_json) << from_json.error().debug();
  EXPECT_EQ(from_json->fields(), full);
  // Here pk is the key's text form, so this covers the branch that parses a string.
  const std::string json_arr = R"(["app",1,null,)" + perm_json + R"(,{},null,null,")" + key().public_key().to_string() + "\"]";
  auto from_json_array = IdentityData::deserialize(tlv::encode_to_vec(
      tlv::TLV(std::nullopt, {tlv::TypeTag::JSON}, std::vector<std::uint8_t>(json_arr.begin(), json_arr.end()))));
  ASSERT_TRUE(from_json_array) << from_json_array.error().debug();
  EXPECT_EQ(from_json_array->fields().pk, key().public_key());
}

TEST(IdentityData, ReadersRefuseIncompleteAndRepeatedRecords) {
  const std::string perm = hex(allow_all().cbor);
  struct Case {
    std::string label;
    std::string python;  // the CBOR record, built by an outside encoder
    bool ok;
  };
  // Several accepted cases leave out user_info and pk, which are not required. The two array cases
  // sit on either side of the limit: six elements fail, seven pass with pk missing.
  const Case cases[] = {
      {"no permission", "{'app_name':'a','site_id':1,'user_info':{}}", false},
      {"no app_name", "{'site_id':1,'permission':p}", false},
      {"no site_id", "{'app_name':'a','permission':p}", false},
      {"extra key", "{'app_name':'a','site_id':1,'permission':p,'later':[1,2,{}]}", true},
      {"byte string key", "{b'app_name':'a','site_id':1,'permission':p}", true},
      {"pk as a byte string", "{'app_name':'a','site_id':1,'permission':p,'pk':b'\\x02\\x03'}", true},
      {"array of six", "['a',1,None,p,{},None]", false},
      {"array of seven", "['a',1,None,p,{},None,None]", true},
      {"site_id negative", "{'app_name':'a','site_id':-1,'permission':p}", false},
      {"pk byte above 255", "{'app_name':'a','site_id':1,'permission':p,'pk':[256]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cbor = unhex(test_support::run_python(
        "import sys,cbor2\np=cbor2.loads(bytes.fromhex(sys.argv[1]))\nsys.stdout.write(cbor2.dumps(" + c.python + ").hex())\n",
        perm));
    auto r = IdentityData::deserialize(keys::cbor_envelope(cbor));
    // The streamed text explains a mismatch in either direction: an unexpected success or the
    // error found.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "decoded" : r.error().debug());
  }
  // A repeated key (the outside encoder cannot write one).
  cbor::Writer w;
  // The repeated site_id is counted, so the map is well formed and the repeat is its only flaw.
  w.map(4);
  w.text("app_name");
  w.text("a");
  w.text("site_id");
  w.u64(1);
  w.text("permission");
  cbor::encode(w, allow_all());
  w.text("site_id");
  w.u64(2);
  auto dup = IdentityData::deserialize(keys::cbor_envelope(w.take()));
  ASSERT_FALSE(dup);
  // Looks for the message itself, so that a refusal for another reason does not pass.
  EXPECT_NE(dup.error().debug().find("duplicate field `site_id`"), std::string::npos) << dup.error().debug();
  EXPECT_FALSE(IdentityData::deserialize({}));
}

// A record read without "user_info" gets an empty map, which is written back: new bytes, new hash.
TEST(IdentityData, MissingUserInfoIsWrittenBackAsAnEmptyMap) {
  cbor::Writer w;
  // Written by hand because write_cbor always includes user_info.
  w.map(3);
  w.text("app_name");
  w.text("a");
  w.text("site_id");
  w.u64(1);
  w.text("permission");
  cbor::encode(w, allow_all());
  auto received = keys::cbor_envelope(w.take());
  auto record = IdentityData::deserialize(received);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->fields().user_info.empty());
  auto reissued = record->issue();
  EXPECT_NE(reissued.serialized, received);
  // Size 4 in a map head of 0xA0: the three fields received plus the empty user_info.
  EXPECT_EQ(value_of(reissued.serialized)[0], 0xA4);
  // ... "user_info" (69 75736572 5f696e666f) then the empty map.
  EXPECT_TRUE(hex(value_of(reissued.serialized)).ends_with("69757365725f696e666fa0"));
  // This is why a received record is hashed from its own bytes: issuing it again would give a hash
  // that its sender never referred to.
  EXPECT_NE(IdentityData::hash_canonical_serialized_bytes(received), reissued.serialized_hash);
  // A remote record without a peer key reports it instead of failing its caller.
  auto pid = record->peer_id();
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message(), "identity data carries no peer key");
}

TEST(IdentityData, DecideAppBetweenTwoIdentities) {
  // Site, key and permission are the same on both sides, so the app name alone decides the result.
  auto make = [](std::string app) {
    return IdentityData::create(std::move(app), 1, key().public_key(), std::nullopt, allow_all(), {});
  };
  std::string wild(kWildcardAppName);
  struct Case {
    std::string a, b;
    std::optional<std::string> app;
    std::optional<AppRoutingError::Kind> error;
  };
  // Each case sets either app or error, and the loop below chooses its checks by whether app is
  // present. The wildcard is tried on both sides, as the outcome must not depend on which identity
  // is asked.
  const Case cases[] = {
      {wild, wild, std::nullopt, AppRoutingError::Kind::BothWildcards},
      {wild, "tasks", "tasks", std::nullopt},
      {"tasks", wild, "tasks", std::nullopt},
      {"tasks", "tasks", "tasks", std::nullopt},
      {"tasks", "Tasks", std::nullopt, AppRoutingError::Kind::AppNameMismatch},
      // One character more or less than the wildcard name is an ordinary app name.
      {wild + "x", wild.substr(0, 15), std::nullopt, AppRoutingError::Kind::AppNameMismatch},
      {wild + "x", wild, wild + "x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    auto r = make(c.a).decide_app(make(c.b));
    if (c.app) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.app);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.error);
    }
  }
  EXPECT_EQ(kWildcardAppName.size(), 16u);
  EXPECT_TRUE(make(wild).is_wildcard());
  EXPECT_FALSE(make(wild.substr(0, 15)).is_wildcard());
  EXPECT_EQ(make(wild).decide_app(make(wild)).error().message(), "Both identities are wildcards");
  EXPECT_EQ(make("a").decide_app(make("b")).error().message(), "Different app names");
}

TEST(IdentityData, SubauthorityIsIssuedOnlyForANamedApp) {
  auto named = IdentityData::issue_new_subauthority("tasks", 1, key().public_key(), "u", allow_all(), {}, std::nullopt,
                                                    allow_all());
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->identity_data->subauthority);
  // Same arguments as the accepted call apart from the app name, so the refusal can come from
  // nothing else.
  auto wild = IdentityData::issue_new_subauthority(std::string(kWildcardAppName), 1, key().public_key(), "u", allow_all(),
                                                   {}, std::nullopt, allow_all());
  ASSERT_FALSE(wild);
  EXPECT_EQ(wild.error().kind(), IdentityDataError::Kind::WildcardSubauthority);
  auto plain = IdentityData::issue_new("tasks", 1, key().public_key(), "u", allow_all(), {});
  EXPECT_FALSE(plain.identity_data->subauthority);
  // Checks just the start, since the hex after it contains the random key.
  EXPECT_TRUE(plain.debug().starts_with("IssuedIdentityData { serialized: "));
}

}  // namespace
}  // namespace zelto::auth::identity_data::identity_data_test
