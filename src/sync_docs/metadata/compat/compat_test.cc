// The earlier metadata layouts against python3-cbor2: records it encodes from the layout tables
// are read, what the writers produce is decoded by it, and the conversions give the successor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_docs/metadata/compat/v10.h"
#include "sync_docs/metadata/compat/v16.h"
#include "sync_docs/metadata/compat/v17.h"
#include "sync_docs/metadata/compat/v24.h"
#include "sync_docs/metadata/compat/v5.h"
#include "sync_docs/metadata/compat/v9.h"
#include "sync_docs/metadata/compat/version.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::sync_docs::metadata::compat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The CBOR encodings of Python literals, one python3 run for all of them.
std::vector<Bytes> py_cbor(const std::vector<std::string>& literals) {
  // The literals are pasted in as Python source, one list element each, so an expression such as
  // 'z' * 600 is evaluated by Python before it is encoded. Each element prints one line of hex,
  // which keeps the output in the order of the input.
  std::string script = "import cbor2\nfor v in [\n";
  for (const auto& l : literals) script += "  " + l + ",\n";
  script += "]:\n  print(cbor2.dumps(v).hex())\n";
  const std::string out = test_support::run_python(script);
  std::vector<Bytes> result;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    // A last line without a newline still counts: its end is then the end of the output, and start
    // moves past it, which ends the loop.
    if (end == std::string::npos) end = out.size();
    result.push_back(test_support::unhex(out.substr(start, end - start)));
    start = end + 1;
  }
  EXPECT_EQ(result.size(), literals.size());
  // The size check above does not stop the test, so the list is brought to the expected length
  // here. Callers can then index it by literal even when Python printed too few lines; the gaps
  // are empty byte vectors.
  result.resize(literals.size());
  return result;
}
Bytes py_cbor(const std::string& literal) { return py_cbor(std::vector<std::string>{literal})[0]; }

// What cbor2 reads of bytes, as JSON with the keys in the order written.
std::string py_json(const Bytes& bytes) {
  // Python dictionaries keep insertion order and json.dumps follows it, so comparing this text
  // with a literal also pins the order in which a writer puts its fields.
  return test_support::run_python("import cbor2,json,sys\nsys.stdout.write(json.dumps(cbor2.loads(bytes.fromhex('" +
                                  test_support::hex(bytes) + "'))))\n");
}

template <class T>
std::expected<T, cbor::Error> read(const Bytes& b) {
  return cbor::from_bytes<T>(b);
}

template <class T>
std::string error_of(const std::expected<T, cbor::Error>& r) {
  return r ? std::string() : r.error().message;
}

// ---------------------------------------------------------------- version

TEST(CompatVersion, StoredTextsDecodeToTheirLayoutOrToUnknown) {
  const std::vector<std::string> texts{"'V4'", "'V17'", "'V27'", "'V3'", "'V6'", "'V21'", "'V28'", "''", "27", "None", "['V27']"};
  const auto bytes = py_cbor(texts);
  // "!" marks a value that must fail to read. A text that names no layout, even the empty one, is
  // kept as Unknown with its text, while the integer, the null and the array are refused because
  // they are not plain texts.
  const std::vector<std::string> expected{"V4", "V17", "V27", "Unknown(\"V3\")", "Unknown(\"V6\")", "Unknown(\"V21\")",
                                          "Unknown(\"V28\")", "Unknown(\"\")", "!", "!", "!"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    auto v = read<Version>(bytes[i]);
    if (expected[i] == "!") {
      EXPECT_EQ(error_of(v), "data did not match any variant of untagged enum Version");
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().message;
      EXPECT_EQ(v->debug(), expected[i]);
      // Holds for the unknown texts too: V28 is written back as V28, so reading and storing a
      // version that is not in the list does not lose it.
      EXPECT_EQ(cbor::to_bytes(*v), bytes[i]) << "stored back as the same text";
    }
  }
}

