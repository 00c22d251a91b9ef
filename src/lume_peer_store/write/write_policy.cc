#include "lume_peer_store/write/write_policy.h"

#include <array>

#include <fmt/format.h>

#include "configuration/store.h"
#include "logging/log.h"
#include "store_backend/backend.h"
#include "store_backend/metadata.h"

namespace zelto::lume_peer_store::collection {

namespace {

// CBOR true.
constexpr std::array<std::uint8_t, 1> kCborTrue{0xF5};

// Made outside the coroutine: a braced list in a coroutine frame trips some compilers.
store_backend::Path arkv_marker_path() { return store_backend::Path{store_backend::as_bytes(kArkvMarkerKey)}; }

}  // namespace

std::optional<WriteStrategy> write_strategy_from_u32(std::uint32_t n) noexcept {
  if (n > 3) return std::nullopt;
  return static_cast<WriteStrategy>(n);
}

UpsertAction upsert_action(WriteStrategy strategy, StoredState stored) noexcept {
  if (stored == StoredState::None) return UpsertAction::Write;
  switch (strategy) {
    case WriteStrategy::UpdateAll:
      return UpsertAction::MergeThenWrite;
    case WriteStrategy::InsertIfAbsent:
    case WriteStrategy::InsertInitialIfAbsent:
      return stored == StoredState::Live ? UpsertAction::Skip : UpsertAction::MergeThenWrite;
    case WriteStrategy::UpdateDifferent:
      // The document was built from the stored version itself: it already holds its history.
      return UpsertAction::Write;
  }
  return UpsertAction::Write;
}

StoreResult<StoredState> stored_state_of(const std::optional<Document>& stored) {
  if (!stored) return StoredState::None;
  auto tomb = stored->is_tombstone();
  if (!tomb) return std::unexpected(store::error::Error::crdt_document(stored->id(), std::move(tomb.error())));
  return *tomb ? StoredState::Tombstone : StoredState::Live;
}

AuthoredDocument AuthoredDocument::from_default_data(types::DocumentId id, crdt::document::Document crdt) {
  std::optional<crdt::ActorId> author;
  if (auto summary = crdt.summary(); summary && !summary->empty()) author = summary->begin()->first;
  return AuthoredDocument{Document(std::move(id), std::move(crdt)), author};
}

std::optional<crdt::Dot> AuthoredDocument::dot_to_trace(const Document* previous) const {
  if (!author) return std::nullopt;
  auto summary = document.crdt().summary();
  if (!summary) return std::nullopt;
  auto counter = summary->get(*author);
  if (!counter) return std::nullopt;
  if (previous != nullptr) {
    if (auto before = previous->crdt().summary()) {
      if (auto old = before->get(*author); old && *old >= *counter) return std::nullopt;
    }
  }
  return crdt::Dot(*author, *counter);
}

StoreResult<void> stamp_local_actor(Document& doc, const crdt::ActorId& local_actor, std::uint64_t site_id) {
  auto actor = doc.crdt().actor_id();
  if (!actor) return std::unexpected(store::error::Error::crdt_document(doc.id(), std::move(actor.error())));
  if (auto site = actor->site_id(); site && *site == site_id) return {};
  if (auto set = doc.as_crdt_mut().set_actor_id(local_actor); !set) {
    return std::unexpected(store::error::Error::crdt_document(doc.id(), std::move(set.error())));
  }
  return {};
}

namespace {

using EventKind = store::event::ModificationEvent::Kind;
using MaybeEvent = std::optional<store::event::ModificationEvent>;

// The kind of a write's event from the tombstone state after it and before it (none: nothing was
// stored); when both are live or both tombstones, `unchanged` tells whether the content stayed,
// and then the write is no modification.
template <class Unchanged>
StoreResult<std::optional<EventKind>> event_kind(bool is_tomb, std::optional<bool> prev_tomb, Unchanged unchanged) {
  if (!prev_tomb) {
    if (is_tomb) return std::optional<EventKind>();
    return std::optional(EventKind::Insert);
  }
  if (*prev_tomb && !is_tomb) return std::optional(EventKind::Insert);
  if (!*prev_tomb && is_tomb) return std::optional(EventKind::Remove);
  StoreResult<bool> same = unchanged();
  if (!same) return std::unexpected(std::move(same.error()));
  if (*same) return std::optional<EventKind>();
  return std::optional(EventKind::Update);
}

// The kind of the event of writing `doc` over `previous`, whose tombstone state is
// `previous_tombstone` when the caller read it already.
StoreResult<std::optional<EventKind>> event_kind(const Document& doc, const Document* previous,
                                                 std::optional<bool> previous_tombstone = std::nullopt,
                                                 const crdt::Summary* previous_summary = nullptr) {
  auto tomb = doc.is_tombstone();
  if (!tomb) return std::unexpected(store::error::Error::crdt_document(doc.id(), std::move(tomb.error())));
  std::optional<bool> prev_tomb;
  if (previous != nullptr && previous_tombstone) {
    prev_tomb = *previous_tombstone;
  } else if (previous != nullptr) {
    auto t = previous->is_tombstone();
    if (!t) return std::unexpected(store::error::Error::crdt_document(previous->id(), std::move(t.error())));
    prev_tomb = *t;
  }
  return event_kind(*tomb, prev_tomb, [&]() -> StoreResult<bool> {
    if (doc.id() != previous->id()) return false;
    if (previous_summary != nullptr) {
      // As the documents' comparison tells it: by their summaries, unequal when one cannot be read.
      auto ours = doc.crdt().summary_ref();
      if (!ours || !(**ours == *previous_summary)) return false;
    } else if (!(doc.crdt() == previous->crdt())) {
      return false;
    }
    // The id is the user's value: the message keeps its place and withholds it.
    ZLOG_DEBUG(kCollectionTarget,
               "Document and previous document being compared for document ID " + std::string(logging::kRedacted) +
                   " are equal so there is not any modification event");
    return true;
  });
}

// The event holds a copy of a document the caller keeps, or the document it hands over.
template <class Doc>
StoreResult<MaybeEvent> event_of(const StoreResult<std::optional<EventKind>>& kind, Doc&& doc,
                                 store::event::SharedName collection, std::uint64_t txn_id) {
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return MaybeEvent();
  // Built with its id in place: a default DocumentId draws a random object id, which cost about a
  // tenth of a write.
  store::event::ModificationEvent event{**kind, txn_id, std::move(collection), doc.id(), nullptr};
  if (**kind != EventKind::Remove) event.document = std::make_shared<const Document>(std::forward<Doc>(doc));
  return std::optional(std::move(event));
}

}  // namespace

StoreResult<MaybeEvent> modification_event(const Document& doc, const Document* previous,
                                           store::event::SharedName collection, std::uint64_t txn_id) {
  return event_of(event_kind(doc, previous), doc, std::move(collection), txn_id);
}

StoreResult<MaybeEvent> modification_event(const Document& doc, const Document* previous,
                                           std::optional<bool> previous_tombstone,
                                           const crdt::Summary* previous_summary,
                                           store::event::SharedName collection, std::uint64_t txn_id) {
  return event_of(event_kind(doc, previous, previous_tombstone, previous_summary), doc, std::move(collection), txn_id);
}

StoreResult<MaybeEvent> modification_event(Document&& doc, const Document* previous,
                                           store::event::SharedName collection, std::uint64_t txn_id) {
  auto kind = event_kind(doc, previous);
  return event_of(kind, std::move(doc), std::move(collection), txn_id);
}

StoreResult<MaybeEvent> merged_in_place_event(Document&& merged, bool tombstone, bool prior_tombstone,
                                              const crdt::Summary& prior_summary,
                                              store::event::SharedName collection, std::uint64_t txn_id) {
  auto kind = event_kind(tombstone, prior_tombstone, [&]() -> StoreResult<bool> {
    auto summary = merged.crdt().summary_ref();
    if (!summary) return std::unexpected(store::error::Error::crdt_document(merged.id(), std::move(summary.error())));
    return **summary == prior_summary;
  });
  return event_of(kind, std::move(merged), std::move(collection), txn_id);
}

std::string human_byte_size(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 6> kUnits{"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // Move up while the rounded figure would read 1000 or more.
  while (unit + 1 < kUnits.size() && value >= 999.95) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

StoreResult<void> check_size_limits(const types::DocumentId& id, std::uint64_t size,
                                    const configuration::ParameterStore& parameters) {
  const auto soft = parameters.get<std::uint64_t>(kSoftLimitParam);
  const auto hard = parameters.get<std::uint64_t>(kHardLimitParam);
  return check_size_limits(id, size, soft, hard);
}

StoreResult<void> check_size_limits(const types::DocumentId& id, std::uint64_t size, std::uint64_t soft,
                                    std::uint64_t hard) {
  if (size <= soft) return {};
  if (size > hard) return std::unexpected(store::error::Error::document_size_limit(id, size, hard));
  // The id is the user's value: the warning keeps its place and withholds it, as every log line
  // does; the error above names it, since it goes to the caller and not to a log.
  ZLOG_WARN(kCollectionTarget, "Document `_id = " + std::string(logging::kRedacted) + "` size is " + human_byte_size(size) +
                                   " exceeds recommended limit of " + human_byte_size(soft) +
                                   " bytes and might have reduced performance");
  return {};
}

runtime::Task<StoreResult<void>> record_arkv_usage(store_backend::WriteTransaction& txn) {
  auto table = co_await txn.open_metadata_table();
  if (!table) co_return std::unexpected(store::error::Error::database(std::move(table.error())));
  store_backend::Metadata metadata(*table);
  auto put = co_await metadata.put_raw(txn, arkv_marker_path(), kCborTrue);
  if (!put) co_return std::unexpected(store::error::Error::metadata(std::move(put.error())));
  co_return StoreResult<void>();
}

}  // namespace zelto::lume_peer_store::collection
