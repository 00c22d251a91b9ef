// Store observers through the C interface alone (include/zelto.h, libzelto.so), as a host uses them.
//
//   rerun  - an observer "SELECT * FROM docs WHERE age = 33" (one document in 60 matches) over a
//            collection of --docs documents of about 300 bytes; each iteration updates one matching
//            document with zeltoffi_try_exec_statement and times from just before that call until
//            the observer's handler is called with the new result. Iterations are spaced past the
//            coalescing delay, so pacing never holds an event back. With --ordered the observer is
//            "SELECT * FROM docs ORDER BY _id" instead: every document, so that an event's cost
//            beside the result's size shows.
//   commit - one UPDATE of one document of "main" through zeltoffi_try_exec_statement, with no
//            observer, and with --observers started observers of other collections
//            ("unrelated_<i>"); rounds alternate between the two, and the report gives the medians
//            and their ratio.
//
// Flags: --docs=N (1000000), --iterations=N (30 re-runs), --commits=N (300 per round),
// --rounds=N (3), --observers=N (100), --ordered, --dir=PATH (a persistence directory kept between runs: a
// collection already loaded with --docs documents is not loaded again; without it a temporary
// directory is used and removed).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "c_host_util.h"
#include "zelto.h"

namespace {

using c_host::error_text;
using c_host::exec;
using c_host::fail;
using c_host::flag;
using c_host::has;
using c_host::text_flag;

using Clock = std::chrono::steady_clock;

// One observer's handler: counts results, notes when the latest came, signals at once.
struct Host {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t events = 0;
  std::size_t last_count = 0;
  Clock::time_point last_at;
};

void on_change(void* env, FfiQueryResult_t* result, ArcDynFn0_void_t signal_next) {
  auto* host = static_cast<Host*>(env);
  const auto at = Clock::now();
  const std::size_t count = zeltoffi_query_result_item_count(result);
  zeltoffi_query_result_free(result);
  {
    std::lock_guard lock(host->mu);
    ++host->events;
    host->last_count = count;
    host->last_at = at;
  }
  host->cv.notify_all();
  signal_next.call(signal_next.env_ptr);
  signal_next.release(signal_next.env_ptr);
}

void on_free(void*) {}

FfiStoreObserver_t* observe(Zelto_t* zelto, const std::string& statement, Host& host) {
  slice_ref_uint8_t none = {nullptr, 0};
  BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t handler = {&host, on_change, on_free};
  auto r = zeltoffi_store_register_observer_throws(zelto, statement.c_str(), none, handler);
  if (r.error != nullptr) fail("register " + statement + ": " + error_text(r.error));
  return r.value;
}

// Waits (at most 60 s) until the host has seen `events` results.
void wait_events(Host& host, std::uint64_t events) {
  std::unique_lock lock(host.mu);
  if (!host.cv.wait_for(lock, std::chrono::seconds(60), [&] { return host.events >= events; })) {
    fail("no observer event within 60 s");
  }
}

std::string doc_json(std::uint64_t n) {
  char buf[400];
  std::snprintf(buf, sizeof buf,
                "{'_id': 'd%09llu', 'name': 'user-%llu', 'age': %llu, 'version': 0, 'city': '%s', "
                "'bio': 'a document of about three hundred bytes, written by the observer benchmark "
                "through the C interface so that each row costs what a host row costs: some text, "
                "a few numbers and a city'}",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(n % 60), n % 3 == 0 ? "Lisbon" : "Oslo");
  return buf;
}

void load(Zelto_t* zelto, std::uint64_t docs) {
  const std::size_t have = exec(zelto, "SELECT _id FROM docs");
  if (have == docs) return;
  if (have != 0) fail("the directory holds another number of documents; use another --dir");
  constexpr std::uint64_t kBatch = 1000;
  const auto started = Clock::now();
  for (std::uint64_t first = 0; first < docs; first += kBatch) {
    std::string statement = "INSERT INTO docs DOCUMENTS ";
    const std::uint64_t end = std::min(docs, first + kBatch);
    for (std::uint64_t n = first; n < end; ++n) {
      if (n != first) statement += ", ";
      statement += "(" + doc_json(n) + ")";
    }
    exec(zelto, statement);
  }
  std::fprintf(stderr, "loaded %llu documents in %.1f s\n", static_cast<unsigned long long>(docs),
               std::chrono::duration<double>(Clock::now() - started).count());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void rerun(Zelto_t* zelto, std::uint64_t docs, int iterations, bool ordered) {
  load(zelto, docs);
  Host host;
  FfiStoreObserver_t* observer =
      observe(zelto, ordered ? "SELECT * FROM docs ORDER BY _id" : "SELECT * FROM docs WHERE age = 33", host);
  wait_events(host, 1);
  const std::size_t rows = host.last_count;
  std::fprintf(stderr, "observer started with %zu rows\n", rows);
  std::vector<double> latency_ms;
  std::vector<double> after_ms;
  std::vector<double> exec_ms;
  for (int i = 0; i < iterations; ++i) {
    // Past the coalescing delay of the previous event.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::uint64_t before = 0;
    {
      std::lock_guard lock(host.mu);
      before = host.events;
    }
    const auto t0 = Clock::now();
    exec(zelto, "UPDATE docs SET version = " + std::to_string(i + 1) + " WHERE _id = 'd000000033'");
    const auto t1 = Clock::now();
    wait_events(host, before + 1);
    Clock::time_point at;
    {
      std::lock_guard lock(host.mu);
      at = host.last_at;
      if (host.last_count != rows) fail("the result changed its size");
    }
    latency_ms.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
    after_ms.push_back(std::chrono::duration<double, std::milli>(at - t1).count());
    exec_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  zeltoffi_store_observer_cancel(observer);
  zeltoffi_store_observer_free(observer);
  std::printf(
      "rerun   docs=%llu rows=%zu  commit-to-event median %.3f ms  p90 %.3f ms  (update call median %.3f ms; event "
      "after the call returned: median %.3f ms)\n",
      static_cast<unsigned long long>(docs), rows, median(latency_ms), percentile(latency_ms, 0.9), median(exec_ms),
      median(after_ms));
}

std::vector<double> commits(Zelto_t* zelto, int count, std::uint64_t& version) {
  std::vector<double> us;
  us.reserve(count);
  for (int i = 0; i < count; ++i) {
    ++version;
    const auto t0 = Clock::now();
    exec(zelto, "UPDATE main SET version = " + std::to_string(version) + " WHERE _id = 'm" +
                    std::to_string(version % 100) + "'");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

void commit(Zelto_t* zelto, int observers, int count, int rounds) {
  std::string insert = "INSERT INTO main DOCUMENTS ";
  for (int i = 0; i < 100; ++i) {
    if (i != 0) insert += ", ";
    insert += "({'_id': 'm" + std::to_string(i) + "', 'version': 0})";
  }
  exec(zelto, insert + " ON ID CONFLICT DO NOTHING");
  for (int i = 0; i < observers; ++i) {
    exec(zelto, "INSERT INTO unrelated_" + std::to_string(i) +
                    " DOCUMENTS ({'_id': 'u', 'n': 1}) ON ID CONFLICT DO NOTHING");
  }
  std::vector<Host> hosts(static_cast<std::size_t>(observers));
  std::vector<double> without, with;
  std::uint64_t version = static_cast<std::uint64_t>(::getpid()) * 100000;
  (void)commits(zelto, count / 4, version);  // warm-up
  for (int round = 0; round < rounds; ++round) {
    auto a = commits(zelto, count, version);
    without.insert(without.end(), a.begin(), a.end());
    std::vector<FfiStoreObserver_t*> handles;
    for (int i = 0; i < observers; ++i) {
      auto& host = hosts[static_cast<std::size_t>(i)];
      std::uint64_t before = 0;
      {
        std::lock_guard lock(host.mu);
        before = host.events;
      }
      handles.push_back(observe(zelto, "SELECT * FROM unrelated_" + std::to_string(i), host));
      wait_events(host, before + 1);
    }
    auto b = commits(zelto, count, version);
    with.insert(with.end(), b.begin(), b.end());
    for (auto* h : handles) {
      zeltoffi_store_observer_cancel(h);
      zeltoffi_store_observer_free(h);
    }
  }
  std::uint64_t reran = 0;
  for (auto& host : hosts) {
    std::lock_guard lock(host.mu);
    reran += host.events - static_cast<std::uint64_t>(rounds);
  }
  const double m0 = median(without), m1 = median(with);
  std::printf("commit  observers=0 median %.1f us   observers=%d median %.1f us   ratio %.3f   (re-runs of other "
              "collections' observers: %llu)\n",
              m0, observers, m1, m0 > 0 ? m1 / m0 : 0.0, static_cast<unsigned long long>(reran));
}

}  // namespace

int main(int argc, char** argv) {
  const auto docs = flag(argc, argv, "docs", 1'000'000);
  const int iterations = static_cast<int>(flag(argc, argv, "iterations", 30));
  const int count = static_cast<int>(flag(argc, argv, "commits", 300));
  const int rounds = static_cast<int>(flag(argc, argv, "rounds", 3));
  const int observers = static_cast<int>(flag(argc, argv, "observers", 100));
  std::string dir = text_flag(argc, argv, "dir");
  const bool temporary = dir.empty();
  if (temporary) {
    dir = (std::filesystem::temp_directory_path() / ("zelto_observer_ffi_bench_" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::create_directories(dir);
  const bool only_commit = has(argc, argv, "--commit-only");
  const bool only_rerun = has(argc, argv, "--rerun-only");

  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  slice_ref_uint8_t config_ref = {config.ptr, config.len};
  FfiResult_Zelto_ptr_t opened = zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT,
                                                            dir.c_str());
  zelto_c_bytes_free(config);
  if (opened.error != nullptr) fail("open: " + error_text(opened.error));
  Zelto_t* zelto = opened.value;

  if (!only_commit) rerun(zelto, docs, iterations, has(argc, argv, "--ordered"));
  if (!only_rerun) commit(zelto, observers, count, rounds);

  zelto_shutdown(zelto);
  zelto_free(zelto);
  if (temporary) std::filesystem::remove_all(dir);
  return 0;
}
