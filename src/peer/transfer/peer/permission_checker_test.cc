/*
 * Runs PermissionChecker against two in-memory fakes, one for the permission and one for the
 * document store. A table of cases sets what the fakes hold, and each case checks both the answer
 * and whether the store was asked at all. Fakes, clock and checker are built anew for each case,
 * so no state carries over.
 */
#include "peer/transfer/peer/permission_checker.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "peer/transfer/peer/attachments_peer_test_support.h"

namespace zelto::peer::transfer {
namespace {

using testing::test_doc;
using testing::test_id;

// Decides by collection name alone and ignores the document id.
class ByCollection final : public auth::PermissionsCheck {
 public:
  std::set<std::string> readable;
  bool read_allowed(std::string_view collection, types::DocumentIdView) const override {
    return readable.contains(std::string(collection));
  }
  bool write_allowed(std::string_view, types::DocumentIdView) const override { return false; }
};

class Documents final : public attachments::links::CheckDocHasAttachment {
 public:
  std::set<std::pair<std::string, std::string>> holding;  // (collection, document id text)
  bool fail = false;
  // Mutable because has() is const yet must count its calls.
  mutable int asked = 0;
  runtime::Task<std::expected<bool, store::error::Error>> has(std::shared_ptr<const std::string> collection,
                                                              types::DocumentId doc_id,
                                                              types::AttachmentId) const override {
    ++asked;
    // The failure wins over `holding`, so a case can hold the attachment and still get an error.
    if (fail) co_return std::unexpected(store::error::Error::database_message("disk gone"));
    co_return holding.contains({*collection, doc_id.to_string()});
  }
  runtime::Task<std::expected<std::vector<attachments::links::DocLinkAnswer>, store::error::Error>> has_batched(
      std::vector<attachments::links::DocLink>) const override {
    co_return std::vector<attachments::links::DocLinkAnswer>{};
  }
};

TEST(PermissionChecker, NeedsBothTheRemotesPermissionAndADocumentThatStillHoldsTheAttachment) {
  struct Case {
    std::string name;
    std::string collection;
    // True in the unreadable case as well, so that its false can come only from the permission.
    bool holds;
    bool fail;
    std::optional<bool> expect;  // nothing: an error
    bool store_asked;
  };
  const Case cases[] = {
      {"readable and held", "cars", true, false, true, true},
      {"readable, no longer held", "cars", false, false, false, true},
      {"unreadable", "secret", true, false, false, false},
      {"store failure", "cars", true, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    time::VirtualTime vt;
    auto permission = std::make_shared<ByCollection>();
    permission->readable = {"cars"};
    auto documents = std::make_shared<Documents>();
    documents->fail = c.fail;
    if (c.holds) documents->holding.insert({c.collection, test_doc(1).to_string()});
    PermissionChecker checker(permission, documents);
    auto r = vt.run(checker.has_read_permission(c.collection, test_doc(1), test_id(1)));
    // Asserted rather than expected: reading *r below is valid only when r holds a value.
    ASSERT_EQ(r.has_value(), c.expect.has_value());
    if (c.expect) { EXPECT_EQ(*r, *c.expect); }
    // For "secret" the count must stay 0, which pins the order of the two checks.
    EXPECT_EQ(documents->asked > 0, c.store_asked);
  }
}

}  // namespace
}  // namespace zelto::peer::transfer
