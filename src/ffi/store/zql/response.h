// What a host receives for one executed statement: a query-result handle with the rows as items,
// the ids of the documents the statement changed and, after a write, the commit id.
//
// An item is one row as the CBOR encoding of a map, shared and immutable: the handle and every
// item handle given to the host hold one reference each, so an item outlives the result it came
// from for as long as the host keeps it. A row of an observer's documents holds the document
// itself (the one the live query keeps for its next result) and is rendered each time the host
// reads it, so that an observer of a whole collection holds its documents once, not once more as
// rows. The rows are kept in shared chunks: consecutive events of an observer share the chunks of
// their unchanged rows, so that handing out an event costs about what changed since the one before.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cbor/error.h"
#include "core/live_query/host_interface.h"
#include "ffi/errors/error.h"
#include "runtime/channel.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "types/value/value_hash.h"
#include "utils/chunked_sequence.h"
#include "zelto.h"
#include "zql_shared/crdt_type_def.h"

namespace zelto::zql::value {
class Item;
}

namespace zelto::ffi {

// One row: the CBOR of a map (held, or rendered from a document), never anything else.
class QueryResultItem {
 public:
  // A reference-counted pointer to an item; the C handle is the raw pointer with one reference.
  class Ref {
   public:
    Ref() noexcept = default;
    Ref(const Ref& o) noexcept : item_(o.item_) { retain(); }
    Ref(Ref&& o) noexcept : item_(std::exchange(o.item_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
      std::swap(item_, o.item_);
      return *this;
    }
    ~Ref() { release(item_); }

    const QueryResultItem& operator*() const noexcept { return *item_; }
    const QueryResultItem* operator->() const noexcept { return item_; }
    explicit operator bool() const noexcept { return item_ != nullptr; }

    // Hands one reference to the host, who gives it back with zeltoffi_query_result_item_free.
    [[nodiscard]] FfiQueryResultItem_t* into_c() && noexcept;
    // A new reference to an item whose handle the host lends.
    static Ref borrow_c(const FfiQueryResultItem_t* raw) noexcept;
    // Takes back the reference the host held.
    static Ref adopt_c(FfiQueryResultItem_t* raw) noexcept;

   private:
    friend class QueryResultItem;
    explicit Ref(QueryResultItem* item) noexcept : item_(item) {}
    void retain() const noexcept;
    static void release(QueryResultItem* item) noexcept;
    QueryResultItem* item_ = nullptr;
  };

  // A result row. A row whose stored document does not decode is the CRDT error, one nested
  // deeper than the value reader reads (127 levels) is ValidationDepthLimitExceeded.
  static std::expected<Ref, FfiError> from_query_item(const zql::value::Item& row);
  // The same, giving back the bytes of a written row once the item holds its copy.
  static std::expected<Ref, FfiError> from_query_item(zql::value::Item&& row);
  // An object; anything else is a caller error.
  static Ref from_object(const types::Value::Object& object);
  // The host's JSON text: one object, white space around it allowed; a last 0 byte (a C string
  // passed with its terminator) is dropped.
  static std::expected<Ref, FfiError> from_json(std::span<const std::uint8_t> text);
  // The row of a document under these declared types and this rule for fields of no declared
  // type: the bytes `from_object` gives for the document's row object, rendered when read.
  static Ref from_document(core::live_query::DocumentEntry entry,
                           std::shared_ptr<const zql_shared::CrdtTypeDef> definition, zql_shared::OnUnknownType rule);

  // Calls `f` with the item's CBOR, which lives until `f` returns.
  template <class F>
  decltype(auto) with_cbor(F&& f) const {
    if (const auto* in_place = std::get_if<InPlace>(&form_)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(this) + in_place->offset;
      return std::forward<F>(f)(std::span<const std::uint8_t>(bytes, in_place->size));
    }
    if (const auto* held = std::get_if<std::vector<std::uint8_t>>(&form_)) {
      return std::forward<F>(f)(std::span<const std::uint8_t>(*held));
    }
    const std::vector<std::uint8_t> rendered = render(std::get<DocumentRow>(form_));
    return std::forward<F>(f)(std::span<const std::uint8_t>(rendered));
  }
  std::vector<std::uint8_t> cbor() const {
    return with_cbor([](std::span<const std::uint8_t> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); });
  }
  // The map the CBOR holds, NaN and infinities included; an error only for bytes that no
  // constructor here produces.
  std::expected<types::Value::Object, cbor::Error> to_object() const;
  // Compact JSON, keys in the map's order, NaN and infinities as null.
  std::expected<std::string, cbor::Error> to_json() const;

  // Items whose maps are equal hash equally, whatever the byte form of their CBOR: the object
  // variant's number, then the map's stable hash.
  template <types::StreamingHasher H>
  void hash(H& hasher) const {
    auto object = to_object();
    if (object) {
      types::stable_hash_generic(types::Value::object(std::move(*object)), hasher);
    } else {
      // Unreadable bytes hash as themselves: equal bytes still hash equally.
      with_cbor([&](std::span<const std::uint8_t> bytes) { hasher.update(bytes); });
    }
  }

 private:
  struct DocumentRow {
    core::live_query::DocumentEntry entry;
    std::shared_ptr<const zql_shared::CrdtTypeDef> definition;
    zql_shared::OnUnknownType rule;
  };
  // A statement's row: its bytes lie `offset` bytes from the item's start, in the item's own block
  // (one allocation a row).
  struct InPlace {
    std::size_t size;
    std::size_t offset;
  };
  explicit QueryResultItem(std::vector<std::uint8_t> cbor) : form_(std::move(cbor)) {}
  explicit QueryResultItem(DocumentRow row) : form_(std::move(row)) {}
  explicit QueryResultItem(InPlace in_place) : form_(in_place) {}
  // An item whose bytes are a copy of `bytes`, in its block.
  static QueryResultItem* in_place(std::span<const std::uint8_t> bytes);
  // Whether a row's bytes read back as a value; `open` is their nesting where the writer knew it.
  static std::expected<void, FfiError> reads_back(std::span<const std::uint8_t> bytes, std::optional<std::size_t> open);
  static std::vector<std::uint8_t> render(const DocumentRow& row);

  std::atomic<std::size_t> refs_{1};
  const std::variant<std::vector<std::uint8_t>, DocumentRow, InPlace> form_;
};

// A result's rows.
using RowSequence = utils::ChunkedSequence<QueryResultItem::Ref>;

// A document id as the host receives it: the canonical CBOR inside the id's envelope.
struct FfiId {
  std::vector<std::uint8_t> cbor;

  static FfiId from(const types::DocumentId& id);
};

// The query-result handle.
struct QueryResult {
  RowSequence items;
  std::vector<FfiId> mutated_document_ids;
  // Present after a committed write; holds 0 while the write it stands for has not committed.
  std::optional<runtime::watch::Receiver<std::uint64_t>> commit_id;

  // A watch that already holds the commit id and has no sender left.
  static runtime::watch::Receiver<std::uint64_t> committed(std::uint64_t commit_id);

  // The host owns the handle until zeltoffi_query_result_free.
  [[nodiscard]] static FfiQueryResult_t* into_c(QueryResult result);
  [[nodiscard]] static FfiQueryResult_t* into_c(std::unique_ptr<QueryResult> result) noexcept;
  static const QueryResult& borrow(const FfiQueryResult_t* raw) noexcept;
};

}  // namespace zelto::ffi
