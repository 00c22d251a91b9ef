/*
 * Checks the bits that the evaluator gives to short document sequences, and the order in which the
 * stream yields its items. The helpers build documents, queries and id filters from plain strings,
 * and bits_of turns a result into text that the tables can compare. The table test drives
 * Evaluator directly and collects everything that leaves the heaps, whether during the scan or at
 * its end. The last test puts the same evaluator behind a QuerySubscriptionsStream fed from a
 * vector.
 */
#include "store/subscription/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "runtime/runtime.h"
#include "store/doc_id_filter.h"
#include "types/ids/document_id.h"

namespace zelto::store::subscription::engine {
namespace {

using types::CompiledQuery;
using types::Query;
using types::QueryRef;
using types::ScanMode;
using types::StoreQuerySet;
using zelto::types::Priority;
using zelto::types::Value;

CollectionName name(std::string_view n) { return std::make_shared<const std::string>(n); }

// The string must make a valid document id, since the result is dereferenced unchecked.
zelto::types::DocumentId id_of(std::string_view s) {
  return *zelto::types::DocumentId::try_from_value(Value(std::string(s)));
}

document::Document doc(std::string_view id, std::int64_t n, bool tombstone = false) {
  Value::Object body;
  body.emplace("n", Value(n));
  auto d = document::Document::new_with(id_of(id), crdt::ActorId::from_siteid64_epoch64(3, 1), Value(std::move(body)));
  EXPECT_TRUE(d.has_value());
  // The document is created with its body first and then deleted, so it keeps its id and still
  // goes through id filters.
  if (tombstone) {
    EXPECT_TRUE(d->as_crdt_mut().delete_document().has_value());
  }
  return std::move(*d);
}

// Takes at most one ORDER BY key, always ascending. Only a query given both a limit and that key
// ends up in a heap.
QueryRef query(std::string_view text, std::optional<std::uint64_t> limit = std::nullopt,
               std::optional<std::uint64_t> offset = std::nullopt, std::string_view order_by = {}) {
  CompiledQuery c;
  c.expression = *query::Expression::compile_old_builder_query(text);
  c.limit = limit;
  c.offset = offset;
  if (!order_by.empty()) {
    c.order_by.emplace_back(*ql::Expression::compile_old_builder_query(order_by),
                            zelto::types::QuerySortDirection::Ascending);
  }
  auto q = Query::from_compiled(std::move(c));
  EXPECT_TRUE(q.has_value());
  return *q;
}

doc_id_filter::DocIdFilter filter_with(std::vector<std::pair<std::string, std::string>> keys) {
  doc_id_filter::DocIdFilter f(*doc_id_filter::QuotientFilter::create(64, 1024, 0.0001));
  for (const auto& [c, id] : keys) EXPECT_TRUE(f.insert_new(c, id_of(id).bytes()).has_value());
  return f;
}

// Match bits come first, then priority bits, in two hex digits each: 0x41 and 0x0c give "41/0c".
std::string bits_of(const std::optional<MatchedDoc>& m) {
  if (!m) return "held";
  return fmt::format("{:02x}/{:02x}", m->match_bits, m->priority_bits);
}

// The cases sit on both sides of the exact codes: 599 and 601 must not share the bit of 600.
TEST(SubscriptionEvaluator, PriorityBits) {
  const std::pair<std::uint16_t, std::uint8_t> cases[] = {
      {399, 0x01}, {400, 0x02}, {0, 0x02}, {599, 0x02}, {600, 0x04}, {800, 0x08}, {900, 0x10}, {601, 0x10}};
  for (auto [code, bit] : cases) EXPECT_EQ(priority_bit(Priority{code}), bit) << code;
}

// Each case evaluates a sequence of documents of collection "c" and expects their bits in order
// ("held" while a heap keeps one back), then what finalize returns (id -> bits).
TEST(SubscriptionEvaluator, Table) {
  auto everything = StoreQuerySet::new_everything_with_scan_mode(ScanMode::Full);
  auto nothing = StoreQuerySet::new_nothing();
  // The key for "a" in "x" lets the excluded collection case show that a filter hit there adds
  // nothing.
  auto id_filter = filter_with({{"c", "t"}, {"x", "a"}});
  auto extra = filter_with({{"c", "t"}});

  struct Case {
    std::string name;
    std::vector<std::pair<std::optional<QueryRef>, Priority>> subscriptions;  // on collection "c"
    bool additional_everything = false;
    std::vector<document::Document> docs;
    std::vector<std::string> expected;
    std::map<std::string, std::string> finals;
    std::string collection = "c";
  };
  std::vector<Case> cases;
  // For "t" the bits are 0x40 from everything, 0x02 from the id filter and 0x20 from the extra
  // filter, together 0x62, with 0x04 for the filter's priority 600. "u" is in no filter but
  // matches both queries: 0x40 and 0x01, priorities 0x04 and 0x08.
  cases.push_back({"tombstone matches no query but keeps id and everything bits",
                   {{query("n > 0"), Priority{600}}, {std::nullopt, Priority{800}}},
                   true,
                   {doc("t", 1, true), doc("u", 1)},
                   {"62/04", "41/0c"},
                   {}});
  // "a" uses up the offset and "z" fails the test without being counted. "b" and "c" fill the
  // limit, so "d" is no longer tested.
  cases.push_back({"limit 2 offset 1 without order counts in scan order",
                   {{query("n > 0", 2, 1), Priority{600}}},
                   false,
                   {doc("a", 1), doc("z", 0), doc("b", 2), doc("c", 3), doc("d", 4)},
                   {"00/00", "00/00", "01/04", "01/04", "00/00"},
                   {}});
  // "b" pushes out "a", which has no bits and so never appears in the output. "c" sorts after "b"
  // and is not kept, so its answer comes at once.
  cases.push_back({"order by with limit 1 decides at the end",
                   {{query("n > 0", 1, std::nullopt, "n"), Priority{400}}},
                   false,
                   {doc("a", 3), doc("b", 1), doc("c", 2)},
                   {"held", "held", "00/00"},
                   {{"b", "01/02"}}});
  // "a" already has 01/10 from the whole-collection query when "b" evicts it, and is released with
  // those. "b" starts with the same bits and gains 0x02 from the heap query in finalize, giving
  // 01/12.
  cases.push_back({"a document pushed out of the heap is released with its other bits",
                   {{query("n > 0", 1, std::nullopt, "n"), Priority{400}}, {std::nullopt, Priority{900}}},
                   false,
                   {doc("a", 3), doc("b", 1)},
                   {"held", "held"},
                   {{"a", "01/10"}, {"b", "01/12"}}});
  // Limit 1 and offset 1 keep two entries. "c" pushes out "a", leaving "b" at index 0, which the
  // offset skips, and "c" at index 1, which gets the bits.
  cases.push_back({"order by with offset skips the best",
                   {{query("n > 0", 1, 1, "n"), Priority{600}}},
                   false,
                   {doc("a", 3), doc("b", 1), doc("c", 2)},
                   {"held", "held", "held"},
                   {{"c", "01/04"}}});
  cases.push_back({"excluded collection gets no bits even from id filters",
                   {{std::nullopt, Priority{600}}},
                   true,
                   {doc("a", 1)},
                   {"00/00"},
                   {},
                   "x"});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StoreQuerySet> sets;
    for (auto& [q, p] : c.subscriptions) {
      auto s = StoreQuerySet::new_nothing();
      s.add_query(name("c"), q, ScanMode::Full);
      // Each set also wants the whole of "x", so that only the exclusion can explain zero bits
      // there.
      s.add_query(name("x"), std::nullopt, ScanMode::Full);
      sets.push_back(std::move(s));
    }
    PrioritisedSets prioritised;
    // Pointers into sets are taken only after the vector is complete, because growing it would
    // move the elements.
    for (std::size_t i = 0; i < sets.size(); ++i) prioritised.emplace_back(c.subscriptions[i].second, &sets[i]);
    const std::string_view excluded[] = {"x"};
    Evaluator ev(prioritised, c.additional_everything ? everything : nothing, excluded,
                 {{Priority{600}, &id_filter}}, &extra);
    std::vector<std::string> got;
    std::map<std::string, std::string> released;
    for (const auto& d : c.docs) {
      got.push_back(bits_of(ev.evaluate(name(c.collection), d)));
      while (auto out = ev.pop_output()) released[out->doc.document.id().to_string()] = bits_of(out->doc);
    }
    EXPECT_EQ(got, c.expected);
    for (auto& m : std::move(ev).finalize()) {
      // Documents without match bits are left out here just as the stream leaves them out, for
      // example "b" in the offset case.
      if (m.doc.match_bits != 0) released[m.doc.document.id().to_string()] = bits_of(m.doc);
    }
    std::map<std::string, std::string> expected_finals;
    // The table uses the short ids, while released is keyed by to_string, so the expected keys go
    // through the same conversion.
    for (auto& [id, bits] : c.finals) expected_finals[id_of(id).to_string()] = bits;
    EXPECT_EQ(released, expected_finals);
  }
}

// Hands out the given items in order, moving each one out, and answers std::nullopt once they are
// used up.
class VectorSource final : public scan::ScanStream::Source {
 public:
  explicit VectorSource(std::vector<scan::ScanStream::Item> items) : items_(std::move(items)) {}
  runtime::Task<std::optional<scan::ScanStream::Item>> next() override {
    if (i_ >= items_.size()) co_return std::nullopt;
    co_return std::move(items_[i_++]);
  }

