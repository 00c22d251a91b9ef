// The functions that choose between values by their presence (NULL and MISSING handling), test
// and name a value's kind, convert a value to another kind (cast), move between values and JSON
// text, and report the current request.
//
// None fails except cast (a type name that is not a known text), deserialize_json (an argument
// that is not text, or text that is not JSON) and serialize_json (a writer failure): conversions
// that are not possible give MISSING, and the presence functions accept every kind.
#pragma once

#include <cstdint>

#include "zql_shared/scalar_expr/functions/functions.h"

namespace zelto::zql_shared::functions {

// Bounds and index property shared by the functions of this family. `IndexScan` is false for
// those that can turn a MISSING argument they examine into something other than MISSING, since
// an index holds no entry for a document that lacks the path.
template <std::int32_t Min, std::int32_t Max, bool IndexScan = true>
class ConditionalFunction : public ScalarFunction {
 public:
  std::int32_t min_args() const override { return Min; }
  std::int32_t max_args() const override { return Max; }
  bool allows_index_scan_on_args() const override { return IndexScan; }
};

inline constexpr std::int32_t kAnyCount = INT32_MAX;

// ---- Presence (conditionals.cc) ----

// The first argument that is neither MISSING nor NULL; NULL when there is none. Also the
// object of "ifmissingornull".
class Coalesce final : public ConditionalFunction<1, kAnyCount, false> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
// The first argument that is not MISSING (possibly NULL); NULL when all are MISSING.
class IfMissing final : public ConditionalFunction<1, kAnyCount, false> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
// NULLs are skipped, a MISSING ends the scan with MISSING; NULL when all are NULL.
class IfNull final : public ConditionalFunction<1, kAnyCount, true> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
// (x, y): x when present, else y. (x, y, z): y when x is present, else z. The chosen argument
// is returned as it is, NULL or MISSING included.
class Nvl final : public ConditionalFunction<2, 3, false> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
// expr, then (search, result) pairs, then an optional default (present when the count is even).
// A search matches under collation equality (2 matches 2.0, NULL matches NULL); a MISSING
// search is skipped; a MISSING expr gives MISSING; a MISSING result or default gives NULL.
class Decode final : public ConditionalFunction<3, kAnyCount, false> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
// (a, b): NULL when either is MISSING or NULL or when they are structurally equal (1 and 1.0
// differ); otherwise a.
class NullIf final : public ConditionalFunction<2, 2, false> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
// As NullIf, with MISSING in place of NULL.
class MissingIf final : public ConditionalFunction<2, 2, true> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
class IsNull final : public ConditionalFunction<1, 1, false> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
class IsMissing final : public ConditionalFunction<1, 1, false> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
class IsMissingOrNull final : public ConditionalFunction<1, 1, false> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};

// ---- Kinds (types_kind.cc) ----

// MISSING gives MISSING, NULL gives NULL, otherwise whether the value is of the tested kind.
class IsNumber final : public ConditionalFunction<1, 1> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
class IsString final : public ConditionalFunction<1, 1> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
class IsBoolean final : public ConditionalFunction<1, 1> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
// The kind's name: "integer" for both integer kinds, "float", "missing" for MISSING, ...
class Type final : public ConditionalFunction<1, 1, false> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
// The kind's JSON name: "number" for the three number kinds, "null" for NULL and MISSING, ...
class JsonType final : public ConditionalFunction<1, 1, false> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};

// ---- Conversion (conversion_cast.cc, conversion_json.cc) ----

// (value, type name): the value converted to string, integer, float, boolean or binary; the
// type name is one of the exact abbreviations of those words that the function accepts.
class Cast final : public ConditionalFunction<2, 2> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
// Compact JSON text of any present value; non-finite floats are written as null.
class ToJson final : public ConditionalFunction<1, 1> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
// The value of one JSON text (blanks around it allowed). Nesting is bounded by the reader, so
// deep text from a peer fails instead of exhausting the stack.
class FromJson final : public ConditionalFunction<1, 1> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};

// ---- Request (conditionals_request_info.cc) ----

// {"app_id", "request_id", "start_time"} of the evaluation context; MISSING without one.
class RequestInfo final : public ConditionalFunction<0, 0> {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};

}  // namespace zelto::zql_shared::functions
