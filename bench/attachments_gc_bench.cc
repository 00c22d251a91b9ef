// One garbage collection over 10^5 attachments (records and files) beside a raw baseline doing
// the same deletions: the same metadata rows deleted with SQLite directly in one transaction,
// the same files unlinked and the shard directories they leave empty removed.
//
//   Gc_vs_raw/0 - no attachment is linked: all 10^5 go.
//   Gc_vs_raw/1 - half are linked from documents that still reference them (kept), the other
//     half from documents that no longer do: those links go first, then their attachments.
//
// Both sides start from the same state, built by the same code in two directories (faster than
// copying one). The rows the
// baseline deletes are those the collection deleted (the rows before less the rows after, by
// table and key), so the two do exactly the same deletions. The unlinked grace period is 0:
// everything unreferenced is taken in the one collection. The scratch directory is on /dev/shm
// when it exists. One iteration: the set-up of 10^5
// attachments dominates the run.
//
// A run without --benchmark_filter runs Gc_vs_raw/0 only, to stay under a minute; the half-linked
// case runs when a filter names it (--benchmark_filter=Gc_vs_raw/1, or =Gc_vs_raw for both).
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attachments_env.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/content_id.h"
#include "peer/attachments/gc/garbage_collect.h"
#include "peer/attachments/links/check_doc_has_attachment.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "peer/attachments/model/attachment.h"
#include "types/ids/document_id.h"

namespace {

namespace zb = zelto::bench;
namespace pa = zelto::peer::attachments;
namespace zr = zelto::runtime;
using zelto::types::AttachmentId;
using zelto::types::DocumentId;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kAttachments = 100000;

// On a memory file system where there is one, so that both sides measure their own work and not
// a disk that other load shares (fsync there costs next to nothing, for both).
zb::AttachmentsEnv& env() {
  static zb::AttachmentsEnv e(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  return e;
}

std::vector<std::uint8_t> content_of(std::uint64_t i) {
  const std::string s = "attachment content " + std::to_string(i);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The documents in collection "live" still reference their attachments; those in "gone" no
// longer do.
class CollectionChecker final : public pa::links::CheckDocHasAttachment {
 public:
  zr::Task<std::expected<bool, zelto::store::error::Error>> has(std::shared_ptr<const std::string> collection,
                                                                DocumentId, AttachmentId) const override {
    co_return *collection == "live";
  }
  zr::Task<std::expected<std::vector<pa::links::DocLinkAnswer>, zelto::store::error::Error>> has_batched(
      std::vector<pa::links::DocLink> links) const override {
    std::vector<pa::links::DocLinkAnswer> out;
    out.reserve(links.size());
    for (auto& l : links) {
      const bool live = *l.collection == "live";
      out.push_back(pa::links::DocLinkAnswer{std::move(l), live});
    }
    co_return out;
  }
};

// Records (complete), files and, when `linked`, one link per attachment: even ones from "live",
// odd ones from "gone". All records and links in one write transaction.
zr::Task<void> populate(std::shared_ptr<pa::Attachments> component, bool linked) {
  auto& meta = component->metadata();
  auto txn = co_await meta.write_transaction();
  if (!txn) zb::AttachmentsEnv::fail("write transaction: " + txn.error().message());
  for (std::uint64_t i = 0; i < kAttachments; ++i) {
    const auto content = content_of(i);
    auto made = pa::id_and_len_of(content);
    if (!made) zb::AttachmentsEnv::fail("id");
    const AttachmentId id = made->id;
    const auto path = component->attachment_file_path(id);
    std::filesystem::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) zb::AttachmentsEnv::fail("cannot write " + path.string());
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    pa::Attachment record(made->len);
    (void)record.add_range(0, made->len);
    auto saved = co_await meta.save_attachment(**txn, id, record);
    if (!saved) zb::AttachmentsEnv::fail("save: " + saved.error().message());
    if (linked) {
      const std::string collection = i % 2 == 0 ? "live" : "gone";
      const DocumentId doc = DocumentId::from_trusted_str("doc-" + std::to_string(i));
      auto added = co_await meta.add_link(**txn, id, collection, doc);
      if (!added) zb::AttachmentsEnv::fail("link: " + added.error().message());
    }
  }
  auto committed = co_await (*txn)->commit();
  if (!committed) zb::AttachmentsEnv::fail("commit");
}

zr::Task<pa::MetaResult<pa::gc::GcCounts>> collect(std::shared_ptr<pa::Attachments> component) {
  auto blobs = component->blob_store("bench garbage collection");
  if (!blobs) zb::AttachmentsEnv::fail("blob store");
  std::weak_ptr<pa::Attachments> weak = component;
  pa::gc::GcTarget target{
      .metadata = component->shared_metadata(),
      .entries = &component->entries(),
      .params = component->parameters(),
      .blobs = &**blobs,
      .path_of = [](const AttachmentId& id) { return pa::Attachments::internal_attachment_path(id); },
      .notify_deleted = [component](AttachmentId id) { return component->notify_callbacks_deleted(std::move(id)); },
  };
  CollectionChecker docs;
  pa::gc::GcState state;
  auto counts = co_await pa::gc::garbage_collect(target, docs, state);
  co_return counts;
}

// ------------------------------------------------------------------ raw side

void check(bool ok, const std::string& what) {
  if (!ok) zb::AttachmentsEnv::fail(what);
}

sqlite3* raw_open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK,
        "raw open " + file.string());
  sqlite3_busy_timeout(db, 60000);
  // The pragmas the backend opens its databases with.
  for (const char* p : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = 1", "PRAGMA mmap_size = 30000000",
                        "PRAGMA cache_size = -32000", "PRAGMA temp_store = 2", "PRAGMA wal_autocheckpoint = 5000"}) {
    check(sqlite3_exec(db, p, nullptr, nullptr, nullptr) == SQLITE_OK, p);
  }
  return db;
}

