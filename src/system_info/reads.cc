// The reads: each in a read transaction of its own, on what the writer has committed.
#include "store_backend/metadata.h"
#include "system_info/implementation.h"
#include "system_info/metrics.h"
#include "text_utils/utf8.h"

namespace zelto::system_info {

namespace {

namespace sb = store_backend;
using implementation::Internals;

// These texts say what the internals were wanted for when a read borrows them; dump and dump_len
// share one.
constexpr std::string_view kGetAction = "get a system info value";
constexpr std::string_view kSeriesAction = "get a system info series";
constexpr std::string_view kIndexesAction = "get the indexes of an indexed system info folder";
constexpr std::string_view kDumpAction = "dump a system info series";

Error backend_error(sb::BackendError e) { return Error(Error::Backend{std::move(e)}); }

// A key that breaks the layout is reported as a serialization error, the same kind as bytes that
// fail to decode.
Error layout_error(std::string_view what) {
  return Error(Error::Serialization{cbor::Error{cbor::ErrorKind::Custom, std::string(what)}});
}

// The rows of one folder (or the whole table for the empty path), at most `limit`.
runtime::Task<Result<std::vector<sb::Row>>> folder_rows(const Internals& in, sb::Path folder, sb::RowLimit limit) {
  // A read issued while the database is still opening waits here; one issued after a refusal gets
  // that refusal as its error.
  auto db = co_await implementation::landed(in.landing);
  if (!db) co_return std::unexpected(backend_error(std::move(db.error())));
  auto txn = co_await db->first->read_transaction();
  if (!txn) co_return std::unexpected(backend_error(std::move(txn.error())));
  const auto range = sb::MetadataRange::folder(folder);
  auto rows = co_await (*txn)->get_range(db->second, range.key_range(), limit, false);
  if (!rows) co_return std::unexpected(backend_error(std::move(rows.error())));
  std::vector<sb::Row> out;
  // Two layers to test: an empty optional is the end of the rows, while a batch that holds an
  // error is a failure.
  while (auto batch = co_await rows->next_batch()) {
    // A failure part way through is reported rather than ending the rows early: a
    // shortened series or dump would pass for the whole of what is stored.
    if (!*batch) co_return std::unexpected(backend_error(std::move(batch->error())));
    // The rows are moved into a vector of their own, so callers can use them after the transaction
    // has gone with this coroutine.
    for (auto& row : **batch) out.push_back(std::move(row));
  }
  co_return out;
}

// A series entry of folder [ns, key]: the row must be [ns, key, timestamp].
Result<std::pair<std::vector<std::uint8_t>, Instant>> series_entry(sb::Row row) {
  // One malformed row fails the whole get or series, whereas dump passes over it.
  auto parsed = implementation::parse_row_key(row.key);
  if (!parsed) return std::unexpected(layout_error("the folder timestamp segment should be an i64"));
  return std::pair<std::vector<std::uint8_t>, Instant>(std::move(row.value), parsed->instant);
}

// Built outside the coroutines: a braced path inside one trips the compiler.
sb::Path series_path(const std::string& ns, const std::string& key) {
  return sb::Path{sb::as_bytes(ns), sb::as_bytes(key)};
}
sb::Path namespace_path(const std::string& ns) { return sb::Path{sb::as_bytes(ns)}; }
sb::Path whole_table() { return sb::Path(); }

}  // namespace

namespace implementation {

runtime::Task<sb::Result<std::pair<std::shared_ptr<sb::Backend>, sb::Table>>> landed(
    std::shared_ptr<const Landing> landing) {
  // A receiver of its own for each call: the landing is const and shared between reads, and
  // watching changes what a receiver has seen.
  auto settled = landing->settled.second;
  // The value is marked as seen in the same step that reads it, so a change that comes between
  // this test and the wait below still ends that wait.
  while (!*settled.borrow_and_update()) {
    // The sender lives in the landing this holds.
    (void)co_await settled.changed();
  }
  // Taken after the last suspension point, so the mutex is never held while the coroutine sleeps.
  std::lock_guard lock(landing->mu);
  if (landing->refused) co_return std::unexpected(*landing->refused);
  // Whoever settles the landing must have filled in either the refusal or both the backend and the
  // table beforehand: the table is dereferenced here without a test.
  co_return std::pair<std::shared_ptr<sb::Backend>, sb::Table>(landing->backend, *landing->table);
}

}  // namespace implementation

runtime::Task<Result<std::optional<std::pair<std::vector<std::uint8_t>, Instant>>>> SystemInfo::get_raw(
    std::string ns, std::string key) const {
  using Out = std::optional<std::pair<std::vector<std::uint8_t>, Instant>>;
  // With no service behind it a read finds nothing, which is an empty answer and not an error. The
  // other reads do the same with an empty collection or zero.
  if (!inner_) co_return Out();
  auto in = inner_->internals.try_borrow_to(kGetAction);
  if (!in) co_return std::unexpected(Error(Error::UntilShutdown{in.error()}));
  // Newest first: the first row is the newest value.
  auto rows = co_await folder_rows(**in, series_path(ns, key), sb::RowLimit(1));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // A key that was never written gives no value, not an error.
  if (rows->empty()) co_return Out();
  auto entry = series_entry(std::move(rows->front()));
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  co_return Out(std::move(*entry));
}

runtime::Task<Result<std::vector<std::pair<std::vector<std::uint8_t>, Instant>>>> SystemInfo::get_series_raw(
    std::string ns, std::string key) const {
  std::vector<std::pair<std::vector<std::uint8_t>, Instant>> out;
  if (!inner_) co_return out;
  auto in = inner_->internals.try_borrow_to(kSeriesAction);
  if (!in) co_return std::unexpected(Error(Error::UntilShutdown{in.error()}));
  // No limit here. The timestamp in the row key is negated, so the series comes out newest first,
  // like the single row of get_raw.
  auto rows = co_await folder_rows(**in, series_path(ns, key), std::nullopt);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto entry = series_entry(std::move(row));
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  co_return out;
}

runtime::Task<Result<std::set<std::string>>> SystemInfo::get_indexes_raw(std::string ns, std::string base) const {
  std::set<std::string> out;
  if (!inner_) co_return out;
  auto in = inner_->internals.try_borrow_to(kIndexesAction);
  if (!in) co_return std::unexpected(Error(Error::UntilShutdown{in.error()}));
  // Indexes are not stored apart: the whole namespace is read and the index is cut out of each
  // key.
  auto rows = co_await folder_rows(**in, namespace_path(ns), std::nullopt);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    auto path = sb::parse_path(row.key);
    // Just the second segment is needed, so unlike the other reads this one does not ask for a
    // valid timestamp, and it skips a bad key instead of failing.
    if (!path || path->size() < 2) continue;
    const auto& segment = (*path)[1];
    const std::string_view key(reinterpret_cast<const char*>(segment.data()), segment.size());
    if (!text_utils::is_utf8(key) || !key.starts_with(base)) continue;
    const std::string_view rest = key.substr(base.size());
    // With base "peer", the key "peer[abc]" leaves "[abc]" and gives "abc", while "peers[abc]"
    // leaves "s[abc]" and is passed over. The length test comes first because front and back need
    // a non-empty text; "peer[]" passes and gives an empty index.
    if (rest.size() < 2 || rest.front() != '[' || rest.back() != ']') continue;
    // A key has one row per timestamp, and the set folds those into one index.
    out.emplace(rest.substr(1, rest.size() - 2));
  }
  co_return out;
}

