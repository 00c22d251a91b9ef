// The engine's access objects to one collection and its indexes: what planning, the scans and
// the modification operators ask of storage.
//
// Reads that stream (collection and index scans) answer with the receiving end of an exchange
// that the store fills from work of its own; the operator's `stop` on it tells the store to stop.
// Every failure is the engine's error, whose store variant carries the store's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "zql/errors.h"
#include "zql/exchange/exchange.h"
#include "zql/resolver/records/modification.h"
#include "zql/value/item.h"
#include "zql_shared/ast/query.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/index.h"
#include "zql_shared/insert_fields.h"
#include "zql_shared/mutators.h"
#include "zql_shared/span.h"

namespace zelto::zql_shared {
class ScalarExpr;
}
namespace zelto::zql::access {

struct ScanDescriptor;

// One index hit: the document id, then the key values in index-key order. A key value is MISSING
// where the document has no value at the key's path, which is not the same as a null there.
struct IndexEntry {
  types::Value id;
  std::vector<types::EvalValue<types::Value>> keys;
};

using ScanReceiver = exchange::Receiver<value::ScanItem, errors::Error>;
// The rows or index entries a scan hands over at a time, on both ends: the store's side sends batches of
// this size and the scan operator takes as many at once.
inline constexpr std::size_t kScanBatch = 64;
using ScanReceiverPtr = std::unique_ptr<ScanReceiver>;
using IndexEntryReceiver = exchange::Receiver<IndexEntry, errors::Error>;
using IndexEntryReceiverPtr = std::unique_ptr<IndexEntryReceiver>;

// A stored document a local scan hands over while storage still holds its bytes.
class StoredRow {
 public:
  // The document read where it lies: its member borrows storage's bytes and has not been checked
  // against its digest. For deciding whether the row is wanted, during the sink's call only; the
  // sink may move it away.
  virtual value::ScanItem::Document& in_place() = 0;
  // The row's item, read with every check and owned; none when the checks fail (the row is then
  // reported and left out, as every read leaves it out).
  virtual std::optional<value::ScanItem> take() = 0;

 protected:
  ~StoredRow() = default;
};

// Where a local scan hands its documents: one plain call per document, on the thread that reads
// them, in scan order. An answer of false asks for no more.
class ScanSink {
 public:
  virtual bool accept(value::ScanItem item) = 0;
  // Whether the sink tests documents read in place before it keeps them (accept_stored); a scan
  // hands the others only owned items.
  virtual bool tests_in_place() const { return false; }
  // A document read in place; a sink that does not test rows before it keeps them takes each.
  virtual bool accept_stored(StoredRow& row) {
    auto item = row.take();
    return !item || accept(std::move(*item));
  }

 protected:
  ~ScanSink() = default;
};

// A warning a store reports about one write, as the request keeps it.
struct Warning {
  std::string text;
  types::Value value;
};

struct InsertOutcome {
  // The ids of the documents written, in the store's order.
  std::vector<types::DocumentId> ids;
  // When asked for: one row per document written, in the order of the ids.
  std::vector<value::Item> rows;
  std::vector<Warning> warnings;
  // Warnings beyond the ones listed.
  std::uint64_t warnings_not_listed = 0;
};

struct RemoveOutcome {
  // The documents removed, in the store's order.
  std::vector<types::DocumentId> ids;
  std::vector<Warning> warnings;
};

// One hit of an index read that its reader steps: the entry, and on a read with documents the
// row item of its document.
struct IndexHit {
  IndexEntry entry;
  std::optional<value::ScanItem> document;
};

// An index read that its reader steps: no task of the store's and no exchange between them.
class IndexCursor {
 public:
  virtual ~IndexCursor() = default;
  // Up to `max` hits appended to `out` (fewer where entries were left out): false once the read
  // is complete. A failure ends the read; hits appended before it come first.
  virtual runtime::Task<std::expected<bool, errors::Error>> fill(std::vector<IndexHit>& out, std::size_t max) = 0;
  // The same as a plain call on the calling thread; std::nullopt, with nothing appended, when the
  // store cannot read there at the moment (`fill` then waits for it).
  virtual std::optional<std::expected<bool, errors::Error>> try_fill(std::vector<IndexHit>& out, std::size_t max) = 0;

  // A hit of a read with documents, handed over while storage holds its bytes.
  class StoredHit {
   public:
    // The entry's document id.
    virtual const types::Value& id() = 0;
    // The document read where it lies, its digest checked: it borrows storage's bytes, so it is
    // read during the visitor's call only and never kept. None where the stored form allows no
    // such read: take() then reads it. Asked once per hit.
    virtual std::optional<value::ScanItem> in_place() = 0;
    // What in_place() reads, lent where the hit holds it, for a reader that only reads it during
    // the call: no part is made of it. None where in_place() is none.
    struct Lent {
      const types::DocumentId& id;
      const crdt::document::Document& document;
      const value::TypeDefRef& def;
      zql_shared::OnUnknownType rule;
    };
    virtual std::optional<Lent> lend_in_place() = 0;
    // The document as try_fill reads it, owned; none when the hit is left out (undecodable, or
    // gone).
    virtual std::optional<value::ScanItem> take() = 0;