using Row = std::pair<std::string, std::string>;  // table, key

// Every (table, key) of the database's key-value tables.
std::set<Row> rows_of(const std::filesystem::path& file) {
  sqlite3* db = raw_open(file);
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  std::set<Row> rows;
  for (const auto& t : tables) {
    const std::string sql = "SELECT k FROM \"" + t + "\"";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) continue;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* k = static_cast<const char*>(sqlite3_column_blob(st, 0));
      rows.emplace(t, std::string(k ? k : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0))));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

std::set<std::filesystem::path> files_under(const std::filesystem::path& dir) {
  std::set<std::filesystem::path> out;
  for (const auto& shard : std::filesystem::directory_iterator(dir)) {
    if (!shard.is_directory()) continue;
    for (const auto& f : std::filesystem::directory_iterator(shard.path())) {
      if (f.is_regular_file()) out.insert(std::filesystem::relative(f.path(), dir));
    }
  }
  return out;
}

// The same deletions done directly: rows in one transaction, then the files, then the shard
// directories left empty.
void raw_delete(const std::filesystem::path& dir, const std::vector<Row>& rows,
                const std::vector<std::filesystem::path>& files) {
  sqlite3* db = raw_open(dir / "db.sql");
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  std::string table;
  sqlite3_stmt* st = nullptr;
  for (const auto& [t, k] : rows) {
    if (t != table || !st) {
      if (st) sqlite3_finalize(st);
      table = t;
      const std::string sql = "DELETE FROM \"" + t + "\" WHERE k = ?1";
      check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare delete");
    }
    sqlite3_bind_blob(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    check(sqlite3_step(st) == SQLITE_DONE, "delete");
    sqlite3_reset(st);
  }
  if (st) sqlite3_finalize(st);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  sqlite3_close(db);
  std::set<std::filesystem::path> shards;
  for (const auto& f : files) {
    ::unlink((dir / f).c_str());
    shards.insert(f.parent_path());
  }
  for (const auto& s : shards) ::rmdir((dir / s).c_str());  // fails, harmlessly, when not empty
}

void BM_Gc_vs_raw(benchmark::State& state) {
  auto& e = env();
  const bool linked = state.range(0) == 1;
  (void)e.host.try_set<std::uint64_t>("attachments_garbage_collect_unlinked_grace_secs", 0);
  const std::string tag = linked ? "half" : "none";
  const auto dir_gc = e.dir / ("gc-" + tag) / "zelto_attachments";
  const auto dir_raw = e.dir / ("raw-" + tag) / "zelto_attachments";
  double ours = 0, raw = 0;
  std::uint64_t deleted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto gc_side = e.open("gc-" + tag);
    e.run(populate(gc_side, linked));
    auto raw_side = e.open("raw-" + tag);
    e.run(populate(raw_side, linked));
    e.close(raw_side);
    const auto rows_before = rows_of(dir_raw / "db.sql");
    const auto files_before = files_under(dir_raw);
    state.ResumeTiming();

    const auto t0 = Clock::now();
    auto counts = e.run(collect(gc_side));
    const auto t1 = Clock::now();

    state.PauseTiming();
    if (!counts) {
      state.SkipWithError(("collection failed: " + counts.error().message()).c_str());
      e.close(gc_side);
      return;
    }
    e.close(gc_side);
    const auto rows_after = rows_of(dir_gc / "db.sql");
    const auto files_after = files_under(dir_gc);
    std::vector<Row> gone_rows;
    for (const auto& r : rows_before) {
      if (!rows_after.contains(r)) gone_rows.push_back(r);
    }
    std::vector<std::filesystem::path> gone_files;
    for (const auto& f : files_before) {
      if (!files_after.contains(f)) gone_files.push_back(f);
    }
    const std::uint64_t expected = linked ? kAttachments / 2 : kAttachments;
    if (counts->atts_deleted != expected || gone_files.size() != expected) {
      state.SkipWithError(("deleted " + std::to_string(counts->atts_deleted) + " attachments and " +
                           std::to_string(gone_files.size()) + " files, expected " + std::to_string(expected))
                              .c_str());
      return;
    }
    state.ResumeTiming();

    const auto t2 = Clock::now();
    raw_delete(dir_raw, gone_rows, gone_files);
    const auto t3 = Clock::now();

    state.PauseTiming();
    const auto raw_rows_after = rows_of(dir_raw / "db.sql");
    if (raw_rows_after != rows_after) state.SkipWithError("the baseline left other rows than the collection");
    ours += std::chrono::duration<double>(t1 - t0).count();
    raw += std::chrono::duration<double>(t3 - t2).count();
    deleted += counts->atts_deleted;
    state.counters["rows_deleted"] = static_cast<double>(gone_rows.size());
    state.counters["links_deleted"] = static_cast<double>(counts->links_deleted);
    std::error_code ec;
    std::filesystem::remove_all(e.dir / ("gc-" + tag), ec);
    std::filesystem::remove_all(e.dir / ("raw-" + tag), ec);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(deleted);
  state.counters["zelto_ms"] = ours * 1e3 / static_cast<double>(state.iterations());
  state.counters["raw_ms"] = raw * 1e3 / static_cast<double>(state.iterations());
  state.counters["zelto_us_per_att"] = ours * 1e6 / n;
  state.counters["raw_us_per_att"] = raw * 1e6 / n;
  state.counters["ratio"] = raw / ours;  // baseline time over ours, as the other benchmarks
  state.counters["atts_deleted"] = n / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Gc_vs_raw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool filtered = false;
  for (int i = 1; i < argc; ++i) filtered = filtered || std::string_view(argv[i]).starts_with("--benchmark_filter");
  static char kDefaultFilter[] = "--benchmark_filter=BM_Gc_vs_raw/0";
  if (!filtered) args.push_back(kDefaultFilter);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
