// The host's control of the process-wide logging: switches, level, custom callback, plain log
// file, writing a line, and the export of the on-disk logs.
#include <atomic>
#include <string>
#include <thread>

#include "ffi/errors/error.h"
#include "ffi/errors/last_error.h"
#include "logging/line_parts.h"
#include "logging/log.h"
#include "logging/lume_peer.h"
#include "movel_ffi/checks.h"
#include "text_utils/utf8.h"
#include "zelto.h"

namespace lp = zelto::logging::lume_peer;
namespace mf = zelto::movel_ffi;
using zelto::logging::Level;

namespace {

constexpr std::string_view kTarget = "zeltoffi::logger";

std::atomic<ZeltoCustomLogCb_t> g_custom_cb{nullptr};
// How deeply the custom callback runs on this thread.
thread_local int t_callback_depth = 0;

bool valid_level(ZeltoLogLevel_t level) { return level >= ZELTO_LOG_LEVEL_ERROR && level <= ZELTO_LOG_LEVEL_VERBOSE; }

// The event as the host's callback gets it: the message, then the other fields.
std::string callback_text(const zelto::logging::Event& event) {
  std::string text(event.message);
  zelto::logging::append_fields(text, event.fields, !text.empty());
  text = zelto::text_utils::utf8_lossy(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (auto nul = text.find('\0'); nul != std::string::npos) {
    text.resize(nul);
    text += "\\0<truncated>";
  }
  return text;
}

void forward_to_host(const zelto::logging::Event& event) {
  ZeltoCustomLogCb_t cb = g_custom_cb.load(std::memory_order_acquire);
  if (cb == nullptr) return;
  if (t_callback_depth == 0) {
    std::string text = callback_text(event);
    t_callback_depth = 1;
    cb(static_cast<ZeltoLogLevel_t>(event.level), text.c_str());
    t_callback_depth = 0;
  } else if (t_callback_depth == 1) {
    // Raised first: the error below reaches this hook again and must be dropped there.
    t_callback_depth = 2;
    ZLOG_ERROR(kTarget,
               "re-entrancy detected within custom logging callback; logging callback must not invoke "
               "`zelto_log()` nor any other Zelto-specific function, otherwise double log messages are "
               "likely to result");
    t_callback_depth = 1;
  }
}

zelto::ffi::FfiError export_error(const lp::ExportFailure& failure) {
  if (failure.io) return zelto::ffi::FfiError::io(failure.io);
  return zelto::ffi::FfiError::unknown();
}

}  // namespace

extern "C" {

ZELTO_EXPORT void zelto_logger_init(void) { lp::init_once(); }

ZELTO_EXPORT void zelto_logger_enabled(bool enabled) {
  lp::init_once();
  lp::set_enabled(enabled);
}

ZELTO_EXPORT bool zelto_logger_enabled_get(void) {
  lp::init_once();
  return lp::get_enabled();
}

ZELTO_EXPORT void zelto_logger_minimum_log_level(ZeltoLogLevel_t level) {
  if (!valid_level(level)) {
    mf::report_invalid_value("level", "ZeltoLogLevel_t", level);
    return;
  }
  // A failure leaves the previous level; the host has no way to act on it.
  (void)lp::set_max_log_level(static_cast<Level>(level));
  lp::init_once();
}

ZELTO_EXPORT ZeltoLogLevel_t zelto_logger_minimum_log_level_get(void) {
  lp::init_once();
  return static_cast<ZeltoLogLevel_t>(lp::get_max_log_level());
}

ZELTO_EXPORT void zelto_logger_emoji_headings_enabled(bool enabled) {
  lp::init_once();
  lp::set_emoji_headings_enabled(enabled);
}

ZELTO_EXPORT bool zelto_logger_emoji_headings_enabled_get(void) {
  lp::init_once();
  return lp::get_emoji_headings_enabled();
}

ZELTO_EXPORT void zelto_logger_set_custom_log_cb(ZeltoCustomLogCb_t callback) {
  lp::init_once();
  g_custom_cb.store(callback, std::memory_order_release);
  lp::set_callback(forward_to_host);
}

ZELTO_EXPORT int32_t zelto_logger_set_log_file(char_p_ref_t path) {
  lp::init_once();
  std::optional<std::string_view> target;
  if (path != nullptr) target = std::string_view(path);
  auto opened = lp::set_log_file(target);
  if (opened) return 0;
  zelto::ffi::set_thread_local_error_message(opened.error().message());
  return -1;
}

ZELTO_EXPORT void zelto_log(ZeltoLogLevel_t level, char_p_ref_t message) {
  lp::init_once();
  if (!valid_level(level)) {
    mf::report_invalid_value("level", "ZeltoLogLevel_t", level);
    return;
  }
  if (!mf::check_non_null(message, "message", "char const *")) return;
  ZLOG_EVENT(static_cast<Level>(level), kTarget, std::string_view(message));
}

ZELTO_EXPORT void zeltoffi_logger_try_export_to_file_async(char_p_ref_t path,
                                                           BoxDynFnMut2_void_FfiError_ptr_uint64_t completion) {
  lp::init_once();
  // The completion takes the error record and the number of bytes exported: zelto.h declares it
  // so and the hosts built on it read the count. A completion with a field missing is reported
  // and refused here, before any thread starts, rather than ending the host's process on its
  // export thread.
  bool ok = mf::check_non_null(path, "path", "char const *");
  ok &= mf::check_box_dyn_fn(completion, "completion");
  if (!ok) return;
  std::string destination(path);
  try {
    std::thread([destination = std::move(destination), completion] {
      auto exported = lp::export_on_disk_logs(destination);
      if (exported) {
        completion.call(completion.env_ptr, nullptr, *exported);
      } else {
        completion.call(completion.env_ptr, export_error(exported.error()).into_c(), 0);
      }
      completion.free(completion.env_ptr);
    }).detach();
  } catch (const std::system_error&) {
    zelto::panic("failed to spawn thread");
  }
}

}  // extern "C"
