/*
 * Checks that an operation's std::expected outcome reaches C as a record holding either an owned
 * value or an error beside all-zero value bytes. Outcomes take three routes: straight through
 * wrap, through a continuation called by a spawned task, and through a blocking call. In the
 * continuation tests a HostEnv is the environment pointer; the callbacks write to it and the test
 * thread waits on its promise before reading. Strings, bytes and errors that arrive belong to the
 * test, which frees them.
 */
#include "ffi/errors/result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/time.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

namespace mf = movel_ffi;

ZELTO_DECLARE_FFI_RESULT(ResultU64, std::uint64_t);
ZELTO_DECLARE_FFI_RESULT(ResultText, char_p_boxed_t);
// The record type in the parameter list matters: ContinuationArg reads it from the `call` pointer,
// and deliver builds that record without being told R.
ZELTO_DECLARE_BOX_DYN_FN_MUT1(ContinuationBytes, void, FfiResult_slice_boxed_uint8_t);
ZELTO_DECLARE_BOX_DYN_FN_MUT1(ContinuationUnit, void, FfiError_t*);

// Compares raw bytes, so a slice of length zero with a non-null pointer still counts as non-zero.
template <class R>
bool value_bytes_are_zero(const R& r) {
  unsigned char zero[sizeof r.value] = {};
  return std::memcmp(&r.value, zero, sizeof r.value) == 0;
}

TEST(FfiResultWrap, ValuesAndErrors) {
  // The lambda spells out its return type because to_record deduces X from the std::expected; a
  // bare 42 would make it return an int.
  auto ok = wrap<ResultU64>([]() -> std::expected<std::uint64_t, FfiError> { return 42; });
  EXPECT_EQ(ok.error, nullptr);
  EXPECT_EQ(ok.value, 42u);

  auto failed = wrap<ResultU64>([]() -> std::expected<std::uint64_t, FfiError> {
    return std::unexpected(FfiError::validation_not_a_map());
  });
  ASSERT_NE(failed.error, nullptr);
  EXPECT_EQ(zeltoffi_error_code(failed.error), 39);
  EXPECT_TRUE(value_bytes_are_zero(failed));
  zeltoffi_error_free(failed.error);

  // Owning library values are handed over in their C form.
  auto text = wrap<ResultText>([]() -> std::expected<mf::CharPBoxed, FfiError> {
    return mf::CharPBoxed::from_text("hello");
  });
  ASSERT_EQ(text.error, nullptr);
  EXPECT_STREQ(text.value, "hello");
  // CharPBoxed gave up the string through release() when the record was made, so this is its one
  // free.
  zelto_c_string_free(text.value);

  auto failed_slice = wrap<FfiResult_slice_boxed_uint8_t>([]() -> std::expected<mf::ByteSlice, FfiError> {
    return std::unexpected(FfiError::unknown());
  });
  EXPECT_TRUE(value_bytes_are_zero(failed_slice));  // a NULL pointer, not the empty slice's placeholder
  zeltoffi_error_free(failed_slice.error);
}

// With R = FfiError_t* no record is built: success is nullptr and failure is the owned error
// itself.
TEST(FfiResultWrap, OperationWithoutValueIsTheErrorPointerAlone) {
  FfiError_t* ok = wrap<FfiError_t*>([]() -> std::expected<void, FfiError> { return {}; });
  EXPECT_EQ(ok, nullptr);
  FfiError_t* failed = wrap<FfiError_t*>([]() -> std::expected<void, FfiError> {
    return std::unexpected(FfiError::store_no_transaction());
  });
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(zeltoffi_error_code(failed), 31);
  zeltoffi_error_free(failed);
}

// A host continuation that records what it was given.
struct HostEnv {
  std::atomic<int> calls{0};
  std::atomic<int> frees{0};
  // True only if exactly one call had been counted when the free ran; a free without a call leaves
  // it false.
  std::atomic<bool> freed_after_call{false};
  // Not atomic: setting and awaiting `freed` orders the callback's write before the test's read.
  FfiResult_slice_boxed_uint8_t received{};
  std::promise<void> freed;
};

