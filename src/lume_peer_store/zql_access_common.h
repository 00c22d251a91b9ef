// What the query engine's two store accesses share, the core's statement access and the live
// queries' observer access: what they answer alike, their "system" datasource over the engine,
// their collection descriptors and the reads their collections, indexers and indexes make. Each
// access keeps its own transactions and its own error: the reads here run in the transaction they
// are given and fail with the store's error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/zql_indexes.h"
#include "lume_peer_store/collection/document_predicate.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/transaction.h"
#include "lume_peer_store/zql_context.h"
#include "zql/datasource/system_datasource.h"
#include "runtime/task.h"
#include "store/document.h"
#include "store/error.h"
#include "store_backend/backend.h"
#include "types/ids/document_id.h"
#include "zql/access/collection_access.h"
#include "zql/access/collection_descriptor.h"
#include "zql/access/store_access.h"
#include "zql/errors.h"
#include "zql/access/scan_descriptor.h"
#include "zql/resolver/records/collection.h"
#include "zql/value/item.h"
#include "zql_shared/index.h"
#include "zql_shared/span.h"

namespace zelto::zql::engine {
class Engine;
}

namespace zelto::lume_peer_store::zql_access_common {

namespace resolver = ::zelto::zql::resolver;
using ::zelto::zql::value::ScanItem;
using ::zelto::zql::value::TypeDefRef;
using Store = ::zelto::lume_peer_store::lume_peer_store::LumePeerStore;

// "default" names the access's own datasource over the store and "system" its system datasource
// (none when it has none); no other name names anything. Requests are recorded under the given
// application id, the engine's default without one. The engine's text is logged at info level
// under the access's own target.
class StoreAccessBase : public ::zelto::zql::access::StoreAccess, public zql_context::LumePeerStoreAccess {
 public:
  std::shared_ptr<const ::zelto::zql::access::Datasource> datasource(std::string_view name) const override;
  std::shared_ptr<const std::string> request_app_id() const override;
  void log_fmt(std::string_view message) const override;

 protected:
  StoreAccessBase(std::string_view log_target, std::shared_ptr<const std::string> app_id)
      : log_target_(log_target), app_id_(std::move(app_id)) {}

  virtual std::shared_ptr<const ::zelto::zql::access::Datasource> default_datasource() const = 0;
  virtual std::shared_ptr<const ::zelto::zql::access::Datasource> system_datasource() const = 0;
  // The application id given; null when none was.
  const std::shared_ptr<const std::string>& app_id() const noexcept { return app_id_; }

 private:
  std::string_view log_target_;
  std::shared_ptr<const std::string> app_id_;
};

// The descriptor of a collection that only the datasource `Owner` hands out and takes back.
template <class Owner>
class CollectionDescriptor final : public ::zelto::zql::access::CollectionDescriptor {
 public:
  // `def`: the collection's declared types (collection_type_def), for an owner whose accesses read
  // with them. Worked out once here, a plan's accesses share it rather than each working it out
  // again (a kept plan asks for one with every run).
  CollectionDescriptor(resolver::collection::Collection collection, bool push_filters,
                       ::zelto::zql::value::TypeDefRef def = nullptr)
      : collection_(std::move(collection)), push_filters_(push_filters), def_(std::move(def)) {}

  bool push_filters() const override { return push_filters_; }
  bool coalesce_remote() const override { return false; }

  const resolver::collection::Collection& collection() const { return collection_; }
  // Null when the owner gave none.
  const ::zelto::zql::value::TypeDefRef& type_def() const { return def_; }

  // A descriptor that `Owner` handed out, as its own.
  static std::expected<const CollectionDescriptor*, zql_shared::EvalError> ours(
      const std::shared_ptr<const ::zelto::zql::access::CollectionDescriptor>& descriptor) {
    // The class is final, so its exact type is the only one that can be ours: asked without the
    // search of the hierarchy a cast makes, once for every collection a statement reads.
    const auto* base = descriptor.get();
    if (base == nullptr || typeid(*base) != typeid(CollectionDescriptor)) {
      return std::unexpected(zql_shared::EvalError::internal_execution_error("not a descriptor of this datasource"));
    }
    return static_cast<const CollectionDescriptor*>(base);
  }
  // The collection of a descriptor that `Owner` handed out.
  static std::expected<const resolver::collection::Collection*, zql_shared::EvalError> collection_of(
      const std::shared_ptr<const ::zelto::zql::access::CollectionDescriptor>& descriptor) {
    auto described = ours(descriptor);
    if (!described) return std::unexpected(std::move(described.error()));
    return &(*described)->collection_;
  }

