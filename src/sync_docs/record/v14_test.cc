// Record version 14: the bytes each record kind becomes, what reading makes of them, and the
// lenient reading of items that are no record this version knows.
#include "sync_docs/record/v14.h"

#include <gtest/gtest.h>

#include "cbor/writer.h"
#include "crdt/diff/diff_tlv.h"
#include "sync_docs/record/record_test_util.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::sync_docs::record {
namespace {

using test_support::hex;
using test_support::unhex;
using test_util::Bytes;
using test_util::doc_id;

Bytes encode(const Record& r, EncodingOptions o = {}) {
  Bytes out;
  cbor::Writer w(out);
  auto ok = v14::encode_record(r, o, w);
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message());
  return out;
}

TEST(V14Record, ScalarRecordsHaveTheirExactBytes) {
  const auto id = doc_id("a");
  const std::string idb = hex(id.bytes());
  struct Case {
    const char* name;
    Record record;
    std::string bytes;
  };
  const Case cases[] = {
      {"sender epoch", SenderEpochRecord{5}, "a1616505"},
      {"basis", AssumedRecipientBasisRecord{24}, "a1616d1818"},
      {"expected", SummaryRequestsExpectedRecord{0}, "a1617000"},
      {"enclosed", SummaryRequestsEnclosedRecord{256}, "a161751901" "00"},
      {"end session sync", EndSessionSyncRecord{UINT64_MAX}, "a1617a1bffffffffffffffff"},
      // Kinds version 14 no longer carries, and the priority that never leaves the peer.
      {"assumed epoch", AssumedRecipientEpochRecord{7}, "616e"},
      {"assumed subscriptions", AssumedRecipientSubscriptionsRecord{}, "616e"},
      {"file priority", UpdateFilePriorityRecord{types::Priority{types::Priority::kSystem}}, "616e"},
      {"add id", AddSubscriptionIdRecord{"c", DocIdRef::borrowed(id), types::Priority{399}},
       "a16161826163" + std::string("4") + std::to_string(id.bytes().size()) + idb},
      {"summary request", SummaryRequestRecord{"c", id}, "a16171826163" + std::string("4") +
                                                              std::to_string(id.bytes().size()) + idb},
  };
  ASSERT_LT(id.bytes().size(), 10u);  // one-byte byte-string heads in the table above
  for (const auto& c : cases) EXPECT_EQ(hex(encode(c.record)), c.bytes) << c.name;
}

// Number and key records are stored straight into the buffer; their bytes are those the item
// writer gives, after bytes already written and with names long enough for every head width,
// and an outside decoder reads the names and ids back.
TEST(V14Record, DirectWritingMatchesTheItemWriter) {
  const auto id = doc_id("doc");
  const Bytes before = {0x82, 0x61, 'x'};
  for (std::size_t len : {std::size_t{0}, std::size_t{23}, std::size_t{24}, std::size_t{255}, std::size_t{256},
                          std::size_t{70000}}) {
    const std::string name(len, 'c');
    const std::string_view coll = name;
    const std::pair<Record, char> keyed[] = {{SummaryRequestRecord{coll, id}, 'q'},
                                             {AddSubscriptionIdRecord{coll, id, {}}, 'a'},
                                             {RemoveSubscriptionIdRecord{coll, id, {}}, 'r'}};
    for (const auto& [record, key] : keyed) {
      Bytes direct = before;
      cbor::Writer w(direct);
      ASSERT_TRUE(v14::encode_record(record, {}, w).has_value());
      Bytes itemwise = before;
      cbor::Writer i(itemwise);
      i.map(1);
      i.text(std::string(1, key));
      i.array(2);
      i.text(coll);
      i.bytes(id.bytes());
      ASSERT_EQ(hex(direct), hex(itemwise)) << key << " " << len;
      if (len <= 256) {
        const std::string out = test_support::run_python(
            "import sys, cbor2\n((k, (c, i)),) = cbor2.loads(bytes.fromhex(sys.argv[1])[3:]).items()\n"
            "print(k, len(c), set(c), i.hex())\n",
            hex(direct));
        EXPECT_EQ(out, std::string(1, key) + " " + std::to_string(len) + (len ? " {'c'} " : " set() ") +
                           hex(id.bytes()) + "\n");
      }
    }
  }
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{23}, std::uint64_t{24}, std::uint64_t{65536}, UINT64_MAX}) {
    Bytes direct = before;
    cbor::Writer w(direct);
    ASSERT_TRUE(v14::encode_record(SenderEpochRecord{v}, {}, w).has_value());
    Bytes itemwise = before;
    cbor::Writer i(itemwise);
    i.map(1);
    i.text("e");
    i.u64(v);
    EXPECT_EQ(hex(direct), hex(itemwise)) << v;
  }
}

