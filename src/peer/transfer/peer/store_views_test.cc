/*
 * Checks the views against real store types instead of fakes. Small literal ranges and a filter
 * encoded by the local side serve as input.
 */
#include "peer/transfer/peer/store_views.h"

#include <gtest/gtest.h>

#include <variant>

#include "peer/transfer/peer/attachments_peer_test_support.h"

namespace zelto::peer::transfer {
namespace store_views_test {

using testing::test_id;

TEST(StoreViews, ARecordViewAnswersAsTheRecordDoes) {
  // Bytes 0 to 3 and 6 to 7 of 10 are valid: 6 in all, with gaps of 2 at offsets 4 and 8.
  auto record = attachments::Attachment::from_parts(10, {{0, 4}, {6, 2}});
  ASSERT_TRUE(record.has_value());
  RecordView view(test_id(1), *record);
  EXPECT_EQ(view.len(), 10u);
  EXPECT_EQ(view.valid_len(), 6u);
  EXPECT_FALSE(view.is_complete());
  EXPECT_EQ(view.missing_ranges(), (std::vector<ByteRange>{{4, 2}, {8, 2}}));
  // Offset 4 lies in a gap, so the answer moves on to the next valid run.
  EXPECT_EQ(view.valid_range(4, 100), (ByteRange{6, 2}));
  EXPECT_EQ(view.valid_range(2, 1), (ByteRange{2, 1}));
  // Nothing is valid from 9 on, which gives an empty range at the offset asked for.
  EXPECT_EQ(view.valid_range(9, 5), (ByteRange{9, 0}));
}

TEST(StoreViews, TheRemoteFilterComesFromTheLocalEncodingAndGarbageIsAnOtherError) {
  attachments::availability::LocalAvailability local;
  local.add_id(test_id(1));
  local.add_id(test_id(2));
  // Without a cursor the whole filter; with the counter nothing; with an older cursor the ids.
  auto whole = local_changes(local, std::nullopt);
  EXPECT_EQ(whole.counter, 2u);
  auto* data = std::get_if<std::shared_ptr<const std::vector<std::uint8_t>>>(&whole.changes);
  ASSERT_TRUE(data != nullptr && *data);
  // Two ids were added, so cursor 2 is current and cursor 1 lacks only the second id.
  EXPECT_EQ(std::get<std::vector<AttachmentId>>(local_changes(local, 2).changes), std::vector<AttachmentId>{});
  EXPECT_EQ(std::get<std::vector<AttachmentId>>(local_changes(local, 1).changes), std::vector<AttachmentId>{test_id(2)});

  auto remote = RemoteView::decode(**data);
  ASSERT_TRUE(remote.has_value());
  EXPECT_FALSE((*remote)->is_unfiltered());
  EXPECT_TRUE((*remote)->may_contain(test_id(1)));
  EXPECT_TRUE((*remote)->may_contain(test_id(2)));

  auto bad = RemoteView::decode({1, 2, 3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), PeerError::Kind::Other);
  // A default view, with nothing decoded yet, reports itself as unfiltered.
  EXPECT_TRUE(RemoteView().is_unfiltered());
}

}  // namespace store_views_test
}  // namespace zelto::peer::transfer