 private:
  resolver::collection::Collection collection_;
  bool push_filters_;
  ::zelto::zql::value::TypeDefRef def_;
};

// Slots of a scan's exchange, and its sending ends.
inline constexpr std::size_t kScanSlots = 256;
using ScanSender = ::zelto::zql::exchange::Sender<ScanItem, ::zelto::zql::errors::Error>;
using EntrySender = ::zelto::zql::exchange::Sender<::zelto::zql::access::IndexEntry, ::zelto::zql::errors::Error>;
using ScanSenderPtr = std::unique_ptr<ScanSender>;
using EntrySenderPtr = std::unique_ptr<EntrySender>;

// A store result with the error `E` of an access, made by E::store.
template <class E, class T>
std::expected<T, E> with_error(store::error::Result<T> r) {
  if (!r) return std::unexpected(E::store(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The declared CRDT types of a collection's documents; none when it declares none.
TypeDefRef collection_type_def(const resolver::collection::Collection& collection);

// The row test a collection scan applies itself (null: every live document) and the rule its
// fields of no declared type are read by.
struct ScanFilter {
  std::shared_ptr<const DocumentPredicate> filter;
  zql_shared::OnUnknownType rule = zql_shared::OnUnknownType::Register;
};
ScanFilter scan_filter(const resolver::collection::Collection& collection, const ::zelto::zql::access::ScanDescriptor& scan);

// What a collection scan reads: the live documents that pass `filter` (null: every one), in key
// order, from the `offset`-th up to the `end`-th, read with `def` and `rule`.
struct DocumentScan {
  collection::Collection collection;
  std::shared_ptr<const DocumentPredicate> filter;
  std::uint64_t offset = 0;
  std::uint64_t end = UINT64_MAX;
  TypeDefRef def;
  zql_shared::OnUnknownType rule = zql_shared::OnUnknownType::Register;
};

// The stream of the scan's documents, through its filter when it has one.
template <store_backend::Token K>
runtime::Task<store::error::Result<DocumentStream>> scan_stream(transaction::Transaction<K>& txn,
                                                                 const DocumentScan& scan) {
  if (scan.filter) co_return co_await scan.collection.documents_filtered(txn, scan.filter);
  co_return co_await scan.collection.documents(txn);
}

// Sends the scan's documents into the exchange in batches until the reader goes away; a read
// failure ends the scan after what was read before it, and is returned.
template <store_backend::Token K>
runtime::Task<store::error::Result<void>> send_documents(transaction::Transaction<K>& txn, const DocumentScan& scan,
                                                         ScanSender& sender) {
  using ::zelto::zql::access::kScanBatch;
  auto stream = co_await scan_stream(txn, scan);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::uint64_t seen = 0;
  std::vector<ScanItem> batch;
  batch.reserve(kScanBatch);
  std::optional<store::error::Error> failure;
  while (seen < scan.end) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      failure = std::move(item->error());
      break;
    }
    if (seen++ < scan.offset) continue;
    auto [id, crdt] = std::move(**item).into_id_and_crdt();
    batch.push_back(ScanItem::document(std::move(id), std::move(crdt), scan.def, scan.rule));
    if (batch.size() == kScanBatch) {
      auto full = std::exchange(batch, {});
      batch.reserve(kScanBatch);
      if (co_await sender.send_batch(std::move(full)) == ::zelto::zql::exchange::SendOutcome::Stopped) break;
    }
  }
  // The stream reads through the transaction and must end while the transaction is held.
  stream = std::unexpected(store::error::Error::database_message("scan ended"));
  if (!batch.empty()) {
    auto rest = std::move(batch);
    (void)co_await sender.send_batch(std::move(rest));
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return store::error::Result<void>{};
}

// The same documents handed to `sink` one at a time as they are read, until it wants no more; a
// read failure ends the scan after what was read before it, and is returned.
template <store_backend::Token K>
runtime::Task<store::error::Result<void>> documents_into(transaction::Transaction<K>& txn, const DocumentScan& scan,
                                                         ::zelto::zql::access::ScanSink& sink) {
  auto stream = co_await scan_stream(txn, scan);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::uint64_t seen = 0;
  std::optional<store::error::Error> failure;
  while (seen < scan.end) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      failure = std::move(item->error());
      break;
    }
    if (seen++ < scan.offset) continue;
    auto [id, crdt] = std::move(**item).into_id_and_crdt();
    if (!sink.accept(ScanItem::document(std::move(id), std::move(crdt), scan.def, scan.rule))) break;
  }
  // The stream reads through the transaction and must end while the transaction is held.
  stream = std::unexpected(store::error::Error::database_message("scan ended"));
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return store::error::Result<void>{};
}

// The backend's key span of an index scan over these spans.
store_backend::IndexKeySpan index_key_span(std::span<const zql_shared::Span> spans);

// Sends an index scan's entries on (a missing key value as null) until the stream ends or the
// reader goes away; the failure of an item ends it and is returned.
runtime::Task<std::optional<store_backend::BackendError>> send_index_entries(store_backend::IndexScanStream& stream,
                                                                             EntrySender& sender);

// The collection's index of that name; the backend's "index not found" when it has none.
template <store_backend::Token K>
runtime::Task<store::error::Result<zql_shared::IndexDescriptor>> index_by_name(
    const Store& store, transaction::Transaction<K>& txn, std::string name, std::string_view collection) {
  auto found = co_await collection::get_zql_index(store, txn, name, collection);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(store::error::Error(store_backend::BackendError::zql_index_not_found(name)));
  co_return std::move(**found);
}

// The names in the store's collection list (`collections`), in its order; a present `until`
// stops the reading at the first name it accepts.
template <store_backend::Token K>
runtime::Task<store::error::Result<std::vector<std::string>>> collection_names(
    transaction::Transaction<K>& txn, const collection::Collection& collections,
    const std::function<bool(const std::string&)>& until = {}) {
  auto stream = co_await collections.documents(txn);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::vector<std::string> names;
  std::optional<store::error::Error> failure;
  while (true) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      failure = std::move(item->error());
      break;
    }
    const auto value = (*item)->to_untyped_value_with_id_transient();
    const auto* name = value.get_field("name");
    if (name == nullptr || name->if_string() == nullptr) continue;
    names.push_back(*name->if_string());
    if (until && until(names.back())) break;
  }
  stream = std::unexpected(store::error::Error::database_message("listing ended"));
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return names;
}

