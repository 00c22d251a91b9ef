// A clock the test moves by hand, for the file set's names, ages and rotations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "rotating_file/rotating_file.h"

namespace zelto::rotating_file::testing {

class ManualClock {
 public:
  // 2024-05-01 13:45:07.123 UTC.
  explicit ManualClock(std::int64_t start_ms = 1714571107123) : ms_(std::make_shared<std::atomic<std::int64_t>>(start_ms)) {}
  Clock clock() const {
    return [ms = ms_] { return time::DateTime(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::milliseconds d) { ms_->fetch_add(d.count()); }
  void set(std::int64_t ms) { ms_->store(ms); }
  Timestamp now() const { return Timestamp(std::chrono::milliseconds(ms_->load())); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ms_;
};

}  // namespace zelto::rotating_file::testing