TEST(CompatVersion, IterationIsTheNamedLayoutsInOrderWithUnknownLast) {
  const auto& all = Version::iter();
  std::string names;
  for (const auto& v : all) names += v.debug() + " ";
  // The joined string checks membership and order together. There are gaps in the numbering: V6
  // and V21 to V23 are not named layouts, which is why V6 and V21 read as Unknown in the test
  // above.
  EXPECT_EQ(names, "V4 V5 V7 V8 V9 V10 V11 V12 V13 V14 V15 V16 V17 V18 V19 V20 V24 V25 V26 V27 ");
  EXPECT_EQ(Version::latest(), all.back());
  // An unknown version ranks above the latest named one whatever its text says, so even V1
  // compares greater here.
  EXPECT_LT(Version::latest(), Version::unknown("V1"));
  // The order is that of the layouts, not of their texts; compared as strings, V10 would come
  // before V9.
  EXPECT_LT(Version(Version::Tag::V9), Version(Version::Tag::V10));
  EXPECT_EQ(Version::unknown("V3"), Version::from_text("V3"));
  EXPECT_NE(Version::unknown("V3"), Version::unknown("V30"));
}

// ---------------------------------------------------------------- shared records

TEST(CompatProgress, DirectivesInEveryStoredForm) {
  struct Case {
    std::string literal;
    // Holds the debug form if the value reads, or the start of the message if it does not; the
    // loop below picks the comparison by what the reader returned.
    std::string debug_or_error;
  };
  // A directive without a payload reads from a bare text or from a map whose value is null, but
  // not with a payload of 1. A directive with a payload needs the map form, so its bare text
  // fails.
  const std::vector<Case> cases{
      {"'SendSessionBasis'", "SendSessionBasis"},
      {"{'SendSessionBasis': None}", "SendSessionBasis"},
      {"{'ExpectSessionSync': 5}", "ExpectSessionSync(5)"},
      {"'ExpectSessionSync'", "invalid type: unit variant, expected newtype variant"},
      {"'Other'", "unknown variant `Other`, expected `SendSessionBasis` or `ExpectSessionSync`"},
      {"{'SendSessionBasis': 1}", "invalid type"},
  };
  // The literals are gathered first so that one Python run encodes the whole table; bytes[i] then
  // belongs to cases[i]. The other tables in these tests work the same way.
  std::vector<std::string> literals;
  for (const auto& c : cases) literals.push_back(c.literal);
  const auto bytes = py_cbor(literals);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].literal);
    auto d = read<ProgressDirective>(bytes[i]);
    if (d) {
      EXPECT_EQ(d->debug(), cases[i].debug_or_error);
    } else {
      EXPECT_TRUE(d.error().message.starts_with(cases[i].debug_or_error)) << d.error().message;
    }
  }
  // Written as the text and the one-entry map.
  AckInfo ack{{ProgressDirective::send_session_basis(), ProgressDirective::expect_session_sync(SessionSyncMarker(7))}};
  EXPECT_EQ(cbor::to_bytes(ack), py_cbor("{'directives': ['SendSessionBasis', {'ExpectSessionSync': 7}]}"));
}

// ---------------------------------------------------------------- v5

