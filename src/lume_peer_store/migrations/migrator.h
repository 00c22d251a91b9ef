// Bringing a store written in an older layout up to the current one, every time it is opened.
//
//   V0  internal documents (the epoch among them) in the table "internal"; the user documents of
//       every collection in the table "customer", keyed <collection UTF-8> 0x00 <document id>
//   V1  the epoch in the metadata table; "internal" gone
//   V2  "customer" with commit ids; rows whose key holds a non-canonical id are tombstones
//   V3  one "coll_" table per collection, keyed by document id, and per-collection index tables
//
// The layout is recorded under the metadata path ["db_version"] as the CBOR text of its name
// ("V3" is 62 56 33). A run steps from the recorded (or detected) layout to V3 one layout at a
// time, records V3 once after the last step, and then drops the empty collection tables of
// collections without an index definition. Everything happens in the caller's backend write
// transaction, which the store commits only when the run succeeded: a failed run leaves the store
// in its previous layout.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cbor/error.h"
#include "runtime/task.h"
#include "store/error.h"
#include "store_backend/backend.h"
#include "tlv/errors.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::migrations {

using store::error::DynError;
// A failure of a run: a dynamic error whose message is the innermost context added to it.
using MigrationResult = std::expected<void, DynError>;

enum class Version : std::uint8_t { V0, V1, V2, V3 };

Version latest_version() noexcept;
// The layout after `v`; none after V3.
std::optional<Version> next_version(Version v) noexcept;
std::string_view version_name(Version v) noexcept;
// The stored form: the CBOR text of the name.
std::vector<std::uint8_t> encode_version(Version v);
// A CBOR text holding one of the four names; anything else is refused.
std::optional<Version> decode_version(store_backend::ByteView bytes);

inline constexpr std::string_view kCustomerTable = "customer";
inline constexpr std::string_view kInternalTable = "internal";
inline constexpr std::string_view kVersionKey = "db_version";
inline constexpr std::string_view kArkvMarkKey = "store_might_contain_arkv";

// The collection name and the id bytes of a "customer" key; none without a 0x00 byte or when the
// collection part is not UTF-8.
std::optional<std::pair<std::string, store_backend::ByteView>> split_key_raw(store_backend::ByteView key);
// Whether the key's document id is a valid id whose CBOR is not its canonical form. Keys that do
// not split, or whose id part is no TLV envelope around an id's CBOR, are not bad: no id of them
// can be told, and they are left as they are.
bool is_bad_key(store_backend::ByteView key);

// The id that stored id bytes stand for, to decode their document with: the id itself, or for
// a non-canonically encoded id (kept as a removal by the V1-to-V2 step) its canonical form; none
// when the bytes are no id at all.
std::optional<types::DocumentId> labelling_id(store_backend::ByteView id_bytes);

// The key of the V0 epoch document in "internal" (the stored form of the id "epoch").
store_backend::ByteView v0_epoch_key() noexcept;

class Migrator {
 public:
  using Txn = store_backend::WriteTransaction;

  static runtime::Task<MigrationResult> migrate(std::uint64_t site_id, Txn& txn, bool enable_arkv);

  static runtime::Task<MigrationResult> migrate_v0_to_v1(Txn& txn);
  static runtime::Task<MigrationResult> migrate_v1_to_v2(std::uint64_t site_id, Txn& txn, bool enable_arkv);
  // The move into per-collection tables (v2_to_v3.cc).
  static runtime::Task<MigrationResult> migrate_v2_to_v3(Txn& txn);
  static runtime::Task<MigrationResult> drop_empty_collection_tables(Txn& txn);
  // The collection tables a run would drop: empty, of collections without an index definition.
  static runtime::Task<std::expected<std::vector<std::string>, DynError>> empty_collection_tables(
      store_backend::ReadTransaction& txn);
  // Whether a run would leave the store as it is (the current layout recorded, no table to drop),
  // told in a read transaction: an opening then needs no write transaction of its own.
  static runtime::Task<std::expected<bool, DynError>> is_current(store_backend::ReadTransaction& txn);
};

// The error with a context message in front (its message is the context's).
DynError with_context(DynError inner, std::string context);
// Any error with message() and debug() (a CBOR error by its message) as a dynamic error.
template <class E>
DynError dyn_of(E error) {
  if constexpr (std::is_same_v<E, cbor::Error>) {
    return store::error::dyn_error(std::move(error.message));
  } else {
    return std::make_shared<const tlv::errors::CauseOf<E>>(std::move(error));
  }
}

}  // namespace zelto::lume_peer_store::migrations
