// The reads that select rows by the commit id that last wrote them, and the tombstone-inclusive
// scan and count.
//
//   read                           no table      row absent/older  tombstone  undecodable row       backend failure mid-scan
//   changed_with_tombstones        empty stream  not yielded       yielded    skipped               error item (last)
//   changed                        empty stream  not yielded       dropped    skipped               error item (last)
//   get_if_changed_with_tombstone  none          none              returned   error "Document error: "
//   documents_with_tombstones      empty stream  -                 yielded    error item, goes on   error item (last)
//   count_with_tombstones          0             -                 counted    counted               -
//
// All decoding goes through the store's document cache; past its first rows a change scan decodes
// ahead of the cache on the blocking pool (ChangedRowSource), which changes nothing of what it
// yields, reports or caches. Commit ids are compared inclusively: a row written by commit `since`
// is included. A `since` beyond every commit id (even one that storage cannot represent) simply
// matches no row.
#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/collection_access.h"
#include "lume_peer_store/collection/collection_rows.h"
#include "lume_peer_store/tables/undecodable_row.h"
#include "runtime/runtime.h"
#include "utils/task_executor.h"

namespace zelto::lume_peer_store::collection {

using store_backend::Row;
using store_backend::Token;
using namespace detail;

namespace {

// A changed row as far as a pool worker takes it: its key checked and its value decoded, past the
// cache (whose lock a decode holds) and without a word logged. What is reported and what the
// cache keeps is left to the reader, in the order the rows were read.
struct PreparedRow {
  std::expected<types::DocumentId, types::DocumentIdViewError> id;
  // Nothing when the key is not an id or the value did not decode: the reader decodes it again
  // through the cache, which reports it.
  std::optional<store::document::Document> decoded;
};

std::vector<PreparedRow> prepare_rows(const std::vector<Row>& rows, CRDTVersion version, bool with_tombstones) {
  std::vector<PreparedRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto id = types::DocumentId::from_untrusted_tlv(row.key);
    std::optional<store::document::Document> decoded;
    if (id) {
      auto document = store::document::Document::from_raw_data_unlogged(*id, row.value, version);
      if (document) {
        // Whoever reads tombstones asks each document whether it is one next; the pass that tells
        // reads the summary too and keeps it in the document's state, as it would there.
        if (with_tombstones) (void)document->crdt().is_tombstone_keeping_summary();
        decoded.emplace(std::move(*document));
      }
    }
    out.push_back(PreparedRow{std::move(id), std::move(decoded)});
  }
  return out;
}

// Turns a changed row into the scan's item: none for a row it skips (logged and counted).
struct ChangedRowConverter {
  Store store;
  std::shared_ptr<const std::string> name;
  CRDTVersion version;
  bool with_tombstones = true;
  logging::Span span;

  std::optional<Item> operator()(Row& row) const {
    auto entered = span.enter();
    auto id = row_id(kCacheSkipMessage, *name, row);
    if (!id) return std::nullopt;
    return finish(row, decode_cached(store, *name, *id, row.value, version));
  }

  // The same of a prepared row: the same reports, and the cache is asked as above.
  std::optional<Item> operator()(const Row& row, PreparedRow& prepared) const {
    auto entered = span.enter();
    if (!prepared.id) {
      report_undecodable_row(kCacheSkipMessage, *name, damaged_key_text(row.key), row.value,
                             damaged_key_error(row.key, prepared.id.error()).message());
      return std::nullopt;
    }
    if (!prepared.decoded) return finish(row, decode_cached(store, *name, *prepared.id, row.value, version));
    return finish(row, store.caches().documents.get_doc_cached_decoded(*name, *prepared.id, row.value,
                                                                       std::move(*prepared.decoded)));
  }

 private:
  std::optional<Item> finish(const Row& row, std::expected<store::document::Document, store::error::Error> document) const {
    if (!document) return std::nullopt;  // the cache has logged and counted it
    if (!with_tombstones) {
      auto tombstone = is_tombstone(kCacheSkipMessage, *name, *document, row.value);
      if (!tombstone || *tombstone) return std::nullopt;
    }
    return Item(std::move(*document));
  }
};

// The first rows of a change scan are converted one at a time as they are read, as a refresh of a
// few documents needs; past them, windows of rows are prepared on the blocking pool, several at
// once a little ahead of the reader, and finished in the order read. The stream yields exactly
// the items, reports and cache updates the one-at-a-time conversion gives, and ends a backend
// failure with the rows read before it. Windows not yet begun are dropped with the stream; a
// window being prepared owns its rows and ends on its own.
class ChangedRowSource final : public DocumentStream::Source {
 public:
  static constexpr std::size_t kInlineRows = 256;
  static constexpr std::size_t kWindowRows = 256;

