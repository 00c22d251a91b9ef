// The row of the query engine.
//
// Every operator receives items and sends items on; every stream ends with one end-of-stream
// item. A row holds named parts (a stored document with its id and the CRDT type information
// needed to show it, or an already materialised value) plus the row's own document id.
//
// Reserved part names:
//   "$$(unnested)$$"   the part is the whole content of the row (one document or one object,
//                      not an object keyed by source alias); looked for first everywhere.
//   "$$(" ... ")$$"    auxiliary parts operators attach for their own use; clean_up() and
//                      unnest() drop them before a row leaves the engine.
// In value objects the member "_id" carries the document id.
//
// Row ids are never invented to paper over a value that cannot be an id: DISTINCT and live
// queries hash row ids, so an id that cannot be made from a row's parts is reported as an error
// (IdError) instead of silently becoming a fresh random id. A fresh id is made only where a row
// has nothing to take an id from (new_empty, and from_object / new_from_scan_item on an object
// without "_id"), where rows are meant to be told apart.
//
// A row may also come written: the bytes serialize_value gives for it, made while the store held
// its document, and no parts. Only a statement whose caller reads its rows as those bytes alone
// gets such rows (access::StoreAccess::rows_read_as_cbor); they write out as they are and read
// back as the object their bytes hold.
//
// Copying an item shares the id buffers and type definitions and copies the documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/document/document.h"
#include "crdt/error.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/eval_document.h"
#include "zql_shared/eval_error.h"

namespace zelto::cbor {
class Writer;
}

namespace zelto::zql::value {

// A collection's CRDT type definition, shared by every row of a scan. Null declares nothing.
using TypeDefRef = std::shared_ptr<const zql_shared::CrdtTypeDef>;

// Why a value could not become a row id.
using IdError = types::document_id::Error;

inline constexpr std::string_view kUnnested = "$$(unnested)$$";
inline constexpr std::string_view kIdField = "_id";

// Whether `name` is an auxiliary part name (begins with "$$(" and ends with ")$$").
bool is_auxiliary_name(std::string_view name) noexcept;

// The id rule: a value becomes a row id through DocumentId::try_from_value.
std::expected<types::DocumentId, IdError> to_id(const types::Value& value);

// The evaluation error an operator reports for a row id that cannot be made.
zql_shared::EvalError id_eval_error(const IdError& e);

// One part of a row as a scan produces it.
class ScanItem {
 public:
  struct Document {
    types::DocumentId id;
    crdt::document::Document document;
    TypeDefRef def;
    zql_shared::OnUnknownType rule = zql_shared::OnUnknownType::Register;
  };
  struct Materialised {
    types::Value value;
  };

  ScanItem(Document d) : v_(std::move(d)) {}
  ScanItem(Materialised m) : v_(std::move(m)) {}
  // A stored document's part built where it is to be kept (a row's part, an optional's value):
  // every move of a CRDT document on the way to a row's part is a copy of its holder, and a
  // returned row makes several.
  ScanItem(std::in_place_type_t<Document>, types::DocumentId&& id, crdt::document::Document&& doc, TypeDefRef def,
           zql_shared::OnUnknownType rule)
      : v_(std::in_place_type<Document>, std::move(id), std::move(doc), std::move(def), rule) {}
  static ScanItem document(types::DocumentId id, crdt::document::Document doc, TypeDefRef def,
                           zql_shared::OnUnknownType rule) {
    return ScanItem(Document{std::move(id), std::move(doc), std::move(def), rule});
  }
  static ScanItem materialised(types::Value v) { return ScanItem(Materialised{std::move(v)}); }

  const Document* if_document() const noexcept { return std::get_if<Document>(&v_); }
  Document* if_document() noexcept { return std::get_if<Document>(&v_); }
  const Materialised* if_materialised() const noexcept { return std::get_if<Materialised>(&v_); }
  Materialised* if_materialised() noexcept { return std::get_if<Materialised>(&v_); }

  // Document: its id; Materialised object with "_id": a copy of that member; otherwise Null.
  types::Value id_as_value() const;
  // Materialised object: a copy; Materialised non-object: none; Document: its query result
  // object with "_id" set to its id.
  std::optional<types::Value::Object> to_value_object() const;

