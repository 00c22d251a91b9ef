/*
 * Checks the text, kind and source of the doc-sync errors, and which kind a store, backend, blob,
 * record or metadata failure becomes when Error::from or PrepareResumeError::from converts it.
 * Most tests walk a table: a row holds an error, or a lower-level failure to convert, beside the
 * expected reaction, message or source. Two helpers serve the tables: reaction() reduces a kind to
 * one word, and chained() builds an error with a source of its own, so that a row can tell whether
 * a kind exposes its payload, the payload's source or nothing. The tests share no mutable state
 * and can run in any order.
 */
#include "sync_docs/error/error.h"

#include <gtest/gtest.h>

#include "blob_storage/error.h"
#include "crdt/causal/actor_id.h"
#include "crdt/causal/summary.h"
#include "crdt/error.h"
#include "store/error.h"
#include "store_backend/error.h"
#include "store_backend/metadata.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/record/error.h"
#include "zql/errors.h"
#include "types/ids/document_id.h"

namespace zelto::sync_docs::error {
namespace {

using D = DisableRequired;
using O = OutdatedSessionStateAssumption;

// What the session does, read off the error's kind; every row of the tables below is checked
// against it, so a conversion that lands in the wrong kind shows up as the wrong reaction.
std::string reaction(const Error& e) {
  // The two refusing kinds give the same word, so a mix-up between BadUpdateFile and
  // OutdatedSessionStateAssumption shows only in the message a row expects, not in its reaction.
  switch (e.kind()) {
    case Error::Kind::ResetRequired: return "reset";
    case Error::Kind::DisableRequired: return "disable";
    case Error::Kind::BadUpdateFile:
    case Error::Kind::OutdatedSessionStateAssumption: return "nack";
    case Error::Kind::UnexpectedFailure: return "fail";
    case Error::Kind::UpdateFileCreationInterrupted: return "retry";
  }
  // Reached only by a value outside the enumerators; no table expects "?", so such a value fails
  // its row.
  return "?";
}

// Builds a two-level error: message() gives `outer`, and source() gives an error whose message is
// `inner`. With chained("truncated record", "eof"), a kind that exposes the payload itself would
// show "truncated record" as its source, and one that exposes the payload's source shows "eof".
DynError chained(std::string outer, std::string inner) {
  struct Chained final : Cause {
    std::string outer;
    DynError inner;
    std::string message() const override { return outer; }
    std::string debug() const override { return "Chained"; }
    // Hands out a plain pointer; the `inner` member keeps the target alive for as long as the
    // Chained object lives.
    const Cause* source() const override { return inner.get(); }
  };
  auto c = std::make_shared<Chained>();
  c->outer = std::move(outer);
  c->inner = dyn_error(std::move(inner));
  return c;
}

TEST(SessionError, TextsReactionsAndSources) {
  // An empty `source` is an expectation too: the error must then expose no source at all.
  struct Case {
    Error e;
    std::string text;
    std::string reaction;
    std::optional<std::string> source;
  };
  // For reset, disable and retry the source is the payload itself, so its text is the full message
  // without the prefix: "Replication must transition to Disabled state: Unsatisfiable query: no
  // index" has the source "Unsatisfiable query: no index". The bad file goes one level deeper, and
  // the unexpected failure exposes nothing even though its payload carries "eof".
  const Case cases[] = {
      {ResetRequired(ResetRequired::NackNotAllowed{}),
       "Replication reset required: The remote peer nacked a mandatory update file", "reset",
       "The remote peer nacked a mandatory update file"},
      {D(D::UnsatisfiableQuery{chained("no index", "deep")}),
       "Replication must transition to Disabled state: Unsatisfiable query: no index", "disable",
       "Unsatisfiable query: no index"},
      // A bad file exposes its error's own source, not the error.
      {Error::bad_update_file(chained("truncated record", "eof")),
       "The received update file was bad: truncated record", "nack", "eof"},
      {O::local_epoch("3", "4"),
       "The received update was based on an outdated assumption of the local epoch - assumed local: 3, actual local: 4",
       "nack", std::nullopt},
      {Error::unexpected_failure(chained("socket closed", "eof")), "Unexpected failure occurred: socket closed", "fail",
       std::nullopt},
      {UpdateFileCreationInterrupted::AtomicityFailure,
       "The operation could not be completed. Try again: The store could not maintain atomicity guarantees for the "
       "current transaction",
       "retry", "The store could not maintain atomicity guarantees for the current transaction"},
      {UpdateFileCreationInterrupted::InitialDiffLimitExceeded,
       "The operation could not be completed. Try again: The diff count limit for an initial update was exceeded",
       "retry", "The diff count limit for an initial update was exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e.debug());
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(reaction(c.e), c.reaction);
    DynError s = c.e.source();
    EXPECT_EQ(s != nullptr, c.source.has_value());
    // The presence check above does not stop the test on a mismatch, so both sides are tested
    // again before either is dereferenced.
    if (s && c.source) {
      EXPECT_EQ(s->message(), *c.source);
    }
  }
}

TEST(DisableRequired, Texts) {
  struct Case {
    DisableRequired d;
    std::string text;
    bool has_source;
  };
  // Where `has_source` is false the wrapped error's text is already part of the message, or there
  // is no wrapped error, as with TransactionTooLarge. That last row also shows that the document
  // id is printed as given, quotes included, because the caller passes its display form.
  const Case cases[] = {
      {D::UnsatisfiableQuery{dyn_error("q")}, "Unsatisfiable query: q", false},
      {D::HardDatabaseLimitExceeded{dyn_error("10 GB")}, "Hard database limit exceeded: 10 GB", false},
      {D::uncompilable_permission("cars", dyn_error("denied")), "unable to compile permissions for cars: denied",
       false},
      {D::uncompilable_query("SELECT * FROM cars", dyn_error("bad")),
       "unable to compile query \"SELECT * FROM cars\": bad", false},
      // The payload is not shown, only exposed.
      {D::UnsupportedSubscription{dyn_error("record v9 has no ZQL")},
       "ZQL subscription query is not supported in this peer version", true},
      {D::IdFilterCapacityExceeded{dyn_error("The id filter is full")}, "The id filter is full", false},
      {D::TransactionTooLarge{"cars", "\"abc\""}, "Transaction too large: collection=cars, document_id=\"abc\"", false},
  };
  // Variant has six alternatives, and UncompilableSubscription takes two rows, one for permissions
  // and one for a query, which makes seven. A new alternative stops the build until the table
  // grows with it.
  static_assert(std::size(cases) == std::variant_size_v<DisableRequired::Variant> + 1);
  for (const Case& c : cases) {
    EXPECT_EQ(c.d.message(), c.text) << c.d.debug();
    EXPECT_EQ(c.d.source() != nullptr, c.has_source) << c.d.debug();
  }
  EXPECT_EQ(D(D::UnsupportedSubscription{dyn_error("record v9 has no ZQL")}).source()->message(),
            "record v9 has no ZQL");
}

TEST(OutdatedSessionStateAssumption, Texts) {
  EXPECT_EQ(O::local_subscriptions("h1", "h2").message(),
            "The received update was based on an outdated assumption of the local subscriptions - assumed local: h1, "
            "actual local: h2");
  // The session basis wording differs from the other assumptions: both values are introduced as a
  // "session sync", not just as "local".
  EXPECT_EQ(O::local_session_basis("m1", "m2").message(),
            "The received update was based on an outdated assumption of the local session basis - assumed local "
            "session sync: m1, actual local session sync: m2");
  // This kind has no assumed or actual value to print; the wrapped error's text follows the fixed
  // sentences after a single space.
  EXPECT_EQ(O::unconvertible_subscriptions_hash(dyn_error("legacy query")).message(),
            "The received update was based on an assumed subscriptions hash, but the local subscriptions cannot be "
            "converted into a record hash. A new update is expected to stipulate the assumed basis using an "
            "AssumedRecipientBasis record. legacy query");
  // The text alone, with no prefix, as the session error's display.
  Error e = O::local_epoch("1", "2");
  EXPECT_EQ(e.message(), O::local_epoch("1", "2").message());
  EXPECT_EQ(e.source(), nullptr);
}

TEST(SessionError, StoreErrorsConvertByCase) {
  const auto actor = crdt::ActorId::from_siteid64_epoch64(7, 1);
  // The two summaries hold different counters, 2 and 5, because the factory takes the document
  // summary first while the message names the reference first. With equal values a swap of the two
  // would go unnoticed.
  const crdt::Summary doc{{actor, 2}}, ref{{actor, 5}};
  const auto id = types::DocumentId::from_trusted_str("car-1");
  using SE = store::error::Error;
  // An empty `text` stands for the default of an unexpected failure: its prefix followed by the
  // store error's own message.
  struct Case {
    SE from;
    std::string reaction;
    std::string text;
  };
  // The first row and the empty_crdt row are both crdt_document errors, so the conversion has to
  // look at the inner CRDT error: an invalid diff reference resets the replication, while an empty
  // CRDT just fails.
  const Case cases[] = {
      {SE::crdt_document(id, crdt::Error::invalid_diff_reference_version(doc, ref)), "reset",
       "Replication reset required: The received update contained a diff with a reference summary " + ref.debug() +
           " that does not causally descend the document summary " + doc.debug() + ". DocId: " + id.debug()},
      {SE::unsatisfiable_query(store::error::dyn_error("no way")), "disable",
       "Replication must transition to Disabled state: Unsatisfiable query: no way"},
      {SE::hard_limit_exceeded(store::error::dyn_error("full")), "disable",
       "Replication must transition to Disabled state: Hard database limit exceeded: full"},
      {SE::transaction_too_large(std::make_shared<const std::string>("cars"), id), "disable",
       "Replication must transition to Disabled state: Transaction too large: collection=cars, document_id=" +
           id.to_string()},
      {SE::atomicity_failure(), "retry",
       "The operation could not be completed. Try again: The store could not maintain atomicity guarantees for the "
       "current transaction"},
      // Any other CRDT failure of a document is not a reference problem.
      {SE::crdt_document(id, crdt::Error::empty_crdt()), "fail", ""},
      {SE::special_actor_id(), "fail", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.debug());
    // Error::from takes its argument by value, so the row's error is copied and can still supply
    // the expected text below.
    Error e = Error::from(c.from);
    EXPECT_EQ(reaction(e), c.reaction);
    EXPECT_EQ(e.message(), c.text.empty() ? "Unexpected failure occurred: " + c.from.message() : c.text);
  }
  // The store error stays reachable behind an unexpected failure.
  Error e = Error::from(SE::special_actor_id());
  // These two checks stop the test on failure, since the lines after them dereference the
  // pointers. Both pointers lead into what `e` holds, so `e` has to stay a named local here.
  ASSERT_NE(e.wrapped(), nullptr);
  ASSERT_NE(wrapped_as<SE>(*e.wrapped()), nullptr);
  EXPECT_EQ(wrapped_as<SE>(*e.wrapped())->kind(), SE::Kind::SpecialActorIdError);
}

TEST(SessionError, BackendAndBlobFailuresAreUnexpected) {
  auto backend = store_backend::BackendError::table_not_found();
  auto blob = blob_storage::BlobStoreError::other_message("no space");
  for (const Error& e : {Error::from(backend), Error::from(blob)}) {
    EXPECT_EQ(reaction(e), "fail") << e.debug();
  }
  EXPECT_EQ(Error::from(blob).message(), "Unexpected failure occurred: " + blob.message());
  EXPECT_EQ(Error::from(backend).message(), "Unexpected failure occurred: " + backend.message());
  // Preparing to resume: a blob-store failure is not a reason to reset.
  PrepareResumeError p = PrepareResumeError::from(blob);
  EXPECT_EQ(p.reset_required(), nullptr);
  ASSERT_NE(p.unexpected(), nullptr);
  // Unlike Error, PrepareResumeError adds no prefix: the message is the blob error's own text.
  EXPECT_EQ(p.message(), blob.message());
  PrepareResumeError r = ResetRequired::irrecoverable_session(dyn_error("id filter full"));
  ASSERT_NE(r.reset_required(), nullptr);
  EXPECT_EQ(r.reset_required()->metric_label(), "irrecoverable_session");
}

TEST(SessionError, RecordErrorsConvertByCase) {
  using RE = record::RecordError;
  struct Case {
    RE from;
    std::string reaction;
    std::string text;
    std::optional<std::string> source;
  };
  // Kept outside the table because the loop compares the cause at the end of the disable chain
  // with this error's message.
  const RE unsupported =
      RE::unsupported_subscription(zql::errors::PeerUnsupportedQueryError::UnsupportedStatement{"INSERT"});
  const Case cases[] = {
      // The fixed text shows; the record error stays behind it as the source.
      {unsupported, "disable",
       "Replication must transition to Disabled state: ZQL subscription query is not supported in this peer version",
       "ZQL subscription query is not supported in this peer version"},
      {RE::poisoned_writer(), "fail", "Unexpected failure occurred: " + RE::poisoned_writer().message(), std::nullopt},
      // A bad file exposes the record error's own inner error.
      {RE::io("short read"), "nack", "The received update file was bad: " + RE::io("short read").message(),
       "short read"},
      {RE::incompatible("v15 record"), "nack",
       "The received update file was bad: " + RE::incompatible("v15 record").message(),
       "v15 record"},
      {RE::deserialization("bad map"), "nack",
       "The received update file was bad: " + RE::deserialization("bad map").message(), "bad map"},
      {RE::serialization("too big"), "nack",
       "The received update file was bad: " + RE::serialization("too big").message(),
       "too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.debug());
    Error e = Error::from(c.from);
    EXPECT_EQ(reaction(e), c.reaction);
    EXPECT_EQ(e.message(), c.text);
    DynError s = e.source();
    // The disable row is two steps deep: e.source() must exist, and then the source of the
    // DisableRequired payload must carry the record error's message. Rows of other kinds end after
    // one step.
    if (c.reaction == "disable") {
      // The disable is the error's source, and the record error the disable's.
      ASSERT_NE(s, nullptr);
      ASSERT_NE(e.disable_required(), nullptr);
      s = e.disable_required()->source();
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->message(), unsupported.message());
    } else {
      EXPECT_EQ(s != nullptr, c.source.has_value());
      if (s && c.source) {
        EXPECT_EQ(s->message(), *c.source);
      }
    }
  }
}

// The same metadata failure means different things while running and while resuming.
TEST(SessionError, MetadataErrorsConvertByCase) {
  using ME = store_backend::MetadataError;
  using WE = metadata::WriteTransactionError;
  // Both metadata errors made from CBOR errors, this one and `unwritable`, differ in direction:
  // failing to read a stored value resets, while failing to write one is an unexpected failure.
  const ME unreadable = ME::deserialization(cbor::custom("missing field `v`"));
  const ME backend = ME::backend(store_backend::BackendError::table_not_found());
  const ME unwritable = ME::serialization(cbor::custom("no room"));
  const WE full = WE::FilterFull{"The id filter is full: 1000 documents", 1000};
  struct Case {
    WE from;
    std::string running;    // reaction of Error::from
    std::string resuming;   // "reset <label>" or "fail" for PrepareResumeError::from
  };
  // Only the full id filter changes meaning between the two columns: it disables a running session
  // but resets one that is being resumed. The other rows react alike in both.
  const Case cases[] = {
      {unreadable, "reset", "reset malformed_metadata"},
      {backend, "fail", "fail"},
      {unwritable, "fail", "fail"},
      {full, "disable", "reset irrecoverable_session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.debug());
    Error running = Error::from(c.from);
    EXPECT_EQ(reaction(running), c.running);
    PrepareResumeError resuming = PrepareResumeError::from(c.from);
    if (const ResetRequired* r = resuming.reset_required()) {
      EXPECT_EQ("reset " + std::string(r->metric_label()), c.resuming);
    } else {
      EXPECT_EQ("fail", c.resuming);
      ASSERT_NE(resuming.unexpected(), nullptr);
    }
    // metadata() is null for the full filter, which is no metadata error. For the others,
    // converting the inner error directly must give the same reaction as converting the write
    // transaction error around it.
    if (const ME* m = c.from.metadata()) {
      EXPECT_EQ(reaction(Error::from(*m)), c.running);
    }
  }
  EXPECT_EQ(Error::from(full).message(),
            "Replication must transition to Disabled state: The id filter is full: 1000 documents");
  // An unreadable value names the metadata error; its source is the CBOR error underneath.
  Error e = Error::from(unreadable);
  ASSERT_NE(e.reset_required(), nullptr);
  EXPECT_EQ(e.message(), "Replication reset required: Replication session metadata format was not valid. " +
                             unreadable.message());
  // The metadata error's text is already in the message, so the source skips it and goes straight
  // to the CBOR error.
  DynError s = e.reset_required()->source();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->message(), unreadable.cbor_error()->message);
}

TEST(SessionError, DebugForms) {
  EXPECT_EQ(Error(ResetRequired::session_forgotten_by_local_peer(3)).debug(),
            "ResetRequired(SessionForgotten(ByLocalPeer(3)))");
  // The collection is quoted by the debug form, while the document id is inserted untouched;
  // passing an id already shaped like DocumentId("x") makes that difference visible.
  EXPECT_EQ(Error(D::TransactionTooLarge{"c", "DocumentId(\"x\")"}).debug(),
            "DisableRequired(TransactionTooLarge { collection: \"c\", document_id: DocumentId(\"x\") })");
  EXPECT_EQ(Error(UpdateFileCreationInterrupted::AtomicityFailure).debug(),
            "UpdateFileCreationInterrupted(AtomicityFailure)");
  EXPECT_EQ(Error::unexpected_failure(dyn_error("x")).debug(), "UnexpectedFailure(\"x\")");
}

}  // namespace
}  // namespace zelto::sync_docs::error
