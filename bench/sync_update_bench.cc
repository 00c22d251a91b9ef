// The update machinery of a doc-sync session over two stores in one process (the peers of
// src/sync_docs/update/update_test_support.h), each case beside a plain store operation over the
// same documents:
//   Create/<n>/marker_valid   - the diff-sync update of n documents changed since the last
//                               acknowledged update (created, then its transaction dropped, so
//                               every iteration creates the same update)
//   Create/<n>/marker_invalid - the same after a change of the remote's permission has cleared
//                               the scan marker: the whole commit log is scanned again
//   CreateChanged/<n>/<k>     - the receiving peer's diff-sync update back to the sender after it
//                               changed k of the n documents it received (and so subscribed to
//                               by id): what it costs should follow k, not n
//   Scan/<n>                  - Collection::documents of the same collection, every item taken
//   Integrate/<k>             - the receiving peer integrates a diff-sync file of k new documents
//                               and commits (the file is made untimed before each iteration);
//                               allocs_per_doc counts the heap allocations of every thread
//                               during the timed part, per document
//   IntegrateShape/<k>/<f>/<u>/<a>/<b>
//                             - the same for k documents of f string values of b bytes each
//                               (besides "k"; 8 bytes fit a string's inline buffer, 40 do not): new
//                               documents (u = 0), or documents the receiver holds, merged into
//                               its stored documents: every value written again, "k" changed and
//                               the rest equal (u = 1), or only "k" written (u = 2, the diff
//                               carries one value);
//                               with a = 1 both stores write the archived form and the session
//                               carries archived diffs. allocs_per_doc as for Integrate: how it
//                               grows with f tells whether integration allocates per value
//   BatchedWrite/<k>          - prepare_batched_write, accumulate_write and finish_batched_write of
//                               k new documents of the same shape, then commit (allocs_per_doc
//                               as for Integrate)
//   Ack/1000                  - the sender's acknowledgement of a file of 1000 diffs, committed;
//                               the rate counter is records per second
//   WriterHeld/100000         - a 100,000-document integration while a second task keeps asking
//                               for the store's write transaction: the longest wait of that task,
//                               in milliseconds, is the time the integration held the writer
//   Files/<n>                 - an update file of n documents: the peak resident memory it adds
//                               while it is created, while its records are read back, and while
//                               they are read and written into another file (MiB),
//                               and what the receiver and the acknowledgement read per byte of
//                               the file (the process's read bytes, SQLite's included); the
//                               creation's anonymous peak and SQLite's share of it beside it
// Run in Release (-DZELTO_BENCH=ON -DZELTO_TESTS=OFF) pinned with `taskset -c 0-3`; the table at
// the end gives the ratios (plain / machinery: 1 means as fast as the plain store operation).
#define ZELTO_UPDATE_SUPPORT_BENCH 1

#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "backend_sqlite3/engine/log.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/write/write_policy.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "sync_docs/record/reader.h"
#include "sync_docs/record/trailer.h"
#include "sync_docs/update/create/trigger.h"
#include "sync_docs/update/update_test_support.h"
#include "types/value/value.h"
#include "malloc_count.h"

namespace {

namespace ut = zelto::sync_docs::update::testing;
using zelto::runtime::Task;
using zelto::sync_docs::protocol::ProtocolVersion;
using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
  if (!ok) zelto::panic(std::string("sync update benchmark: ") + what);
}

