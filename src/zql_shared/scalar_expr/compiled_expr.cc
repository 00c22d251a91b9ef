/*
 * Copies, reads and compares lazily computed hashes, and builds the two ready-made expressions;
 * none of the LazyHash functions here starts a computation.
 */
#include "zql_shared/scalar_expr/compiled_expr.h"

namespace zelto::zql_shared {

LazyHash::LazyHash(const LazyHash& o) noexcept {
  if (auto v = o.get()) {
    // Relaxed stores are enough because no other thread can see an object still under
    // construction.
    value_.store(*v, std::memory_order_relaxed);
    state_.store(kDone, std::memory_order_relaxed);
  }
}

LazyHash& LazyHash::operator=(const LazyHash& o) noexcept {
  if (this == &o) return *this;
  if (auto v = o.get()) {
    value_.store(*v, std::memory_order_relaxed);
    state_.store(kDone, std::memory_order_release);
  } else {
    state_.store(kEmpty, std::memory_order_relaxed);
  }
  return *this;
}

std::optional<std::uint64_t> LazyHash::get() const noexcept {
  // Acquire pairs with the release store of kDone, making the value stored before it visible.
  if (state_.load(std::memory_order_acquire) != kDone) return std::nullopt;
  return value_.load(std::memory_order_relaxed);
}

bool operator==(const LazyHash& a, const LazyHash& b) noexcept {
  const auto x = a.get();
  const auto y = b.get();
  // True may mean merely "not known to differ", so callers must still compare the contents.
  return !x || !y || *x == *y;
}

CompiledExpr CompiledExpr::from_id() { return CompiledExpr(ScalarExpr(ScalarExpr::GetDocumentId{})); }

CompiledExpr CompiledExpr::true_expr() { return CompiledExpr(ScalarExpr::literal(types::Value(true))); }

}  // namespace zelto::zql_shared