runtime::Task<Result<std::vector<DumpEntry>>> SystemInfo::dump() const {
  std::vector<DumpEntry> out;
  if (!inner_) co_return out;
  auto in = inner_->internals.try_borrow_to(kDumpAction);
  if (!in) co_return std::unexpected(Error(Error::UntilShutdown{in.error()}));
  auto rows = co_await folder_rows(**in, whole_table(), std::nullopt);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // The writer stores no other shape; a row that breaks it is no entry.
    auto parsed = implementation::parse_row_key(row.key);
    if (!parsed) continue;
    // The namespace and key were copied out of the row when it was parsed, so moving the value
    // away does not disturb them.
    out.push_back(DumpEntry{std::move(row.value), parsed->instant, std::move(parsed->ns), std::move(parsed->key)});
  }
  co_return out;
}

runtime::Task<Result<std::uint64_t>> SystemInfo::dump_len() const {
  if (!inner_) co_return std::uint64_t{0};
  auto in = inner_->internals.try_borrow_to(kDumpAction);
  if (!in) co_return std::unexpected(Error(Error::UntilShutdown{in.error()}));
  // Counting reads all the rows, as dump does, and applies the same layout test, so on the same
  // table the count equals the number of entries dump returns.
  auto rows = co_await folder_rows(**in, whole_table(), std::nullopt);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::uint64_t count = 0;
  for (const auto& row : *rows) count += implementation::parse_row_key(row.key).has_value() ? 1 : 0;
  co_return count;
}

}  // namespace zelto::system_info

namespace zelto::system_info::info_metrics {

std::string_view reason_text(DropReason reason) noexcept {
  // Indexed by the enumerator's number, so the texts must stay in the order of DropReason, and a
  // new reason needs its text at the same position.
  static constexpr std::string_view kTexts[] = {"after_shutdown",   "serialize_value", "send_payload",    "write_txn_create",
                                                "write_txn_commit", "timestamp",       "info_table_write"};
  return kTexts[static_cast<std::size_t>(reason)];
}

void count_dropped(DropReason reason, std::uint64_t amount) {
  // Built on the first call and kept for the life of the process; the language makes this
  // initialization run once even when threads race to it.
  static const std::vector<zelto::metrics::MetricsCounter> kCounters = [] {
    std::vector<zelto::metrics::MetricsCounter> counters;
    // The bound names the last enumerator. A reason added after InfoTableWrite has no counter, and
    // the lookup below would run past the end, until this bound is moved too.
    for (std::size_t i = 0; i <= static_cast<std::size_t>(DropReason::InfoTableWrite); ++i) {
      counters.push_back(UPDATES_DROPPED_COUNTER.with_labels(
          {zelto::metrics::Label("reason", std::string(reason_text(static_cast<DropReason>(i))))}));
    }
    return counters;
  }();
  kCounters[static_cast<std::size_t>(reason)].increment(amount);
}

}  // namespace zelto::system_info::info_metrics
