#include "auth/client/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/keys/peer_key.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::auth::client {
namespace {

using manual_identity::UtcDateTime;
using test_support::hex;
using test_support::unhex;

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

}  // namespace
}  // namespace zelto::auth::client
