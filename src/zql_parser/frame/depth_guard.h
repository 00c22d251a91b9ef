// The parser's nesting budget. Statement text comes from peers, so every kind of nesting the
// grammar can recurse through (parentheses, calls, literals, paths, nested statements, ...)
// draws on this one budget of Parser::kRecursionLimit levels, and a text nested deeper fails
// with RecursionLimitExceeded before the stack can run out.
//
// A level is held by a DepthGuard object and given back when the object goes, whatever way
// the guarded method returns; a level can therefore not be leaked by an early return.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace zelto::zql_parser {

class [[nodiscard]] DepthGuard {
 public:
  using Counter = std::atomic<std::uint32_t>;

  DepthGuard(DepthGuard&& other) noexcept : counter_(std::move(other.counter_)) {}
  DepthGuard& operator=(DepthGuard&&) = delete;
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  ~DepthGuard() {
    if (counter_) counter_->fetch_add(1, std::memory_order_relaxed);
  }

  // One level of `counter`, or nothing (and the counter untouched) when it is at 0. `remaining`
  // receives the levels left after taking this one.
  static std::optional<DepthGuard> try_take(const std::shared_ptr<Counter>& counter, std::uint32_t& remaining) {
    std::uint32_t current = counter->load(std::memory_order_relaxed);
    do {
      if (current == 0) return std::nullopt;
    } while (!counter->compare_exchange_weak(current, current - 1, std::memory_order_relaxed));
    remaining = current - 1;
    return DepthGuard(counter);
  }

 private:
  explicit DepthGuard(std::shared_ptr<Counter> counter) noexcept : counter_(std::move(counter)) {}

  std::shared_ptr<Counter> counter_;
};

}  // namespace zelto::zql_parser
