/*
 * Checks two unrelated things: the id-sorted document list that a diff scan starts from, with its
 * lookup, and the texts of query errors. The lookup cases use entries made from real store
 * documents, so sorting and searching run on encoded id bytes.
 */
#include "lume_peer_store/live_query/diff_scan_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/query/error.h"

namespace zelto::lume_peer_store::testing {
namespace {

using live_query::DiffScanState;
using live_query::DocumentEntry;

// The document's content is an empty object, because ordering and lookup read the id alone.
DocumentEntry entry(std::string_view id) {
  auto document = store::document::Document::new_with(string_id(id), test_actor(), *types::Value::from_json_str("{}"));
  EXPECT_TRUE(document.has_value());
  auto [doc_id, crdt] = std::move(*document).into_id_and_crdt();
  return {std::make_shared<const types::DocumentId>(std::move(doc_id)),
          std::make_shared<const crdt::document::Document>(std::move(crdt))};
}

TEST(DiffScanState, DocumentsAreInIdByteOrderAndFoundByHalving) {
  // The byte order of the ids' encoded form (the order the collection streams in): a text's
  // length comes before its characters, so "b" sorts before "aa".
  auto state = DiffScanState::from_entries({entry("b"), entry("a"), entry("ab"), entry("aa")}, 3, 17);
  std::vector<std::string> ids;
  for (const auto& e : state.documents) ids.push_back(e.id->to_string());
  EXPECT_EQ(ids, (std::vector<std::string>{R"("a")", R"("b")", R"("aa")", R"("ab")"}));
  EXPECT_EQ(state.epoch, 3u);
  EXPECT_EQ(state.commit_id, 17u);
  for (const char* id : {"a", "aa", "ab", "b"}) EXPECT_TRUE(state.contains(string_id(id))) << id;
  // Each absent id ends the search differently: "0" stops at the first entry, "a0" and "c" both
  // stop at "aa", and "abc" runs past the end. The first three are rejected by comparing the entry
  // found, the last by the end check.
  for (const char* id : {"0", "a0", "abc", "c"}) EXPECT_FALSE(state.contains(string_id(id))) << id;
  // With no documents the search ends at once, and nothing may be dereferenced.
  EXPECT_FALSE(DiffScanState{}.contains(string_id("a")));
}

TEST(QueryError, TextsAndDebugForms) {
  using query::Error;
  struct Case {
    Error error;
    std::string message;
    std::string debug_prefix;
  };
  // Wrapped store, id and shutdown errors must pass their own message through unchanged, while a
  // jmespath error shows a fixed text without its cause.
  const std::vector<Case> cases = {
      {Error::jmespath(ql::jmespath_ext::RuntimeError::unknown_function("f")),
       "An error occurred with the jmespath expression", "JmespathError("},
      {Error::not_found(), "Document not found", "NotFound"},
      {Error::other("observers only support selects"), "observers only support selects",
       R"(OtherError("observers only support selects"))"},
      {Error::until_shutdown(shutdown::UntilShutdownError("read")),
       shutdown::UntilShutdownError("read").message(), "UntilShutdownError("},
      {Error::store(store::error::Error::atomicity_failure()), store::error::Error::atomicity_failure().message(),
       "StoreError("},
      {Error::id(types::document_id::Error::over_limit(256, 300)),
       types::document_id::Error::over_limit(256, 300).to_string(), "IdError("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(c.error.debug().rfind(c.debug_prefix, 0), 0u) << c.error.debug();
  }
  // The prefix test would accept trailing text, so this form is compared whole.
  EXPECT_EQ(Error::not_found().debug(), "NotFound");
}

}  // namespace
}  // namespace zelto::lume_peer_store::testing