// Two peers in session: A sends, B subscribes to "cars" and receives; with `a_subscribes` A
// subscribes to "cars" as well, so that B's changes go back to it.
struct World {
  explicit World(bool a_subscribes = false, bool archived = false) {
    if (archived) {
      for (ut::Side* side : {&s.a, &s.b}) {
        side->inst.set<bool>("enable_arkv_document_format", true);
        side->inst.set<bool>("doc_sync_allow_arkv_diffs", true);
      }
    }
    sb.subscribe("cars");
    if (a_subscribes) sa.subscribe("cars");
    a.emplace(s.a, sa, ProtocolVersion::V27);
    b.emplace(s.b, sb, ProtocolVersion::V27);
    check(a->ok() && b->ok(), "documents peers");
    // The first updates of a session are held to a small diff limit; these measure the steady state.
    s.a.inst.set<std::uint32_t>("doc_sync_initial_update_diff_limit", 1'000'000'000);
    s.b.inst.set<std::uint32_t>("doc_sync_initial_update_diff_limit", 1'000'000'000);
    auto log = ut::converge(*a, *b);
    for (const auto& e : log) check(e.find("error") == std::string::npos, e.c_str());
  }
  ~World() {
    a.reset();
    b.reset();
  }
  ut::TwoSides s;
  ut::Subscriptions sa, sb;
  std::optional<ut::Session> a, b;
  std::uint64_t next_doc = 0;

  // n new documents on A.
  void add(std::uint64_t n) {
    s.a.put_many("cars", "d", next_doc, n);
    next_doc += n;
  }
  // A's next update (or B's), not committed: its transaction is dropped with it.
  void create_and_drop() { create_and_drop(s.a, *a); }
  void create_and_drop(ut::Side& side, ut::Session& session) {
    side.run([&]() -> Task<void> {
      auto temp = co_await side.blob->new_temp_blob();
      check(temp.has_value(), "temp blob");
      zelto::sync_docs::record::HashedTempBlob<zelto::blob_storage::DynamicTempBlob> sink(std::move(*temp));
      zelto::sync_docs::record::RecordWriter writer(sink, ProtocolVersion::V27, {}, true,
                                                    zelto::sync_docs::record::UpdateFlavor::DiffSync);
      auto made = co_await session.peer().create_sending_update_if_needed(writer, {});
      check(made.has_value() && made->created.has_value(), "a diff sync was created");
      check(std::move(writer).finalize().has_value(), "finalize");
    }());
  }
};

std::map<std::string, double>& medians() {
  static std::map<std::string, double> m;
  return m;
}
void note(const std::string& key, double seconds_per_iteration) { medians()[key] = seconds_per_iteration; }
std::string key(const char* what, const benchmark::State& state, int ranges) {
  std::string out = what;
  for (int i = 0; i < ranges; ++i) out += "/" + std::to_string(state.range(i));
  return out;
}

void BM_Create(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const bool invalid = state.range(1) != 0;
  World w;
  w.add(n);
  if (invalid) {
    // An equivalent permission with another checksum: the marker no longer holds.
    w.s.a.identity->set_peer_permission(w.s.b.id, ut::collections({"cars", "unused"}, {"cars"}));
  }
  double total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    w.create_and_drop();
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  note(key("create", state, 2), total / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(n * state.iterations()));
}

void BM_CreateChanged(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto k = static_cast<std::uint64_t>(state.range(1));
  World w(true);
  w.add(n);
  // B receives the n documents and holds an id subscription to each once A has acknowledged.
  auto log = ut::converge(*w.a, *w.b);
  for (const auto& e : log) check(e.find("error") == std::string::npos, e.c_str());
  for (std::uint64_t i = 0; i < k; ++i) w.s.b.count("cars", ut::Side::padded("d", i * (n / k)), "seen", 1);
  check(ut::deliver_progress(*w.a, *w.b).has_value(), "progress");
  double total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    w.create_and_drop(w.s.b, *w.b);
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  note(key("create_changed", state, 2), total / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(k * state.iterations()));
}

void BM_Scan(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  World w;
  w.add(n);
  double total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto dump = w.s.a.dump({"cars"});
    check(dump["cars"].size() == n, "scan count");
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  note(key("scan", state, 1), total / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(n * state.iterations()));
}

// Entered with the timing paused: A's next update file (of `docs` documents) is made and put in
// B's inbound directory, then B integrates and commits it timed, its allocations counted; the
// answer goes back to A untimed. Leaves the timing running.
void integrate_timed(benchmark::State& state, World& w, std::uint64_t docs, double& total, std::uint64_t& allocations) {
  check(ut::deliver_progress(*w.b, *w.a).has_value(), "progress");
  auto sent = ut::create_update(*w.a);
  check(sent.has_value() && sent->has_value(), "created");
  check((*sent)->created.num_docs == docs, "every document in the update");
  auto bytes = w.s.a.read_file((*sent)->file.path());
  auto inbound = w.b->peer().session_storage().inbound_update((*sent)->index);
  w.s.b.write_file(inbound, bytes);
  state.ResumeTiming();
  auto t0 = Clock::now();
  malloc_count::Window counted(allocations);
  auto receipt = w.s.b.run([&]() -> Task<zelto::sync_docs::update::UpdateReceipt> {
    auto got = co_await w.b->peer().update_received(inbound);
    check(got.has_value() && got->first.is_ack(), "integrated");
    if (auto txn = got->second.take()) check((co_await txn->commit()).has_value(), "commit");
    co_return std::move(got->first);
  }());
  counted.stop();
  total += std::chrono::duration<double>(Clock::now() - t0).count();
  state.PauseTiming();
  check(ut::answer_update(*w.a, *w.b, **sent, receipt).has_value(), "answer");
  state.ResumeTiming();
}

void BM_Integrate(benchmark::State& state) {
  const auto k = static_cast<std::uint64_t>(state.range(0));
  World w;
  double total = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.add(k);
    integrate_timed(state, w, k, total, allocations);
  }
  note(key("integrate", state, 1), total / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(k * state.iterations()));
  state.counters["allocs_per_doc"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(k * state.iterations()));
}

// Documents "s<j>" for j in [first, first + n) written in one transaction, each
// {"k": revision, "v0": .., "v<fields-1>": ..} with string values of `value_bytes` bytes: a later
// revision changes "k" alone.
void put_shaped(ut::Side& side, std::uint64_t first, std::uint64_t n, std::uint64_t fields, std::uint64_t value_bytes,
                std::uint64_t revision,
                zelto::lume_peer_store::collection::WriteStrategy strategy =
                    zelto::lume_peer_store::collection::WriteStrategy::UpdateAll) {
  const bool ok = side.run([&]() -> Task<bool> {
    auto txn = co_await side.store->write_transaction(zelto::store_write_transaction_context::WriteTransactionContext(
        zelto::store_write_transaction_context::TxnOriginator::user()));
    if (!txn) co_return false;
    auto c = zelto::lume_peer_store::traits::collection(*side.store, "cars");
    if (!c) co_return false;
    for (std::uint64_t j = first; j < first + n; ++j) {
      zelto::types::Value::Object o;
      o.insert_or_assign("k", zelto::types::Value::u64(revision));
      for (std::uint64_t f = 0; f < fields; ++f) {
        std::string value = std::to_string(j * 31 + f);
        value.resize(std::max<std::size_t>(value.size(), value_bytes), '.');
        o.insert_or_assign("v" + std::to_string(f), zelto::types::Value::string(std::move(value)));
      }
      auto r = co_await c->insert_value_with_strategy(*txn, ut::Side::doc_id(ut::Side::padded("s", j)),
                                                      zelto::types::Value::object(std::move(o)), strategy);
      if (!r) co_return false;
    }
    co_return (co_await std::move(*txn).commit()).has_value();
  }());
  check(ok, "shaped documents written");
}

// One diff-sync file from A integrated by B, untimed; for a starting state.
void integrate_untimed(World& w) {
  check(ut::deliver_progress(*w.b, *w.a).has_value(), "progress");
  auto sent = ut::create_update(*w.a);
  check(sent.has_value() && sent->has_value(), "created");
  auto receipt = ut::receive_update(*w.a, *w.b, **sent);
  check(receipt.has_value() && receipt->is_ack(), "integrated");
  check(ut::answer_update(*w.a, *w.b, **sent, *receipt).has_value(), "answer");
}

void BM_IntegrateShape(benchmark::State& state) {
  const auto k = static_cast<std::uint64_t>(state.range(0));
  const auto fields = static_cast<std::uint64_t>(state.range(1));
  const bool update = state.range(2) != 0;
  World w(false, state.range(3) != 0);
  const auto value_bytes = static_cast<std::uint64_t>(state.range(4));
  std::uint64_t next = 0;
  std::uint64_t revision = 0;
  if (update) {
    put_shaped(w.s.a, 0, k, fields, value_bytes, revision++);
    integrate_untimed(w);
  }
  double total = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (update) {
      put_shaped(w.s.a, 0, k, fields, value_bytes, revision++,
                 state.range(2) == 2 ? zelto::lume_peer_store::collection::WriteStrategy::UpdateDifferent
                                     : zelto::lume_peer_store::collection::WriteStrategy::UpdateAll);
    } else {
      put_shaped(w.s.a, next, k, fields, value_bytes, 0);
      next += k;
    }
    integrate_timed(state, w, k, total, allocations);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(k * state.iterations()));
  state.counters["allocs_per_doc"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(k * state.iterations()));
}

