// How a listed session's status becomes its data_sync_info document.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "sync_docs/engine/status.h"
#include "types/value/value_json.h"

namespace zelto::sync_docs::engine::status {
namespace {

// The key is 0x03 followed by the bytes 1 to 32. It is the same on each call, which the test needs
// because it calls this once for the expected id and again for each derived document.
types::PeerId remote() {
  std::array<std::uint8_t, 33> key{};
  key[0] = 0x03;
  for (std::size_t i = 1; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return types::PeerId{base::PeerPubkey::from_bytes(key)};
}

// Covers an absent, a true and a false server flag, and numbers that are absent, in range and out
// of range.
TEST(DataSyncInfoDocument, FieldsFromTheStatusInfo) {
  using S = storage::SyncSessionStatus;
  const std::string id = types::FullPeerId{remote()}.to_string();
  struct Case {
    const char* name;
    storage::SessionStatusInfo info;
    std::string expected;  // JSON with ID for the id
  };
  // 9223372036854775808, the smallest value that no longer fits a signed 64-bit number and so the
  // first that must come out as -1.
  const std::uint64_t too_big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  // The status infos are filled by position: the second value is the commit id, the third the
  // receive time. The first (absent or 5) shows up in no expected document.
  const Case cases[] = {
      {"nothing known: no server flag, -1 for both numbers",
       {std::nullopt, std::nullopt, std::nullopt, S::NotConnected, std::nullopt},
       R"({"_id": "ID", "documents": {"sync_session_status": "Not Connected", "synced_up_to_local_commit_id": -1,
           "last_update_received_time": -1}})"},
      {"a server, connected",
       {5, 42, 1700000000000, S::Connected, true},
       R"({"_id": "ID", "is_zelto_server": true, "documents": {"sync_session_status": "Connected",
           "synced_up_to_local_commit_id": 42, "last_update_received_time": 1700000000000}})"},
      {"a mesh peer, disabled; numbers past the signed range are -1",
       {5, too_big, too_big, S::Disabled, false},
       R"({"_id": "ID", "is_zelto_server": false, "documents": {"sync_session_status": "Disabled",
           "synced_up_to_local_commit_id": -1, "last_update_received_time": -1}})"},
  };
  for (const auto& c : cases) {
    std::string json = c.expected;
    // Replaces only the first "ID". The search is case-sensitive, so the key "_id" before it does
    // not match.
    json.replace(json.find("ID"), 2, id);
    auto expected = types::Value::from_json_str(json);
    // Stops the test here on a parse failure, because the comparison below dereferences the
    // result.
    ASSERT_TRUE(expected.has_value()) << c.name;
    // Compared as JSON: the parser reads a positive number as unsigned, the document holds it signed.
    EXPECT_EQ(types::to_json_string(derive_session_status_doc(remote(), c.info)), types::to_json_string(*expected))
        << c.name;
  }
}

}  // namespace
}  // namespace zelto::sync_docs::engine::status