TEST(CompatV5, ReplicationMetaReadingAndItsV9Form) {
  struct Case {
    std::string name;
    std::string literal;
    std::string error;  // empty: reads
  };
  // Leaves out the receiving offset on purpose, so that each case can supply it under one name,
  // under both, or not at all.
  const std::string base = "'sending_index': 3, 'sending_exists': True, 'sending_total_size': 9, 'receiving_total_size': 4";
  // receiving_current_size and receiving_offset are two names for one field. Giving both is
  // therefore a duplicate, reported under receiving_offset, even though the two values agree.
  const std::vector<Case> cases{
      {"alias of the offset", "{" + base + ", 'receiving_current_size': 2}", ""},
      {"both names", "{" + base + ", 'receiving_current_size': 2, 'receiving_offset': 2}", "duplicate field `receiving_offset`"},
      {"no sending_exists", "{'sending_index': 3, 'sending_total_size': 9, 'receiving_offset': 0, 'receiving_total_size': 4}",
       "missing field `sending_exists`"},
      {"no offset", "{" + base + "}", "missing field `receiving_offset`"},
      {"not a map", "[3, True]", "invalid type: sequence, expected struct ReplicationMeta"},
  };
  std::vector<std::string> literals;
  for (const auto& c : cases) literals.push_back(c.literal);
  const auto bytes = py_cbor(literals);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(error_of(v5::read(bytes[i])).starts_with(cases[i].error)) << error_of(v5::read(bytes[i]));
  }
  // Relies on the alias case being first in the table. Its offset of 2 came in under the old name
  // and must land in receiving_offset.
  auto alias = v5::read(bytes[0]);
  ASSERT_TRUE(alias.has_value());
  EXPECT_EQ(alias->receiving_offset, 2u);
  EXPECT_EQ(alias->initial_sending_index, 0u) << "missing reads as 0";
  EXPECT_EQ(alias->sending_offset_acked, 0u);

  // Sets the nack flag and a checksum, and adds an unknown key whose value is an array, which the
  // reader has to pass over whole.
  auto nacked = v5::read(py_cbor("{" + base + ", 'receiving_offset': 1, 'receiving_must_nack': True, 'sending_checksum': [1, 2], 'unknown': [1]}"));
  ASSERT_TRUE(nacked.has_value()) << nacked.error().message;
  const auto v9 = v5::to_v9(*nacked);
  EXPECT_FALSE(v9.protocol_version);
  ASSERT_TRUE(v9.receiving_nack_info);
  // The v5 record holds just a flag, with no reason or directives, so the v9 form is a nack built
  // from a default NackInfo.
  EXPECT_EQ(*v9.receiving_nack_info, v9::ProgressInfo::of_nack(NackInfo{}));
  ASSERT_TRUE(v9.sending_update);
  EXPECT_EQ(v9.sending_update->total_size, 9u);
  EXPECT_EQ(v9.sending_update->checksum, (ByteArray{{1, 2}}));
  // The v5 literal says nothing about ack handling, and the converted update comes out as not
  // nackable.
  EXPECT_FALSE(v9.sending_update->ack_handling.can_be_nacked);
  EXPECT_EQ(v9.session_sync, v9::SessionSyncMeta{});
}

// ---------------------------------------------------------------- v9

TEST(CompatV9, TheMergedOutboundFileGroup) {
  struct Case {
    std::string name;
    std::string sending;  // the group's keys
    std::string outcome;  // "none", "size/checksum/nackable", or an error
  };
  // Two fallbacks differ here. If only ack_handling is missing, the size and checksum stay and the
  // file is not nackable (5/1/false). If the file record as a whole cannot be read, it becomes an
  // empty one that is nackable (0/0/true). The sending_exists key itself has no fallback: missing
  // or not a boolean, it fails the read.
  const std::vector<Case> cases{
      {"not existing, other keys ignored", "'sending_exists': False, 'sending_total_size': 5", "none"},
      {"existing", "'sending_exists': True, 'sending_total_size': 5, 'sending_checksum': [7], 'ack_handling': {'can_be_nacked': True}",
       "5/1/true"},
      {"existing, ack handling missing", "'sending_exists': True, 'sending_total_size': 5, 'sending_checksum': [7]", "5/1/false"},
      {"existing, nothing else", "'sending_exists': True", "0/0/true"},
      {"existing, damaged file record", "'sending_exists': True, 'sending_total_size': 'x'", "0/0/true"},
      {"no sending_exists", "'sending_total_size': 5", "missing field `sending_exists`"},
      {"not a boolean", "'sending_exists': 1", "invalid type"},
  };
  std::vector<std::string> literals;
  // The group under test sits in the middle of the map, with a session-sync key after it, so the
  // reader must still find that key when the file group was ignored or damaged.
  for (const auto& c : cases)
    literals.push_back("{'sending_index': 1, 'receiving_total_size': 0, " + c.sending + ", 'must_send_session_state': 2}");
  const auto bytes = py_cbor(literals);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto r = read<v9::ReplicationMeta>(bytes[i]);
    std::string outcome;
    if (!r) {
      outcome = r.error().message;
    } else if (!r->sending_update) {
      outcome = "none";
    } else {
      const auto& u = *r->sending_update;
      // The checksum is shown by its length, so an absent one and an empty one both appear as 0.
      outcome = std::to_string(u.total_size) + "/" + std::to_string(u.checksum ? u.checksum->bytes.size() : 0) + "/" +
                (u.ack_handling.can_be_nacked ? "true" : "false");
    }
    EXPECT_TRUE(outcome.starts_with(cases[i].outcome)) << outcome;
    if (r) {
      EXPECT_EQ(r->session_sync.must_send_session_state, SessionSyncMarker(2)) << "the session-sync group";
    }
  }
}

