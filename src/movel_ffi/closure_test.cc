/*
 * Tests who owns a callback or interface object as it crosses the C boundary, and how often it is
 * freed. Host callbacks are faked with plain structs that count calls and frees, so a double free
 * shows up as a wrong count. Library-made callbacks are followed through their strong count and a
 * `weak_ptr` that expires with the closure. The last tests cover copying and dropping an interface
 * object, and serializing into an owned CBOR buffer.
 */
#include "movel_ffi/closure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "movel_ffi/cbor.h"
#include "movel_ffi/dyn_traits.h"
#include "zelto.h"

ZELTO_DECLARE_BOX_DYN_FN_MUT1(TestCallbackInt, int, int);
ZELTO_DECLARE_ARC_DYN_FN0(TestArcVoid, void);
ZELTO_DECLARE_ARC_DYN_FN1(TestArcInt, int, int);

namespace zelto::movel_ffi {
namespace {

struct HostEnv {
  int calls = 0;
  int frees = 0;
  int sum = 0;
};
// Returns the running sum, so a result depends on the earlier calls having reached the same
// environment: 2, then 3, gives 2 and 5.
int host_call(void* env, int v) {
  auto* e = static_cast<HostEnv*>(env);
  ++e->calls;
  e->sum += v;
  return e->sum;
}
void host_free(void* env) { ++static_cast<HostEnv*>(env)->frees; }

TEST(BoxDynFnMut1, CallsThenFreesExactlyOnce) {
  HostEnv env;
  {
    BoxDynFnMut1<TestCallbackInt_t> cb(TestCallbackInt_t{&env, &host_call, &host_free});
    EXPECT_EQ(cb(2), 2);
    EXPECT_EQ(cb(3), 5);
    auto moved = std::move(cb);
    // The move leaves the source with a NULL `env_ptr`, so its destructor frees nothing and only
    // `moved` calls `host_free`.
    EXPECT_FALSE(cb);
    EXPECT_EQ(moved(1), 6);
    EXPECT_EQ(env.frees, 0);
  }
  EXPECT_EQ(env.calls, 3);
  EXPECT_EQ(env.frees, 1);
}

TEST(BoxDynFnMut1, AbsentPatternOwnsNothing) {
  // A NULL `env_ptr` alone makes the callback absent, even with `call` set. Its NULL `free` is
  // never reached.
  auto none = BoxDynFnMut1<TestCallbackInt_t>::adopt_optional(TestCallbackInt_t{nullptr, &host_call, nullptr});
  EXPECT_FALSE(none.has_value());
  HostEnv env;
  auto some = BoxDynFnMut1<TestCallbackInt_t>::adopt_optional(TestCallbackInt_t{&env, &host_call, &host_free});
  ASSERT_TRUE(some.has_value());
  some.reset();
  EXPECT_EQ(env.frees, 1);
  // Released callbacks go back to their owner unfreed.
  BoxDynFnMut1<TestCallbackInt_t> cb(TestCallbackInt_t{&env, &host_call, &host_free});
  // `release` empties the wrapper, so ownership now lies with `raw` and the count of frees stays
  // at 1.
  auto raw = std::move(cb).release();
  EXPECT_EQ(raw.env_ptr, &env);
  EXPECT_EQ(env.frees, 1);
  // The temporary wrapper takes ownership of `raw` again and frees it at the end of this
  // statement, which brings the count to 2.
  EXPECT_NE(BoxDynFnMut1<TestCallbackInt_t>(raw).debug().find("BoxDynFnMut1 { env_ptr: 0x"), std::string::npos);
  EXPECT_EQ(env.frees, 2);
}

TEST(BoxDynFnMut1DeathTest, NullCallOrFreeIsABrokenInvariant) {
  HostEnv env;
  EXPECT_DEATH(
      {
        BoxDynFnMut1<TestCallbackInt_t> cb(TestCallbackInt_t{&env, nullptr, &host_free});
        cb(1);
      },
      "non-NULL `.call`");
  // No call is needed here: the destructor finds a present callback without `free` and panics.
  EXPECT_DEATH({ BoxDynFnMut1<TestCallbackInt_t> cb(TestCallbackInt_t{&env, &host_call, nullptr}); },
               "non-NULL `.free`");
}

TEST(SharedHostCallback, CallsNeverOverlapAndFreeRunsOnce) {
  struct Env {
    std::atomic<int> in_flight{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};
    std::atomic<int> frees{0};
  } env;
  auto call = [](void* p, int) {
    auto* e = static_cast<Env*>(p);
    // `fetch_add` returns the earlier value, so anything but 0 means another call was still
    // inside.
    if (e->in_flight.fetch_add(1) != 0) e->overlaps.fetch_add(1);
    for (int i = 0; i < 100; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
    e->in_flight.fetch_sub(1);
    e->calls.fetch_add(1);
  };
  auto free = [](void* p) { static_cast<Env*>(p)->frees.fetch_add(1); };
  {
    SharedHostCallback<void, int> cb(&env, +call, +free);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([cb] {
        for (int i = 0; i < 200; ++i) cb(i);
      });
    for (auto& t : threads) t.join();
    // The threads' copies are gone, but `cb` still holds the record, so `free` must wait for the
    // end of this block.
    EXPECT_EQ(env.frees.load(), 0);
  }
  EXPECT_EQ(env.calls.load(), 800);
  EXPECT_EQ(env.overlaps.load(), 0);
  EXPECT_EQ(env.frees.load(), 1);
}

TEST(ArcDynFn, ReferenceCountingAndDestruction) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  // The closure takes over the only `shared_ptr`, so `watch` expires exactly when the closure is
  // destroyed.
  TestArcInt_t raw = make_arc_dyn_fn<TestArcInt_t>([keep = std::move(alive)](int x) { return x * 2; });
  EXPECT_EQ(arc_dyn_fn_strong_count(raw.env_ptr), 1u);
  std::uint64_t strong;
  // Reads the count as a host would: two 8-byte words, 16 bytes, before `env_ptr`.
  std::memcpy(&strong, static_cast<unsigned char*>(raw.env_ptr) - 16, sizeof strong);
  EXPECT_EQ(strong, 1u);
  EXPECT_EQ(raw.call(raw.env_ptr, 21), 42);

  raw.retain(raw.env_ptr);
  EXPECT_EQ(arc_dyn_fn_strong_count(raw.env_ptr), 2u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([r = ArcDynFn<TestArcInt_t>::adopt(raw)]() mutable {
      // `adopt` does not raise the count, so this retain must come before `r` is dropped. Each
      // thread adds one for `r` and one for `copy`, then releases both, which leaves the count at
      // 2.
      r.raw().retain(r.raw().env_ptr);  // each thread's own reference
      for (int i = 0; i < 100; ++i) EXPECT_EQ(r(i), 2 * i);
      auto copy = r;  // retains
    });
  for (auto& t : threads) t.join();
  // Four adopted references were released by the threads, four were added.
  EXPECT_EQ(arc_dyn_fn_strong_count(raw.env_ptr), 2u);
  raw.release(raw.env_ptr);
  // One of the two references is left, so the closure is still alive; the next release destroys
  // it.
  EXPECT_FALSE(watch.expired());
  EXPECT_NE(arc_dyn_fn_debug(raw).find("ArcDynFn1 { env_ptr: 0x"), std::string::npos);
  raw.release(raw.env_ptr);
  EXPECT_TRUE(watch.expired());
}

TEST(ArcDynFn, NoArgumentCallback) {
  int hits = 0;
  auto fn = ArcDynFn<TestArcVoid_t>::make([&hits] { ++hits; });
  auto copy = fn;
  fn();
  copy();
  EXPECT_EQ(hits, 2);
  // The copy shares the closure instead of duplicating it, so both calls raise the same `hits` and
  // the count is 2.
  EXPECT_EQ(arc_dyn_fn_strong_count(fn.raw().env_ptr), 2u);
}

// An interface object with one operation.
struct CounterVtable {
  void (*release_vptr)(void* ptr);
  void* (*retain_vptr)(const void* ptr);
  int (*get)(void* ptr);
};
struct CounterObj {
  void* ptr;
  CounterVtable vtable;
};
struct Counted {
  // Starts at 1 for the reference that `adopt` takes over without a retain.
  int refs = 1;
  int value = 7;
};
const CounterVtable kCounterVtable{
    [](void* p) { --static_cast<Counted*>(p)->refs; },
    [](const void* p) -> void* {
      auto* c = const_cast<Counted*>(static_cast<const Counted*>(p));
      ++c->refs;
      // A copy stores the pointer that retain returns, so it must be one the table's functions
      // accept.
      return c;
    },
    [](void* p) { return static_cast<Counted*>(p)->value; },
};

TEST(VirtualPtr, RetainOnCopyReleaseOnDrop) {
  Counted obj;
  {
    auto v = VirtualPtr<CounterObj>::adopt(CounterObj{&obj, kCounterVtable});
    EXPECT_EQ(v.vtable().get(v.get()), 7);
    auto w = v;
    EXPECT_EQ(obj.refs, 2);
    // With a NULL `ptr` the destructor does not touch the table, so its NULL entries do no harm.
    auto none = VirtualPtr<CounterObj>::adopt(CounterObj{nullptr, {}});
    EXPECT_FALSE(none);
  }
  EXPECT_EQ(obj.refs, 0);
}

TEST(FfiCborData, SerializedFrom) {
  // The callback fills the vector and reports success by its result; returning false ends the
  // process.
  auto s = FfiCborData::serialized_from([](std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {0xa1, 0x61, 0x61, 0x01});  // {"a": 1}
    return true;
  });
  EXPECT_EQ(std::vector<std::uint8_t>(s.span().begin(), s.span().end()),
            (std::vector<std::uint8_t>{0xa1, 0x61, 0x61, 0x01}));
  EXPECT_DEATH(FfiCborData::serialized_from([](std::vector<std::uint8_t>&) { return false; }),
               "CBOR encoding to succeed");
}

}  // namespace
}  // namespace zelto::movel_ffi
