/*
 * Opens read and write transactions on one session's metadata database and ends them, publishing
 * cache changes after the backend has finished. A Transaction owns the backend transaction, a
 * cache view and the folder view of the table; SessionMetadata assembles these, and commit() or
 * rollback() takes them apart, after which the checked accessors panic. Around this sit helpers
 * that decode stored path segments, match them against a discard scope and build key ranges.
 * Nested errors are flattened into chains, which are then searched for a corruption report.
 */
#include "sync_docs/metadata/database/session_metadata.h"

#include <string_view>

#include "logging/panic.h"
#include "text_utils/utf8.h"
#include "sync_docs/metadata/database/warm_up.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::sync_docs::metadata {

// ---------------------------------------------------------------- errors

std::string WriteTransactionError::message() const {
  // The variant has two alternatives, so once metadata() is null the std::get below finds a
  // FilterFull; a third alternative would make it throw.
  if (const auto* m = metadata()) return m->message();
  return std::get<FilterFull>(inner_).message;
}

std::string WriteTransactionError::debug() const {
  if (const auto* m = metadata()) return "Metadata(" + m->debug() + ")";
  return "FilterFull { message: \"" + std::get<FilterFull>(inner_).message +
         "\", max_capacity: " + std::to_string(std::get<FilterFull>(inner_).max_capacity) + " }";
}

ErrorChain error_chain_of(const store_backend::BackendError& e) { return {ErrorLink{e.message(), e}}; }

ErrorChain error_chain_of(const MetadataError& e) {
  // The metadata error's own link carries no backend error; the one inside it becomes a second
  // link, which is where error_chain_is_corruption finds it.
  ErrorChain chain{ErrorLink{e.message(), std::nullopt}};
  if (const auto* b = e.backend_error()) chain.push_back(ErrorLink{b->message(), *b});
  return chain;
}

ErrorChain error_chain_of(const error::DynError& e) {
  ErrorChain chain;
  // Unlike the MetadataError overload, a wrapped metadata error gives a single link here, holding
  // both its message and its inner backend error. A cause of another type contributes its message
  // alone, and a null DynError gives an empty chain.
  for (const tlv::errors::Cause* link = e.get(); link; link = link->source()) {
    std::optional<store_backend::BackendError> backend;
    using error::detail::WrappedCause;
    if (const auto* b = dynamic_cast<const WrappedCause<store_backend::BackendError>*>(link)) {
      backend = b->get();
    } else if (const auto* m = dynamic_cast<const WrappedCause<MetadataError>*>(link)) {
      if (const auto* inner = m->get().backend_error()) backend = *inner;
    }
    chain.push_back(ErrorLink{link->message(), std::move(backend)});
    // The check runs after the push, so a chain stops at 65 links.
    if (chain.size() > 64) break;  // a cycle in a hand-made chain must not hang the open
  }
  return chain;
}

// Looks past the outermost link because a damaged-database report may sit beneath errors that
// carry no backend error. An empty chain counts as not corrupt.
bool error_chain_is_corruption(const ErrorChain& chain) {
  for (const auto& link : chain)
    if (link.backend && link.backend->is_corruption()) return true;
  return false;
}

SessionMetadataOpenError SessionMetadataOpenError::from_backend_open(store_backend::BackendError e) {
  const Kind kind = e.is_corruption() ? Kind::Corrupt : Kind::Other;
  return SessionMetadataOpenError(kind, error_chain_of(e));
}

SessionMetadataOpenError SessionMetadataOpenError::from_migration(ErrorChain chain) {
  const Kind kind = error_chain_is_corruption(chain) ? Kind::Corrupt : Kind::Other;
  return SessionMetadataOpenError(kind, std::move(chain));
}

std::string SessionMetadataOpenError::message() const { return error_.empty() ? std::string() : error_.front().message; }

// ---------------------------------------------------------------- raw values and segments

void cbor_encode(cbor::Writer& w, const RawValue& v) { w.raw(v.bytes); }

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, RawValue& v) {
  cbor::Raw raw;
  // A failed decode returns before v is touched; on success the old bytes are replaced by a copy,
  // so v does not depend on the reader's buffer.
  if (auto d = cbor::decode(r, head, raw); !d) return d;
  v.bytes.assign(raw.bytes.begin(), raw.bytes.end());
  return {};
}

