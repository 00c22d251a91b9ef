/*
 * Chooses between evaluated arguments by their presence, and publishes the name table for the
 * whole family. Arguments arrive by value in a vector, so the chosen one is moved out to the
 * caller instead of being copied. The bodies index args on the strength of the minimum counts
 * declared in the header, so lowering a bound there calls for a size check here. Names map to
 * constant objects, two names may share one, and conditionals() exposes the table as a span.
 */
#include "zql_shared/scalar_expr/functions/values/conditionals.h"

#include <array>

#include "types/value/value_ord.h"
#include "zql_shared/scalar_expr/functions/families.h"

namespace zelto::zql_shared::functions {

using types::Value;

namespace {

EvalValue boolean_value(bool b) { return EvalValue(Value(b)); }
EvalValue null_result() { return EvalValue(Value::null()); }
bool present(const EvalValue& v) { return !v.is_missing() && !v.is_null(); }

// Whether nullif/missingif keep their first argument: both present and structurally different.
bool keeps_first(const std::vector<EvalValue>& args) {
  // The presence tests come first because get() gives a null pointer for MISSING, which must not
  // be dereferenced.
  return present(args[0]) && present(args[1]) && !(*args[0].get() == *args[1].get());
}

}  // namespace

EvalResult Coalesce::eval(std::vector<EvalValue> args, const EvalContext*) const {
  for (auto& a : args) {
    if (present(a)) return std::move(a);
  }
  return null_result();
}

EvalResult IfMissing::eval(std::vector<EvalValue> args, const EvalContext*) const {
  for (auto& a : args) {
    if (!a.is_missing()) return std::move(a);
  }
  return null_result();
}

EvalResult IfNull::eval(std::vector<EvalValue> args, const EvalContext*) const {
  for (auto& a : args) {
    if (a.is_missing()) return EvalValue::missing();
    if (!a.is_null()) return std::move(a);
  }
  return null_result();
}

EvalResult Nvl::eval(std::vector<EvalValue> args, const EvalContext*) const {
  const bool x_present = present(args[0]);
  // The size test has to precede args[2], which exists only in the three-argument form.
  if (args.size() == 2) return std::move(x_present ? args[0] : args[1]);
  return std::move(x_present ? args[1] : args[2]);
}

EvalResult Decode::eval(std::vector<EvalValue> args, const EvalContext*) const {
  const Value* expr = args[0].get();
  if (!expr) return EvalValue::missing();
  const std::size_t n = args.size();
  // expr plus whole pairs makes an odd count, so an even count leaves a default at the end. With 4
  // arguments pairs_end is 3, the loop tests only i = 1, and args[3] is the default.
  const bool has_default = n % 2 == 0;
  const std::size_t pairs_end = has_default ? n - 1 : n;
  auto or_null = [](EvalValue& v) { return v.is_missing() ? null_result() : std::move(v); };
  for (std::size_t i = 1; i + 1 < pairs_end; i += 2) {
    const Value* search = args[i].get();
    // A null pointer here is a MISSING search, which cannot be dereferenced for the comparison
    // below.
    if (!search) continue;
    if (types::zql_collate(*expr, *search) == std::strong_ordering::equal) return or_null(args[i + 1]);
  }
  if (has_default) return or_null(args[n - 1]);
  return null_result();
}

EvalResult NullIf::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (keeps_first(args)) return std::move(args[0]);
  return null_result();
}

EvalResult MissingIf::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (keeps_first(args)) return std::move(args[0]);
  return EvalValue::missing();
}

EvalResult IsNull::eval(std::vector<EvalValue> args, const EvalContext*) const { return boolean_value(args[0].is_null()); }

EvalResult IsMissing::eval(std::vector<EvalValue> args, const EvalContext*) const {
  return boolean_value(args[0].is_missing());
}

EvalResult IsMissingOrNull::eval(std::vector<EvalValue> args, const EvalContext*) const {
  return boolean_value(!present(args[0]));
}

namespace {

// These objects have static storage because kEntries keeps their addresses.
const Coalesce kCoalesce;
const IfMissing kIfMissing;
const IfNull kIfNull;
const Nvl kNvl;
const Decode kDecode;
const NullIf kNullIf;
const MissingIf kMissingIf;
const IsNull kIsNull;
const IsMissing kIsMissing;
const IsMissingOrNull kIsMissingOrNull;
const IsNumber kIsNumber;
const IsString kIsString;
const IsBoolean kIsBoolean;
const Type kType;
const JsonType kJsonType;
const Cast kCast;
const ToJson kToJson;
const FromJson kFromJson;
const RequestInfo kRequestInfo;

// A new function of the family needs an object above and a row here; to_array takes the length
// from the rows.
const auto kEntries = std::to_array<FunctionEntry>({
    {"request_info", &kRequestInfo},
    {"coalesce", &kCoalesce},
    {"decode", &kDecode},
    {"ifmissing", &kIfMissing},
    // The same object as "coalesce": NULL is skipped too, unlike what the name suggests.
    {"ifmissingornull", &kCoalesce},
    {"ifnull", &kIfNull},
    {"ismissing", &kIsMissing},
    {"ismissingornull", &kIsMissingOrNull},
    {"isnull", &kIsNull},
    {"missingif", &kMissingIf},
    {"nullif", &kNullIf},
    {"nvl", &kNvl},
    {"serialize_json", &kToJson},
    {"deserialize_json", &kFromJson},
    {"cast", &kCast},
    {"is_boolean", &kIsBoolean},
    {"is_number", &kIsNumber},
    {"is_string", &kIsString},
    {"json_type", &kJsonType},
    {"type", &kType},
});

}  // namespace

}  // namespace zelto::zql_shared::functions

namespace zelto::zql_shared::functions::families {

// The unnamed namespace that holds kEntries is reachable through functions:: within this source
// file. The span owns nothing and stays valid because the array has static storage.
std::span<const FunctionEntry> conditionals() { return functions::kEntries; }

}  // namespace zelto::zql_shared::functions::families
