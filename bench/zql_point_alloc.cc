// The heap allocations of one point SELECT by _id and one UPDATE by _id through the C interface,
// after warm-up, as a host makes them:
//
//   zql_point_alloc [--documents=N] [--runs=N] [--select-limit=N] [--update-limit=N] [--sites]
//
// (defaults 1,000 documents, 200 runs of each statement, limits 50 and 80). The program replaces
// malloc, calloc, realloc, the aligned allocators and free, so that every allocation of the
// process counts: the library's own (operator new ends in malloc) and SQLite's. A statement's
// figure is the median of its runs' counts, each run binding another _id, so that a rare
// allocation of a background thread does not move it. It prints both figures and fails (exit
// status 1) when one exceeds its limit. --sites prints, for one more call of each statement, where
// each allocation was made: the first frames inside libzelto.so that are not the standard
// library's, counted by site (resolved by addr2line, so the library needs its symbol table).
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "c_host_util.h"
#include "libc_allocator.h"
#include "zelto.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_count{0};

// Site recording: the raw frames of each counted allocation, in a fixed buffer (recording may not
// allocate), filled only while --sites asks for it.
constexpr int kFrames = 24;
constexpr std::size_t kMaxRecords = 4096;
struct Record {
  int depth;
  void* frames[kFrames];
};
std::atomic<bool> g_recording{false};
std::atomic<std::size_t> g_records{0};
Record g_record[kMaxRecords];
thread_local bool t_inside = false;

void note_allocation() {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  g_count.fetch_add(1, std::memory_order_relaxed);
  if (!g_recording.load(std::memory_order_relaxed) || t_inside) return;
  const std::size_t slot = g_records.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kMaxRecords) return;
  t_inside = true;  // the unwinder may allocate on its first use
  g_record[slot].depth = backtrace(g_record[slot].frames, kFrames);
  t_inside = false;
}

}  // namespace

// Exported, so that the library's and the C library's own calls reach them too.
#define COUNTED extern "C" __attribute__((visibility("default")))
COUNTED void* malloc(std::size_t n) {
  note_allocation();
  return __libc_malloc(n);
}
COUNTED void* calloc(std::size_t n, std::size_t size) {
  note_allocation();
  return __libc_calloc(n, size);
}
COUNTED void* realloc(void* p, std::size_t n) {
  note_allocation();
  return __libc_realloc(p, n);
}
COUNTED void free(void* p) { __libc_free(p); }
COUNTED void* memalign(std::size_t alignment, std::size_t n) {
  note_allocation();
  return __libc_memalign(alignment, n);
}
COUNTED void* aligned_alloc(std::size_t alignment, std::size_t n) {
  note_allocation();
  return __libc_memalign(alignment, n);
}
COUNTED int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  note_allocation();
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
#undef COUNTED

namespace {

namespace fs = std::filesystem;

using Cbor = c_host::CborWriter;

std::vector<std::uint8_t> integer_args(std::initializer_list<std::pair<const char*, long long>> args) {
  Cbor w;
  w.head(5, args.size());
  for (const auto& [name, value] : args) w.text(name), w.integer(value);
  return std::move(w.out);
}

// {"docs": [{_id, k, n, name, city}, ...]}: small documents of a few fields, ids first.. first+count-1.
std::vector<std::uint8_t> documents_args(long long first, long long count) {
  Cbor w;
  w.head(5, 1);
  w.text("docs");
  w.head(4, static_cast<std::uint64_t>(count));
  for (long long i = first; i < first + count; ++i) {
    w.head(5, 5);
    w.text("_id"), w.integer(i);
    w.text("k"), w.integer(i % 100);
    w.text("n"), w.integer(0);
    w.text("name"), w.text("n" + std::to_string(i));
    w.text("city"), w.text("city-" + std::to_string(i % 97));
  }
  return std::move(w.out);
}

// Runs one statement; the rows it returned read as a host reads them (each item's CBOR), or the
// documents it changed.
std::size_t exec(Zelto_t* zelto, const char* statement, const std::vector<std::uint8_t>& args) {
  const slice_ref_uint8_t args_ref = {args.empty() ? nullptr : args.data(), args.size()};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, args_ref);
  if (r.error != nullptr) c_host::fail(std::string(statement) + ": " + c_host::error_text(r.error));
  const std::size_t rows = zeltoffi_query_result_item_count(r.value);
  for (std::size_t i = 0; i < rows; ++i) {
    FfiQueryResultItem_t* item = zeltoffi_query_result_item_at(r.value, i);
    slice_boxed_uint8_t cbor = zeltoffi_query_result_item_cbor(item);
    zelto_c_bytes_free(cbor);
    zeltoffi_query_result_item_free(item);
  }
  const std::size_t mutated = zeltoffi_query_result_mutated_document_id_count(r.value);
  zeltoffi_query_result_free(r.value);
  return rows ? rows : mutated;
}

