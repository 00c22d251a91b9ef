// Record versions 8 to 13: what each native record kind becomes in each version (its letter, the
// NoOp "n" or a refusal), what each version reads a letter as, the diff and query-set forms, and
// whole files written and read back at every protocol version that uses them.
#include <gtest/gtest.h>

#include <map>

#include "cbor/writer.h"
#include "crdt/diff/diff_tlv.h"
#include "sync_docs/record/record_test_util.h"
#include "sync_docs/record/v14.h"
#include "sync_docs/record/versions.h"
#include "sync_docs/subscription/query_test_support.h"
#include "test_support/hex.h"

namespace zelto::sync_docs::record {
namespace {

using protocol::DocSyncRecordVersion;
using test_support::hex;
using test_support::unhex;
using test_util::Bytes;
using test_util::doc_id;
using RV = DocSyncRecordVersion;

constexpr RV kEarlier[] = {RV::V8, RV::V9, RV::V10, RV::V11, RV::V12, RV::V13};

std::expected<Bytes, RecordError> encode(RV v, const Record& r) {
  Bytes out;
  cbor::Writer w(out);
  if (auto ok = encode_record(v, r, {}, w); !ok) return std::unexpected(ok.error());
  return out;
}

Record decode(RV v, const Bytes& item) {
  cbor::Reader reader(item);
  auto head = reader.next();
  EXPECT_TRUE(head.has_value());
  Record r = decode_earlier_record(v, reader, *head);
  EXPECT_TRUE(reader.finish().has_value());
  return r;
}

Record decode_any(RV v, const Bytes& item) {
  if (v == RV::V14) return v14::decode_record(item);
  return decode(v, item);
}

subscription::SyncQuerySet older_set() {
  subscription::SyncQuerySet s;
  s.queries["cars"].insert_or_assign(subscription::test_queries::older("true"), subscription::SubscriptionEntry{});
  return s;
}

TEST(EarlierRecordVersions, WhatEachKindBecomesInEachVersion) {
  const auto id = doc_id("doc-1");
  const auto summary = test_util::sample_summary();
  const auto diff = test_util::sample_diff();
  const subscription::SyncQuerySet queries = older_set();
  store::propagation::PropagationTraceInfo trace{
      {std::make_shared<const std::string>("cars"), id, crdt::testing::dot(3, 11)}, std::nullopt};
  // Outcome per version 8, 9, 10, 11, 12, 13: the letter written, 'n' for the NoOp text, '!' refused.
  struct Case {
    Record record;
    const char* outcome;
  };
  const Case cases[] = {
      {AssumedRecipientEpochRecord{7}, "pppnnn"},
      {AssumedRecipientSubscriptionsRecord{{{1, 2, 3}}}, "nnunnn"},
      {AssumedRecipientBasisRecord{4}, "nnnmmm"},
      {SenderEpochRecord{5}, "eeeeee"},
      {DiscardDocMetadataRecord{discard_filter::MetadataDiscardFilter{}}, "!!!!!!"},
      {SummaryRecord{"cars", DocIdRef::borrowed(id), Held<crdt::Summary>::borrowed(summary)}, "ssssss"},
      {DiffRecord{"cars", DocIdRef::borrowed(id), Held<crdt::document::DocumentDiff>::borrowed(diff)}, "dddddd"},
      {SubscriptionsRecord{Held<subscription::SyncQuerySet>::borrowed(queries)}, "bbbbbb"},
      {AddSubscriptionIdRecord{"cars", id, types::Priority{399}}, "aaaaaa"},
      {RemoveSubscriptionIdRecord{"cars", id, types::Priority{900}}, "rrrrrr"},
      {SummaryRequestsExpectedRecord{2}, "!!!!pp"},
      {SummaryRequestRecord{"cars", id}, "nnnnqq"},
      {SummaryRequestsEnclosedRecord{3}, "nnnnuu"},
      {EndSessionSyncRecord{9}, "nnzzzz"},
      {UpdateFilePriorityRecord{types::Priority{types::Priority::kSystem}}, "nnnnnn"},
      {PropagationTraceRecord{trace}, "nnnnnn"},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < 6; ++i) {
      const RV v = kEarlier[i];
      const std::string name = std::string(kind_name(c.record.kind())) + " in " + std::string(protocol::to_string(v));
      auto item = encode(v, c.record);
      const char want = c.outcome[i];
      if (want == '!') {
        ASSERT_FALSE(item.has_value()) << name;
        EXPECT_EQ(item.error().kind(), RecordError::Kind::IncompatibleError) << name;
        EXPECT_EQ(item.error().message(), "Replication records were incompatible with this SDK version: " +
                                              std::string(kind_name(c.record.kind())) +
                                              " should not be sent to peers that do not support it")
            << name;
        continue;
      }
      ASSERT_TRUE(item.has_value()) << name << ": " << item.error().message();
      if (want == 'n') {
        EXPECT_EQ(hex(*item), "616e") << name;
        EXPECT_EQ(decode(v, *item).kind(), RecordKind::NoOp) << name;
        continue;
      }
      EXPECT_EQ(hex(*item).substr(0, 6), "a161" + hex(std::span(reinterpret_cast<const std::uint8_t*>(&want), 1)))
          << name;
      // Read back as the same record; priorities are not on the wire and come back as 600.
      Record back = decode(v, *item);
      EXPECT_EQ(back.kind(), c.record.kind()) << name << ": " << back.debug();
      if (auto* a = back.get_if<AddSubscriptionIdRecord>()) { EXPECT_EQ(a->priority, types::Priority{600}) << name; }
      if (auto* r = back.get_if<RemoveSubscriptionIdRecord>()) { EXPECT_EQ(r->priority, types::Priority{600}) << name; }
      if (c.record.kind() != RecordKind::AddSubscriptionId && c.record.kind() != RecordKind::RemoveSubscriptionId &&
          c.record.kind() != RecordKind::Diff && c.record.kind() != RecordKind::Subscriptions) {
        EXPECT_EQ(back.debug(), c.record.debug()) << name;
      }
    }
  }
}

TEST(EarlierRecordVersions, ExactBytesOfTheFormsThatDiffer) {
  // The assumed subscriptions hash of version 10 is an array of unsigned integers.
  EXPECT_EQ(hex(*encode(RV::V10, AssumedRecipientSubscriptionsRecord{{{1, 2, 3}}})), "a1617583010203");
  EXPECT_EQ(hex(*encode(RV::V8, AssumedRecipientEpochRecord{5})), "a1617005");
  EXPECT_EQ(hex(*encode(RV::V12, SummaryRequestsExpectedRecord{5})), "a1617005");
  // The diff travels as the simple TLV in version 8, as the container TLV from version 9.
  const auto id = doc_id("d");
  const auto diff = test_util::sample_diff(7);
  const Record record = DiffRecord{"c", DocIdRef::borrowed(id), Held<crdt::document::DocumentDiff>::borrowed(diff)};
  auto bytes_of = [&](crdt::document::TLVFormatKind f) {
    Bytes out;
    cbor::Writer w(out);
    w.map(1);
    w.text("d");
    w.array(3);
    w.text("c");
    w.bytes(id.bytes());
    EXPECT_TRUE(crdt::document::serialize_diff(f, diff, w).has_value());
    return hex(out);
  };
  const std::string simple = bytes_of(crdt::document::TLVFormatKind::SimpleTLV);
  const std::string container = bytes_of(crdt::document::TLVFormatKind::ContainerTLV);
  ASSERT_NE(simple, container);
  EXPECT_EQ(hex(*encode(RV::V8, record)), simple);
  for (RV v : {RV::V9, RV::V10, RV::V11, RV::V12, RV::V13}) EXPECT_EQ(hex(*encode(v, record)), container);
  // Both forms read back as the same diff.
  for (RV v : {RV::V8, RV::V9}) {
    Record back = decode(v, *encode(v, record));
    ASSERT_NE(back.get_if<DiffRecord>(), nullptr);
    EXPECT_EQ(back.get_if<DiffRecord>()->doc_diff.get().to_cbor_tlv().value(), diff.to_cbor_tlv().value());
  }
}

TEST(EarlierRecordVersions, ReadingIsByTheVersionsOwnLetters) {
  struct Case {
    RV version;
    const char* item;
    const char* record;  // the debug form read, or "NoOp"
  };
  const Case cases[] = {
      {RV::V10, "a1617005", "AssumedRecipientEpoch"},   // {"p": 5}
      {RV::V12, "a1617005", "SummaryRequestsExpected"},  // the same bytes
      {RV::V10, "a1617583010203", "AssumedRecipientSubscriptions"},
      {RV::V12, "a1617503", "SummaryRequestsEnclosed"},
      {RV::V8, "a16168820102", "NoOp"},           // {"h": [1, 2]}: no longer used
      {RV::V8, "a1617a05", "NoOp"},               // "z" is no letter of version 8
      {RV::V13, "a1617405", "NoOp"},              // nor "t" of version 13
      {RV::V10, "a10183010203", "AssumedRecipientSubscriptions"},  // index 1 is "u" of version 10
      {RV::V10, "a10105", "NoOp"},                // ...and needs its array
      {RV::V10, "a1088109", "NoOp"},              // z with an array
      {RV::V10, "a10809", "EndSessionSync"},      // index 8 of version 10 is "z"
      {RV::V11, "a10009", "AssumedRecipientBasis"},
      {RV::V11, "a10909", "NoOp"},                // beyond the variants
      {RV::V12, "a141710a", "NoOp"},              // "q" as a byte string, with a number
      {RV::V12, "a1417005", "SummaryRequestsExpected"},  // "p" as a byte string
      {RV::V9, "616e", "NoOp"},
      {RV::V9, "a1616ef6", "NoOp"},               // "n" with a payload
      {RV::V9, "a2616505617a05", "NoOp"},         // two entries
  };
  for (const auto& c : cases) {
    Record r = decode(c.version, unhex(c.item));
    EXPECT_EQ(std::string(kind_name(r.kind())), c.record) << c.item << " in " << protocol::to_string(c.version);
  }
  // {"u": [1, 2, 3]} in version 10 is the hash of three bytes.
  auto hash = decode(RV::V10, unhex("a1617583010203"));
  ASSERT_NE(hash.get_if<AssumedRecipientSubscriptionsRecord>(), nullptr);
  EXPECT_EQ(hash.get_if<AssumedRecipientSubscriptionsRecord>()->hash.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(EarlierRecordVersions, QueriesWithoutAnOlderFormFailBefore22) {
  subscription::SyncQuerySet set = older_set();
  set.queries["ships"].insert_or_assign(subscription::test_queries::zql("INSERT INTO ships DOCUMENTS ({})"),
                                        subscription::SubscriptionEntry{});
  const Record record = SubscriptionsRecord{Held<subscription::SyncQuerySet>::borrowed(set)};
  for (std::uint32_t n = 13; n <= 27; ++n) {
    const auto v = protocol::protocol_version_from_number(n).value();
    auto item = encode(protocol::doc_sync_record_version(v), record);
    if (n < 22) {
      ASSERT_FALSE(item.has_value()) << n;
      EXPECT_EQ(item.error().kind(), RecordError::Kind::UnsupportedSubscriptionError) << n;
      ASSERT_NE(item.error().query_error(), nullptr);
    } else {
      ASSERT_TRUE(item.has_value()) << n;
      auto back = decode_any(protocol::doc_sync_record_version(v), *item);
      ASSERT_NE(back.get_if<SubscriptionsRecord>(), nullptr) << n;
      EXPECT_EQ(back.get_if<SubscriptionsRecord>()->query_set.get().queries.size(), 2u) << n;
    }
  }
}

// Whole files of every protocol version below 23, compressed and plain: the writer's deferral and
// refusals, the reader's expected version, the records read back.
TEST(EarlierRecordVersions, WholeFilesAtEveryEarlierProtocol) {
  const auto id = doc_id("doc-2");
  const auto summary = test_util::sample_summary();
  const auto diff = test_util::sample_diff(3);
  for (std::uint32_t n = 13; n <= 22; ++n) {
    const auto v = protocol::protocol_version_from_number(n).value();
    const RV rv = protocol::doc_sync_record_version(v);
    for (bool compress : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (compress ? " compressed" : " plain"));
      test_util::VecSink sink;
      RecordWriter w(sink, v, {}, compress, UpdateFlavor::DiffSync);
      ASSERT_TRUE(w.write(AssumedRecipientEpochRecord{1}).has_value());
      ASSERT_TRUE(w.write(AssumedRecipientEpochRecord{2}).has_value());
      ASSERT_TRUE(w.write(AssumedRecipientBasisRecord{6}).has_value());
      ASSERT_TRUE(w.write(SenderEpochRecord{3}).has_value());
      // A refusal after the first record leaves the writer usable.
      auto refused = w.write(DiscardDocMetadataRecord{discard_filter::MetadataDiscardFilter{}});
      ASSERT_FALSE(refused.has_value());
      EXPECT_FALSE(w.is_poisoned());
      ASSERT_TRUE(w.write(SummaryRecord{"cars", DocIdRef::borrowed(id), Held<crdt::Summary>::borrowed(summary)})
                      .has_value());
      ASSERT_TRUE(w.write(DiffRecord{"cars", DocIdRef::borrowed(id), Held<crdt::document::DocumentDiff>::borrowed(diff)})
                      .has_value());
      ASSERT_TRUE(w.write(EndSessionSyncRecord{4}).has_value());
      auto size = std::move(w).finalize();
      ASSERT_TRUE(size.has_value());
      EXPECT_EQ(*size, sink.bytes.size());

      std::vector<std::string> kinds;
      for (const auto& r : test_util::read_all(sink.bytes, rv)) kinds.emplace_back(kind_name(r.kind()));
      // The basis precedes the epoch; each is the record or NoOp as the version carries it.
      const bool basis = n >= 20;
      const bool epoch = n < 20;
      const bool end = n >= 18;
      const std::vector<std::string> want = {basis ? "AssumedRecipientBasis" : "NoOp",
                                             epoch ? "AssumedRecipientEpoch" : "NoOp",
                                             "SenderEpoch",
                                             "Summary",
                                             "Diff",
                                             end ? "EndSessionSync" : "NoOp"};
      EXPECT_EQ(kinds, want);
      // Read with no expectation the header decides; another version's expectation is refused.
      EXPECT_EQ(test_util::read_all(sink.bytes, std::nullopt).size(), want.size());
      auto other = RecordReader::open(std::make_unique<tlv::io::VecRead>(sink.bytes), RV::V14);
      ASSERT_FALSE(other.has_value());
      EXPECT_EQ(other.error().kind(), RecordError::Kind::IncompatibleError);
    }
  }
}

TEST(EarlierRecordVersions, ARefusedFirstRecordPoisonsTheWriter) {
  test_util::VecSink sink;
  RecordWriter w(sink, ProtocolVersion::V20, {}, false, UpdateFlavor::SessionSync);
  ASSERT_TRUE(w.write(AssumedRecipientBasisRecord{1}).has_value());
  auto r = w.write(SummaryRequestsExpectedRecord{1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RecordError::Kind::IncompatibleError);
  EXPECT_TRUE(w.is_poisoned());
  EXPECT_EQ(std::move(w).finalize().error().kind(), RecordError::Kind::PoisonedWriter);
}

// A damaged item in an earlier version's stream is an error that ends the file.
TEST(EarlierRecordVersions, MalformedItemsEndTheFile) {
  Bytes file = test_util::write_file_of({SenderEpochRecord{1}, EndSessionSyncRecord{2}}, false, ProtocolVersion::V19);
  Bytes cut(file.begin(), file.end() - 1);
  auto reader = RecordReader::open(std::make_unique<tlv::io::VecRead>(cut), RV::V10);
  ASSERT_TRUE(reader.has_value());
  Record rec = NoOpRecord{};
  auto first = reader->next(rec);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(rec.kind(), RecordKind::SenderEpoch);
  auto second = reader->next(rec);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(second->error().kind(), RecordError::Kind::DeserializationError);
  EXPECT_FALSE(reader->next(rec).has_value());
}

}  // namespace
}  // namespace zelto::sync_docs::record