   protected:
    ~StoredHit() = default;
  };
  // Answers whether more hits are wanted.
  using Visitor = std::function<bool(StoredHit&)>;
  // On a read with documents, up to `max` hits handed to `visitor` on the calling thread, in
  // try_fill's order, without an owned document each. False once the read is complete, true while
  // more may follow (also after the visitor declined one); a failure ends the read. std::nullopt,
  // with nothing visited, when the store cannot lend its hits here at the moment (the default):
  // the reader then fills.
  virtual std::optional<std::expected<bool, errors::Error>> try_visit(const Visitor& visitor, std::size_t max) {
    (void)visitor;
    (void)max;
    return std::nullopt;
  }
};
using IndexCursorPtr = std::unique_ptr<IndexCursor>;

class Index {
 public:
  virtual ~Index() = default;

  // The entries within the spans, one span per key position. The store fills the exchange
  // independently of the reader and ends it when the scan is complete.
  virtual runtime::Task<std::expected<IndexEntryReceiverPtr, errors::Error>> index_scan(
      std::span<const zql_shared::Span> spans) = 0;

  // The entries of index_scan's spans, in its order, as a cursor. With documents, each entry
  // comes with its document, read together with the entry; an entry whose document is gone is
  // left out, as a fetch leaves it out. Null when the index offers no cursor (the default).
  virtual runtime::Task<std::expected<IndexCursorPtr, errors::Error>> index_cursor(
      std::span<const zql_shared::Span> spans, bool with_documents);
};

class Indexer {
 public:
  virtual ~Indexer() = default;

  // The collection's indexes; with paths given, only those with a key on one of the paths.
  virtual runtime::Task<std::expected<std::vector<zql_shared::IndexDescriptor>, zql_shared::EvalError>>
  list_indexes(std::vector<zql_shared::IndexPath> paths) = 0;

  // The named index; a name that names no index is an error.
  virtual runtime::Task<std::expected<std::unique_ptr<Index>, errors::Error>> index_by_name(std::string name);

  virtual runtime::Task<std::expected<void, errors::Error>> create_index(std::string name,
                                                                         std::vector<zql_shared::IndexKey> keys);
  virtual runtime::Task<std::expected<void, errors::Error>> drop_index(std::string name);
};

class CollectionAccess {
 public:
  virtual ~CollectionAccess() = default;

  // How storage would read the collection for this scan (shown by EXPLAIN as the scan's path).
  virtual runtime::Task<types::Value> explain(const access::ScanDescriptor& scan) = 0;

  // The collection's index manager; null when the collection cannot be indexed.
  virtual std::unique_ptr<Indexer> indexer() = 0;

  // The number of documents. The filter is passed on; a collection may count all its documents
  // whatever it says.
  virtual runtime::Task<std::expected<std::uint64_t, errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) = 0;

  // The documents the scan describes; an error when the scan cannot be opened. A failure part-way
  // arrives as an error in the stream.
  virtual runtime::Task<std::expected<ScanReceiverPtr, errors::Error>> collection_scan(
      const access::ScanDescriptor& scan) = 0;

  // Whether every read of this collection waits on nothing but its own store, inside the
  // statement's transaction: then the engine may run a plan over it as plain calls around
  // `scan_into` and `get_by_id`. Remote and virtual collections keep the default.
  virtual bool reads_locally() const { return false; }

  // The documents the scan describes, each handed to `sink` as it is read, until the scan ends or
  // the sink refuses one; asked only of a collection that reads locally. A failure to open the
  // scan, or part-way (after the documents read before it), is the answer.
  virtual runtime::Task<std::expected<void, errors::Error>> scan_into(const access::ScanDescriptor& scan,
                                                                      ScanSink& sink);

  // One item per requested id whose document exists, in the order of the ids (an id asked twice
  // is answered twice); nothing for an id without a document.
  virtual runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> get_by_id(
      std::vector<types::Value> ids) = 0;

  // Writes. Collections that cannot be written keep these defaults, which fail with the
  // engine's "not supported" error.
  // The written documents become rows only with `with_rows`: a statement without RETURNING reads
  // their ids alone.
  virtual runtime::Task<std::expected<InsertOutcome, errors::Error>> insert(
      std::map<types::DocumentId, zql_shared::MapMutators> documents, resolver::modification::ConflictStrategy strategy,
      bool with_rows);
  // The same for fields a new document may be built from directly (zql_shared::InsertFields); a
  // collection that does not build documents itself takes their mutators through insert().
  virtual runtime::Task<std::expected<InsertOutcome, errors::Error>> insert_fields(
      std::map<types::DocumentId, zql_shared::InsertFields> documents, resolver::modification::ConflictStrategy strategy,
      bool with_rows);
  // Applies each pair's mutators to the document of its row; the updated rows in the store's order.
  // Without `with_rows` each row carries the id of its document alone: a statement without
  // RETURNING reads the ids.
  virtual runtime::Task<std::expected<std::vector<value::Item>, errors::Error>> update(
      std::vector<std::pair<value::Item, zql_shared::MapMutators>> rows, bool with_rows);
  virtual runtime::Task<std::expected<RemoveOutcome, errors::Error>> remove(std::vector<types::DocumentId> ids,
                                                                            zql_shared::ast::RemoveMode mode);
};

}  // namespace zelto::zql::access
