// The parser's nesting guard: one counter per thread of the expression activations that are
// open, so that a deeply nested text ends in an error instead of exhausting the stack.
#pragma once

#include <cstddef>

namespace zelto::ql::recursion {

// Activations allowed open at once; the next one fails with the depth error.
inline constexpr std::size_t kMaxDepth = 191;

// The calling thread's counter.
std::size_t& depth() noexcept;

// Undoes one increment when the activation that took it ends.
class RecursionGuard {
 public:
  RecursionGuard() noexcept;  // increments
  ~RecursionGuard();
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Runs `f` with the thread's counter at 0 and puts the previous value back afterwards, so that
// one parse does not inherit the depth of another that called it.
template <class F>
auto with_fresh_depth(F&& f) {
  struct Restore {
    std::size_t saved;
    ~Restore() { depth() = saved; }
  } restore{depth()};
  depth() = 0;
  return f();
}

}  // namespace zelto::ql::recursion
