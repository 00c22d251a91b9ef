#include "ffi/frame/panic.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "logging/log.h"
#include "logging/panic.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/closure.h"
#include "movel_ffi/panic.h"

namespace zelto::ffi {

namespace {

constexpr std::string_view kTarget = "zeltoffi::result::panic";

using RawHandler = BoxDynFnMut1_void_FfiPanic_ptr_t;

// One registered handler. Its lock admits one report at a time; the callback's free runs
// when the last reference goes (a report in progress keeps a replaced handler alive).
struct HandlerCell {
  explicit HandlerCell(const RawHandler& raw) : callback(raw) {}
  std::mutex mutex;
  movel_ffi::BoxDynFnMut1<RawHandler> callback;
};

struct HandlerSlot {
  std::shared_mutex mutex;
  std::shared_ptr<HandlerCell> cell;
};

// Never destroyed: a panic may happen during static destruction.
HandlerSlot& handler_slot() {
  static HandlerSlot* s = new HandlerSlot;
  return *s;
}

// Read by the panicking thread, written by any host thread.
std::atomic<bool> g_use_helper_thread{true};
std::atomic<std::int64_t> g_timeout_ms{5000};
std::atomic<std::int64_t> g_linger_ms{2000};

std::shared_ptr<HandlerCell> current_cell() {
  auto& s = handler_slot();
  std::shared_lock lock(s.mutex);
  return s.cell;
}

// Hands the record to the host; false when another report holds the handler.
bool call_handler(const std::shared_ptr<HandlerCell>& cell, FfiPanic record) {
  std::unique_lock lock(cell->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  auto* owned = new FfiPanic(std::move(record));
  // The host owns the record from here on and frees it with zeltoffi_panic_free.
  cell->callback(owned);
  return true;
}

[[noreturn]] void log_and_abort(const logging::PanicInfo& info) {
  logging::log_panics(info, std::string(kPanicSupportLine), {});
  std::abort();
}

[[noreturn]] void linger_and_abort() {
  std::this_thread::sleep_for(std::chrono::milliseconds(g_linger_ms.load()));
  std::abort();
}

void hook(const logging::PanicInfo& info) {
  std::shared_ptr<HandlerCell> cell = current_cell();
  if (!cell) log_and_abort(info);

  FfiPanic record{info.message.value_or(std::string(kNoPanicMessage)),
                  logging::FilteredBacktrace(logging::Backtrace::capture()).to_string()};

  if (!g_use_helper_thread.load()) {
    if (call_handler(cell, std::move(record))) linger_and_abort();
    log_and_abort(info);
  }

  // The helper thread may outlive the wait (a handler that never returns); everything it
  // touches is owned by the shared state below.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  try {
    std::thread([done, cell, record = std::move(record)]() mutable {
      done->set_value(call_handler(cell, std::move(record)));
    }).detach();
  } catch (const std::system_error&) {
    // A panic inside the hook goes to the previous hook, which then ends the process.
    zelto::panic("failed to spawn thread");
  }
  std::optional<bool> called;
  if (result.wait_for(std::chrono::milliseconds(g_timeout_ms.load())) == std::future_status::ready) {
    try {
      called = result.get();
    } catch (const std::future_error&) {
      // The helper ended without an answer.
    }
  }
  if (called == true) linger_and_abort();
  if (!called) {
    ZLOG_ERROR(kTarget,
               "custom registered panic handler failed to complete in the allocated time; "
               "falling back to default handling logic.");
  }
  log_and_abort(info);
}

void route_boundary_panic(std::string_view message) { zelto::panic(message); }

}  // namespace

void set_panic_timings_for_testing(PanicTimings timings) {
  g_timeout_ms.store(timings.handler_timeout.count());
  g_linger_ms.store(timings.linger_after_handler.count());
}

void install_panic_hook_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    logging::override_hook_for_sdks([] { logging::safe_set_panic_hook(hook); });
    movel_ffi::set_panic_hook(&route_boundary_panic);
  });
}

bool has_panic_handler() { return current_cell() != nullptr; }

}  // namespace zelto::ffi

using zelto::ffi::HandlerCell;

extern "C" {

ZELTO_EXPORT void zeltoffi_zelto_set_panic_handler(BoxDynFnMut1_void_FfiPanic_ptr_t handler) {
  namespace mf = zelto::movel_ffi;
  std::shared_ptr<HandlerCell> next;
  if (mf::is_niche(handler)) {
    // The absent pattern: reported, then taken as "no handler".
    mf::check_non_null(handler.env_ptr, "handler.env_ptr", "void *");
  } else if (mf::check_box_dyn_fn(handler, "handler")) {
    next = std::make_shared<HandlerCell>(handler);
  } else if (handler.free != nullptr) {
    // Unusable (no `call`), but ours to release: free it once and keep no handler.
    handler.free(handler.env_ptr);
  }
  std::shared_ptr<HandlerCell> previous;
  {
    auto& s = zelto::ffi::handler_slot();
    std::unique_lock lock(s.mutex);
    previous = std::exchange(s.cell, std::move(next));
  }
  // The replaced handler is freed outside the slot's lock (its free is host code).
  previous.reset();
  zelto::ffi::install_panic_hook_once();
}

ZELTO_EXPORT void zeltoffi_zelto_use_helper_thread_for_panic_handler_internal(bool use_helper_thread) {
  zelto::ffi::g_use_helper_thread.store(use_helper_thread);
}

ZELTO_EXPORT char_p_boxed_t zeltoffi_panic_message(FfiPanic_t const* panic) {
  if (!zelto::movel_ffi::check_non_null(panic, "panic", "FfiPanic const *")) {
    return zelto::movel_ffi::static_empty_c_string();
  }
  return zelto::movel_ffi::CharPBoxed::from_text(panic->message).release();
}

ZELTO_EXPORT char_p_boxed_t zeltoffi_panic_stack_trace_string(FfiPanic_t const* panic) {
  if (!zelto::movel_ffi::check_non_null(panic, "panic", "FfiPanic const *")) {
    return zelto::movel_ffi::static_empty_c_string();
  }
  return zelto::movel_ffi::CharPBoxed::from_text(panic->stack_trace).release();
}

ZELTO_EXPORT void zeltoffi_panic_free(FfiPanic_t* panic) { delete panic; }

ZELTO_EXPORT char_p_boxed_t zeltoffi_zelto_capture_stack_trace_string_internal(void) {
  namespace lg = zelto::logging;
  return zelto::movel_ffi::CharPBoxed::from_text(
             lg::FilteredBacktrace(lg::Backtrace::capture()).to_string())
      .release();
}

ZELTO_EXPORT void zeltoffi_zelto_trigger_test_panic(void) {
  zelto::panic(zelto::ffi::kTestPanicMessage);
}

ZELTO_EXPORT void zeltoffi_zelto_trigger_test_panic_in_background(void) {
  try {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      zelto::panic(zelto::ffi::kTestPanicMessage);
    }).detach();
  } catch (const std::system_error&) {
    zelto::panic("failed to spawn thread");
  }
}

}  // extern "C"