void on_result(void* env, FfiResult_slice_boxed_uint8_t r) {
  auto* e = static_cast<HostEnv*>(env);
  e->received = r;
  e->calls++;
}
void on_free(void* env) {
  auto* e = static_cast<HostEnv*>(env);
  e->freed_after_call = e->calls.load() == 1;
  e->frees++;
  // Has to be last, since the waiting test reads the other fields as soon as the future is ready.
  e->freed.set_value();
}

// Takes the vector by value so that the coroutine frame owns it; a reference to the caller's
// temporary could dangle once start returns.
runtime::Task<std::expected<mf::ByteSlice, FfiError>> bytes_later(std::vector<std::uint8_t> bytes) {
  co_return mf::ByteSlice::copy_of(std::span<const std::uint8_t>(bytes));
}
runtime::Task<std::expected<mf::ByteSlice, FfiError>> failing_later() {
  co_return std::unexpected(FfiError::unsupported());
}
// Sleeps far beyond the 10 second waits, so in practice the task ends only by being dropped.
runtime::Task<std::expected<mf::ByteSlice, FfiError>> never_finishing() {
  co_await runtime::sleep_for(std::chrono::hours(1));
  co_return mf::ByteSlice();
}

class AsyncFfiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 2});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
  }
  // Only a raw pointer to `env` is kept, so it must outlive the continuation; waiting on `freed`
  // ensures that.
  void start(HostEnv& env, runtime::Task<std::expected<mf::ByteSlice, FfiError>> work) {
    mf::BoxDynFnMut1<ContinuationBytes> cont(ContinuationBytes{&env, on_result, on_free});
    spawn_with_continuation(rt_->handle(), utils::TaskSpan::named("ffi_result_test"), std::move(cont), std::move(work));
  }
  // Optional so that a test can destroy the runtime early with reset().
  std::optional<runtime::Runtime> rt_;
};

TEST_F(AsyncFfiTest, ContinuationIsCalledOnceThenFreed) {
  HostEnv ok;
  start(ok, bytes_later({1, 2, 3}));
  ASSERT_EQ(ok.freed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ok.calls, 1);
  EXPECT_EQ(ok.frees, 1);
  EXPECT_TRUE(ok.freed_after_call);
  ASSERT_EQ(ok.received.error, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(ok.received.value.ptr, ok.received.value.ptr + ok.received.value.len),
            (std::vector<std::uint8_t>{1, 2, 3}));
  zelto_c_bytes_free(ok.received.value);

  HostEnv failed;
  start(failed, failing_later());
  ASSERT_EQ(failed.freed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(failed.calls, 1);
  ASSERT_NE(failed.received.error, nullptr);
  EXPECT_EQ(zeltoffi_error_code(failed.received.error), 33);
  EXPECT_TRUE(value_bytes_are_zero(failed.received));
  zeltoffi_error_free(failed.received.error);
}

// The sleeping task's frame holds the continuation, so dropping the task runs on_free while
// `calls` stays 0.
TEST_F(AsyncFfiTest, ShutdownBeforeCompletionFreesWithoutCalling) {
  HostEnv env;
  start(env, never_finishing());
  rt_.reset();  // the runtime goes with the task still waiting
  ASSERT_EQ(env.freed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(env.calls, 0);
  EXPECT_EQ(env.frees, 1);
}

TEST_F(AsyncFfiTest, BlockingCallOverAsyncWork) {
  // R is named here because no continuation type supplies it; X still comes from the task.
  auto r = block_on_record<FfiResult_slice_boxed_uint8_t>(rt_->handle(), logging::Span(), bytes_later({9}));
  ASSERT_EQ(r.error, nullptr);
  EXPECT_EQ(r.value.len, 1u);
  EXPECT_EQ(r.value.ptr[0], 9);
  zelto_c_bytes_free(r.value);
}

}  // namespace
}  // namespace zelto::ffi