// The ids of a lookup by id as document ids; the first that is none fails.
std::expected<std::vector<types::DocumentId>, types::document_id::Error> asked_ids(const std::vector<types::Value>& ids);

// The documents of a lookup by id in the order the ids were asked (an id asked twice gives its
// document twice; missing ids give nothing), read with `def` and `rule`.
std::vector<ScanItem> documents_in_asked_order(const std::vector<types::DocumentId>& asked,
                                               std::map<types::DocumentId, store::document::Document> found,
                                               const TypeDefRef& def, zql_shared::OnUnknownType rule);

// The document of a lookup of one id asked `times` times: it `times` times, or nothing when it is
// missing (documents_in_asked_order without its maps).
std::vector<ScanItem> document_as_asked(std::size_t times, std::optional<store::document::Document> found,
                                        const TypeDefRef& def, zql_shared::OnUnknownType rule);

// The document of a lookup of one id asked `times` times (document_as_asked).
template <store_backend::Token K>
runtime::Task<store::error::Result<std::vector<ScanItem>>> document_by_one_id(
    transaction::Transaction<K>& txn, const collection::Collection& collection, const types::DocumentId& id,
    std::size_t times, const TypeDefRef& def, zql_shared::OnUnknownType rule) {
  auto one = co_await collection.get_uncached(txn, id);
  if (!one) co_return std::unexpected(std::move(one.error()));
  co_return document_as_asked(times, std::move(*one), def, rule);
}

// The documents of a lookup by several ids, read through one stream (documents_in_asked_order).
template <store_backend::Token K>
runtime::Task<store::error::Result<std::vector<ScanItem>>> documents_by_streamed_ids(
    transaction::Transaction<K>& txn, const collection::Collection& collection,
    const std::vector<types::DocumentId>& asked, const TypeDefRef& def, zql_shared::OnUnknownType rule) {
  auto stream = co_await collection.get_multiple(txn, std::set<types::DocumentId>(asked.begin(), asked.end()));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::map<types::DocumentId, store::document::Document> found;
  std::optional<store::error::Error> failure;
  while (true) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      failure = std::move(item->error());
      break;
    }
    auto id = (*item)->id();
    found.emplace(std::move(id), std::move(**item));
  }
  stream = std::unexpected(store::error::Error::database_message("lookup ended"));
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return documents_in_asked_order(asked, std::move(found), def, rule);
}

// Reads the documents of a lookup by id (documents_in_asked_order). A plain call that picks the
// road, so that the point read's frame carries none of the stream's locals.
template <store_backend::Token K>
runtime::Task<store::error::Result<std::vector<ScanItem>>> documents_by_id(
    transaction::Transaction<K>& txn, const collection::Collection& collection,
    const std::vector<types::DocumentId>& asked, const TypeDefRef& def, zql_shared::OnUnknownType rule) {
  // One id (a point read by _id): one backend read on the caller's thread, where a stream would
  // hand the read to a worker of its own.
  if (!asked.empty() && std::ranges::all_of(asked, [&](const auto& id) { return id == asked.front(); })) {
    return document_by_one_id(txn, collection, asked.front(), asked.size(), def, rule);
  }
  return documents_by_streamed_ids(txn, collection, asked, def, rule);
}

// The engine's kind of a failure of the store (index not found, index already exists, other).
::zelto::zql::errors::Error::StoreFailure store_failure_kind(const store::error::Error* error);

}  // namespace zelto::lume_peer_store::zql_access_common