TEST(CompatV9, TheUntaggedProgressInfo) {
  struct Case {
    std::string literal;
    std::string outcome;
  };
  // No tag names the kind, so it follows from the keys: a map with a reason is a nack, and one
  // with directives alone is an ack. The tagged form, which v10 uses, matches neither. Null means
  // there is no progress info.
  const std::vector<Case> cases{
      {"{'directives': [{'ExpectSessionSync': 1}]}", "Ack 1"},
      {"{'reason': 'r', 'directives': []}", "Nack r 0"},
      {"{'Nack': {'reason': 'r', 'directives': []}}", "data did not match any variant of untagged enum ProgressInfo"},
      {"None", "absent"},
  };
  std::vector<std::string> literals;
  // sending_exists is False, so the outbound file group needs no further keys and the outcome
  // depends on the progress info alone.
  for (const auto& c : cases) literals.push_back("{'sending_index': 1, 'sending_exists': False, 'receiving_total_size': 0, 'receiving_nack_info': " + c.literal + "}");
  const auto bytes = py_cbor(literals);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].literal);
    auto r = read<v9::ReplicationMeta>(bytes[i]);
    std::string outcome;
    if (!r) {
      outcome = r.error().message;
    } else if (!r->receiving_nack_info) {
      outcome = "absent";
    } else if (r->receiving_nack_info->kind == v9::ProgressInfo::Kind::Ack) {
      outcome = "Ack " + std::to_string(r->receiving_nack_info->ack.directives.size());
    } else {
      outcome = "Nack " + r->receiving_nack_info->nack.reason + " " +
                std::to_string(r->receiving_nack_info->nack.directives.size());
    }
    EXPECT_EQ(outcome, cases[i].outcome);
  }
}

// Shared by the writer and the split tests. The numbers differ from field to field, so two swapped
// fields would show up in a comparison. Some optional fields stay empty, among them
// receiving_index and the local time of the last initiated sync, to show how absent values are
// written.
v9::ReplicationMeta sample_v9() {
  v9::ReplicationMeta m;
  m.protocol_version = 21;
  m.initial_sending_index = 1;
  m.sending_index = UpdateFileIndex(2);
  m.sending_offset_acked = 3;
  m.sending_update = v9::SendingUpdateFileMeta{10, ByteArray{{0xAB}}, AckHandlingFlags{true}};
  m.receiving_offset = 4;
  m.receiving_total_size = 5;
  m.receiving_nack_info = v9::ProgressInfo::of_nack(NackInfo{"why", {ProgressDirective::send_session_basis()}});
  m.session_sync.must_send_session_state = SessionSyncMarker(6);
  m.session_sync.last_initiated_session_sync = v9::LastInitiatedSessionSync{SessionSyncMarker(7), 8, std::nullopt};
  return m;
}

TEST(CompatV9, TheWriterMergesEverythingIntoOneIndefiniteMap) {
  const auto m = sample_v9();
  const auto bytes = cbor::to_bytes(m);
  ASSERT_FALSE(bytes.empty());
  // In CBOR, 0xBF opens a map of indefinite length and 0xFF is the break that closes it. The
  // writer thus gives no entry count up front, unlike v10 below, whose first byte carries the
  // count.
  EXPECT_EQ(bytes.front(), 0xBF);
  EXPECT_EQ(bytes.back(), 0xFF);
  // Absent optionals are written as null, with one exception: the empty local time inside
  // last_initiated_session_sync is left out. The checksum is an array of numbers, so the byte 0xAB
  // appears as 171.
  EXPECT_EQ(py_json(bytes),
            R"({"protocol_version": 21, "initial_sending_index": 1, "sending_index": 2, "sending_offset_acked": 3, )"
            R"("sending_exists": true, "sending_total_size": 10, "sending_checksum": [171], "ack_handling": {"can_be_nacked": true}, )"
            R"("receiving_index": null, "receiving_offset": 4, "receiving_total_size": 5, )"
            R"("receiving_nack_info": {"reason": "why", "directives": ["SendSessionBasis"]}, )"
            R"("must_send_session_state": 6, "must_await_session_state": null, )"
            R"("receiving_last_integrated_complete_session_sync": null, "last_initiated_session_sync": {"marker": 7, "epoch": 8}, )"
            R"("send_summary_requests": null, "await_summary_requests": null})");
  auto back = read<v9::ReplicationMeta>(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, m);

  auto none = m;
  none.sending_update.reset();
  // The searched text runs across the join between two keys: receiving_index must follow
  // sending_exists directly, which shows that the size, checksum and ack handling keys are all
  // gone when there is no file.
  EXPECT_NE(py_json(cbor::to_bytes(none)).find(R"("sending_exists": false, "receiving_index")"), std::string::npos);
}