  ChangedRowSource(store_backend::RowStream rows, ChangedRowConverter convert)
      : rows_(std::move(rows)), convert_(std::move(convert)) {
    if (auto handle = runtime::Handle::try_current()) executor_.emplace(std::move(*handle));
  }

  runtime::Task<std::optional<Item>> next() override {
    while (inline_left_ > 0 || !executor_) {
      auto row = co_await rows_.next();
      if (!row) co_return std::nullopt;
      if (!*row) co_return Item(std::unexpect, store::error::Error(std::move(row->error())));
      if (inline_left_ > 0) --inline_left_;
      if (auto item = convert_(**row)) co_return item;
    }
    for (;;) {
      co_await fill();
      if (windows_.empty()) {
        if (failure_) {
          auto failure = std::move(*failure_);
          failure_.reset();
          co_return Item(std::unexpect, store::error::Error(std::move(failure)));
        }
        co_return std::nullopt;
      }
      Window& window = windows_.front();
      if (!window.prepared) {
        auto joined = co_await window.handle.join();
        if (joined) {
          window.prepared = &*window.state->prepared;
        } else {
          // A job the pool refused, or one that may still run (the runtime is going away), only
          // ever reads the rows: they are prepared here, into the window's own place.
          window.own = prepare_rows(window.state->rows, convert_.version, convert_.with_tombstones);
          window.prepared = &window.own;
        }
      }
      auto& rows = window.state->rows;
      auto& prepared = *window.prepared;
      while (window.next < prepared.size()) {
        const std::size_t i = window.next++;
        if (auto item = convert_(rows[i], prepared[i])) co_return item;
      }
      windows_.pop_front();
    }
  }

 private:
  struct WindowState {
    std::vector<Row> rows;
    std::optional<std::vector<PreparedRow>> prepared;
  };
  struct Window {
    std::shared_ptr<WindowState> state;
    utils::KronTaskHandle<void> handle;
    // The prepared rows once the job is joined: the job's, or `own`.
    std::vector<PreparedRow>* prepared = nullptr;
    std::vector<PreparedRow> own = {};
    std::size_t next = 0;
  };

  static std::size_t windows_ahead() {
    static const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    return n;
  }

  // Reads and hands out windows until enough are ahead of the reader or the rows end.
  runtime::Task<void> fill() {
    while (!rows_done_ && windows_.size() < windows_ahead()) {
      auto state = std::make_shared<WindowState>();
      state->rows.reserve(kWindowRows);
      while (state->rows.size() < kWindowRows) {
        auto row = co_await rows_.next();
        if (!row) {
          rows_done_ = true;
          break;
        }
        if (!*row) {
          failure_.emplace(std::move(row->error()));
          rows_done_ = true;
          break;
        }
        state->rows.push_back(std::move(**row));
      }
      if (state->rows.empty()) break;
      auto handle = executor_->spawn_blocking(
          "prepare changed rows", [state, version = convert_.version, tombstones = convert_.with_tombstones] {
            state->prepared = prepare_rows(state->rows, version, tombstones);
          });
      // Dropped with the stream, a window not yet begun is not begun at all.
      handle.set_scoped(true);
      windows_.push_back(Window{std::move(state), std::move(handle)});
    }
  }

  store_backend::RowStream rows_;
  ChangedRowConverter convert_;
  std::optional<utils::TaskExecutor> executor_;
  std::size_t inline_left_ = kInlineRows;
  std::deque<Window> windows_;
  bool rows_done_ = false;
  std::optional<store_backend::BackendError> failure_;
};

runtime::Task<Collection::Result<DocumentStream>> changed_rows(const Store& store,
                                                               std::shared_ptr<const std::string> name,
                                                               store_backend::ReadTransaction& backend,
                                                               CRDTVersion version, std::uint64_t since,
                                                               bool order_by_key, bool with_tombstones,
                                                               logging::Span span) {
  auto table = co_await open_table(store, backend, *name);
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (!*table) co_return DocumentStream();
  auto rows = co_await backend.get_changed(**table, since, order_by_key);
  if (!rows) co_return std::unexpected(Collection::Error(std::move(rows.error())));
  co_return DocumentStream(std::make_unique<ChangedRowSource>(
      std::move(*rows), ChangedRowConverter{store, std::move(name), version, with_tombstones, std::move(span)}));
}

template <Token K>
runtime::Task<Collection::Result<DocumentStream>> changed_in(const Collection& coll, transaction::Transaction<K>& txn, std::uint64_t since,
                                                             bool order_by_key, bool with_tombstones,
                                                             logging::Span span) {
  auto target = co_await target_version(coll.store(), txn);
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await changed_rows(coll.store(), coll.shared_name(), backend_of(txn), *target, since, order_by_key,
                                  with_tombstones, std::move(span));
}

template <Token K>
runtime::Task<Collection::Result<std::optional<Collection::Document>>> read_if_changed(const Collection& coll,
                                                                                       transaction::Transaction<K>& txn,
                                                                                       const types::DocumentId& id,
                                                                                       std::uint64_t since) {
  auto row = co_await read_cached(coll.store(), txn, coll.name(), id, [&](auto& backend, const auto& table) {
    return backend.get_if_changed(table, id.bytes(), since);
  });
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::nullopt;
  co_return std::move((*row)->document);
}

}  // namespace

