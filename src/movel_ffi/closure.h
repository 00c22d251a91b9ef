#pragma once
// Callbacks at the C boundary.
//
// Host callbacks (`ZELTO_DECLARE_BOX_DYN_FN_MUT1` in zelto.h) are owned by the
// library once passed in: `BoxDynFnMut1<C>` calls them one call at a time and
// frees them exactly once when dropped. Library callbacks handed to the host
// (`ZELTO_DECLARE_ARC_DYN_FN0/1`) are reference-counted closures made with
// `make_arc_dyn_fn<C>`; the strong count is the word two words before
// `env_ptr`.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "movel_ffi/panic.h"

namespace zelto::movel_ffi {

namespace detail {
template <class Fn>
struct CallSig;
template <class R, class... A>
struct CallSig<R (*)(void*, A...)> {
  using Ret = R;
  template <class F>
  static R thunk(void* env, A... a) {
    return (*static_cast<F*>(env))(std::forward<A>(a)...);
  }
};

inline std::string pointer_text(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}
template <class Fn>
std::string fn_text(Fn f) {
  return f ? pointer_text(reinterpret_cast<const void*>(f)) : std::string("0x0");
}
}  // namespace detail

// A host callback owned by the library. Move-only; dropping it calls `free`
// once. A default-constructed or moved-from wrapper owns nothing.
template <class C>
class BoxDynFnMut1 {
 public:
  BoxDynFnMut1() noexcept : raw_{} {}
  // Takes ownership of a present callback (env_ptr not NULL).
  explicit BoxDynFnMut1(const C& raw) noexcept : raw_(raw) {}
  BoxDynFnMut1(BoxDynFnMut1&& o) noexcept : raw_(std::exchange(o.raw_, C{})) {}
  BoxDynFnMut1& operator=(BoxDynFnMut1&& o) noexcept {
    if (this != &o) {
      reset();
      raw_ = std::exchange(o.raw_, C{});
    }
    return *this;
  }
  ~BoxDynFnMut1() { reset(); }

  // The absent pattern (NULL env_ptr) gives no callback.
  static std::optional<BoxDynFnMut1> adopt_optional(const C& raw) noexcept {
    if (raw.env_ptr == nullptr) return std::nullopt;
    return BoxDynFnMut1(raw);
  }

  explicit operator bool() const noexcept { return raw_.env_ptr != nullptr; }

  template <class A>
  decltype(auto) operator()(A&& arg) {
    if (raw_.call == nullptr) panic("non-NULL `.call`");
    return raw_.call(raw_.env_ptr, std::forward<A>(arg));
  }

  // Gives the callback back without freeing it.
  [[nodiscard]] C release() && noexcept { return std::exchange(raw_, C{}); }
  const C& raw() const noexcept { return raw_; }

  std::string debug() const {
    return "BoxDynFnMut1 { env_ptr: " + detail::pointer_text(raw_.env_ptr) +
           ", call: " + detail::fn_text(raw_.call) + ", free: " + detail::fn_text(raw_.free) + " }";
  }

 private:
  void reset() noexcept {
    if (raw_.env_ptr == nullptr) return;
    C r = std::exchange(raw_, C{});
    if (r.free == nullptr) panic("non-NULL `.free`");
    r.free(r.env_ptr);
  }
  C raw_;
};

// One host callback called from many threads: calls go through one lock, so
// they never overlap; the last reference frees the callback once.
template <class Ret, class... Args>
class SharedHostCallback {
 public:
  using CallFn = Ret (*)(void*, Args...);
  using FreeFn = void (*)(void*);

  SharedHostCallback(void* env_ptr, CallFn call, FreeFn free)
      : rec_(std::make_shared<Record>(env_ptr, call, free)) {}

  // Calls under the lock, then runs `after` still under it (to release what
  // the call needed before the next call may start).
  template <class After>
  Ret call_then(After&& after, Args... args) const {
    std::lock_guard lock(rec_->mutex);
    if (rec_->call == nullptr) panic("non-NULL `.call`");
    if constexpr (std::is_void_v<Ret>) {
      rec_->call(rec_->env_ptr, std::forward<Args>(args)...);
      after();
    } else {
      Ret r = rec_->call(rec_->env_ptr, std::forward<Args>(args)...);
      after();
      return r;
    }
  }
  Ret operator()(Args... args) const {
    return call_then([] {}, std::forward<Args>(args)...);
  }