TEST(CompatV9, SplitIntoV10AndTheSessionSyncRecord) {
  auto split = v9::to_v10(sample_v9());
  ASSERT_TRUE(split.has_value()) << split.error();
  // One v9 record becomes two: the replication part goes to rep and the session-sync group to
  // sync, where the fields have shorter names, for example must_send_session_state becomes
  // must_send_state.
  const auto& [rep, sync] = *split;
  EXPECT_EQ(rep.protocol_version, 21u);
  EXPECT_EQ(rep.sending_index, UpdateFileIndex(2));
  ASSERT_TRUE(rep.sending_update);
  EXPECT_EQ(rep.sending_update->checksum, Checksum(std::vector<std::uint8_t>{0xAB}));
  EXPECT_TRUE(rep.sending_update->ack_handling.can_be_nacked);
  // The v9 sample has no canceled value to carry over, so the converted update starts as not
  // canceled.
  EXPECT_FALSE(rep.sending_update->canceled);
  ASSERT_TRUE(rep.receiving_pending_progress_info);
  EXPECT_TRUE(rep.receiving_pending_progress_info->is_nack());
  EXPECT_EQ(rep.receiving_pending_progress_info->nack.reason, "why");
  EXPECT_EQ(sync.must_send_state, SessionSyncMarker(6));
  ASSERT_TRUE(sync.last_initiated);
  EXPECT_EQ(sync.last_initiated->marker, SessionSyncMarker(7));
  EXPECT_EQ(sync.last_initiated->epoch, 8u);
  EXPECT_FALSE(sync.last_initiated->local_time);
  EXPECT_FALSE(sync.pending_eviction_filter);

  // A file that exists without a checksum (what a damaged file record reads as) cannot go on.
  auto no_sum = read<v9::ReplicationMeta>(py_cbor("{'sending_index': 1, 'sending_exists': True, 'receiving_total_size': 0}"));
  ASSERT_TRUE(no_sum.has_value()) << no_sum.error().message;
  // The read itself succeeded, so the missing checksum comes to light only in this step, whose
  // error is a plain text and not a cbor::Error.
  auto failed = v9::to_v10(*no_sum);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "all metadata written from version 3 onward should have a valid checksum");
}

// ---------------------------------------------------------------- v10, v16, v17

TEST(CompatV10, WrittenExactlyAsTheTablesGive) {
  v10::ReplicationMeta m;
  m.sending_index = UpdateFileIndex(2);
  m.sending_update = SendingUpdateFileMeta{7, Checksum(std::vector<std::uint8_t>{1}), AckHandlingFlags{false}, false};
  m.receiving_pending_progress_info = v10::ProgressInfo::of_ack(AckInfo{});
  const auto bytes = cbor::to_bytes(m);
  // 0xA9 is a CBOR map of definite length: 0xA0 for a map plus the count, here 9, matching the
  // nine keys in the literal below. A field added to or dropped from the record would change this
  // byte.
  EXPECT_EQ(bytes.front(), 0xA9);
  // Comparing bytes, not decoded values, also fixes field order and integer widths. The update was
  // built with canceled set to false, and the literal has no such key.
  EXPECT_EQ(bytes, py_cbor("{'protocol_version': None, 'initial_sending_index': 0, 'sending_index': 2, 'sending_offset_acked': 0, "
                           "'sending_update': {'total_size': 7, 'checksum': [1], 'ack_handling': {'can_be_nacked': False}}, "
                           "'receiving_index': None, 'receiving_offset': 0, 'receiving_total_size': 0, "
                           "'receiving_pending_progress_info': {'Ack': {'directives': []}}}"));
  auto canceled = *m.sending_update;
  canceled.canceled = true;
  // With the flag set, the key appears as the fourth and last entry of the update.
  EXPECT_EQ(cbor::to_bytes(canceled),
            py_cbor("{'total_size': 7, 'checksum': [1], 'ack_handling': {'can_be_nacked': False}, 'canceled': True}"));
  // A bare text names the kind but brings no payload, and a nack needs one.
  EXPECT_EQ(error_of(read<v10::ProgressInfo>(py_cbor("'Nack'"))), "invalid type: unit variant, expected newtype variant");

  // The upgrade divides the flat record into protocol, outbound and inbound parts. The pending ack
  // is still there afterwards; acks are dropped later, by v17::to_current.
  const auto parts = v10::upgrade(m);
  EXPECT_EQ(parts.protocol, ProtocolMeta{});
  EXPECT_EQ(parts.outbound.index, UpdateFileIndex(2));
  EXPECT_EQ(parts.outbound.update, m.sending_update);
  ASSERT_TRUE(parts.inbound.pending_progress_info);
  EXPECT_FALSE(parts.inbound.pending_progress_info->is_nack());
}

