// How many times one point SELECT by _id and one UPDATE by _id through the C interface call the
// C++ allocator, once their collection, its table and the statements' plans are known. This test
// program replaces the global operator new, so every C++ allocation of the process counts, the
// library's and the runtime's on any thread; SQLite's own (malloc) do not, bench/zql_point_alloc
// counts those as well in an optimised build. A call's figure is the median over many calls, the
// lowest of three rounds', so that a background task's allocations do not move it, and the read
// transaction a read ends after its result is handed over falls into the next call's window as
// much as it leaves this one's.
//
// The limits are the figures of the unoptimised build with a small margin, so that they guard
// against a regression; an optimised build elides some coroutine frames and stays below them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/host_statement.h"
#include "test_support/temp_dir.h"
#include "zelto.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_count{0};

void* counted(std::size_t n, std::size_t alignment = 0) {
  if (g_counting.load(std::memory_order_relaxed)) g_count.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = 1;
  void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment)
                                                  : std::malloc(n);
  return p;
}
}  // namespace

// Exported, so that the library's calls reach them too.
#define REPLACED __attribute__((visibility("default")))
REPLACED void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
REPLACED void* operator new[](std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
REPLACED void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
REPLACED void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
REPLACED void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = counted(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
REPLACED void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = counted(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
REPLACED void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted(n, static_cast<std::size_t>(a));
}
REPLACED void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted(n, static_cast<std::size_t>(a));
}
REPLACED void operator delete(void* p) noexcept { std::free(p); }
REPLACED void operator delete[](void* p) noexcept { std::free(p); }
REPLACED void operator delete(void* p, std::size_t) noexcept { std::free(p); }
REPLACED void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
REPLACED void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
REPLACED void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
REPLACED void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
REPLACED void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
REPLACED void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
REPLACED void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#undef REPLACED

namespace zelto::ffi {
namespace {

// The unoptimised build's figures are 24 and 74.
constexpr std::uint64_t kSelectLimit = 30;
constexpr std::uint64_t kUpdateLimit = 80;

std::string error_text(FfiError_t* error) {
  char_p_boxed_t text = zeltoffi_error_description(error);
  std::string out = text;
  zelto_c_string_free(text);
  zeltoffi_error_free(error);
  return out;
}

// The few CBOR forms the statements' arguments need: maps, short texts and unsigned integers.
struct Cbor {
  std::vector<std::uint8_t> out;
  Cbor& head(std::uint8_t major, std::uint64_t n) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (n < 24) {
      out.push_back(static_cast<std::uint8_t>(m | n));
    } else {
      out.push_back(static_cast<std::uint8_t>(m | 27));
      for (int b = 7; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
    }
    return *this;
  }
  Cbor& text(std::string_view s) {
    head(3, s.size());
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  Cbor& entry(std::string_view name, std::uint64_t value) { return text(name).head(0, value); }
};

std::vector<std::uint8_t> integer_args(std::initializer_list<std::pair<std::string_view, std::uint64_t>> args) {
  Cbor w;
  w.head(5, args.size());
  for (const auto& [name, value] : args) w.entry(name, value);
  return std::move(w.out);
}

// {"docs": [{"_id": 0, "n": 0}, ... {"_id": count - 1, "n": 0}]}
std::vector<std::uint8_t> documents_args(std::uint64_t count) {
  Cbor w;
  w.head(5, 1).text("docs").head(4, count);
  for (std::uint64_t i = 0; i < count; ++i) w.head(5, 2).entry("_id", i).entry("n", 0);
  return std::move(w.out);
}

class Instance {
 public:
  Instance() {
    slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
    auto r = zeltoffi_zelto_open_throws({config.ptr, config.len}, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT,
                                        root_.path().c_str());
    zelto_c_bytes_free(config);
    if (r.error != nullptr) ADD_FAILURE() << error_text(r.error);
    zelto_ = r.value;
  }
  ~Instance() {
    if (zelto_ == nullptr) return;
    zelto_shutdown(zelto_);
    zelto_free(zelto_);
  }
  // The rows returned (each read as a host reads it), or for a write the documents changed.
  std::size_t exec(const char* text, const std::vector<std::uint8_t>& args = {}) const {
    auto r = test_support::run_as_host(zelto_, text, args);
    if (!r) {
      ADD_FAILURE() << text << ": " << error_text(r.error());
      return 0;
    }
    return *r;
  }
  bool ok() const { return zelto_ != nullptr; }

 private:
  test_support::TempDir root_;
  Zelto_t* zelto_ = nullptr;
};

// The median count of `runs` calls of `call`.
template <class Call>
std::uint64_t median_count(int runs, Call call) {
  std::vector<std::uint64_t> counts;
  for (int r = 0; r < runs; ++r) {
    g_count = 0;
    g_counting = true;
    call(r);
    g_counting = false;
    counts.push_back(g_count.load());
  }
  std::sort(counts.begin(), counts.end());
  return counts[counts.size() / 2];
}

TEST(PointStatementAllocations, StayUnderTheirLimits) {
  Instance instance;
  ASSERT_TRUE(instance.ok());
  constexpr int kDocuments = 200;
  ASSERT_EQ(instance.exec("INSERT INTO items DOCUMENTS (:docs)", documents_args(kDocuments)), kDocuments);
  const char* select = "SELECT * FROM items WHERE _id = :id";
  const char* update = "UPDATE items SET n = :n WHERE _id = :id";
  constexpr int kRuns = 60;
  // Plans, prepared statements and caches are made once.
  for (int r = 0; r < 20; ++r) {
    instance.exec(select, integer_args({{"id", static_cast<std::uint64_t>(r)}}));
    instance.exec(update, integer_args({{"id", static_cast<std::uint64_t>(r)}, {"n", 1}}));
  }
  // A background task of the instance (a collector, a handed-off checkpoint) can allocate all
  // through one round's calls; it does not through each of three. Every UPDATE writes a value the
  // document does not hold yet, so none is a no-op.
  std::uint64_t selects = UINT64_MAX, updates = UINT64_MAX;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::vector<std::uint8_t>> select_args, update_args;
    for (int r = 0; r < kRuns; ++r) {
      const auto id = static_cast<std::uint64_t>((r * 37) % kDocuments);
      select_args.push_back(integer_args({{"id", id}}));
      update_args.push_back(integer_args({{"id", id}, {"n", static_cast<std::uint64_t>(round * kRuns + r + 2)}}));
    }
    selects = std::min(selects, median_count(kRuns, [&](int r) {
                         EXPECT_EQ(instance.exec(select, select_args[r]), 1u);
                       }));
    updates = std::min(updates, median_count(kRuns, [&](int r) {
                         EXPECT_EQ(instance.exec(update, update_args[r]), 1u);
                       }));
  }
  std::printf("C++ allocations: point SELECT by _id %ju (limit %ju), UPDATE by _id %ju (limit %ju)\n",
              static_cast<std::uintmax_t>(selects), static_cast<std::uintmax_t>(kSelectLimit),
              static_cast<std::uintmax_t>(updates), static_cast<std::uintmax_t>(kUpdateLimit));
  EXPECT_LE(selects, kSelectLimit);
  EXPECT_LE(updates, kUpdateLimit);
}

}  // namespace
}  // namespace zelto::ffi