void BM_BatchedWrite(benchmark::State& state) {
  const auto k = static_cast<std::uint64_t>(state.range(0));
  ut::Side side("plain", 9, 10);
  std::uint64_t next = 0;
  double total = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    malloc_count::Window counted(allocations);
    side.put_many("cars", "d", next, k);
    counted.stop();
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    next += k;
  }
  note(key("batched_write", state, 1), total / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(k * state.iterations()));
  state.counters["allocs_per_doc"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(k * state.iterations()));
}

void BM_Ack(benchmark::State& state) {
  const std::uint64_t k = 1000;
  World w;
  double total = 0;
  std::uint64_t records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.add(k);
    check(ut::deliver_progress(*w.b, *w.a).has_value(), "progress");
    auto sent = ut::create_update(*w.a);
    check(sent.has_value() && sent->has_value(), "created");
    auto receipt = ut::receive_update(*w.a, *w.b, **sent);
    check(receipt.has_value() && receipt->is_ack(), "integrated");
    auto directives = w.s.b.run(w.b->peer().infer_directives(false));
    check(directives.has_value(), "directives");
    records += (*sent)->created.num_docs;
    state.ResumeTiming();
    auto t0 = Clock::now();
    w.s.a.run([&]() -> Task<void> {
      auto txn = co_await w.a->peer().update_acked((*sent)->file, ut::sent_checksum(**sent), *directives);
      check(txn.has_value(), "acknowledged");
      check((co_await txn->commit()).has_value(), "commit");
    }());
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    state.PauseTiming();
    check(w.s.a.run(w.s.a.blob->remove((*sent)->file.path())).has_value(), "remove");
    check(w.s.a.run((*sent)->file.remove_companion()).has_value(), "remove companion");
    state.ResumeTiming();
  }
  note("ack", total / static_cast<double>(state.iterations()));
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(records) / total);
}