TEST(CompatV16, ThePendingFlagIsWrittenOnlyWhenSet) {
  v16::SessionSyncMeta m;
  m.must_send_state = SessionSyncMarker(1);
  // The six keys that are written in either case, with null for the unset ones. The text has no
  // braces, so the flag can be appended for the second comparison.
  const std::string six = "'must_send_state': 1, 'must_await_state': None, 'last_integrated_complete': None, "
                          "'last_initiated': None, 'send_summary_requests': None, 'await_summary_requests': None";
  EXPECT_EQ(cbor::to_bytes(m), py_cbor("{" + six + "}"));
  m.pending_eviction_filter = true;
  EXPECT_EQ(cbor::to_bytes(m), py_cbor("{" + six + ", 'pending_eviction_filter': True}"));
  // These bytes include the seventh key, since the flag was set above. The result must equal what
  // m.current() gives, so reading the old bytes with the current reader and converting the old
  // record agree.
  auto current = read<metadata::SessionSyncMeta>(cbor::to_bytes(m));
  ASSERT_TRUE(current.has_value()) << "the current reader skips the flag";
  EXPECT_EQ(*current, m.current());
}

TEST(CompatV17, ReasonsAreCutToTheLimitAndAcksDropped) {
  // One reason is over the limit of 500 and one is exactly on it, so that both sides of the bound
  // are covered.
  const std::string long_reason(600, 'x');
  const std::string exact(500, 'y');
  const auto cut = v17::from_v10(v10::ProgressInfo::of_nack(NackInfo{long_reason, {}}));
  ASSERT_TRUE(cut.is_nack());
  // The limit includes the marker at the end. That marker is 16 characters long, so at most 484 of
  // the 600 characters survive.
  EXPECT_LE(cut.nack.reason.size(), 500u);
  EXPECT_TRUE(cut.nack.reason.str().ends_with(" ... (truncated)"));
  // A reason of exactly 500 characters comes through unchanged, without the marker.
  EXPECT_EQ(v17::from_v10(v10::ProgressInfo::of_nack(NackInfo{exact, {}})).nack.reason.str(), exact);

  // Here the long reason comes from stored bytes and not from a v10 conversion, so the read path
  // has to respect the limit as well.
  auto read_long = read<v17::InboundStreamMeta>(py_cbor(
      "{'index': 1, 'offset': 2, 'total_size': 3, 'pending_progress_info': {'Nack': {'reason': 'z' * 600, 'directives': [{'ExpectSessionSync': 4}]}}}"));
  ASSERT_TRUE(read_long.has_value()) << read_long.error().message;
  EXPECT_EQ(read_long->pending_progress_info->directives().size(), 1u);
  const auto current = v17::to_current(*read_long);
  // The current record has room for a pending nack only, so the nack moves over, its reason still
  // ending in the marker.
  ASSERT_TRUE(current.pending_nack_info);
  EXPECT_TRUE(current.pending_nack_info->reason.str().ends_with(" ... (truncated)"));
  EXPECT_EQ(current.offset, 2u);

  v17::InboundStreamMeta written;
  written.offset = 2;
  written.pending_progress_info = v17::ProgressInfo::of_nack(
      LimitedNackInfo{limited_text::LimitedText("r"), {ProgressDirective::expect_session_sync(SessionSyncMarker(3))}});
  // The pending info is written with its kind as a tag around it, as in v10, and a reason within
  // the limit goes out as plain text.
  EXPECT_EQ(cbor::to_bytes(written),
            py_cbor("{'index': None, 'offset': 2, 'total_size': 0, 'pending_progress_info': "
                    "{'Nack': {'reason': 'r', 'directives': [{'ExpectSessionSync': 3}]}}}"));

  auto acked = read<v17::InboundStreamMeta>(
      py_cbor("{'index': None, 'offset': 0, 'total_size': 0, 'pending_progress_info': {'Ack': {'directives': []}}}"));
  ASSERT_TRUE(acked.has_value()) << acked.error().message;
  // An ack has no place in the current record, so it converts to no pending nack at all, without
  // an error.
  EXPECT_FALSE(v17::to_current(*acked).pending_nack_info);
}