template <Token K>
runtime::Task<Collection::Result<DocumentStream>> Collection::changed_with_tombstones(Txn<K>& txn,
                                                                                     std::uint64_t since,
                                                                                     bool order_by_key) const {
  auto span = operation_span("changed_with_tombstones");
  return in_operation_span(span, [&] { return changed_in(*this, txn, since, order_by_key, true, span); });
}

template <Token K>
runtime::Task<Collection::Result<DocumentStream>> Collection::changed(Txn<K>& txn, std::uint64_t since,
                                                                      bool order_by_key) const {
  // `changed` is the tombstone-inclusive scan with its tombstones dropped, and has no span of its
  // own: its events carry the scan's.
  auto span = operation_span("changed_with_tombstones");
  return in_operation_span(span, [&] { return changed_in(*this, txn, since, order_by_key, false, span); });
}

template <Token K>
runtime::Task<Collection::Result<std::optional<Collection::Document>>> Collection::get_if_changed_with_tombstone(
    Txn<K>& txn, const types::DocumentId& id, std::uint64_t since) const {
  return in_operation_span(operation_span("get_if_changed_with_tombstone"),
                           [&] { return read_if_changed(*this, txn, id, since); });
}

template <Token K>
runtime::Task<Collection::Result<DocumentStream>> Collection::documents_with_tombstones(Txn<K>& txn) const {
  auto scan = co_await scan_rows(store_, txn, *name_, /*tombstone=*/std::nullopt);
  if (!scan) co_return std::unexpected(std::move(scan.error()));
  if (!scan->rows) co_return DocumentStream();
  auto store = store_;
  auto name = name_;
  CRDTVersion version = scan->version;
  co_return map_rows(std::move(*scan->rows), [store, name, version](Row& row) -> std::optional<Item> {
    auto id = types::DocumentId::from_untrusted_tlv(row.key);
    if (!id) {
      // Reported as the cache reports an undecodable value: an error item in the row's place.
      auto error = damaged_key_error(row.key, id.error());
      report_undecodable_row(kCacheSkipMessage, *name, damaged_key_text(row.key), row.value, error.message());
      return Item(std::unexpect, store::error::Error(std::move(error)));
    }
    auto document = decode_cached(store, *name, *id, row.value, version);
    if (!document) return Item(std::unexpect, std::move(document.error()));
    return Item(std::move(*document));
  });
}

template <Token K>
runtime::Task<Collection::Result<std::uint64_t>> Collection::count_with_tombstones(Txn<K>& txn) const {
  auto& backend = backend_of(txn);
  auto table = co_await open_table(store_, backend, *name_);
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (!*table) co_return 0;
  auto count = co_await backend.count_range(**table, store_backend::KeyRange::all(), /*tombstone=*/std::nullopt);
  if (!count) co_return std::unexpected(Error(std::move(count.error())));
  co_return *count;
}

#define ZELTO_CHANGE_SCANS(K)                                                                                  \
  template runtime::Task<Collection::Result<DocumentStream>> Collection::changed_with_tombstones<K>(           \
      Txn<K>&, std::uint64_t, bool) const;                                                                    \
  template runtime::Task<Collection::Result<DocumentStream>> Collection::changed<K>(Txn<K>&, std::uint64_t,    \
                                                                                   bool) const;              \
  template runtime::Task<Collection::Result<std::optional<Collection::Document>>>                              \
  Collection::get_if_changed_with_tombstone<K>(Txn<K>&, const types::DocumentId&, std::uint64_t) const;       \
  template runtime::Task<Collection::Result<DocumentStream>> Collection::documents_with_tombstones<K>(         \
      Txn<K>&) const;                                                                                         \
  template runtime::Task<Collection::Result<std::uint64_t>> Collection::count_with_tombstones<K>(Txn<K>&) const;

ZELTO_CHANGE_SCANS(Token::ReadOnly)
ZELTO_CHANGE_SCANS(Token::ReadWrite)
#undef ZELTO_CHANGE_SCANS

}  // namespace zelto::lume_peer_store::collection