TEST(V14Record, EveryCarriedKindReadsBackAsWritten) {
  const auto id = doc_id("doc-1");
  store::propagation::PropagationTraceInfo trace{
      {std::make_shared<const std::string>("cars"), id, crdt::testing::dot(3, 11)},
      store::propagation::TraceContextMap{{"traceparent", "00-ab-cd-01"}}};
  store::propagation::PropagationTraceInfo bare_trace{
      {std::make_shared<const std::string>("cars"), id, crdt::testing::dot(3, 12)}, std::nullopt};
  const auto summary = test_util::sample_summary();
  std::vector<Record> records = {
      AssumedRecipientBasisRecord{3},
      SenderEpochRecord{1u << 20},
      SummaryRecord{"cars", DocIdRef::borrowed(id), Held<crdt::Summary>::borrowed(summary)},
      AddSubscriptionIdRecord{"cars", id, types::Priority{900}},
      RemoveSubscriptionIdRecord{"", id, types::Priority{400}},
      SummaryRequestsExpectedRecord{2},
      SummaryRequestRecord{"cars", id},
      SummaryRequestsEnclosedRecord{2},
      EndSessionSyncRecord{9},
      PropagationTraceRecord{trace},
      PropagationTraceRecord{bare_trace},
  };
  for (const auto& r : records) {
    Record back = v14::decode_record(encode(r));
    ASSERT_EQ(back.kind(), r.kind()) << r.debug();
    // Priorities are not on the wire: whatever was sent arrives as the user level 600.
    if (auto* a = r.get_if<AddSubscriptionIdRecord>()) {
      EXPECT_EQ(*back.get_if<AddSubscriptionIdRecord>(),
                (AddSubscriptionIdRecord{a->coll, a->doc_id, types::Priority{600}}));
    } else if (auto* rm = r.get_if<RemoveSubscriptionIdRecord>()) {
      EXPECT_EQ(*back.get_if<RemoveSubscriptionIdRecord>(),
                (RemoveSubscriptionIdRecord{rm->coll, rm->doc_id, types::Priority{600}}));
    } else if (auto* t = r.get_if<PropagationTraceRecord>()) {
      EXPECT_EQ(back.get_if<PropagationTraceRecord>()->info.key, t->info.key);
      EXPECT_EQ(back.get_if<PropagationTraceRecord>()->info.trace_context, t->info.trace_context);
    } else {
      EXPECT_EQ(back.debug(), r.debug());
    }
    // What is read owns its data.
    std::visit([](const auto& v) {
      if constexpr (requires { v.coll; }) {
        EXPECT_TRUE(v.coll.is_owned());
      }
      if constexpr (requires { v.doc_id; }) {
        EXPECT_TRUE(v.doc_id.is_owned());
      }
    }, back.value());
  }
}

TEST(V14Record, DiffsTravelInTheFormThePeerAccepts) {
  const auto id = doc_id("d");
  const auto diff = test_util::sample_diff();
  std::vector<Bytes> items;
  for (bool arkv : {false, true}) {
    SCOPED_TRACE(arkv ? "archived" : "container");
    Bytes item = encode(DiffRecord{"cars", id, diff}, EncodingOptions{arkv});
    items.push_back(item);
    // The payload's byte string is exactly the diff TLV of the chosen form.
    auto format = arkv ? crdt::document::TLVFormatKind::ContainerTLVArkv : crdt::document::TLVFormatKind::ContainerTLV;
    auto tlv = crdt::document::diff_tlv_for(format, diff);
    ASSERT_TRUE(tlv.has_value());
    Bytes expected_tlv = tlv::encode_to_vec(*tlv);
    Bytes tail(item.end() - static_cast<std::ptrdiff_t>(expected_tlv.size()), item.end());
    EXPECT_EQ(tail, expected_tlv);
    EXPECT_EQ(hex(std::span(item).first(3)), "a16164");

    Record back = v14::decode_record(item);
    auto* d = back.get_if<DiffRecord>();
    ASSERT_NE(d, nullptr) << back.debug();
    EXPECT_EQ(d->coll.view(), "cars");
    EXPECT_EQ(d->doc_id, DocIdRef(id));
    EXPECT_EQ(d->doc_diff.get().summary().value(), diff.summary().value());
    EXPECT_EQ(d->doc_diff.get().to_cbor_tlv().value(), diff.to_cbor_tlv().value());
  }
  EXPECT_NE(items[0], items[1]);
}

