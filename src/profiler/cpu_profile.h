// The process-wide sampling CPU profiler: a CPU-time timer of the process interrupts whichever
// thread is running `frequency` times per CPU second, and the signal handler records that thread's
// call stack into a buffer laid out before the first sample. One profile at a time per process.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "profiler/flamegraph_svg.h"

namespace zelto::profiler {

inline constexpr std::size_t kMaxStackDepth = 64;

class CpuProfile {
 public:
  // Starts sampling at `frequency` per second of process CPU time, keeping at most `max_samples`
  // (later ones are counted and dropped). Samples taken while executing in a loaded library whose
  // name contains one of `excluded_libraries` are dropped.
  static std::expected<CpuProfile, std::string> start(int frequency, std::size_t max_samples,
                                                       const std::vector<std::string>& excluded_libraries);
  CpuProfile(CpuProfile&&) noexcept;
  CpuProfile& operator=(CpuProfile&&) = delete;
  ~CpuProfile();

  // Stops sampling (if still running) and returns the distinct stacks by symbol, outermost first.
  std::expected<std::vector<StackCount>, std::string> report();
  // Stops sampling; the samples stay for report().
  void stop() noexcept;

  std::uint64_t samples_dropped() const noexcept;

  struct State;

 private:
  explicit CpuProfile(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace zelto::profiler
