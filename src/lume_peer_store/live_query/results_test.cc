// The result summaries of live queries checked against the xxhsum tool, the diff-scan state built
// from an output, and the positions of the document diff.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/causal/actor_id.h"
#include "lume_peer_store/live_query/live_query.h"
#include "lume_peer_store/live_query/results.h"
#include "store/document.h"
#include "test_support/run.h"

namespace zelto::lume_peer_store::live_query::results_test {
namespace {

// The conversion's result is dereferenced unchecked, so pass only text that makes a valid id.
types::DocumentId sid(std::string_view s) { return *types::DocumentId::try_from_untrusted_str(s); }

// The first write comes from one fixed actor (site 3, epoch 9). The value `x` is not part of what
// `hash_document` reads; only the id and the version vector are.
store::document::Document stored(std::string_view id, std::uint64_t x) {
  types::Value::Object object;
  object.insert_or_assign("x", types::Value::u64(x));
  return *store::document::Document::new_with(sid(id), crdt::ActorId::from_siteid64_epoch64(3, 9),
                                              types::Value::object(std::move(object)));
}

// Taken by value: a caller that passes a named document keeps its own, can go on writing to it,
// and the entry stays as it was at the call.
DocumentEntry entry_of(store::document::Document document) {
  auto [id, crdt] = std::move(document).into_id_and_crdt();
  return make_document_entry(std::move(id), std::move(crdt));
}

DocumentEntry entry(std::string_view id, std::uint64_t x = 1) { return entry_of(stored(id, x)); }

SharedDocuments docs(std::vector<DocumentEntry> entries) {
  return std::make_shared<const DocumentEntries>(std::move(entries));
}

// Shifts give little-endian bytes on any machine: 258 appends 02 01 and then six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
}

// XXH3-64 of the bytes, by the outside tool.
std::uint64_t xxhsum(const std::string& bytes) {
  int status = 0;
  const std::string out = test_support::run_with_input("xxhsum -H3", bytes, &status);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  EXPECT_EQ(test_support::exit_code(status), 0) << out;
  const auto at = out.find("= ");
  // The digest is the 16 hex digits after "= ". Output without that mark gives 0, so the caller's
  // comparison fails instead of `stoull` throwing on unrelated text.
  if (at == std::string::npos) return 0;
  return std::stoull(out.substr(at + 2, 16), nullptr, 16);
}

// The element stream of a document written out by hand from the id and the version vector.
std::string document_stream(const DocumentEntry& e) {
  // Repeats the layout of `feed_document` without calling it, so a change of field order or width
  // there has to be made here as well.
  std::string s;
  const auto id = e.id->bytes();
  s.append(reinterpret_cast<const char*>(id.data()), id.size());
  put_u64(s, id.size());
  auto summary = e.document->summary();
  EXPECT_TRUE(summary.has_value());
  for (const auto& [actor, counter] : *summary) {
    // A shorter actor id leaves zeros at the end; the length byte pushed below tells those zeros
    // from bytes of the id.
    std::string padded(31, '\0');
    const auto a = actor.as_ref();
    std::copy(a.begin(), a.end(), padded.begin());
    s += padded;
    put_u64(s, 31);
    s.push_back(static_cast<char>(actor.size()));
    put_u64(s, counter);
  }
  put_u64(s, summary->size());
  put_u64(s, summary->clock_mode() == crdt::ClockMode::Logical ? 1 : 0);
  return s;
}

TEST(LiveQueryResults, HashesAgreeWithTheOutsideTool) {
  const auto a = entry("a", 1);
  const auto b = entry("b", 2);
  ASSERT_EQ(*hash_document(a), xxhsum(document_stream(a)));
  ASSERT_EQ(*hash_document(b), xxhsum(document_stream(b)));
  // A version vector of many writers, whose stream is longer than the common one.
  auto shared = stored("many", 1);
  // Twenty further actors, sites 10 to 29, write the same field, and each adds its own entry to
  // the version vector.
  for (std::uint64_t site = 10; site < 30; ++site) {
    ASSERT_TRUE(shared.as_crdt_mut().set_actor_id(crdt::ActorId::from_siteid64_epoch64(site, 9)).has_value());
    ASSERT_TRUE(shared.update_at("x", types::Value::u64(site)).has_value());
  }
  const auto many_writers = entry_of(shared);
  // An actor takes 31 + 8 + 1 + 8 = 48 bytes, so 20 of them need 960, past the 512-byte stack
  // buffer. This document therefore goes through the streaming branch of `hash_document`, while
  // `a` and `b` take the one-shot branch.
  ASSERT_GE((*many_writers.document->summary()).size(), 20u);
  ASSERT_EQ(*hash_document(many_writers), xxhsum(document_stream(many_writers)));

  // A result hashes its elements' digests, not their streams: two documents make 16 bytes of
  // input.
  std::string both;
  put_u64(both, *hash_document(a));
  put_u64(both, *hash_document(b));
  EXPECT_EQ(*QueryResults::documents(docs({a, b})).content_hash(), xxhsum(both));

  // Elements are hashed in order; the count is not part of the hash.
  EXPECT_NE(*QueryResults::documents(docs({a, b})).content_hash(), *QueryResults::documents(docs({b, a})).content_hash());

  // Element hashes kept in several chunks hash as the one stream of them.
  ElementHashes many;
  std::string stream;
  for (std::uint64_t i = 0; i < 1300; ++i) {
    // The product wraps modulo 2^64, identically here and in the expected stream.
    many.push_back(i * 0x9E3779B97F4A7C15ull);
    put_u64(stream, i * 0x9E3779B97F4A7C15ull);
  }
  // Guards the premise: if chunks grew to hold 1300 elements in one or two, this would fail
  // instead of the case quietly no longer crossing several chunk borders.
  ASSERT_GT(many.chunk_count(), 2u);
  EXPECT_EQ(content_hash_of(many), xxhsum(stream));

  // Empty results of either kind hash as no input at all.
  const std::uint64_t nothing = xxhsum("");
  EXPECT_EQ(content_hash_of(ElementHashes()), nothing);
  EXPECT_EQ(*QueryResults().content_hash(), nothing);
  EXPECT_EQ(*QueryResults::items(std::make_shared<const std::vector<zql::value::Item>>()).content_hash(), nothing);
}

TEST(LiveQueryResults, DocumentHashFollowsTheVersionVectorNotTheRead) {
  auto document = stored("a", 1);
  const auto before = entry_of(document);
  EXPECT_EQ(*hash_document(before), *hash_document(entry_of(document))) << "the same state read twice";
  ASSERT_TRUE(document.update_at("x", types::Value::u64(2)).has_value());
  // The hash moves because the write changed the vector, not because `x` went from 1 to 2.
  EXPECT_NE(*hash_document(before), *hash_document(entry_of(document))) << "a write advances the vector";
}

TEST(LiveQueryResults, OutputViewsAndDiffScanState) {
  // Ids compare by their encoded bytes, whose CBOR head carries the text's length: "b" before "ab".
  const auto shared = docs({entry("ab"), entry("b"), entry("a")});
  QueryOutput output{QueryResults::documents(shared), 5, 42};
  EXPECT_EQ(output.results.docs_arc().get(), shared.get()) << "the very sequence, not a copy";

  const auto state = diff_scan_state_from(output);
  std::vector<std::string> order;
  for (const auto& e : state.documents) order.push_back(e.id->to_string());
  EXPECT_EQ(order, (std::vector<std::string>{sid("a").to_string(), sid("b").to_string(), sid("ab").to_string()}));
  EXPECT_EQ(state.epoch, 5u);
  EXPECT_EQ(state.commit_id, 42u);
  // "a" was last in the result, at position 2, and is first in the state. Sorting rearranges
  // copied entries, which are pairs of pointers, so the shared sequence keeps its order.
  EXPECT_EQ(state.documents.front().document.get(), (*shared)[2].document.get()) << "entries share their document";

  output.clear_results();
  EXPECT_EQ(output.results.count(), 0u);
  EXPECT_TRUE(output.results.is_documents());
  EXPECT_EQ(output.epoch, 5u);
  EXPECT_EQ(output.commit_id, 42u);

  QueryOutput rows{QueryResults::items(std::make_shared<const std::vector<zql::value::Item>>()), 6, 7};
  // For rows `docs_arc` builds a fresh empty sequence rather than returning null, so it can be
  // dereferenced without a check.
  EXPECT_TRUE(rows.results.docs_arc()->empty());
  const auto from_rows = diff_scan_state_from(rows);
  EXPECT_TRUE(from_rows.documents.empty());
  EXPECT_EQ(from_rows.epoch, 6u);
  EXPECT_EQ(from_rows.commit_id, 7u);
}

TEST(LiveQueryResults, DocumentDiffPositions) {
  const auto a = entry("a"), b = entry("b"), c = entry("c"), d = entry("d");
  // The same id as `c` with one more write, so the diff has to report an update, not a deletion
  // and an insertion.
  const auto c2 = entry_of([] {
    auto doc = stored("c", 1);
    (void)doc.update_at("x", types::Value::u64(9));
    return doc;
  }());
  struct Case {
    const char* name;
    DocumentEntries old_docs;
    DocumentEntries new_docs;
    // Deletions are positions in the old sequence, insertions and updates in the new one. With {2,
    // 0}, erasing 2 first leaves position 0 valid.
    std::vector<std::uint64_t> insertions, deletions, updates;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;
  };
  // A shift that follows from an insertion or deletion alone is not a move: in the first case `d`
  // goes from 3 to 1 and `moves` stays empty. In the last case nothing is added or removed, so all
  // three changed positions are listed.
  const std::vector<Case> cases = {
      {"two removed, largest first", {a, b, c, d}, {b, d}, {}, {2, 0}, {}, {}},
      {"inserted", {a, b}, {a, c, b}, {1}, {}, {}, {}},
      {"changed and moved", {a, b, c}, {c2, a, b}, {}, {}, {0}, {{2, 0}, {0, 1}, {1, 2}}},
  };
  for (const auto& k : cases) {
    auto r = diff_documents(k.old_docs, k.new_docs);
    ASSERT_TRUE(r.has_value()) << k.name;
    // The outer result carries failure and the inner one is absent when nothing differs; both are
    // asserted before the double dereference below.
    ASSERT_TRUE(r->has_value()) << k.name;
    EXPECT_EQ((*r)->insertions, k.insertions) << k.name;
    EXPECT_EQ((*r)->deletions, k.deletions) << k.name;
    EXPECT_EQ((*r)->updates, k.updates) << k.name;
    EXPECT_EQ((*r)->moves, k.moves) << k.name;
  }
  auto same = diff_documents({a, b}, {a, b});
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value()) << "no steps, no result";
}

}  // namespace
}  // namespace zelto::lume_peer_store::live_query::results_test
