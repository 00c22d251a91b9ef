// CompiledExpr: how resolved statements and plans keep an expression: the expression, facts
// extracted from it once by the statement model, and a hash computed on first need that serves
// as a quick inequality test.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "types/value/value.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql_shared {

// A 64-bit hash computed at most once. Concurrent first requests wait for the one computation;
// later ones read it without locking. Two LazyHash values are equal unless both are computed and
// differ; comparing never computes.
class LazyHash {
 public:
  LazyHash() = default;
  // A copy keeps a computed hash.
  LazyHash(const LazyHash& o) noexcept;
  LazyHash& operator=(const LazyHash& o) noexcept;

  template <class F>
  std::uint64_t get_or_compute(F&& compute) const {
    std::uint8_t s = state_.load(std::memory_order_acquire);
    if (s == kDone) return value_.load(std::memory_order_relaxed);
    std::uint8_t expected = kEmpty;
    if (state_.compare_exchange_strong(expected, kComputing, std::memory_order_acq_rel)) {
      value_.store(compute(), std::memory_order_relaxed);
      state_.store(kDone, std::memory_order_release);
      state_.notify_all();
    } else {
      while ((s = state_.load(std::memory_order_acquire)) != kDone) state_.wait(s, std::memory_order_acquire);
    }
    return value_.load(std::memory_order_relaxed);
  }
  std::optional<std::uint64_t> get() const noexcept;
  // Back to not computed (only with exclusive access).
  void reset() noexcept { state_.store(kEmpty, std::memory_order_relaxed); }

  friend bool operator==(const LazyHash& a, const LazyHash& b) noexcept;

 private:
  static constexpr std::uint8_t kEmpty = 0, kComputing = 1, kDone = 2;
  mutable std::atomic<std::uint8_t> state_{kEmpty};
  mutable std::atomic<std::uint64_t> value_{0};
};

struct CompiledExprInner {
  ScalarExpr expr;
  // The top-level document fields the expression reads, with their declared CRDT types.
  std::unordered_map<std::string, std::optional<types::CrdtType>> only_top_paths;
  OnUnknownType on_unknown_type = OnUnknownType::Register;
  // A condition on the document id that the expression implies.
  std::optional<ScalarExpr> id_guard;

  friend bool operator==(const CompiledExprInner&, const CompiledExprInner&) = default;
};

class CompiledExpr {
 public:
  explicit CompiledExpr(CompiledExprInner inner) : inner_(std::move(inner)) {}
  explicit CompiledExpr(ScalarExpr expr) : inner_{std::move(expr), {}, OnUnknownType::Register, std::nullopt} {}

  // The document id (prints "`_id`"), for id scans.
  static CompiledExpr from_id();
  // The literal TRUE.
  static CompiledExpr true_expr();

  const CompiledExprInner& inner() const noexcept { return inner_; }
  // Mutable access forgets the hash, so a changed expression is hashed afresh.
  CompiledExprInner& inner_mut() noexcept {
    cached_hash_.reset();
    return inner_;
  }
  const ScalarExpr& expr() const noexcept { return inner_.expr; }

  CompiledExprInner into_inner() && { return std::move(inner_); }
  ScalarExpr into_expr() && { return std::move(inner_.expr); }

  // The expression's stable hash (SipHash-1-3, zero keys), computed once.
  std::uint64_t hash() const {
    return cached_hash_.get_or_compute([this] { return inner_.expr.stable_hash(); });
  }
  const LazyHash& cached_hash() const noexcept { return cached_hash_; }

  // Known, differing hashes reject at once; otherwise the parts decide.
  friend bool operator==(const CompiledExpr& a, const CompiledExpr& b) {
    return a.cached_hash_ == b.cached_hash_ && a.inner_ == b.inner_;
  }

 private:
  LazyHash cached_hash_;
  CompiledExprInner inner_;
};

}  // namespace zelto::zql_shared

template <>
struct std::hash<zelto::zql_shared::CompiledExpr> {
  std::size_t operator()(const zelto::zql_shared::CompiledExpr& e) const { return e.hash(); }
};