  // "Materialised(...)" or "Document { id: ..., document: ..., def: ..., rule: ... }".
  std::string debug_string() const;

 private:
  std::variant<Document, Materialised> v_;
};

// The query result object of a stored document part with "_id" = its id inserted last.
types::Value::Object document_value_object(const ScanItem::Document& d);

// A row's CBOR as a read written for a host left it: one block, which begins with kHeadRoom bytes
// left free for whoever takes the block over (the C layer makes its item there, so that a row
// read for a host is one block from its read to the host's free), then this head, then the bytes.
class WrittenRow {
 public:
  static constexpr std::size_t kHeadRoom = 80;

  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(this + 1), size_};
  }
  // The most arrays and maps the bytes hold open at once; none where the writer did not know it.
  std::optional<std::size_t> nesting() const noexcept {
    if (open_ == 0) return std::nullopt;
    return open_;
  }
  // The start of the block (its head room): what the block is freed by, with ::operator delete.
  void* block() noexcept { return reinterpret_cast<std::byte*>(this) - kHeadRoom; }

  struct Free {
    void operator()(WrittenRow* w) const noexcept { ::operator delete(w->block()); }
  };
  using Ptr = std::unique_ptr<WrittenRow, Free>;

 private:
  friend class Item;
  WrittenRow(std::size_t size, std::uint32_t open) noexcept : size_(size), open_(open) {}
  static Ptr make(std::span<const std::uint8_t> bytes, std::uint32_t open);

  std::size_t size_;
  std::uint32_t open_;
};

class Item {
 public:
  using Part = std::pair<std::string, ScanItem>;

  // ---- Constructors ----
  // The end-of-stream row: no parts, an id of zero bytes.
  static Item new_eos();
  // The start row: no parts, a freshly generated id.
  static Item new_empty();
  // A row of `id` alone, no parts: what a write without RETURNING reads of a document it changed.
  static Item new_id_only(types::DocumentId id) { return Item(std::move(id), {}); }
  static Item new_from_document(types::DocumentId id, std::string name, crdt::document::Document document,
                                TypeDefRef def, zql_shared::OnUnknownType rule);
  // The same of a scan's stored document part (anything else breaks the caller's contract: the
  // process stops), which becomes the row's part without a move of its document between.
  static Item new_from_stored_part(std::string name, ScanItem&& stored);
  // Row id: the document's id; for a Materialised object its "_id" member (an error when that
  // cannot be an id; a fresh id when it has none). A Materialised non-object breaks the
  // caller's contract (the process stops).
  static std::expected<Item, IdError> new_from_scan_item(std::string name, ScanItem item);
  static Item new_from_object_with_id(types::DocumentId id, std::string name, types::Value::Object object);
  // One part per member in key order ("_id" included). Row id from "_id" (an error when it
  // cannot be an id); a fresh id when the object has none.
  static std::expected<Item, IdError> from_object(types::Value::Object object);
  // One part per member; the value of a member "_id" is replaced by `id` as a value.
  static Item from_object_with_id(types::DocumentId id, types::Value::Object object);
  // A written row of `id`: `cbor` is one map, and `open` the most arrays and maps it holds open at
  // once where its writer knew it.
  static Item new_written(types::DocumentId id, std::span<const std::uint8_t> cbor, std::optional<std::size_t> open);

  // ---- Reading ----
  const types::DocumentId& id() const noexcept { return id_; }
  const std::vector<Part>& parts() const noexcept { return parts_; }
  bool is_eos() const noexcept { return parts_.empty() && id_.bytes().empty() && !written_.row; }
  // A written row's bytes; empty for a row of parts.
  std::span<const std::uint8_t> written() const noexcept {
    return written_.row ? written_.row->bytes() : std::span<const std::uint8_t>();
  }
  // A written row's block handed to its reader, who then owns it; the row is then one of no parts.
  // None for a row of parts.
  WrittenRow::Ptr take_written() noexcept { return std::move(written_.row); }
  // What serialize_value_nesting answers for a written row.
  std::optional<std::size_t> written_nesting() const noexcept {
    return written_.row ? written_.row->nesting() : std::nullopt;
  }
  // The row id as a value (Null for the empty id of the end of stream).
  types::Value id_as_value() const;
  const ScanItem* find(std::string_view name) const noexcept;
  std::optional<ScanItem> field(std::string_view name) const;
  // Materialised: a copy of its value; Document: its query result object with "_id".
  std::optional<types::Value> field_as_value(std::string_view name) const;
  types::Value id_as_value_for(std::string_view name) const;