// ---------------------------------------------------------------- v24

TEST(CompatV24, ContinuitiesSpreadOverTheTiers) {
  struct Case {
    std::string name;
    std::string literal;
    std::string outcome;  // the converted continuity's debug form, or an error
  };
  const std::string hashes = "'local_permission_hash': [1], 'remote_permission_hash': [2]";
  // A record is an array of exactly two elements, the sequence number and a continuity or null;
  // one or three elements fail. Within a continuity, scans_performed may be missing but
  // scan_marker may not. Scan kinds are read by their text, so the index 0 is refused.
  const std::vector<Case> cases{
      {"both kinds", "[4, {'scan_marker': {'diffs': 7}, " + hashes + ", 'scans_performed': ['D', 'S']}]", ""},
      {"null continuity", "[4, None]", "null"},
      {"empty marker", "[4, {'scan_marker': {}, " + hashes + "}]", ""},
      {"one element", "[4]", "invalid length 1"},
      {"three elements", "[4, None, None]", "invalid length 3"},
      {"kind by index", "[4, {'scan_marker': {}, " + hashes + ", 'scans_performed': [0]}]", "invalid type"},
      {"unknown kind", "[4, {'scan_marker': {}, " + hashes + ", 'scans_performed': ['X']}]", "unknown variant `X`"},
      {"no marker", "[4, {" + hashes + "}]", "missing field `scan_marker`"},
  };
  std::vector<std::string> literals;
  for (const auto& c : cases) literals.push_back(c.literal);
  const auto bytes = py_cbor(literals);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto r = v24::read_record(bytes[i]);
    // An empty outcome means the record must read and have a continuity, and "null" that it must
    // read without one. Other outcomes are the start of an error message, and such cases end here.
    if (!cases[i].outcome.empty() && cases[i].outcome != "null") {
      EXPECT_TRUE(error_of(r).starts_with(cases[i].outcome)) << error_of(r);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->seq, 4u);
    EXPECT_EQ(r->continuity.has_value(), cases[i].outcome != "null");
  }

  // bytes[0] and, further down, bytes[2] refer to the first and third rows of the table, so moving
  // rows would change what these checks look at.
  auto both = v24::read_record(bytes[0]);
  ASSERT_TRUE(both.has_value());
  const auto converted = v24::to_current(*both->continuity);
  // The old marker has one mark for diffs, while the current one keeps a mark per tier, so the
  // single 7 is repeated for each tier.
  for (const auto& tier : kTiers) EXPECT_EQ(converted.scan_marker.diff_mark(tier), 7u) << tier.code;
  // The stored marker had no mark for summaries, and the conversion does not make one up, even
  // though S is among the scans performed.
  EXPECT_FALSE(converted.scan_marker.summaries_mark());
  std::string kinds;
  for (const auto& k : converted.scans_performed) kinds += k.debug() + " ";
  // D becomes one Diffs entry per tier and S stays a single Summaries entry, so two stored kinds
  // turn into 5 + 1 = 6. The tier names are spelled out here, so a change to kTiers needs a change
  // to this text.
  EXPECT_EQ(kinds, "Diffs(system) Diffs(400) Diffs(600) Diffs(800) Diffs(900) Summaries ");
  EXPECT_EQ(converted.local_permission_hash, Bytes{1});
  EXPECT_EQ(converted.remote_permission_hash, Bytes{2});

  auto empty = v24::read_record(bytes[2]);
  ASSERT_TRUE(empty.has_value());
  // With no diffs mark stored there is nothing to repeat over the tiers; the converted marker must
  // count as empty and not hold a zero for each tier.
  EXPECT_TRUE(v24::to_current(*empty->continuity).scan_marker.is_empty());
}

}  // namespace
}  // namespace zelto::sync_docs::metadata::compat