// Items a reader of version 14 is handed: which record each one is, NoOp for everything it cannot
// take. Payload shapes are exact.
TEST(V14Record, LenientReadingTable) {
  const auto id = doc_id("x");
  const std::string idb = "4" + std::to_string(id.bytes().size()) + hex(id.bytes());
  struct Case {
    const char* name;
    std::string item;
    RecordKind kind;
  };
  const Case cases[] = {
      {"bare n", "616e", RecordKind::NoOp},
      {"bare other text", "6178", RecordKind::NoOp},
      {"integer key 11", "a10b07", RecordKind::EndSessionSync},
      {"integer key 1", "a10105", RecordKind::SenderEpoch},
      {"integer key 14 is no variant", "a10e05", RecordKind::NoOp},
      {"byte-string key", "a1416505", RecordKind::SenderEpoch},
      {"two-letter key", "a1626565" "05", RecordKind::NoOp},
      {"letter x", "a1617805", RecordKind::NoOp},
      {"letter h of older versions", "a1616805", RecordKind::NoOp},
      {"negative epoch", "a1616524", RecordKind::NoOp},
      {"epoch as text", "a161656135", RecordKind::NoOp},
      {"float epoch", "a16165f93c00", RecordKind::NoOp},
      {"two entries", "a2616505617a05", RecordKind::NoOp},
      {"empty map", "a0", RecordKind::NoOp},
      {"indefinite map of one", "bf616505ff", RecordKind::SenderEpoch},
      {"array instead of map", "82616505", RecordKind::NoOp},
      {"n with a payload", "a1616e00", RecordKind::NoOp},
      {"summary request", "a1617182617a" + idb, RecordKind::SummaryRequest},
      {"indefinite payload array", "a161719f617a" + idb + "ff", RecordKind::SummaryRequest},
      {"summary request of three", "a1617183617a" + idb + "00", RecordKind::NoOp},
      {"summary of four", "a1617384617a" + idb + "8000", RecordKind::NoOp},
      {"summary of three", "a1617383617a" + idb + "80", RecordKind::Summary},
      {"summary with a bad summary", "a1617383617a" + idb + "05", RecordKind::NoOp},
      {"id that is no document id", "a1617182617a43010203", RecordKind::NoOp},
      {"id as text", "a1617182617a6178", RecordKind::NoOp},
      {"collection as bytes", "a161718241" "7a" + idb, RecordKind::NoOp},
      {"diff that is no diff", "a1616483617a" + idb + "43010203", RecordKind::NoOp},
  };
  for (const auto& c : cases) EXPECT_EQ(v14::decode_record(unhex(c.item)).kind(), c.kind) << c.name;
}

// Reads `in` both ways: the same record, the same clean flag, the reader at the same place, the
// same error for a damaged item.
void expect_direct_reading_matches_itemwise(const Bytes& in) {
  cbor::Reader direct(in), itemwise(in);
  auto h1 = direct.next();
  auto h2 = itemwise.next();
  ASSERT_EQ(h1.has_value(), h2.has_value());
  if (!h1 || h1->type == cbor::Type::End) return;
  Record a = NoOpRecord{}, b = NoOpRecord{};
  bool clean_a = false, clean_b = false;
  v14::decode_record_into(direct, *h1, a, &clean_a);
  v14::decode_record_itemwise_into(itemwise, *h2, b, &clean_b);
  EXPECT_EQ(a.debug(), b.debug());
  EXPECT_EQ(clean_a, clean_b);
  EXPECT_EQ(direct.position(), itemwise.position());
  EXPECT_EQ(direct.depth(), itemwise.depth());
  auto f1 = direct.finish();
  auto f2 = itemwise.finish();
  EXPECT_EQ(f1.has_value(), f2.has_value());
  if (!f1 && !f2) {
    EXPECT_EQ(f1.error().message, f2.error().message);
  }
  // What is read owns its data, whichever path read it.
  std::visit([](const auto& v) {
    if constexpr (requires { v.doc_id; }) {
      EXPECT_TRUE(v.coll.is_owned());
      EXPECT_TRUE(v.doc_id.is_owned());
    }
  }, a.value());
}