// One frame resolved: its module and the function addr2line names.
struct Frame {
  std::string module;
  std::string function;
};

std::map<void*, Frame> resolve(const std::vector<void*>& addresses) {
  std::map<std::string, std::vector<std::pair<void*, std::uintptr_t>>> by_module;
  for (void* a : addresses) {
    Dl_info info{};
    if (dladdr(a, &info) == 0 || info.dli_fname == nullptr) continue;
    // A return address points after the call; one byte back lies inside it.
    const auto offset = reinterpret_cast<std::uintptr_t>(a) - reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
    by_module[info.dli_fname].emplace_back(a, offset);
  }
  std::map<void*, Frame> out;
  for (const auto& [module, frames] : by_module) {
    const fs::path list = fs::temp_directory_path() / ("zql_point_alloc_" + std::to_string(getpid()));
    {
      FILE* f = std::fopen(list.c_str(), "w");
      for (const auto& [a, offset] : frames) std::fprintf(f, "0x%jx\n", static_cast<std::uintmax_t>(offset));
      std::fclose(f);
    }
    const std::string command = "addr2line -f -C -e '" + module + "' < '" + list.string() + "'";
    FILE* p = popen(command.c_str(), "r");
    char line[8192];
    for (const auto& [a, offset] : frames) {
      std::string function, where;
      if (std::fgets(line, sizeof line, p) != nullptr) function = line;
      if (std::fgets(line, sizeof line, p) != nullptr) where = line;
      if (!function.empty() && function.back() == '\n') function.pop_back();
      out[a] = Frame{fs::path(module).filename().string(), function};
    }
    pclose(p);
    fs::remove(list);
  }
  return out;
}

bool is_plumbing(const std::string& f) {
  static const char* kPrefixes[] = {"operator new", "std::", "__gnu_cxx::", "void std::", "void* std::", "malloc",
                                    "??"};
  for (const char* p : kPrefixes) {
    if (f.rfind(p, 0) == 0) return true;
  }
  return false;
}

std::string shortened(std::string f) {
  // Template arguments and parameter lists make the lines unreadable; the name says enough.
  std::string out;
  int depth = 0;
  for (char c : f) {
    if (c == '<' || c == '(') {
      if (depth++ == 0) out += c == '<' ? "<>" : "()";
      continue;
    }
    if ((c == '>' || c == ')') && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0) out += c;
  }
  return out.size() > 160 ? out.substr(0, 160) : out;
}

void print_sites(const char* what) {
  const std::size_t n = std::min(g_records.load(), kMaxRecords);
  std::vector<void*> addresses;
  for (std::size_t i = 0; i < n; ++i) {
    for (int d = 0; d < g_record[i].depth; ++d) addresses.push_back(g_record[i].frames[d]);
  }
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  const auto frames = resolve(addresses);
  std::map<std::string, int> sites;
  for (std::size_t i = 0; i < n; ++i) {
    std::string site;
    int kept = 0;
    for (int d = 0; d < g_record[i].depth && kept < 2; ++d) {
      auto it = frames.find(g_record[i].frames[d]);
      if (it == frames.end()) continue;
      const Frame& f = it->second;
      if (f.module.find("zql_point_alloc") != std::string::npos) continue;
      if (f.module.find("libzelto") == std::string::npos) {
        if (kept == 0 && f.module.find("libstdc++") == std::string::npos && f.module.find("libc.so") == std::string::npos)
          site = "[" + f.module + "] ";
        continue;
      }
      if (is_plumbing(f.function)) continue;
      site += (kept ? "  <-  " : "") + shortened(f.function);
      ++kept;
    }
    ++sites[site.empty() ? "(outside the library)" : site];
  }
  std::vector<std::pair<int, std::string>> sorted;
  for (const auto& [site, count] : sites) sorted.emplace_back(count, site);
  std::sort(sorted.rbegin(), sorted.rend());
  std::printf("\nallocation sites of one %s (%zu):\n", what, n);
  for (const auto& [count, site] : sorted) std::printf("%5d  %s\n", count, site.c_str());
}

struct Figure {
  std::uint64_t median = 0, lowest = 0, highest = 0;
};

template <class Call>
Figure count(int runs, Call call) {
  std::vector<std::uint64_t> counts;
  for (int r = 0; r < runs; ++r) {
    g_count = 0;
    g_counting = true;
    call(r);
    g_counting = false;
    counts.push_back(g_count.load());
  }
  std::sort(counts.begin(), counts.end());
  return {counts[counts.size() / 2], counts.front(), counts.back()};
}

