// The sampler on real CPU time (the one thing a virtual clock cannot give): it finds the function
// that burns the CPU, by its demangled name, and only one profile runs at a time.
#include "profiler/cpu_profile.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace zelto::profiler {
namespace {

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace burner {
// Bounded by the thread's own CPU time, not by a wall clock; the clock is read seldom, as samples
// inside its system call fall in the C library and are dropped.
[[gnu::noinline]] std::uint64_t spin_for_cpu(double seconds) {
  volatile std::uint64_t x = 1;
  const double until = thread_cpu_seconds() + seconds;
  while (thread_cpu_seconds() < until) {
    for (int i = 0; i < 200000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  return x;
}

// Nearly all of its time is in the C library's system call wrapper and the kernel.
[[gnu::noinline]] void call_libc_for_cpu(double seconds) {
  const double until = thread_cpu_seconds() + seconds;
  while (thread_cpu_seconds() < until) {
    for (int i = 0; i < 1000; ++i) (void)::getppid();
  }
}
}  // namespace burner

const std::vector<std::string> kExcluded = {"libc", "libgcc", "pthread", "vdso"};

TEST(CpuProfile, SamplesNameTheBusyFunction) {
  auto profile = CpuProfile::start(1000, 4096, kExcluded);
  ASSERT_TRUE(profile.has_value()) << profile.error();
  (void)burner::spin_for_cpu(0.3);
  auto stacks = profile->report();
  ASSERT_TRUE(stacks.has_value()) << stacks.error();
  std::uint64_t in_burner = 0, total = 0;
  for (const auto& s : *stacks) {
    total += s.count;
    const bool hit = std::any_of(s.frames.begin(), s.frames.end(), [](const std::string& f) {
      return f.find("burner::spin_for_cpu(double)") != std::string::npos;
    });
    if (hit) in_burner += s.count;
  }
  // CPU-time timers fire at most once per kernel tick, so 300 ms of CPU give 30 to 300 samples
  // (100 to 1000 Hz kernels); the test thread is the one burning.
  EXPECT_GT(in_burner, 15u) << "of " << total;
  EXPECT_GE(in_burner * 2, total);
  EXPECT_EQ(profile->samples_dropped(), 0u);
}

TEST(CpuProfile, SamplesInsideExcludedLibrariesAreDropped) {
  for (const bool excluding : {false, true}) {
    auto profile = CpuProfile::start(1000, 4096, excluding ? kExcluded : std::vector<std::string>{});
    ASSERT_TRUE(profile.has_value()) << profile.error();
    burner::call_libc_for_cpu(0.2);
    auto stacks = profile->report();
    ASSERT_TRUE(stacks.has_value()) << stacks.error();
    std::uint64_t in_libc = 0;
    for (const auto& s : *stacks) {
      if (!s.frames.empty() && s.frames.back().find("getppid") != std::string::npos) in_libc += s.count;
    }
    if (excluding) {
      EXPECT_EQ(in_libc, 0u);
    } else {
      EXPECT_GT(in_libc, 5u) << "the call is where the time goes, so the check above means something";
    }
  }
}

TEST(CpuProfile, OneAtATimeAndFreeAgainWhenDropped) {
  {
    auto first = CpuProfile::start(100, 16, kExcluded);
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = CpuProfile::start(100, 16, kExcluded);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "a CPU profile is already running in this process");
  }
  auto again = CpuProfile::start(100, 16, kExcluded);
  EXPECT_TRUE(again.has_value());
}

TEST(CpuProfile, FullBufferDropsRatherThanOverwrites) {
  auto profile = CpuProfile::start(1000, 4, kExcluded);
  ASSERT_TRUE(profile.has_value()) << profile.error();
  (void)burner::spin_for_cpu(0.1);
  auto stacks = profile->report();
  ASSERT_TRUE(stacks.has_value()) << stacks.error();
  std::uint64_t total = 0;
  for (const auto& s : *stacks) total += s.count;
  EXPECT_LE(total, 4u);
  EXPECT_GT(profile->samples_dropped(), 0u);
}

}  // namespace
}  // namespace zelto::profiler
