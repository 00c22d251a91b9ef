// Admission of accepted connections per transport: a shared count of the connections admitted
// and a limit. A place is taken by compare-and-swap and given back when its token is dropped;
// nothing waits and no lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace zelto::transports {

class CapacityToken;

class CapacityCheck {
 public:
  using Counter = std::atomic<std::uint64_t>;

  explicit CapacityCheck(std::uint64_t limit) : CapacityCheck(std::make_shared<Counter>(0), limit) {}
  // Over a count shared with its owner, which may hold places of its own in it (connections
  // that were admitted without a token): the limit then covers those too.
  CapacityCheck(std::shared_ptr<Counter> counter, std::uint64_t limit)
      : state_(std::make_shared<State>(std::move(counter), limit)) {}

  // A place, or nothing when the limit is reached. The count never passes the limit here.
  std::optional<CapacityToken> try_acquire() const;
  std::uint64_t count() const noexcept { return state_->count->load(std::memory_order_acquire); }
  std::uint64_t limit() const noexcept { return state_->limit; }

 private:
  friend class CapacityToken;
  struct State {
    State(std::shared_ptr<Counter> c, std::uint64_t l) : count(std::move(c)), limit(l) {}
    const std::shared_ptr<Counter> count;
    const std::uint64_t limit;
  };
  std::shared_ptr<State> state_;
};

// One admitted connection's place; dropping it frees the place.
class CapacityToken {
 public:
  CapacityToken(CapacityToken&& other) noexcept : state_(std::move(other.state_)) {}
  CapacityToken& operator=(CapacityToken&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  CapacityToken(const CapacityToken&) = delete;
  CapacityToken& operator=(const CapacityToken&) = delete;
  ~CapacityToken() { release(); }

 private:
  friend class CapacityCheck;
  explicit CapacityToken(std::shared_ptr<CapacityCheck::State> state) : state_(std::move(state)) {}
  void release() noexcept {
    if (state_) state_->count->fetch_sub(1, std::memory_order_acq_rel);
    state_.reset();
  }
  std::shared_ptr<CapacityCheck::State> state_;
};

inline std::optional<CapacityToken> CapacityCheck::try_acquire() const {
  std::uint64_t seen = state_->count->load(std::memory_order_acquire);
  while (seen < state_->limit) {
    if (state_->count->compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return CapacityToken(state_);
    }
  }
  return std::nullopt;
}

}  // namespace zelto::transports