// One more call, its allocation sites recorded. Recording slows the call many times over, so
// the caller switches off the history's admission of requests slower than their statement's norm
// first: otherwise every recorded call would be kept there, which the counted calls are not.
template <class Call>
void record_sites(const char* what, Call call) {
  g_records = 0;
  g_count = 0;
  g_recording = true;
  g_counting = true;
  call();
  g_counting = false;
  g_recording = false;
  print_sites(what);
  std::printf("(this call: %ju allocations)\n", static_cast<std::uintmax_t>(g_count.load()));
}

}  // namespace

int main(int argc, char** argv) {
  const long long documents = static_cast<long long>(c_host::flag(argc, argv, "documents", 1000));
  const int runs = static_cast<int>(std::max<std::uint64_t>(1, c_host::flag(argc, argv, "runs", 200)));
  const std::uint64_t select_limit = c_host::flag(argc, argv, "select-limit", 50);
  const std::uint64_t update_limit = c_host::flag(argc, argv, "update-limit", 80);
  const bool sites = c_host::has(argc, argv, "--sites");

  const fs::path dir = fs::temp_directory_path() / ("zql_point_alloc." + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  FfiResult_Zelto_ptr_t opened =
      zeltoffi_zelto_open_throws({config.ptr, config.len}, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, dir.c_str());
  zelto_c_bytes_free(config);
  if (opened.error != nullptr) c_host::fail("opening an instance: " + c_host::error_text(opened.error));
  Zelto_t* zelto = opened.value;

  constexpr long long kBatch = 500;
  for (long long first = 0; first < documents; first += kBatch) {
    const long long n = std::min(kBatch, documents - first);
    if (exec(zelto, "INSERT INTO items DOCUMENTS (:docs)", documents_args(first, n)) != static_cast<std::size_t>(n))
      c_host::fail("loading the documents");
  }
  const char* select = "SELECT * FROM items WHERE _id = :id";
  const char* update = "UPDATE items SET n = :n WHERE _id = :id";
  auto id_of = [&](long long r) { return (r * 7919) % documents; };
  // Warm-up: plans, prepared statements, caches and the runtime's workers are made once.
  for (int r = 0; r < 50; ++r) {
    exec(zelto, select, integer_args({{"id", id_of(r + runs)}}));
    exec(zelto, update, integer_args({{"id", id_of(r + runs)}, {"n", r + 1}}));
  }

  // The arguments are made before the count starts: they are the host's.
  std::vector<std::vector<std::uint8_t>> select_args, update_args;
  for (int r = 0; r < runs; ++r) {
    select_args.push_back(integer_args({{"id", id_of(r)}}));
    update_args.push_back(integer_args({{"id", id_of(r)}, {"n", 1000 + r}}));
  }
  const Figure s = count(runs, [&](int r) {
    if (exec(zelto, select, select_args[r]) != 1) c_host::fail("the point SELECT returns one row");
  });
  const Figure u = count(runs, [&](int r) {
    if (exec(zelto, update, update_args[r]) != 1) c_host::fail("the UPDATE changes one document");
  });
  if (sites) {
    exec(zelto, "ALTER SYSTEM SET zql_request_history_qualifiers = {'abnormal_time': 1000000}", {});
    // The statement cache starts again after a change of parameters.
    for (int r = 0; r < 20; ++r) exec(zelto, select, select_args[r % runs]), exec(zelto, update, update_args[r % runs]);
    record_sites("point SELECT by _id", [&] { exec(zelto, select, select_args[0]); });
    record_sites("UPDATE by _id", [&] { exec(zelto, update, update_args[0]); });
  }

  zelto_shutdown(zelto);
  zelto_free(zelto);
  fs::remove_all(dir);

  std::printf("\n| Statement | Allocations (median) | Lowest | Highest | Limit |\n|---|---|---|---|---|\n");
  std::printf("| point SELECT by _id | %ju | %ju | %ju | %ju |\n", static_cast<std::uintmax_t>(s.median),
              static_cast<std::uintmax_t>(s.lowest), static_cast<std::uintmax_t>(s.highest),
              static_cast<std::uintmax_t>(select_limit));
  std::printf("| UPDATE by _id | %ju | %ju | %ju | %ju |\n", static_cast<std::uintmax_t>(u.median),
              static_cast<std::uintmax_t>(u.lowest), static_cast<std::uintmax_t>(u.highest),
              static_cast<std::uintmax_t>(update_limit));
  bool ok = true;
  if (s.median > select_limit) std::fprintf(stderr, "zql_point_alloc: FAILED: the point SELECT allocates past its limit\n"), ok = false;
  if (u.median > update_limit) std::fprintf(stderr, "zql_point_alloc: FAILED: the UPDATE allocates past its limit\n"), ok = false;
  return ok ? 0 : 1;
}