 private:
  struct Record {
    Record(void* e, CallFn c, FreeFn f) : env_ptr(e), call(c), free(f) {}
    ~Record() {
      if (free == nullptr) panic("non-NULL `.free`");
      free(env_ptr);
    }
    std::mutex mutex;
    void* env_ptr;
    CallFn call;
    FreeFn free;
  };
  std::shared_ptr<Record> rec_;
};

namespace detail {
// [strong][weak][closure]: env_ptr points at the closure, the strong count
// is two words before it.
struct ArcHeader {
  std::atomic<std::uint64_t> strong;
  std::uint64_t weak;
};
static_assert(sizeof(ArcHeader) == 16);

inline ArcHeader* arc_header(void* env) noexcept {
  return reinterpret_cast<ArcHeader*>(static_cast<unsigned char*>(env) - sizeof(ArcHeader));
}

template <class F>
struct ArcOps {
  static_assert(alignof(F) <= 16, "closure over-aligned for the callback block");
  static void retain(void* env) {
    auto old = arc_header(env)->strong.fetch_add(1, std::memory_order_seq_cst);
    if (old >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) panic("reference count overflow");
  }
  static void release(void* env) {
    ArcHeader* h = arc_header(env);
    if (h->strong.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
    static_cast<F*>(env)->~F();
    h->~ArcHeader();
    ::operator delete(static_cast<void*>(h), std::align_val_t{16});
  }
};
}  // namespace detail

// Makes a reference-counted library callback of C layout `C` (strong count 1)
// around a closure.
template <class C, class F>
C make_arc_dyn_fn(F f) {
  using Fn = std::decay_t<F>;
  void* mem = ::operator new(sizeof(detail::ArcHeader) + sizeof(Fn), std::align_val_t{16});
  auto* h = new (mem) detail::ArcHeader{{1}, 1};
  void* env = static_cast<unsigned char*>(mem) + sizeof(detail::ArcHeader);
  try {
    new (env) Fn(std::move(f));
  } catch (...) {
    h->~ArcHeader();
    ::operator delete(mem, std::align_val_t{16});
    throw;
  }
  C c{};
  c.env_ptr = env;
  c.call = &detail::CallSig<decltype(c.call)>::template thunk<Fn>;
  c.release = &detail::ArcOps<Fn>::release;
  c.retain = &detail::ArcOps<Fn>::retain;
  return c;
}

// The strong count of a library-made callback (tests and diagnostics).
inline std::uint64_t arc_dyn_fn_strong_count(void* env_ptr) noexcept {
  return detail::arc_header(env_ptr)->strong.load();
}

template <class C>
std::string arc_dyn_fn_debug(const C& c, const char* name = "ArcDynFn1") {
  return std::string(name) + " { env_ptr: " + detail::pointer_text(c.env_ptr) +
         ", call: " + detail::fn_text(c.call) + ", release: " + detail::fn_text(c.release) +
         ", retain: " + detail::fn_text(c.retain) + " }";
}

// One reference to a reference-counted callback (made here or received back
// from the host); copying retains, dropping releases.
template <class C>
class ArcDynFn {
 public:
  ArcDynFn() noexcept : raw_{} {}
  static ArcDynFn adopt(const C& raw) noexcept { return ArcDynFn(raw); }
  template <class F>
  static ArcDynFn make(F f) {
    return ArcDynFn(make_arc_dyn_fn<C>(std::move(f)));
  }
  ArcDynFn(const ArcDynFn& o) noexcept : raw_(o.raw_) {
    if (raw_.env_ptr) raw_.retain(raw_.env_ptr);
  }
  ArcDynFn& operator=(const ArcDynFn& o) noexcept {
    ArcDynFn tmp(o);
    std::swap(raw_, tmp.raw_);
    return *this;
  }
  ArcDynFn(ArcDynFn&& o) noexcept : raw_(std::exchange(o.raw_, C{})) {}
  ArcDynFn& operator=(ArcDynFn&& o) noexcept {
    ArcDynFn tmp(std::move(o));
    std::swap(raw_, tmp.raw_);
    return *this;
  }
  ~ArcDynFn() {
    if (raw_.env_ptr) raw_.release(raw_.env_ptr);
  }

  template <class... A>
  decltype(auto) operator()(A&&... a) const {
    return raw_.call(raw_.env_ptr, std::forward<A>(a)...);
  }
  // Hands this reference over (to the host).
  [[nodiscard]] C release() && noexcept { return std::exchange(raw_, C{}); }
  const C& raw() const noexcept { return raw_; }

 private:
  explicit ArcDynFn(const C& raw) noexcept : raw_(raw) {}
  C raw_;
};

}  // namespace zelto::movel_ffi
