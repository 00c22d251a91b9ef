// The result records of the newer C functions (ZELTO_DECLARE_FFI_RESULT in zelto.h): the
// error pointer, NULL on success, then the value, every byte zero when the error is set. A
// function without a value returns the error pointer alone.
//
// Inside the library such a function is an operation giving std::expected<V, FfiError>;
// `wrap` turns a synchronous one into the record, `wrap_async` an asynchronous one, and
// `spawn_with_continuation` runs one as a task that hands the record to the host's
// continuation.
#pragma once

#include <cstring>
#include <expected>
#include <type_traits>
#include <utility>

#include "ffi/errors/error.h"
#include "ffi/frame/blocking_bridge.h"
#include "logging/log.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/closure.h"
#include "movel_ffi/slice.h"
#include "runtime/task.h"
#include "zelto.h"

namespace zelto::ffi {

namespace detail {

// Owning library values become their C form; C values pass through.
template <class V, class X>
V into_c_value(X&& x) {
  if constexpr (std::is_same_v<std::remove_cvref_t<X>, V>) {
    return std::forward<X>(x);
  } else if constexpr (std::is_same_v<std::remove_cvref_t<X>, movel_ffi::CharPBoxed>) {
    return std::move(x).release();
  } else {
    return movel_ffi::into_c(std::move(x));
  }
}

template <class Fn>
struct ContinuationArg;
template <class Ret, class A>
struct ContinuationArg<Ret (*)(void*, A)> {
  using type = A;
};

}  // namespace detail

// The record of an outcome. R is a result record, or FfiError_t* for an operation without a
// value.
template <class R, class X>
R to_record(std::expected<X, FfiError> outcome) {
  if constexpr (std::is_same_v<R, FfiError_t*>) {
    static_assert(std::is_void_v<X>, "an operation with a value needs a result record");
    if (outcome) return nullptr;
    return std::move(outcome.error()).into_c();
  } else {
    static_assert(std::is_trivially_copyable_v<R>);
    R record;
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    if (outcome) {
      record.value = detail::into_c_value<decltype(record.value)>(std::move(*outcome));
    } else {
      record.error = std::move(outcome.error()).into_c();
    }
    return record;
  }
}

// Runs `body` on the calling thread.
template <class R, class F>
R wrap(F&& body) {
  return to_record<R>(std::forward<F>(body)());
}

// The record of asynchronous work. Making it is the end of the call's work.
template <class R, class X>
runtime::Task<R> wrap_async(runtime::Task<std::expected<X, FfiError>> work) {
  co_return to_record<R>(co_await std::move(work));
}

// A synchronous C function over asynchronous work: waits for it through the blocking bridge, with
// `span` entered around each of its resumptions, the record's making included (no hop back out of
// the span for it).
template <class R, class X>
R block_on_record(const runtime::Handle& handle, logging::Span span, runtime::Task<std::expected<X, FfiError>> work) {
  return block_on_outside_kron_in_span(handle, std::move(span), wrap_async<R>(std::move(work)));
}

namespace detail {
template <class C, class X>
runtime::Task<void> deliver(movel_ffi::BoxDynFnMut1<C> continuation, runtime::Task<std::expected<X, FfiError>> work) {
  using R = typename ContinuationArg<decltype(C::call)>::type;
  std::expected<X, FfiError> outcome = co_await std::move(work);
  // The host owns the record from here on.
  continuation(to_record<R>(std::move(outcome)));
  // Leaving frees the continuation right after its one call. A task dropped before this
  // point (the runtime shutting down) frees it without calling it.
}
}  // namespace detail

// An asynchronous C function: returns at once; the host's continuation receives the record
// exactly once, on a runtime worker, and is freed right after.
template <class C, class X>
void spawn_with_continuation(const runtime::Handle& handle, utils::TaskSpan task_span,
                             movel_ffi::BoxDynFnMut1<C> continuation,
                             runtime::Task<std::expected<X, FfiError>> work) {
  spawn_unscoped(handle, std::move(task_span), detail::deliver(std::move(continuation), std::move(work)));
}

}  // namespace zelto::ffi