void BM_WriterHeld(benchmark::State& state) {
  const auto k = static_cast<std::uint64_t>(state.range(0));
  World w;
  double longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.add(k);
    check(ut::deliver_progress(*w.b, *w.a).has_value(), "progress");
    auto sent = ut::create_update(*w.a);
    check(sent.has_value() && sent->has_value(), "created");
    auto bytes = w.s.a.read_file((*sent)->file.path());
    auto inbound = w.b->peer().session_storage().inbound_update((*sent)->index);
    w.s.b.write_file(inbound, bytes);
    state.ResumeTiming();
    // The probe: one empty write transaction of B's store after another, each wait measured.
    std::atomic<bool> done{false};
    double probe_longest = 0;
    std::thread probe([&] {
      for (int i = 0; i < 1'000'000 && !done.load(); ++i) {
        auto t0 = Clock::now();
        w.s.b.run([&]() -> Task<void> {
          auto txn = co_await w.s.b.store->write_transaction(zelto::store_write_transaction_context::WriteTransactionContext(
              zelto::store_write_transaction_context::TxnOriginator::user()));
          check(txn.has_value(), "probe transaction");
          { auto dropped = std::move(*txn); }
        }());
        probe_longest = std::max(probe_longest, std::chrono::duration<double>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto receipt = w.s.b.run([&]() -> Task<zelto::sync_docs::update::UpdateReceipt> {
      auto got = co_await w.b->peer().update_received(inbound);
      check(got.has_value() && got->first.is_ack(), "integrated");
      if (auto txn = got->second.take()) check((co_await txn->commit()).has_value(), "commit");
      co_return std::move(got->first);
    }());
    done = true;
    probe.join();
    longest = std::max(longest, probe_longest);
    state.PauseTiming();
    check(ut::answer_update(*w.a, *w.b, **sent, receipt).has_value(), "answer");
    state.ResumeTiming();
  }
  state.counters["writer_held_ms"] = benchmark::Counter(longest * 1000.0);
  note("writer_held", longest);
}

// The process's resident peak in bytes, and the start of a new one.
std::uint64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  for (int i = 0; i < 200 && std::getline(in, line); ++i) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  return 0;
}
std::uint64_t peak_bytes() { return status_kib("VmHWM:") * 1024; }
std::uint64_t resident_bytes() { return status_kib("VmRSS:") * 1024; }
void restart_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Bytes the process has read through system calls so far.
std::uint64_t read_bytes() {
  std::ifstream in("/proc/self/io");
  std::string line;
  for (int i = 0; i < 20 && std::getline(in, line); ++i) {
    if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
  }
  return 0;
}
constexpr double kMiB = 1024.0 * 1024.0;

void BM_Files(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  namespace record = zelto::sync_docs::record;
  World w;
  w.add(n);
  check(ut::deliver_progress(*w.b, *w.a).has_value(), "progress");
  double create_peak = 0, create_anon_peak = 0, create_sqlite_peak = 0, read_peak = 0, rewrite_peak = 0, received_per_byte = 0, acked_per_byte = 0, file_mib = 0;
  // One iteration: the documents go over once.
  for (auto _ : state) {
    restart_peak();
    auto before = resident_bytes();
    const auto sqlite_before = static_cast<double>(sqlite3_memory_used());
    sqlite3_memory_highwater(1);
    {
      // The file-backed part of the resident set is the stores' memory-mapped databases; the
      // anonymous part, sampled, is what the creation holds.
      const auto anon_before = status_kib("RssAnon:");
      std::atomic<bool> done{false};
      std::uint64_t anon_peak = anon_before;
      std::thread sampler([&] {
        for (int i = 0; i < 600'000 && !done.load(); ++i) {
          anon_peak = std::max(anon_peak, status_kib("RssAnon:"));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      w.create_and_drop();
      done = true;
      sampler.join();
      create_anon_peak = static_cast<double>((anon_peak - anon_before) * 1024) / kMiB;
    }
    create_peak = std::max(create_peak, static_cast<double>(peak_bytes() - std::min(peak_bytes(), before)) / kMiB);
    // SQLite's page caches and statements are bounded by its own settings, not by the file.
    create_sqlite_peak = (static_cast<double>(sqlite3_memory_highwater(0)) - sqlite_before) / kMiB;

    auto sent = ut::create_update(*w.a);
    check(sent.has_value() && sent->has_value(), "created");
    file_mib = static_cast<double>((*sent)->size) / kMiB;
    restart_peak();
    before = resident_bytes();
    std::uint64_t records = 0;
    // Read, then read and written again into another file: each record as it comes.
    const auto read_back = [&](bool rewrite) {
      w.s.a.run([&]() -> Task<void> {
        auto blob = co_await (*sent)->file.open();
        check(blob.has_value(), "open");
        auto file = record::VerifyingUpdateFile::open_blob(std::move(*blob), std::nullopt);
        check(file.has_value(), "verifier");
        auto reader = record::RecordReader::open(file->records(), record::DocSyncRecordVersion::V14);
        check(reader.has_value(), "reader");
        auto temp = co_await w.s.a.blob->new_temp_blob();
        check(temp.has_value(), "temp blob");
        record::HashedTempBlob<zelto::blob_storage::DynamicTempBlob> sink(std::move(*temp));
        record::RecordWriter writer(sink, ProtocolVersion::V27, {}, true, record::UpdateFlavor::DiffSync);
        records = 0;
        record::Record rec = record::NoOpRecord{};
        for (std::uint64_t i = 0; i <= 4 * n + 100; ++i) {
          auto next = reader->next(rec);
          if (!next) break;
          check(next->has_value(), "record");
          if (rewrite) check(writer.write(rec.deep_owned()).has_value(), "rewritten");
          ++records;
        }
        check(file->finish().has_value(), "digest");
        check(std::move(writer).finalize().has_value(), "finalize");
      }());
      check(records >= n, "every record read");
      return static_cast<double>(peak_bytes() - std::min(peak_bytes(), before)) / kMiB;
    };
    read_peak = std::max(read_peak, read_back(false));
    restart_peak();
    before = resident_bytes();
    rewrite_peak = std::max(rewrite_peak, read_back(true));

    auto bytes = w.s.a.read_file((*sent)->file.path());
    auto inbound = w.b->peer().session_storage().inbound_update((*sent)->index);
    w.s.b.write_file(inbound, bytes);
    auto r0 = read_bytes();
    auto receipt = w.s.b.run([&]() -> Task<zelto::sync_docs::update::UpdateReceipt> {
      auto got = co_await w.b->peer().update_received(inbound);
      check(got.has_value() && got->first.is_ack(), "integrated");
      if (auto txn = got->second.take()) check((co_await txn->commit()).has_value(), "commit");
      co_return std::move(got->first);
    }());
    received_per_byte = static_cast<double>(read_bytes() - r0) / static_cast<double>((*sent)->size);
    auto directives = w.s.b.run(w.b->peer().infer_directives(false));
    check(directives.has_value(), "directives");
    r0 = read_bytes();
    w.s.a.run([&]() -> Task<void> {
      auto txn = co_await w.a->peer().update_acked((*sent)->file, ut::sent_checksum(**sent), *directives);
      check(txn.has_value(), "acknowledged");
      check((co_await txn->commit()).has_value(), "commit");
    }());
    acked_per_byte = static_cast<double>(read_bytes() - r0) / static_cast<double>((*sent)->size);
    check(w.s.a.run(w.s.a.blob->remove((*sent)->file.path())).has_value(), "remove");
    (void)receipt;
  }
  state.counters["file_MiB"] = file_mib;
  state.counters["create_peak_MiB"] = create_peak;
  state.counters["create_sqlite_peak_MiB"] = create_sqlite_peak;
  state.counters["create_anon_peak_MiB"] = create_anon_peak;
  state.counters["read_peak_MiB"] = read_peak;
  state.counters["rewrite_peak_MiB"] = rewrite_peak;
  state.counters["received_read_per_byte"] = received_per_byte;
  state.counters["acked_read_per_byte"] = acked_per_byte;
}

BENCHMARK(BM_Scan)->Arg(10'000)->Arg(100'000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Create)
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateChanged)
    ->Args({10'000, 10})
    ->Args({100'000, 10})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchedWrite)->Arg(1)->Arg(100)->Arg(1000)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Integrate)->Arg(1)->Arg(100)->Arg(1000)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntegrateShape)
    ->ArgsProduct({{100}, {2, 32, 256}, {0, 1, 2}, {0, 1}, {8, 40}})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ack)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriterHeld)->Arg(100'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Files)->Arg(10'000)->Arg(100'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void ratio(const char* what, const std::string& plain, const std::string& ours, double goal) {
  auto& m = medians();
  if (!m.contains(plain) || !m.contains(ours)) return;
  const double r = m[plain] / m[ours];
  std::printf("%-48s %8.3f  (goal >= %.1f)\n", what, r, goal);
}

}  // namespace

int main(int argc, char** argv) {
  zelto::backend_sqlite3::keep_sqlite_memory_statistics();  // the creation's SQLite peak is read from them
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nplain / machinery (mean seconds per iteration)\n");
  for (const char* n : {"10000", "100000"}) {
    for (const char* v : {"0", "1"}) {
      std::string what = std::string("creation of ") + n + (v[0] == '0' ? ", marker valid" : ", marker invalid");
      ratio(what.c_str(), std::string("scan/") + n, std::string("create/") + n + "/" + v, 0.3);
    }
  }
  // A small change costs what it costs on a small collection: 1 means no dearer at 10x the ids.
  ratio("10 changed of 100000 beside 10 of 10000", "create_changed/10000/10", "create_changed/100000/10", 0.5);
  for (const char* k : {"1", "100", "1000"}) {
    std::string what = std::string("integration of ") + k + " documents";
    ratio(what.c_str(), std::string("batched_write/") + k, std::string("integrate/") + k,
          std::string(k) == "1000" ? 0.7 : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