// Number, key, summary and diff records are read straight from their bytes; whatever that path
// takes or leaves must read exactly as item by item does.
TEST(V14Record, DirectReadingMatchesItemwiseReading) {
  const auto id = doc_id("x");
  const std::string idb = "4" + std::to_string(id.bytes().size()) + hex(id.bytes());
  const std::string bad_id = "43010203";
  const std::string len = hex(Bytes{static_cast<std::uint8_t>(id.bytes().size())});
  const std::string wide_idb = "58" + len + hex(id.bytes());         // a one-byte length for a short string
  const std::string widest_idb = "5a000000" + len + hex(id.bytes());  // a four-byte one
  const std::string cases[] = {
      // Canonical forms of every direct kind.
      "a1616505", "a1616d1818", "a161701901" "00", "a161751a00010000", "a1617a1bffffffffffffffff",
      "a1617182617a" + idb, "a1616182617a" + idb, "a1617282617a" + idb, "a1617182" "60" + idb,
      // Non-canonical heads: wider integers, string lengths and array counts than needed.
      "a161651800", "a16165190005", "a161651b0000000000000005", "a1617182" "78017a" + idb,
      "a1617182617a" + wide_idb, "a1617198" "02617a" + idb,
      "a1617182" "79000163" + idb, "a1617182617a" + widest_idb,
      // Truncated heads and strings.
      "a16165", "a1616519", "a161651b00000000", "a16171", "a1617182", "a1617182617a", "a1617182627a",
      "a1617182617a" "44", "a1617182617a" "58", "a1617182617a" + idb.substr(0, idb.size() - 2), "a161", "a1",
      // Wrong types, shapes and contents in key and number records.
      "a1616524", "a16165f93c00", "a161656135", "a1616580", "a1617181617a", "a1617183617a" + idb + "00",
      "a16171824161" + idb, "a1617182617a6178", "a1617182617a" + bad_id, "a1617182" "61ff" + idb,
      "a1617182" "62c328" + idb, "a1617182617a" "5f" + idb + "ff", "a1617182" "7f617aff" + idb,
      "a161719f617a" + idb + "ff", "a1617182617a" + idb + "00", "a1617182617a80",
      // Keys the direct path leaves alone.
      "a10105", "a1416505", "bf616505ff", "a1626565" "05", "a1617805", "a1616e00", "a2616505617a05",
      "c0a1616505", "a1d818616505", "a1617182d818617a" + idb,
      // Summaries: empty, wider heads, an empty actor, an indefinite array, a dot of three, a tag.
      "a1617383617a" + idb + "80", "a1617383617a" + idb + "8182" + idb + "1b0000000000000003",
      "a1617383617a" + idb + "81824001", "a1617383617a" + idb + "9f82" + idb + "01ff",
      "a1617383617a" + idb + "8183" + idb + "0101", "a1617383617a" + idb + "81c182" + idb + "01",
      "a1617383617a" + idb + "8182" + idb, "a1617383617a" + idb + "8182" + idb + "01" "00",
      // Diffs: no bytes, bytes that are no diff, a text in their place.
      "a1616483617a" + idb + "40", "a1616483617a" + idb + "43010203", "a1616483617a" + idb + "6178",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    expect_direct_reading_matches_itemwise(unhex(c));
  }
  // Whole summary and diff records, cut short at every length and with each byte changed.
  const auto summary = test_util::sample_summary();
  const auto diff = test_util::sample_diff();
  const Bytes records[] = {
      encode(SummaryRecord{"cars", DocIdRef::borrowed(id), Held<crdt::Summary>::borrowed(summary)}),
      encode(DiffRecord{"cars", id, diff}),
  };
  for (const Bytes& r : records) {
    for (std::size_t n = 0; n <= r.size(); ++n) {
      SCOPED_TRACE("cut at " + std::to_string(n));
      expect_direct_reading_matches_itemwise(Bytes(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    for (std::size_t at = 0; at < r.size(); ++at) {
      for (std::uint8_t flip : {0x01, 0x20, 0x80}) {
        SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(flip));
        Bytes m = r;
        m[at] ^= flip;
        expect_direct_reading_matches_itemwise(m);
      }
    }
  }
}

// The payloads other parts of the sync layer define travel in their own forms, read leniently.
TEST(V14Record, DiscardFiltersAndQuerySets) {
  discard_filter::MetadataDiscardFilter everything;
  Record plain = DiscardDocMetadataRecord{everything};
  EXPECT_EQ(hex(encode(plain)), "a16166a26161a0617361" "65");  // {"f": {"a": {}, "s": "e"}}

  discard_filter::DocFilter bloom(100, 0.01);
  EXPECT_TRUE(bloom.insert("cars", doc_id("1").bytes()));
  discard_filter::MetadataDiscardFilter some{discard_filter::Scope(bloom), {true, false, true}};
  Record back = v14::decode_record(encode(DiscardDocMetadataRecord{some}));
  ASSERT_NE(back.get_if<DiscardDocMetadataRecord>(), nullptr) << back.debug();
  EXPECT_EQ(back.get_if<DiscardDocMetadataRecord>()->filter, some);
  EXPECT_TRUE(back.get_if<DiscardDocMetadataRecord>()->filter.may_contain("cars", doc_id("1").bytes()));

  // Inside a record the filter may come positionally: [[true], "e"]; [{}] is too short.
  auto positional = v14::decode_record(unhex("a1616682" "81f5" "6165"));
  ASSERT_NE(positional.get_if<DiscardDocMetadataRecord>(), nullptr) << positional.debug();
  EXPECT_TRUE(positional.get_if<DiscardDocMetadataRecord>()->filter.flags.receiver_discards_remote_summaries);
  EXPECT_FALSE(positional.get_if<DiscardDocMetadataRecord>()->filter.flags.sender_discards_remote_summaries);
  EXPECT_EQ(v14::decode_record(unhex("a1616681a0")).kind(), RecordKind::NoOp);

  subscription::SyncQuerySet set;
  set.everything = subscription::QueryScanStatus::ScannedSince(4);
  set.queries["cars"].insert_or_assign(subscription::Query(subscription::LegacyBuilderQuery("color == 'red'")),
                                       subscription::SubscriptionEntry{subscription::QueryScanStatus::ScannedSince(9),
                                                                       types::Priority{399}});
  Record subs = SubscriptionsRecord{Held<subscription::SyncQuerySet>::borrowed(set)};
  Bytes item = encode(subs);
  EXPECT_EQ(hex(std::span(item).first(3)), "a16162");
  Record read = v14::decode_record(item);
  auto* r = read.get_if<SubscriptionsRecord>();
  ASSERT_NE(r, nullptr) << read.debug();
  // What a peer learns: the queries, every status New and every priority the user level 600.
  const auto& got = r->query_set.get();
  ASSERT_TRUE(got.everything.has_value());
  EXPECT_EQ(*got.everything, subscription::QueryScanStatus::New());
  ASSERT_EQ(got.queries.count("cars"), 1u);
  ASSERT_EQ(got.queries.at("cars").size(), 1u);
  EXPECT_EQ(got.queries.at("cars").begin()->first, set.queries.at("cars").begin()->first);
  EXPECT_EQ(got.queries.at("cars").begin()->second.priority, types::Priority{600});
  EXPECT_EQ(got.queries.at("cars").begin()->second.scan_status, subscription::QueryScanStatus::New());
  // A query as the one-element array older writers might give, inside a record.
  auto arr = v14::decode_record(unhex("a16162a26165f4617" "1a164636172738" "1a161308162" "6162"));
  ASSERT_NE(arr.get_if<SubscriptionsRecord>(), nullptr) << arr.debug();
  EXPECT_EQ(arr.get_if<SubscriptionsRecord>()->query_set.get().queries.at("cars").begin()->first,
            subscription::Query(subscription::LegacyBuilderQuery("ab")));
  // A query set without its everything flag is no record.
  EXPECT_EQ(v14::decode_record(unhex("a16162a0")).kind(), RecordKind::NoOp);
}

TEST(V14Record, NoOpIsNeverSent) {
  Bytes out;
  cbor::Writer w(out);
  EXPECT_DEATH((void)v14::encode_record(NoOpRecord{}, {}, w), "NoOp record should never be deliberately sent");
}

TEST(V14Record, DeepOwnedCopiesOwnEveryBorrowedPart) {
  const std::string coll = "cars";
  const auto id = doc_id("k");
  const auto summary = test_util::sample_summary();
  Record borrowed = SummaryRecord{std::string_view(coll), DocIdRef::borrowed(id), Held<crdt::Summary>::borrowed(summary)};
  Record owned = std::move(borrowed).into_deep_owned();
  auto* s = owned.get_if<SummaryRecord>();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->coll.is_owned());
  EXPECT_TRUE(s->doc_id.is_owned());
  EXPECT_TRUE(s->doc_summary.is_owned());
  EXPECT_NE(s->coll.view().data(), coll.data());
  EXPECT_EQ(s->coll.view(), coll);
  EXPECT_EQ(s->doc_id.to_owned(), id);
  EXPECT_EQ(s->doc_summary.get(), summary);
}

}  // namespace
}  // namespace zelto::sync_docs::record