 private:
  std::vector<scan::ScanStream::Item> items_;
  std::size_t i_ = 0;
};

TEST(QuerySubscriptionsStream, ErrorsPassAndTheScanGoesOn) {
  auto subs = StoreQuerySet::new_nothing();
  subs.add_query(name("c"), query("n > 1"), ScanMode::Full);
  subs.add_query(name("c"), query("n > 0", 1, std::nullopt, "n"), ScanMode::Full);
  auto additional = StoreQuerySet::new_nothing();
  PrioritisedSets prioritised{{Priority{600}, &subs}};
  Evaluator ev(prioritised, additional, {}, {}, nullptr);

  std::vector<scan::ScanStream::Item> items;
  items.push_back(scan::ScanItem{name("c"), doc("a", 1)});
  // Placed between two good documents, so a stream that stopped at the error would lose "b".
  items.push_back(std::unexpected(error::Error::database_message("broken row")));
  items.push_back(scan::ScanItem{name("c"), doc("b", 2)});
  items.push_back(scan::ScanItem{name("c"), doc("c", 0)});
  items.push_back(scan::ScanItem{name("other"), doc("d", 5)});
  QuerySubscriptionsStream stream(std::move(ev), scan::ScanStream(std::make_unique<VectorSource>(std::move(items))));

  std::vector<std::string> got;
  runtime::RuntimeOptions options;
  options.flavor = runtime::Flavor::current_thread;
  auto rt = runtime::Runtime::create(options);
  ASSERT_TRUE(rt.has_value());
  // The coroutine reaches stream and got through the closure, a temporary that lives until the end
  // of this statement; block_on finishes the task within it.
  rt->block_on([&]() -> runtime::Task<void> {
    while (auto item = co_await stream.next()) {
      if (!*item) {
        got.push_back("error");
        continue;
      }
      got.push_back(fmt::format("{}:{:02x}", (*item)->document.id().to_string(), (*item)->match_bits));
    }
    co_return;
  }());
  // "a" is held by the heap until the end; "b" matches the counting query and is yielded at once
  // (it was offered to the heap but did not enter); "c" and "d" match nothing.
  EXPECT_EQ(got, (std::vector<std::string>{"error", id_of("b").to_string() + ":01", id_of("a").to_string() + ":01"}));
}

}  // namespace
}  // namespace zelto::store::subscription::engine
