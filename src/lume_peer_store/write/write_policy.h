#pragma once
// The rules every local write of a collection follows, batched or not: which write strategy
// does what to a stored version, how large a stored document may be, who authored a change and
// whether it is traced, which modification event a write makes, and the archived-format marker.
//
// Write strategies (their numbers come unchanged from the C interface):
//
//   strategy                   no stored doc   stored tombstone            stored live doc
//   0 UpdateAll                new doc         value applied, merged       value applied, merged
//   1 InsertIfAbsent           new doc         new doc merged with it      nothing written
//   2 InsertInitialIfAbsent    new initial doc new initial doc merged      nothing written
//   3 UpdateDifferent          new doc         differing paths, no merge   differing paths, no merge
//
// Modification events:
//
//   previous    new         event
//   none        live        insert
//   none        tombstone   none
//   tombstone   live        insert
//   live        tombstone   removal (no document, id kept)
//   live        live        update, unless equal
//   tombstone   tombstone   update, unless equal
//
// Two versions are equal when their ids have the same bytes and their summaries are equal.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "crdt/causal/actor_id.h"
#include "crdt/causal/dot.h"
#include "runtime/task.h"
#include "store/document.h"
#include "store/error.h"
#include "store/event.h"
#include "types/ids/document_id.h"

namespace zelto::configuration {
class ParameterStore;
}
namespace zelto::store_backend {
class WriteTransaction;
}

namespace zelto::lume_peer_store::collection {

using store::document::Document;
template <class T>
using StoreResult = std::expected<T, store::error::Error>;

inline constexpr std::string_view kCollectionTarget = "zelto_lume_peer_store::collection";

// System parameters of the write path.
inline constexpr std::string_view kSoftLimitParam = "document_size_soft_limit_bytes";
inline constexpr std::string_view kHardLimitParam = "document_size_hard_limit_bytes";
inline constexpr std::string_view kArkvParam = "enable_arkv_document_format";
// The metadata key that tells readers the store may hold archived-format documents.
inline constexpr std::string_view kArkvMarkerKey = "store_might_contain_arkv";

enum class WriteStrategy : std::uint32_t {
  UpdateAll = 0,
  InsertIfAbsent = 1,
  InsertInitialIfAbsent = 2,
  UpdateDifferent = 3,
};

// The strategy of a number from the C interface; none for numbers it does not define.
std::optional<WriteStrategy> write_strategy_from_u32(std::uint32_t n) noexcept;

// What a stored version is to a write.
enum class StoredState : std::uint8_t { None, Tombstone, Live };

// What upsert_with_strategy does with a prepared document.
enum class UpsertAction : std::uint8_t {
  Write,              // write it; the stored version (if any) is its previous version
  MergeThenWrite,     // merge the stored version into it, then write
  Skip,               // write nothing, make no event and no trace
};

UpsertAction upsert_action(WriteStrategy strategy, StoredState stored) noexcept;

// The stored state of a read version; a version whose tombstone flag cannot be read fails.
StoreResult<StoredState> stored_state_of(const std::optional<Document>& stored);

// A locally written document with the actor that made the change, when known.
struct AuthoredDocument {
  Document document;
  std::optional<crdt::ActorId> author;

  // An initial document: the author is the first actor of its summary, in actor order (none for
  // an empty summary).
  static AuthoredDocument from_default_data(types::DocumentId id, crdt::document::Document crdt);

  // The change to trace: the author's counter in this document's summary, when the write raised
  // it above the previous version's. None without an author or when nothing was raised.
  std::optional<crdt::Dot> dot_to_trace(const Document* previous) const;
};

// A change to trace once the write that made it has succeeded.
struct TraceRequest {
  types::DocumentId id;
  crdt::Dot dot;
};

// Gives the document the local actor when its actor belongs to another site or to none; a
// document of this store's site keeps its actor, whatever its epoch. Copies a shared CRDT state
// only when it changes it.
StoreResult<void> stamp_local_actor(Document& doc, const crdt::ActorId& local_actor, std::uint64_t site_id);

// The event of writing `doc` over `previous` in the transaction `txn_id`; none when the write is
// not a modification (see the table above).
StoreResult<std::optional<store::event::ModificationEvent>> modification_event(
    const Document& doc, const Document* previous, store::event::SharedName collection, std::uint64_t txn_id);
// The first form for a caller that read `previous`'s tombstone state already, as
// `previous_tombstone`, and perhaps its summary, which tells whether the write changed the
// document, as `previous_summary` (none: each is read here): a stored version that is not decoded
// walks its whole record for them.
StoreResult<std::optional<store::event::ModificationEvent>> modification_event(
    const Document& doc, const Document* previous, std::optional<bool> previous_tombstone,
    const crdt::Summary* previous_summary, store::event::SharedName collection, std::uint64_t txn_id);
// The same for a caller done with `doc`: the event takes the document instead of a copy.
StoreResult<std::optional<store::event::ModificationEvent>> modification_event(
    Document&& doc, const Document* previous, store::event::SharedName collection, std::uint64_t txn_id);
// The event of a stored document merged in place, whose content before the merge is gone: judged
// by the same rules from its tombstone state (`tombstone` after the merge, `prior_tombstone`
// before) and, when that did not change, from whether its summary moved from `prior_summary`.
StoreResult<std::optional<store::event::ModificationEvent>> merged_in_place_event(
    Document&& merged, bool tombstone, bool prior_tombstone, const crdt::Summary& prior_summary,
    store::event::SharedName collection, std::uint64_t txn_id);

// A byte count in decimal units with one decimal place ("262.1 KB", "5.2 MB"); below 1000 the
// count and " B".
std::string human_byte_size(std::uint64_t bytes);

// The size policy of every stored document, on the length of its serialised stored form: above
// the soft limit a warning, above the hard limit too the size-limit error. The hard limit is
// consulted only once the soft limit is exceeded.
StoreResult<void> check_size_limits(const types::DocumentId& id, std::uint64_t size,
                                    const configuration::ParameterStore& parameters);
// The same policy on limits the caller has just read (a batch reads them through handles it makes
// once, as a parameter lookup by name costs more than the check).
StoreResult<void> check_size_limits(const types::DocumentId& id, std::uint64_t size, std::uint64_t soft,
                                    std::uint64_t hard);

// Stores the archived-format marker (CBOR true) in the backend's metadata table.
runtime::Task<StoreResult<void>> record_arkv_usage(store_backend::WriteTransaction& txn);

}  // namespace zelto::lume_peer_store::collection