std::size_t DocumentIdHash::operator()(const types::DocumentId& id) const noexcept {
  auto b = id.bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}


std::optional<std::shared_ptr<const std::string>> CollectionMemo::collection(std::span<const std::uint8_t> segment) {
  // The size test must come first: this form of std::equal reads as many elements from last_ as
  // the segment has. A match also skips the UTF-8 check, since last_ is only set to a name that
  // passed it.
  if (last_ && last_->size() == segment.size() && std::equal(segment.begin(), segment.end(), last_->begin(),
                                                             [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
    return last_;
  if (!text_utils::is_utf8(segment)) return std::nullopt;
  last_ = std::make_shared<const std::string>(segment.begin(), segment.end());
  return last_;
}

std::optional<types::DocumentId> document_id_of_segment(std::span<const std::uint8_t> segment) {
  // The view is used only to test the bytes, and must stay ahead of the unchecked construction
  // below.
  auto view = types::DocumentIdView::from_bytes(segment);
  if (!view) return std::nullopt;
  return types::DocumentId::from_tlv_unchecked(segment);
}

ScopeKeyMatch scope_may_contain_metadata_key(std::span<const std::uint8_t> collection_segment,
                                             std::span<const std::uint8_t> document_id_segment,
                                             const discard_filter::Scope* scope, CollectionMemo& memo) {
  if (!scope || scope->is_everything()) return ScopeKeyMatch{ScopeKeyMatch::Kind::Unrestricted, nullptr, std::nullopt};
  auto collection = memo.collection(collection_segment);
  // A default ScopeKeyMatch has kind Excluded, so each empty return here rejects the key.
  if (!collection) return {};
  auto id = document_id_of_segment(document_id_segment);
  if (!id) return {};
  if (!scope->may_contain(**collection, id->bytes())) return {};
  return ScopeKeyMatch{ScopeKeyMatch::Kind::MayContain, std::move(*collection), std::move(id)};
}

store_backend::MetadataRange folder_range(char letter) {
  // The letter becomes a one-byte segment: 'y' gives the path [0x79].
  const std::uint8_t segment = static_cast<std::uint8_t>(letter);
  const store_backend::ByteView parts[] = {store_backend::ByteView(&segment, 1)};
  return store_backend::MetadataRange::folder(store_backend::Path(std::span<const store_backend::ByteView>(parts)));
}

store_backend::MetadataRange folder_range(char letter, std::string_view collection) {
  const std::uint8_t segment = static_cast<std::uint8_t>(letter);
  const store_backend::ByteView parts[] = {store_backend::ByteView(&segment, 1), store_backend::as_bytes(collection)};
  return store_backend::MetadataRange::folder(store_backend::Path(std::span<const store_backend::ByteView>(parts)));
}

// ---------------------------------------------------------------- transactions

Transaction::Transaction(std::unique_ptr<store_backend::ReadTransaction> txn, store_backend::Token token,
                         std::unique_ptr<CachedMetadataAccess> cache, std::optional<store_backend::Metadata> meta,
                         std::shared_ptr<zql_shared::CollectionChangeNotifier> notifier,
                         service_registry::ServiceRegistry registry)
    : txn_(std::move(txn)),
      token_(token),
      cache_(std::move(cache)),
      meta_(std::move(meta)),
      notifier_(std::move(notifier)),
      registry_(std::move(registry)) {}

Transaction::Transaction(Transaction&&) noexcept = default;
Transaction& Transaction::operator=(Transaction&&) noexcept = default;
// Dropping discards the cache view untouched; the backend transaction rolls back on its own.
Transaction::~Transaction() = default;

// commit() and rollback() move txn_ out, as does moving the Transaction itself, so a null txn_
// marks an ended or moved-from transaction.
void Transaction::check_live() const {
  if (!txn_) zelto::panic("a session metadata transaction was used after it ended");
}

store_backend::ReadTransaction& Transaction::backend() {
  check_live();
  return *txn_;
}

store_backend::WriteTransaction& Transaction::write_backend() {
  check_live();
  if (!is_write()) zelto::panic("a session metadata write was attempted in a read-only transaction");
  // The downcast rests on token_: write_transaction() pairs ReadWrite with a backend write
  // transaction, and a mismatched pair would make this cast undefined.
  return static_cast<store_backend::WriteTransaction&>(*txn_);
}

CachedMetadataAccess& Transaction::cache() {
  check_live();
  return *cache_;
}

// write_backend() is called for its two checks, live and writable. Dereferencing meta_ then relies
// on write_transaction() having created the table when it was absent.
const store_backend::Metadata& Transaction::documents_meta_mut() {
  (void)write_backend();
  return *meta_;
}

runtime::Task<store_backend::Result<void>> Transaction::commit() {
  check_live();
  // The members are emptied before the await, so a checked use of this object from then on panics,
  // even if the commit fails; a failed commit cannot be retried on the same Transaction.
  auto txn = std::move(txn_);
  auto cache = std::move(cache_);
  auto notifier = std::move(notifier_);
  meta_.reset();
  store_backend::Result<void> done;
  if (is_write())
    done = co_await static_cast<store_backend::WriteTransaction&>(*txn).commit();
  else
    done = co_await txn->rollback();
  txn.reset();
  // Publishing before this test could leave the shared cache with values the database never
  // stored.
  if (!done) co_return done;
  cache->commit();
  // Observers are told last, so that one that reacts at once finds the new values already
  // published.
  if (notifier) notifier->notify(std::string(zql_shared::system_collections::kDataSyncInfo));
  co_return done;
}

runtime::Task<store_backend::Result<void>> Transaction::rollback() {
  check_live();
  auto txn = std::move(txn_);
  cache_.reset();
  notifier_.reset();
  meta_.reset();
  co_return co_await txn->rollback();
}

// ---------------------------------------------------------------- the session handle

SessionMetadata::SessionMetadata(std::shared_ptr<store_backend::Backend> backend,
                                 service_registry::ServiceRegistry registry)
    : cache_(std::make_shared<CachedMetadata>()), backend_(std::move(backend)), registry_(std::move(registry)) {}

runtime::Task<store_backend::Result<Transaction>> SessionMetadata::read_transaction() const {
  auto txn = co_await backend_->read_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  auto cache = std::make_unique<CachedMetadataAccess>(cache_->access());
  auto table = co_await (*txn)->open_table(kDocumentsMetaTable);
  if (!table) co_return std::unexpected(std::move(table.error()));
  std::optional<store_backend::Metadata> meta;
  // There are three layers here: table is the result, *table says whether the table exists, and
  // **table is the table itself.
  if (*table) meta.emplace(std::move(**table));
  co_return Transaction(std::move(*txn), store_backend::Token::ReadOnly, std::move(cache), std::move(meta), nullptr,
                        registry_);
}

runtime::Task<std::expected<Transaction, WriteTransactionError>> SessionMetadata::write_transaction() const {
  auto txn = co_await backend_->write_transaction();
  if (!txn) co_return std::unexpected(MetadataError::backend(std::move(txn.error())));
  auto cache = std::make_unique<CachedMetadataAccess>(cache_->access());
  auto notifier = registry_.try_get<zql_shared::CollectionChangeNotifier>();
  auto entry = co_await (*txn)->table_entry(kDocumentsMetaTable);
  if (!entry) co_return std::unexpected(MetadataError::backend(std::move(entry.error())));
  auto table = co_await entry->or_create();
  if (!table) co_return std::unexpected(MetadataError::backend(std::move(table.error())));
  Transaction out(std::move(*txn), store_backend::Token::ReadWrite, std::move(cache),
                  store_backend::Metadata(std::move(*table)), std::move(notifier), registry_);
  if (auto warmed = co_await warm_up(out); !warmed) {
    // Dropping the transaction rolls the backend back; the view with what was loaded goes too.
    co_return std::unexpected(std::move(warmed.error()));
  }
  // These values were loaded before the caller could change anything, so they are published now
  // and stay even if the caller later rolls back.
  out.cache().warm_write_back();
  co_return out;
}

}  // namespace zelto::sync_docs::metadata
