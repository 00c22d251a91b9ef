/*
 * Evaluates the logical operators, the comparisons, BETWEEN and the two forms of IN under logic
 * with TRUE, FALSE, NULL and MISSING. Operands arrive already evaluated. AND, OR and NOT read them
 * through implicit_cast_to_bool, while the others rest on zql_partial_cmp and turn its outcome
 * into a result. Both forms of IN share scan_elements, but InExpr can answer from a list kept in
 * the evaluation context instead.
 */
#include "zql_shared/scalar_expr/functions/operators.h"

#include "zql_shared/eval_context.h"

namespace zelto::zql_shared::functions {

using types::CmpOutcome;
using types::ComparisonOp;
using types::Value;

namespace {

EvalValue boolean(bool b) { return EvalValue(Value(b)); }
EvalValue null() { return EvalValue(Value::null()); }
EvalValue truth(std::optional<bool> t) { return t ? boolean(*t) : null(); }

// A comparison's outcome as a result: incomparable kinds give MISSING.
EvalValue outcome_value(CmpOutcome o) {
  switch (o) {
    case CmpOutcome::True: return boolean(true);
    case CmpOutcome::False: return boolean(false);
    case CmpOutcome::Null: return null();
    case CmpOutcome::Incomparable: return EvalValue::missing();
  }
  return EvalValue::missing();
}

EvalError in_error(const std::vector<EvalValue>& args) { return EvalError::wrong_arguments("IN", debug_string(args)); }

// Compares the needle with each element (no early exit): TRUE on a match, NULL for a MISSING
// element or a NULL comparison unless a match was found, an error for an incomparable element.
EvalResult scan_elements(const Value& needle, std::span<const EvalValue> elements, const std::vector<EvalValue>& all) {
  // True is sticky and Null replaces only False, so the order of elements does not matter: 1 IN
  // (NULL, 1) and 1 IN (1, NULL) are both TRUE, and 1 IN (2, NULL) is NULL.
  enum class R { False, True, Null } running = R::False;
  for (const EvalValue& e : elements) {
    const Value* v = e.get();
    if (!v) {
      if (running != R::True) running = R::Null;
      continue;
    }
    switch (types::zql_partial_cmp(ComparisonOp::Eq, needle, *v).outcome) {
      // This fails even after a match, which is why the loop does not stop at the first one.
      case CmpOutcome::Incomparable: return std::unexpected(in_error(all));
      case CmpOutcome::True: running = R::True; break;
      case CmpOutcome::Null:
        if (running != R::True) running = R::Null;
        break;
      case CmpOutcome::False: break;
    }
  }
  switch (running) {
    case R::True: return boolean(true);
    case R::Null: return null();
    case R::False: break;
  }
  return boolean(false);
}

}  // namespace

// Three outcomes: a bool, an empty optional for NULL, or an error. Numbers and strings are not
// read as truth values, so 1 fails.
std::expected<std::optional<bool>, EvalError> implicit_cast_to_bool(const Value& v) {
  if (const bool* b = v.if_bool()) return std::optional<bool>(*b);
  if (v.is_null()) return std::optional<bool>();
  return std::unexpected(EvalError::wrong_arguments("Implicit bool cast", v.debug_string()));
}

// AND and OR over the operands evaluated, last first: `dominant` (FALSE for AND, TRUE for OR)
// decides at once; otherwise NULL wins over MISSING for OR and MISSING over NULL for AND.
static EvalResult junction(const std::vector<EvalValue>& args, bool dominant) {
  bool missing = false;
  bool null_seen = false;
  // The order decides which errors surface. For 5 AND FALSE the FALSE is met first and ends the
  // loop; for FALSE AND 5 the 5 is met first and fails.
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    const Value* v = it->get();
    if (!v) {
      missing = true;
      continue;
    }
    auto t = implicit_cast_to_bool(*v);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!*t) {
      null_seen = true;
    } else if (**t == dominant) {
      return boolean(dominant);
    }
  }
  if (dominant) {
    if (null_seen) return null();
    if (missing) return EvalValue::missing();
  } else {
    if (missing) return EvalValue::missing();
    if (null_seen) return null();
  }
  // Reached when each operand was the non-dominant bool, or there were none: an empty AND is TRUE,
  // an empty OR is FALSE.
  return boolean(!dominant);
}

EvalResult And::eval(std::vector<EvalValue> args, const EvalContext*) const { return junction(args, false); }

EvalResult Or::eval(std::vector<EvalValue> args, const EvalContext*) const { return junction(args, true); }

// NULL stays NULL; no operand or a MISSING one gives MISSING.
EvalResult Not::eval(std::vector<EvalValue> args, const EvalContext*) const {
  const Value* v = args.empty() ? nullptr : args[0].get();
  if (!v) return EvalValue::missing();
  auto t = implicit_cast_to_bool(*v);
  if (!t) return std::unexpected(std::move(t.error()));
  return truth(*t ? std::optional<bool>(!**t) : std::nullopt);
}

EvalResult ComparisonFunction::eval(std::vector<EvalValue> args, const EvalContext* ctx) const {
  if (args.size() < 2) return EvalValue::missing();
  return eval_pair(std::move(args[0]), std::move(args[1]), ctx);
}

EvalResult ComparisonFunction::eval_pair(EvalValue a, EvalValue b, const EvalContext*) const {
  // Must come before the dereferences below, since get() is null for MISSING.
  if (a.is_missing() || b.is_missing()) return EvalValue::missing();
  return outcome_value(types::zql_partial_cmp(op_, *a.get(), *b.get()).outcome);
}

EvalResult Between::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (args.size() < 3) return EvalValue::missing();
  for (const auto& a : args) {
    if (a.is_missing()) return EvalValue::missing();
  }
  const CmpOutcome low = types::zql_partial_cmp(ComparisonOp::Ge, *args[0].get(), *args[1].get()).outcome;
  // Only a TRUE lower test leads on to the upper one. A NULL or incomparable lower bound decides
  // the result alone.
  if (low != CmpOutcome::True) return outcome_value(low);
  return outcome_value(types::zql_partial_cmp(ComparisonOp::Le, *args[0].get(), *args[2].get()).outcome);
}

EvalResult In::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (args.empty() || args[0].is_missing()) return EvalValue::missing();
  // A NULL needle gives NULL even when the list is empty.
  if (args[0].is_null()) return null();
  return scan_elements(*args[0].get(), std::span<const EvalValue>(args).subspan(1), args);
}

EvalResult InExpr::eval(std::vector<EvalValue> args, const EvalContext* ctx) const {
  if (args.size() < 2 || args[0].is_missing()) return EvalValue::missing();
  if (args[0].is_null()) return null();
  if (args[1].is_missing()) return EvalValue::missing();
  const Value::Array* array = args[1].get()->if_array();
  if (!array) return std::unexpected(in_error(args));
  const Value& needle = *args[0].get();
  // Key 0 means that no list is kept. A kept list is found by its key alone, so within one context
  // a key must stand for one list.
  if (ctx && list_key_ != 0 && array->size() >= kMinCachedElements) {
    auto hit = ctx->match_in_list(list_key_, needle);
    if (!hit) {
      ctx->add_in_list(list_key_, *array);
      hit = ctx->match_in_list(list_key_, needle);
    }
    return boolean(hit.value_or(false));
  }
  std::vector<EvalValue> elements;
  elements.reserve(array->size());
  // The elements refer to values inside args[1], which stays alive until the scan returns.
  for (const Value& e : *array) elements.push_back(EvalValue::borrowed(e));
  return scan_elements(needle, elements, args);
}

}  // namespace zelto::zql_shared::functions
