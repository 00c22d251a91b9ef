/*
 * Checks the texts and cause chains of the store's errors and of the document errors they can
 * wrap: the message, the debug form, the text for log lines, and the source that a walk along the
 * chain would follow. Two table-driven tests build one error per row and compare it with the
 * expected text, so a change of wording has to be made here too. The other tests look at single
 * errors, mainly at whether source() gives the wrapped error, the wrapped error's own source or
 * nothing.
 */
#include "store/error.h"

#include <gtest/gtest.h>

#include "store/event.h"

namespace zelto::store::error {
namespace {

using types::DocumentId;

// A dynamic error with a cause of its own, to tell OtherError's transparency from wrapping.
class ChainedCause final : public tlv::errors::Cause {
 public:
  // The outer and inner texts differ, so a test that reads one of them knows which level of the
  // chain it got.
  std::string message() const override { return "outer failure"; }
  std::string debug() const override { return "Chained"; }
  // Points into this object, so the inner cause lives only as long as the ChainedCause that holds
  // it.
  const Cause* source() const override { return &inner_; }

 private:
  tlv::errors::MessageCause inner_{"inner failure"};
};

// Gives every byte the same value, so the printed form can be read off: 0xab gives
// abababab-abab-abab-abab-abababababab.
Uuid uuid(std::uint8_t fill) {
  Uuid u{};
  u.fill(fill);
  return u;
}

// Some rows take part of the expected text from the wrapped error's own message(), which pins only
// the words put around it. Others spell out the whole text, wrapped part included.
TEST(StoreError, MessagesAreFixedTexts) {
  auto id = DocumentId::from_trusted_str("abc");
  auto crdt = crdt::Error::wrong_type();
  struct Case {
    Error error;
    Error::Kind kind;
    std::string message;
  };
  // A wrapped text is kept as it is, so the invalid_input row carries one prefix from each level,
  // while missing_prefix brings none of its own. The UntilShutdownError and OtherError rows show
  // the wrapped text with no prefix at all.
  const std::vector<Case> cases = {
      {Error(store_backend::BackendError::table_not_found()), Error::Kind::DatabaseError,
       "Database error: " + store_backend::BackendError::table_not_found().message()},
      {Error::database_message("Epoch not initialized"), Error::Kind::DatabaseError,
       "Database error: Epoch not initialized"},
      {Error::invalid_collection_name(dyn_error("Provided name is empty")), Error::Kind::InvalidCollectionName,
       "Invalid collection name: Provided name is empty"},
      {Error::document_size_limit(id, 5000001, 5000000), Error::Kind::DocumentSizeLimitError,
       "Document `_id = " + id.to_string() + "` size is 5000001 bytes and exceeds limit of 5000000 bytes"},
      {Error(TsError::invalid_input("x y")), Error::Kind::TimeseriesError,
       "Timeseries error: Timeseries Error: Invalid timeseries name x y"},
      {Error(TsError::missing_prefix()), Error::Kind::TimeseriesError,
       "Timeseries error: Timeseries is missing required prefix $TS_"},
      {Error::migration(dyn_error("bad layout")), Error::Kind::MigrationError, "Migration error: bad layout"},
      {Error::crdt_document(id, crdt), Error::Kind::CRDTDocumentError,
       "Document CRDT error for document " + id.to_string() + ": " + crdt.message()},
      {Error(document::Error::invalid_pointer("_id", "cannot update _id")), Error::Kind::DocumentError,
       "Document error: Invalid pointer: _id. Reason: cannot update _id"},
      {Error::special_actor_id(), Error::Kind::SpecialActorIdError, "Unable to create special ActorId"},
      {Error::keys_limit(1001, 1000), Error::Kind::KeysLimitError,
       "Exceeded maximum number of keys for by_ids methods: 1001/1000"},
      {Error::unsatisfiable_query(dyn_error("q")), Error::Kind::UnsatisfiableQuery, "Unsatisfiable query: q"},
      {Error::sync_scope_write(dyn_error("s")), Error::Kind::SyncScopeWrite, "Unable to set sync scope: s"},
      {Error::hard_limit_exceeded(dyn_error("h")), Error::Kind::HardLimitExceeded, "Hard limit exceeded: h"},
      {Error::transaction_too_large(std::make_shared<const std::string>("cars"), id), Error::Kind::TransactionTooLarge,
       "Transaction too large: collection=cars, document_id=" + id.to_string()},
      {Error::atomicity_failure(), Error::Kind::AtomicityFailure,
       "The store implementation could not maintain atomicity guarantees for the current transaction. The "
       "transaction must be retried"},
      {Error::no_read_transaction_found_with_id(uuid(0xab)), Error::Kind::NoReadTransactionFoundWithId,
       "No read transaction found with provided id: abababab-abab-abab-abab-abababababab"},
      {Error::no_write_transaction_active(), Error::Kind::NoWriteTransactionActive, "No active write transaction"},
      {Error::no_write_transaction_found_with_id(uuid(1), std::nullopt), Error::Kind::NoWriteTransactionFoundWithId,
       "No active write transaction found with id 01010101-0101-0101-0101-010101010101. Active write transaction id: "
       "None"},
      {Error::no_write_transaction_found_with_id(uuid(1), uuid(2)), Error::Kind::NoWriteTransactionFoundWithId,
       "No active write transaction found with id 01010101-0101-0101-0101-010101010101. Active write transaction id: "
       "Some(02020202-0202-0202-0202-020202020202)"},
      {Error(shutdown::UntilShutdownError("commit")), Error::Kind::UntilShutdownError,
       shutdown::UntilShutdownError("commit").message()},
      {Error::already_shut_down(), Error::Kind::ZeltoAlreadyShutDown, "Zelto already shut down"},
      {Error::other(dyn_error("plain words")), Error::Kind::OtherError, "plain words"},
  };
  for (const auto& c : cases) {
    // The debug text is printed on failure to tell which row broke, since the loop gives no index.
    EXPECT_EQ(c.error.kind(), c.kind) << c.error.debug();
    EXPECT_EQ(c.error.message(), c.message) << c.error.debug();
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
  }
  // Pins the numeric value of OtherError, which would shift if a kind were added or removed before
  // it in an enum numbered by position.
  EXPECT_EQ(static_cast<int>(Error::Kind::OtherError), 20);
}

// serialization_error names the document and keeps the CRDT error as its source; crdt_error passes
// the CRDT message through unchanged but still has a source; invalid_pointer is built from two
// texts and has none.
TEST(StoreError, DocumentErrorTextsAndSources) {
  auto id = DocumentId::from_trusted_str("k");
  auto crdt = crdt::Error::wrong_type();
  auto ser = document::Error::serialization_error(id, crdt);
  EXPECT_EQ(ser.message(), "Serialization error at _id = " + id.to_string() + ". Reason: " + crdt.message());
  // ASSERT rather than EXPECT, because the next check dereferences the pointer.
  ASSERT_NE(ser.source(), nullptr);
  EXPECT_EQ(ser.source()->message(), crdt.message());
  auto plain = document::Error::crdt_error(crdt);
  EXPECT_EQ(plain.message(), crdt.message());
  ASSERT_NE(plain.source(), nullptr);
  EXPECT_EQ(document::Error::invalid_pointer("_id", "r").source(), nullptr);
}

TEST(StoreError, SourcesAndTransparency) {
  // OtherError reports the dynamic error's own source, not the dynamic error.
  auto other = Error::other(std::make_shared<ChainedCause>());
  EXPECT_EQ(other.message(), "outer failure");
  ASSERT_NE(other.source(), nullptr);
  EXPECT_EQ(other.source()->message(), "inner failure");
  // The flat cause has no source of its own, so there is nothing to pass on and the result is
  // null, not the flat cause itself.
  EXPECT_EQ(Error::other(dyn_error("flat")).source(), nullptr);

  // A wrapping variant has the wrapped error as its source; a plain one has none.
  auto db = Error(store_backend::BackendError::table_not_found());
  ASSERT_NE(db.source(), nullptr);
  EXPECT_EQ(db.source()->message(), store_backend::BackendError::table_not_found().message());
  auto migration = Error::migration(std::make_shared<ChainedCause>());
  ASSERT_NE(migration.source(), nullptr);
  EXPECT_EQ(migration.source()->message(), "outer failure");
  EXPECT_EQ(Error::keys_limit(1, 2).source(), nullptr);
  // The message of this variant is already the wrapped error's own text, so a source here would
  // repeat it in a printed chain.
  EXPECT_EQ(Error(shutdown::UntilShutdownError("x")).source(), nullptr);
}

// Covers three shapes: positional fields in parentheses, a bare name for a variant without fields,
// and named fields in braces.
TEST(StoreError, DebugFormsNameVariantAndFields) {
  EXPECT_EQ(Error::keys_limit(3, 2).debug(), "KeysLimitError(3, 2)");
  EXPECT_EQ(Error::no_write_transaction_active().debug(), "NoWriteTransactionActive");
  auto id = DocumentId::from_trusted_str("a");
  EXPECT_EQ(Error::document_size_limit(id, 2, 1).debug(),
            "DocumentSizeLimitError { id: " + id.debug() + ", size: 2, limit: 1 }");
  // A wrapped error prints its own debug form inside the parentheses, with its string quoted.
  EXPECT_EQ(Error(TsError::invalid_input("n")).debug(), "TimeseriesError(InvalidInput(\"n\"))");
}

// A log line names no document, collection or value of the error; the database's own failures
// keep their text.
TEST(StoreError, LogTextsWithholdWhatTheMessagesNameOfTheDocuments) {
  // The id here and the collection name below both begin with "zqx", which is in none of the
  // expected log texts, so one substring search finds either of them.
  auto id = DocumentId::from_trusted_str("zqxdoc");
  const auto crdt = crdt::Error::wrong_type();
  struct Case {
    Error error;
    std::string log_text;
  };
  // Sizes, limits and error kinds stay in the log text, while free text from dyn_error falls away:
  // "zqxcoll is reserved" leaves just InvalidCollectionName.
  const std::vector<Case> cases = {
      {Error::database_message("Epoch not initialized"), "Database error: Epoch not initialized"},
      {Error::document_size_limit(id, 5000001, 5000000), "Document size is 5000001 bytes and exceeds limit of 5000000 bytes"},
      {Error::crdt_document(id, crdt), "CRDTDocumentError(" + std::string(crdt::error_kind_name(crdt.kind())) + ")"},
      {Error(document::Error::serialization_error(id, crdt)),
       "DocumentError(SerializationError(" + std::string(crdt::error_kind_name(crdt.kind())) + "))"},
      {Error::transaction_too_large(std::make_shared<const std::string>("zqxcoll"), id), "TransactionTooLarge"},
      {Error::invalid_collection_name(dyn_error("zqxcoll is reserved")), "InvalidCollectionName"},
      {Error::keys_limit(1001, 1000), "Exceeded maximum number of keys for by_ids methods: 1001/1000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.log_text(), c.log_text) << c.error.message();
    // Adds nothing while the expected texts are right, but still fails if a row's expected text is
    // changed to one that names the document or collection.
    EXPECT_EQ(c.error.log_text().find("zqx"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelto::store::error
