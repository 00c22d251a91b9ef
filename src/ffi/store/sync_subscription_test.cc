// The host's priority choices; the exported functions are exercised by the C host in
// tests/c_api, and the subscription set in sync_docs/local_subscriptions/.
#include "ffi/store/sync_subscription.h"

#include <gtest/gtest.h>

namespace zelto::ffi {
namespace {

TEST(SyncPriority, ChoicesMapToCodesAndStoredCodesReadBack) {
  struct Case {
    FfiSyncPriority_t choice;
    std::uint16_t code;
  };
  for (const Case& c : {Case{FFI_SYNC_PRIORITY_HIGH, 400}, Case{FFI_SYNC_PRIORITY_NORMAL, 600},
                        Case{FFI_SYNC_PRIORITY_LOW, 800}, Case{FFI_SYNC_PRIORITY_BACKGROUND, 900}}) {
    EXPECT_EQ(priority_code(c.choice), c.code);
    EXPECT_EQ(priority_of_code(c.code), c.choice);
  }
  for (FfiSyncPriority_t bad : {-1, 4, 0x7fffffff}) EXPECT_FALSE(priority_code(bad).has_value()) << bad;
  // Codes hosts cannot choose: System reads as Normal, others by their range.
  struct Read {
    std::uint16_t code;
    FfiSyncPriority_t read;
  };
  for (const Read& r : {Read{0, FFI_SYNC_PRIORITY_NORMAL}, Read{399, FFI_SYNC_PRIORITY_NORMAL},
                        Read{500, FFI_SYNC_PRIORITY_NORMAL}, Read{799, FFI_SYNC_PRIORITY_NORMAL},
                        Read{850, FFI_SYNC_PRIORITY_BACKGROUND}, Read{65535, FFI_SYNC_PRIORITY_BACKGROUND}}) {
    EXPECT_EQ(priority_of_code(r.code), r.read) << r.code;
  }
}

}  // namespace
}  // namespace zelto::ffi