  // ---- Changing ----
  void insert_or_update(std::string name, ScanItem item);
  // The row id is not changed.
  void set_value(std::string name, types::Value value) {
    insert_or_update(std::move(name), ScanItem::materialised(std::move(value)));
  }
  // insert_or_update, then the row id from all parts: unchanged when no part contributes one;
  // the one contributor's id; the composite id of two or more. On an error the part is in the
  // row and the row id is unchanged.
  std::expected<void, IdError> set_scan_item(std::string name, ScanItem item);
  // The composite id, also of a single contributor; unchanged when no part contributes.
  std::expected<void, IdError> set_composite_id();
  // Removes the part (the last part moves into its place); the row id is not changed.
  std::optional<ScanItem> extract_field(std::string_view name);
  // Keeps only the part `alias`, renamed "$$(unnested)$$"; false (row unchanged) when absent.
  bool unnest(std::string_view alias);
  // Removes every auxiliary part, keeping the order of the others.
  void clean_up();

  // ---- Converting and writing ----
  types::Value::Object to_value_object() const;
  types::Value::Object into_value_object() &&;
  crdt::document::Document to_document() const;
  crdt::document::Document into_document() &&;
  // The row as one CBOR map; fails only when a stored document cannot be read.
  std::expected<void, crdt::Error> serialize_value(cbor::Writer& w) const;
  // serialize_value's bytes and, for a row that is a stored document itself (SELECT *'s), the most
  // arrays and maps they hold open at once, which its writer learns on its own pass; none where
  // the writer does not know it.
  std::expected<std::optional<std::size_t>, crdt::Error> serialize_value_nesting(cbor::Writer& w) const;

  // ---- Hashes ----
  // DISTINCT: ids and materialised values, never a stored document's content.
  std::uint64_t cheap_hash() const;
  // Live queries: cheap_hash's input plus each document's version vector; fails when a stored
  // document's summary cannot be read.
  std::expected<std::uint64_t, crdt::Error> content_hash() const;

  std::string debug_string() const;

 private:
  Item(types::DocumentId id, std::vector<Part> parts) : id_(std::move(id)), parts_(std::move(parts)) {}
  const ScanItem* unnested() const noexcept { return find(kUnnested); }
  // The contributed id of each part, for composite ids; nothing contributes when none does.
  std::expected<std::optional<types::DocumentId>, IdError> recompute_id(bool composite_for_one) const;
  template <class H>
  std::expected<std::uint64_t, crdt::Error> hash(bool with_summaries) const;

  types::DocumentId id_;
  std::vector<Part> parts_;
  // A written row's block: its bytes (a map is never empty) and their nesting, 0 where it is not
  // known; behind one pointer, as most rows are rows of parts and a live query keeps many of them.
  struct WrittenSlot {
    WrittenRow::Ptr row;
    WrittenSlot() = default;
    WrittenSlot(const WrittenSlot& o) : row(o.row ? WrittenRow::make(o.row->bytes(), o.row->open_) : nullptr) {}
    WrittenSlot& operator=(const WrittenSlot& o) {
      row = o.row ? WrittenRow::make(o.row->bytes(), o.row->open_) : nullptr;
      return *this;
    }
    WrittenSlot(WrittenSlot&&) noexcept = default;
    WrittenSlot& operator=(WrittenSlot&&) noexcept = default;
  };
  WrittenSlot written_;
};

// An Item as the evaluator's document. Borrows the row for one evaluation.
class ItemEvalDocument final : public zql_shared::EvalDocument<zql_shared::EvalError> {
 public:
  explicit ItemEvalDocument(const Item& item) : item_(item) {}

  std::expected<types::EvalValue<types::Value>, zql_shared::EvalError> get_document_id() const override;
  std::expected<types::EvalValue<types::Value>, zql_shared::EvalError> materialize_crdt_path(
      std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
      zql_shared::OnUnknownType rule) const override;

 private:
  const Item& item_;
};

}  // namespace zelto::zql::value
