// The custom log callback's text for events the library itself logs (the C host test covers
// what a host logs through zelto_log). Logging is process-wide: each case runs alone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "logging/log.h"
#include "logging/lume_peer.h"
#include "zelto.h"

namespace {

std::mutex g_mutex;
std::vector<std::pair<int, std::string>> g_received;

void receive(ZeltoLogLevel_t level, char const* message) {
  std::lock_guard lock(g_mutex);
  g_received.emplace_back(level, message);
}

TEST(LoggerCallback, TextHoldsTheFieldsAndStopsAtAnInnerNul) {
  zelto_logger_set_custom_log_cb(receive);
  ZLOG_WARN("zelto_core", std::string_view("a\0b", 3));
  ZLOG_WARN("zelto_core", "ready", zelto::logging::field("count", 3), zelto::logging::field("peer", std::string("p\0q", 3)),
            zelto::logging::field("log.file", "x.cc"));
  ZLOG_WARN("zelto_core", "bad \xff byte");
  std::lock_guard lock(g_mutex);
  ASSERT_EQ(g_received.size(), 3u);
  EXPECT_EQ(g_received[0], (std::pair<int, std::string>{ZELTO_LOG_LEVEL_WARNING, "a\\0<truncated>"}));
  // The text field's NUL is escaped by its quoted form, so nothing is cut there.
  EXPECT_EQ(g_received[1].second, "ready count=3 peer=\"p\\0q\"");
  EXPECT_EQ(g_received[2].second, "bad \xEF\xBF\xBD byte");
}

}  // namespace

namespace {

struct ExportCase {
  std::error_code io;
  FfiErrorCode_t code;
};

std::mutex g_export_mutex;
std::vector<std::pair<FfiErrorCode_t, std::uint64_t>> g_exports;
int g_freed = 0;
std::condition_variable g_export_cv;

void export_done(void*, FfiError_t* error, std::uint64_t count) {
  std::lock_guard lock(g_export_mutex);
  g_exports.emplace_back(error == nullptr ? 0 : zeltoffi_error_code(error), count);
  zeltoffi_error_free(error);
}
void export_freed(void*) {
  std::lock_guard lock(g_export_mutex);
  ++g_freed;
  g_export_cv.notify_all();
}

// Each export completes on a thread of its own; wait (bounded) for the n-th to be freed.
bool wait_freed(int n) {
  std::unique_lock lock(g_export_mutex);
  return g_export_cv.wait_for(lock, std::chrono::seconds(20), [&] { return g_freed >= n; });
}

TEST(LoggerExport, FailuresBecomeTheErrorCodeOfTheirKind) {
  const ExportCase cases[] = {
      {std::make_error_code(std::errc::no_such_file_or_directory), FFI_ERROR_CODE_IO_NOT_FOUND},
      {std::make_error_code(std::errc::permission_denied), FFI_ERROR_CODE_IO_PERMISSION_DENIED},
      {std::make_error_code(std::errc::file_exists), FFI_ERROR_CODE_IO_ALREADY_EXISTS},
      {std::make_error_code(std::errc::no_space_on_device), FFI_ERROR_CODE_IO_OPERATION_FAILED},
      {std::error_code(), FFI_ERROR_CODE_UNKNOWN},
  };
  int dummy = 0;
  BoxDynFnMut2_void_FfiError_ptr_uint64_t closure{&dummy, export_done, export_freed};
  for (const auto& c : cases) {
    zelto::logging::lume_peer::set_on_disk_log_export(
        [io = c.io](const std::string&) -> std::expected<std::uint64_t, zelto::logging::lume_peer::ExportFailure> {
          return std::unexpected(zelto::logging::lume_peer::ExportFailure{io, "writing the export"});
        });
    zeltoffi_logger_try_export_to_file_async("/tmp/unused.gz", closure);
    ASSERT_TRUE(wait_freed(static_cast<int>(&c - cases) + 1));
  }
  zelto::logging::lume_peer::set_on_disk_log_export(
      [](const std::string&) -> std::expected<std::uint64_t, zelto::logging::lume_peer::ExportFailure> { return 1234; });
  zeltoffi_logger_try_export_to_file_async("/tmp/unused.gz", closure);
  ASSERT_TRUE(wait_freed(6));
  std::lock_guard lock(g_export_mutex);
  ASSERT_EQ(g_exports.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(g_exports[i], (std::pair<FfiErrorCode_t, std::uint64_t>{cases[i].code, 0}));
  EXPECT_EQ(g_exports[5], (std::pair<FfiErrorCode_t, std::uint64_t>{0, 1234}));
  EXPECT_EQ(g_freed, 6);
}

TEST(LoggerExport, ACompletionWithAFieldMissingIsReportedAndNeverCalled) {
  int dummy = 0;
  const BoxDynFnMut2_void_FfiError_ptr_uint64_t broken[] = {
      {&dummy, nullptr, export_freed}, {&dummy, export_done, nullptr}, {nullptr, export_done, export_freed}};
  const char* fields[] = {"`.completion.call`", "`.completion.free`", "`.completion.env_ptr`"};
  std::size_t exports_before = 0;
  int freed_before = 0;
  {
    std::lock_guard lock(g_export_mutex);
    exports_before = g_exports.size();
    freed_before = g_freed;
  }
  for (std::size_t i = 0; i < std::size(broken); ++i) {
    testing::internal::CaptureStderr();
    // Refused before any thread starts: nothing is called or freed, now or later.
    zeltoffi_logger_try_export_to_file_async("/tmp/unused.gz", broken[i]);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(fields[i]), std::string::npos) << fields[i];
  }
  std::lock_guard lock(g_export_mutex);
  EXPECT_EQ(g_exports.size(), exports_before);
  EXPECT_EQ(g_freed, freed_before);
}

}  // namespace
