// Opening an instance through the C interface alone, with and without its identity cache.
//
// Each round opens the instance of one persistence directory, runs one statement (so the store is
// really open), shuts it down and frees it. A warm round finds the identity cache ("zelto_auth")
// the round before left; a cold round first removes it, so the client makes and stores a new
// site id and key and issues its credentials as on a first start. Rounds alternate, the report
// gives each kind's median and the ratio cold / warm, and the median of the warm rounds' closes
// (the shutdown and the free), which are timed apart.
//
// Flags: --rounds=N (20 of each kind), --dir=PATH (a persistence directory; without it a
// temporary one is made and removed).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "c_host_util.h"
#include "zelto.h"

namespace {

using c_host::error_text;
using c_host::fail;
using c_host::flag;
using c_host::text_flag;

using Clock = std::chrono::steady_clock;

struct Round {
  double open_ms;   // from the open call until the instance has answered one statement
  double close_ms;  // the shutdown and the free after it
};

Round open_once(const std::string& dir) {
  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  slice_ref_uint8_t config_ref = {config.ptr, config.len};
  const auto start = Clock::now();
  FfiResult_Zelto_ptr_t opened =
      zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, dir.c_str());
  zelto_c_bytes_free(config);
  if (opened.error != nullptr) fail("open: " + error_text(opened.error));
  slice_ref_uint8_t none = {nullptr, 0};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(opened.value, "SELECT * FROM docs LIMIT 1", none);
  if (r.error != nullptr) fail("select: " + error_text(r.error));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  zeltoffi_query_result_free(r.value);
  const auto closing = Clock::now();
  zelto_shutdown(opened.value);
  zelto_free(opened.value);
  return {ms, std::chrono::duration<double, std::milli>(Clock::now() - closing).count()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = static_cast<int>(flag(argc, argv, "rounds", 20));
  std::string dir = text_flag(argc, argv, "dir");
  const bool temporary = dir.empty();
  if (temporary) {
    dir = (std::filesystem::temp_directory_path() / ("zelto_instance_open_bench_" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::create_directories(dir);
  open_once(dir);  // creates the store and a first identity cache

  std::vector<double> cold, warm, closes;
  for (int i = 0; i < rounds; ++i) {
    std::filesystem::remove_all(std::filesystem::path(dir) / "zelto_auth");
    std::filesystem::remove_all(std::filesystem::path(dir) / "zelto_auth_tmp");
    cold.push_back(open_once(dir).open_ms);
    const Round round = open_once(dir);
    warm.push_back(round.open_ms);
    closes.push_back(round.close_ms);
  }
  const double c = median(cold), w = median(warm);
  std::printf("instance open with a warm identity cache: %.2f ms (median of %d)\n", w, rounds);
  std::printf("its close:                                 %.2f ms (median of %d)\n", median(closes), rounds);
  std::printf("instance open without an identity cache:  %.2f ms (median of %d)\n", c, rounds);
  std::printf("ratio without / with: %.2fx\n", c / w);
  if (temporary) std::filesystem::remove_all(dir);
  return 0;
}
