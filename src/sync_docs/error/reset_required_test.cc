/*
 * Pins what a required reset shows to its different readers: the full local text, the reason sent
 * to the peer, the metric label, the exposed source and the debug form. A shared table,
 * every_reason(), feeds both the test of those texts and the ResetCause label test, so a new
 * reason is added there once. Further tests cover the discontinuity kinds, the 500-byte cap on
 * reasons and the factory that formats a bad reference diff. The strings are compared exactly, so
 * any change of wording has to be made here too.
 */
#include "sync_docs/cause/reset_required.h"

#include "sync_docs/error/reset_cause.h"

#include <gtest/gtest.h>

#include <set>

#include "crdt/causal/actor_id.h"
#include "crdt/causal/summary.h"
#include "types/ids/document_id.h"

namespace zelto::sync_docs::error {
namespace {

using R = ResetRequired;
using S = SessionDiscontinuity;

// A cause with a cause of its own, to see which one a reset exposes.
DynError reset_chained(std::string outer, std::string inner) {
  // message() gives the outer text alone and source() leads to the inner one. A reset that exposed
  // the wrapped error itself, instead of that error's source, would therefore show "boom" where
  // the table expects "root cause".
  struct Chained final : Cause {
    std::string outer;
    DynError inner;
    std::string message() const override { return outer; }
    std::string debug() const override { return "Chained(" + outer + ")"; }
    // A borrowed pointer: it stays valid while this object, which holds inner, is alive.
    const Cause* source() const override { return inner.get(); }
  };
  // The struct has virtual functions and so is no aggregate; it is made empty and its fields are
  // filled in before it is returned as a DynError.
  auto c = std::make_shared<Chained>();
  c->outer = std::move(outer);
  c->inner = dyn_error(std::move(inner));
  return c;
}

// One expected row: text is compared with message(), reason with to_reason_message() and label
// with metric_label().
struct Case {
  ResetRequired reset;
  std::string text;
  std::string reason;
  std::string label;
  // The text of the exposed source, or nothing when the variant exposes none.
  std::optional<std::string> source;
};

// Builds the table afresh on each call. Both sides of SessionForgotten have a row, because their
// texts and labels differ.
std::vector<Case> every_reason() {
  // A function rather than a value, so each row that calls it wraps an error of its own.
  const auto e = [] { return reset_chained("boom", "root cause"); };
  // A discontinuity sends its whole local text to the peer, so this string serves as both text and
  // reason in its row. The inner sentence, with received = 4 and expected = 3, appears again there
  // without the frame as the exposed source.
  const std::string disc =
      "Discontinuity in session messaging: Received update file chunk with unexpected index: received = 4, "
      "expected = 3. This could be caused by multiple peers using the same identifier";
  // In the rows built with e(), "boom" appears in the local text but not in the reason, which is a
  // fixed phrase: the detail of a wrapped error stays with the local peer. Their source is "root
  // cause", one step below the error whose text the message already holds.
  return {
      {R::session_forgotten_by_local_peer(7),
       "Session forgotten by local peer but remote peer reported receiving progress: index = 7",
       "Could not resume the requested session because session metadata has been deleted",
       "session_forgotten_by_local", std::nullopt},
      // The index never reaches the peer.
      {R::session_forgotten_by_remote_peer(5),
       "Session forgotten by remote peer, but local peer had record of sending progress: index = 5",
       "Received message indicating the session metadata has been deleted by the other peer",
       "session_forgotten_by_remote", std::nullopt},
      {S(S::UnexpectedUpdateIndex{4, 3}), disc, disc, "unexpected_update_index",
       "Received update file chunk with unexpected index: received = 4, expected = 3"},
      {R::InvalidReferenceDiff{"DocumentId(\"a\")", "Summary(D)", "Summary(R)"},
       "The received update contained a diff with a reference summary Summary(R) that does not causally descend the "
       "document summary Summary(D). DocId: DocumentId(\"a\")",
       "Invalid Reference Diff: DocumentId(\"a\")", "invalid_reference_diff", std::nullopt},
      {R::data_verification_failure(e()), "Data verification in replication state failed: boom",
       "Data verification failure", "data_verification_failure", "root cause"},
      {R::transactional_inconsistency(e()), "Transactional inconsistency detected in replication state: boom",
       "Transactional Inconsistency", "transactional_inconsistency", "root cause"},
      {R::SwitchingAwayFromEverythingSubscription{},
       "The remote subscriptions switched away from the everything subscription",
       "Switching away from 'everything' subscription", "switching_away_from_everything_subscription", std::nullopt},
      {R::monotonic_overflow("session sync marker"), "The session sync marker monotonic counter has overflowed",
       "Monotonic overflow on session sync marker", "monotonic_overflow", std::nullopt},
      {R::irrecoverable_session(e()), "Initialization recovery. boom", "Previous session could not be recovered",
       "irrecoverable_session", "root cause"},
      {R::bad_update_file_on_ack(e()), "Could not process the acknowledgment of an update file. boom",
       "Could not process the acknowledgment of an update file", "bad_update_file_on_ack", "root cause"},
      {R::NackNotAllowed{}, "The remote peer nacked a mandatory update file", "A mandatory update file was nacked",
       "nack_not_allowed", std::nullopt},
      {R::LostUpdateFileOnAck{}, "The remote peer acked an update file that had already been deleted by the local peer",
       "An update file was deleted before the corresponding ack was received", "lost_update_file_on_ack",
       std::nullopt},
      {R::SendingUpdateCanceled{}, "The sending update has been canceled, and cannot be resumed",
       "An update file was canceled", "sending_update_canceled", std::nullopt},
      {R::directive_not_supported(e()), "The peer doesn't support the directive boom",
       "Unsupported directive encountered", "directive_not_supported", "root cause"},
      {R::malformed_metadata(e()), "Replication session metadata format was not valid. boom",
       "Replication session metadata format was not valid", "malformed_metadata", "root cause"},
      {R::metadata_corrupt(e()), "Replication session metadata database was corrupt. boom",
       "Replication session metadata was reinitialized", "metadata_corrupt", "root cause"},
  };
}

TEST(ResetRequired, EveryReasonHasItsTextReasonLabelAndSource) {
  std::set<std::size_t> variants;
  std::set<std::string> labels;
  for (const Case& c : every_reason()) {
    SCOPED_TRACE(c.reset.debug());
    // Rows may hold the same alternative, so this set counts the alternatives covered and not the
    // rows.
    variants.insert(c.reset.get().index());
    // The expected label is stored, and the check below ties it to the real one, so distinct
    // entries here mean distinct real labels.
    labels.insert(c.label);
    EXPECT_EQ(c.reset.message(), c.text);
    EXPECT_EQ(c.reset.to_reason_message().str(), c.reason);
    EXPECT_EQ(c.reset.metric_label(), c.label);
    DynError source = c.reset.source();
    EXPECT_EQ(source != nullptr, c.source.has_value());
    // The check above does not stop the test on a mismatch, so both sides are tested again before
    // either is dereferenced.
    if (source && c.source) {
      EXPECT_EQ(source->message(), *c.source);
    }
  }
  // Every variant is in the table, and no two rows share a label.
  EXPECT_EQ(variants.size(), std::variant_size_v<ResetRequired::Variant>);
  // A label used by two rows would collapse in the set and leave it smaller than the table; such
  // resets could not be told apart in the metrics.
  EXPECT_EQ(labels.size(), every_reason().size());
}

TEST(ResetRequired, DiscontinuityKindsHaveTheirTextsAndLabels) {
  struct DCase {
    SessionDiscontinuity d;
    std::string text;
    std::string label;
    std::string debug;
  };
  // The numbers within a row differ, so swapped fields would show in the text. The last index,
  // 18446744073709551615, is the largest unsigned 64-bit value and would print as -1 if it were
  // formatted as signed.
  const DCase cases[] = {
      {S::UnexpectedUpdateIndex{9, 8},
       "Received update file chunk with unexpected index: received = 9, expected = 8", "unexpected_update_index",
       "UnexpectedUpdateIndex { received: 9, expected: 8 }"},
      {S::UnexpectedUpdateOffset{1, 20, 10},
       "Received update file chunk with unexpected offset: index = 1, received offset = 20, expected offset = 10",
       "unexpected_update_offset", "UnexpectedUpdateOffset { index: 1, received_offset: 20, expected_offset: 10 }"},
      {S::UnexpectedProgressIndex{3, 2},
       "Received progress message with unexpected file index: received = 3, expected = 2",
       "unexpected_progress_index", "UnexpectedProgressIndex { received: 3, expected: 2 }"},
      {S::UnexpectedProgressOffset{2, 500, 400},
       "Received progress message with file offset exceeding total update size: index = 2, received offset = 500, "
       "update_size = 400",
       "unexpected_progress_offset", "UnexpectedProgressOffset { index: 2, received_offset: 500, total_size: 400 }"},
      {S::UnexpectedUpdateCanceledIndex{6, 5},
       "Received an update canceled message with an unexpected index: received = 6, expected = 5",
       "unexpected_update_canceled_index", "UnexpectedUpdateCanceledIndex { received: 6, expected: 5 }"},
      {S::UpdateCanceledAfterReceived{18446744073709551615u},
       "Received an update canceled message after the full update was received: index = 18446744073709551615",
       "update_canceled_after_received", "UpdateCanceledAfterReceived { index: 18446744073709551615 }"},
  };
  // Stops the build when a discontinuity kind is added without a row here.
  static_assert(std::size(cases) == std::variant_size_v<SessionDiscontinuity::Variant>);
  for (const DCase& c : cases) {
    EXPECT_EQ(c.d.message(), c.text);
    EXPECT_EQ(c.d.debug(), c.debug);
    // The reset's label depends only on the kind of discontinuity, its reason is the whole text.
    ResetRequired r = c.d;
    EXPECT_EQ(r.metric_label(), c.label);
    // Even with the frame around it, each of these texts is well below 500 bytes, so the reason
    // arrives uncut.
    EXPECT_EQ(r.to_reason_message().str(), "Discontinuity in session messaging: " + c.text +
                                               ". This could be caused by multiple peers using the same identifier");
  }
}

// Reasons built from data are capped before they go to the peer; the local text is not.
TEST(ResetRequired, ReasonsFromDataAreCapped) {
  // The marker is 16 bytes long and counts towards the 500-byte limit, which leaves 484 bytes for
  // the text itself.
  const std::string marker = " ... (truncated)";
  const std::string long_name(600, 'n');
  const std::string long_id(600, 'i');
  struct CapCase {
    ResetRequired reset;
    std::string prefix;
  };
  // The first reason would be 22 bytes of prefix and 600 of name, 622 in all. Cut, it keeps the
  // prefix, 462 of the name's bytes and the 16-byte marker, which makes 500. The second has a
  // 24-byte prefix and keeps 460 bytes of the id.
  const CapCase cases[] = {
      {R::monotonic_overflow(long_name), "Monotonic overflow on "},
      {R::InvalidReferenceDiff{long_id, "Summary(D)", "Summary(R)"}, "Invalid Reference Diff: "},
  };
  for (const CapCase& c : cases) {
    std::string reason = c.reset.to_reason_message().str();
    // Has to stop the test on failure: substr(484) below throws if the string is shorter than
    // that.
    ASSERT_EQ(reason.size(), 500u) << c.reset.variant_name();
    EXPECT_EQ(reason.substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(reason.substr(484), marker);
    // message() still holds the whole 600-byte name or id, so the local log loses nothing to the
    // cap.
    EXPECT_GT(c.reset.message().size(), 600u);
  }
  // Exactly at the limit nothing is cut.
  std::string at_limit = std::string(500 - std::string("Monotonic overflow on ").size(), 'x');
  // The limit is inclusive: 22 bytes of prefix and 478 of name make exactly 500, and the reason
  // comes back whole, without a marker.
  EXPECT_EQ(R::monotonic_overflow(at_limit).to_reason_message().str(), "Monotonic overflow on " + at_limit);
  // A cut never splits a character: 3-byte characters straddling byte 484 are dropped whole.
  std::string wide;
  // 200 characters of 3 bytes make 600 bytes, so with the prefix the reason is over the limit and
  // has to be cut.
  for (int i = 0; i < 200; ++i) wide += "\xE2\x82\xAC";  // U+20AC
  std::string cut = R::monotonic_overflow(wide).to_reason_message().str();
  // Guards the subtraction below, which is unsigned and would wrap round for a string shorter than
  // the marker.
  ASSERT_GE(cut.size(), marker.size());
  std::string kept = cut.substr(0, cut.size() - marker.size());
  EXPECT_LE(kept.size(), 484u);
  // What is left after the prefix must be a whole number of 3-byte characters; a remainder would
  // mean that one was split.
  EXPECT_EQ((kept.size() - std::string("Monotonic overflow on ").size()) % 3, 0u);
}

// The table above fills InvalidReferenceDiff with ready-made strings; this test goes through the
// factory, which takes the real id and summaries and has to format them itself.
TEST(ResetRequired, InvalidReferenceDiffUsesTheDebugForms) {
  const auto actor = crdt::ActorId::from_siteid64_epoch64(1, 2);
  crdt::Summary doc{{actor, 3}};
  // Same actor as in doc but at 9 instead of 3, so the two debug forms differ and a mix-up of the
  // summaries would show.
  crdt::Summary ref{{actor, 9}};
  const auto id = types::DocumentId::from_trusted_str("doc-1");
  // The document's summary is passed before the reference summary, while the message names the
  // reference first.
  ResetRequired r = R::invalid_reference_diff(id, doc, ref);
  EXPECT_EQ(r.message(), "The received update contained a diff with a reference summary " + ref.debug() +
                             " that does not causally descend the document summary " + doc.debug() +
                             ". DocId: " + id.debug());
  EXPECT_EQ(r.to_reason_message().str(), "Invalid Reference Diff: " + id.debug());
}

TEST(ResetRequired, DebugFormsNameTheVariantAndFields) {
  EXPECT_EQ(R::session_forgotten_by_local_peer(5).debug(), "SessionForgotten(ByLocalPeer(5))");
  EXPECT_EQ(R::session_forgotten_by_remote_peer(0).debug(), "SessionForgotten(ByRemotePeer(0))");
  EXPECT_EQ(ResetRequired(S::UpdateCanceledAfterReceived{1}).debug(),
            "SessionDiscontinuity(UpdateCanceledAfterReceived { index: 1 })");
  // The quote inside the name is escaped, so it can't be taken for the end of the name in a log
  // line.
  EXPECT_EQ(R::monotonic_overflow("x\"y").debug(), "MonotonicOverflow(\"x\\\"y\")");
  EXPECT_EQ(ResetRequired(R::NackNotAllowed{}).debug(), "NackNotAllowed");
  EXPECT_EQ(R::malformed_metadata(dyn_error("bad")).debug(), "MalformedMetadata(\"bad\")");
  // Equality is by variant and text.
  EXPECT_EQ(R::session_forgotten_by_local_peer(5), R::session_forgotten_by_local_peer(5));
  // The index is 5 on both sides, so the two differ just in which peer forgot the session.
  EXPECT_NE(R::session_forgotten_by_local_peer(5), R::session_forgotten_by_remote_peer(5));
  // Both wrap the same "x"; equal wrapped errors do not make two different reasons equal.
  EXPECT_NE(R::malformed_metadata(dyn_error("x")), R::metadata_corrupt(dyn_error("x")));
}

// The label of a local cause is its reason's; a remote reset counts as one label whatever its
// reason text says, even one that reads like a local label.
TEST(ResetCause, MetricLabels) {
  for (const Case& c : every_reason()) {
    EXPECT_EQ(ResetCause(c.reset).metric_label(), c.label);
    // local() points into the temporary ResetCause, so the pointer is compared within this one
    // expression and not kept.
    ASSERT_NE(ResetCause(c.reset).local(), nullptr);
  }
  // An empty reason, one that equals a local label, one that equals a local reason text, and one
  // longer than the 500-byte cap.
  const std::string reasons[] = {"", "nack_not_allowed", "A mandatory update file was nacked", std::string(700, 'r')};
  for (const std::string& reason : reasons) {
    ResetCause remote(message::ResetPayload{message::UpdateFileIndex(3), limited_text::LimitedText(reason)});
    EXPECT_EQ(remote.metric_label(), "remote_reset");
    ASSERT_NE(remote.remote(), nullptr);
    EXPECT_EQ(remote.local(), nullptr);
  }
}

}  // namespace
}  // namespace zelto::sync_docs::error
