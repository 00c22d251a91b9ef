/*
 * Evaluates the object functions and lists them in the table that the function registry reads. An
 * eval first examines its arguments from left to right, and the first unsuitable one gives the
 * answer: MISSING, NULL or a wrong-arguments error. Functions that change an object then take the
 * first argument as an owned value, edit it and return it; this must come after the checks,
 * because the error text prints the arguments. object_content works in two stages: its options are
 * merged into one set, then a recursive walk lists the members with their paths.
 */
#include "zql_shared/scalar_expr/functions/collections/object.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "configuration/lowercase.h"
#include "types/value/value_hash.h"
#include "types/value/value_ord.h"
#include "zql_shared/scalar_expr/functions/families.h"

namespace zelto::zql_shared::functions::object {

using types::Value;

namespace {

// Prints all the arguments, not just the offending one, so it has to run while they are still
// intact, before take_object has moved one out.
EvalError wrong(std::string_view name, const std::vector<EvalValue>& args) {
  return EvalError::wrong_arguments(std::string(name), debug_string(args));
}

enum class Kind { Object, String, Bool };

// Has one case per Kind; a new Kind needs its case here.
bool is_kind(const Value& v, Kind k) {
  switch (k) {
    case Kind::Object: return v.is_object();
    case Kind::String: return v.is_string();
    case Kind::Bool: return v.is_bool();
  }
  // Reached only for a value outside the enumerators, which then matches nothing.
  return false;
}

// One argument examined: MISSING gives MISSING; NULL gives NULL when `null_decides`, else it is
// a wrong kind like any other kind than `k`. Nothing when the argument passes.
std::optional<EvalResult> unless_kind(std::string_view name, const std::vector<EvalValue>& args, std::size_t i, Kind k,
                                      bool null_decides = true) {
  // A null pointer stands for MISSING. The index is not checked here, so optional arguments need a
  // size check before the call, as object_key_flag does.
  const Value* v = args[i].get();
  if (!v) return EvalValue::missing();
  if (null_decides && v->is_null()) return EvalValue(Value::null());
  // The outer optional is filled in all three returns above and here, so a caller tests it for an
  // early answer and passes that on unchanged, be it a value or an error.
  if (!is_kind(*v, k)) return std::unexpected(wrong(name, args));
  return std::nullopt;
}

// Valid only after unless_kind has passed this argument as an object. The reference points into
// args and must not be used once take_object has emptied that argument.
const Value::Object& object_at(const std::vector<EvalValue>& args, std::size_t i) { return args[i].get()->object_ref(); }
const std::string& string_at(const std::vector<EvalValue>& args, std::size_t i) { return args[i].get()->string_ref(); }

// The object of an argument as an owned copy: moved out when the argument owns it.
Value::Object take_object(EvalValue& arg) {
  // The argument is spent after this call. Anything still needed from it, the error text included,
  // must be read earlier.
  auto owned = std::move(arg).into_eval_value();
  return std::move(owned.get()->object_ref());
}

EvalValue object_result(Value::Object o) { return EvalValue(Value::object(std::move(o))); }

// The object, the key and the optional flag at `flag_at` (object_set, object_unset), in that
// order; the flag decides on MISSING only (NULL is a wrong kind) and is false when not given.
std::expected<bool, EvalResult> object_key_flag(std::string_view name, const std::vector<EvalValue>& args,
                                                std::size_t flag_at) {
  // The error side carries a complete EvalResult and not an EvalError, because MISSING and NULL
  // are early answers too.
  if (auto r = unless_kind(name, args, 0, Kind::Object)) return std::unexpected(std::move(*r));
  if (auto r = unless_kind(name, args, 1, Kind::String)) return std::unexpected(std::move(*r));
  // The flag is optional: object_set called with three arguments has no index 3, so the flag is
  // false.
  if (args.size() <= flag_at) return false;
  if (auto r = unless_kind(name, args, flag_at, Kind::Bool, false)) return std::unexpected(std::move(*r));
  // The pointer cannot be null here, as the argument has just passed as a Bool.
  return *args[flag_at].get()->if_bool();
}

}  // namespace

// Arguments are the object, the key, the new value and an optional flag that allows an existing
// key to be replaced.
EvalResult ObjectSet::eval(std::vector<EvalValue> args, const EvalContext*) const {
  static constexpr std::string_view kObjectName = "object_set";
  auto replace = object_key_flag(kObjectName, args, 3);
  if (!replace) return std::move(replace.error());
  std::string key = string_at(args, 1);
  // Without the flag an existing key is an error even if the new value is MISSING, since this test
  // comes before the value is looked at.
  if (!*replace && object_at(args, 0).contains(key)) return std::unexpected(wrong(kObjectName, args));
  Value::Object out = take_object(args[0]);
  // A MISSING value means removal, while NULL is an ordinary value and is stored. With the flag
  // true, {"a":1} and key "a" become {} for MISSING and {"a":null} for NULL.
  if (const Value* v = args[2].get()) {
    out.insert_or_assign(std::move(key), *v);
  } else {
    // Erasing an absent key does nothing, so the object comes back unchanged in that case.
    out.erase(key);
  }
  return object_result(std::move(out));
}

// The optional flag at index 2 decides what an absent key means: an error when it is false or not
// given, an unchanged object when it is true.
EvalResult ObjectUnset::eval(std::vector<EvalValue> args, const EvalContext*) const {
  static constexpr std::string_view kObjectName = "object_unset";
  auto ignore_absent = object_key_flag(kObjectName, args, 2);
  if (!ignore_absent) return std::move(ignore_absent.error());
  const std::string key = string_at(args, 1);
  if (!*ignore_absent && !object_at(args, 0).contains(key)) return std::unexpected(wrong(kObjectName, args));
  Value::Object out = take_object(args[0]);
  out.erase(key);
  return object_result(std::move(out));
}

EvalResult ObjectField::eval(std::vector<EvalValue> args, const EvalContext*) const {
  static constexpr std::string_view kObjectName = "object_field";
  if (auto r = unless_kind(kObjectName, args, 0, Kind::Object)) return std::move(*r);
  if (auto r = unless_kind(kObjectName, args, 1, Kind::String)) return std::move(*r);
  const Value::Object& o = object_at(args, 0);
  auto it = o.find(string_at(args, 1));
  // An absent key gives MISSING, which keeps it apart from a key that is present with the value
  // NULL.
  if (it == o.end()) return EvalValue::missing();
  return EvalValue(it->second);
}

EvalResult ObjectKeys::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (auto r = unless_kind("object_keys", args, 0, Kind::Object)) return std::move(*r);
  Value::Array keys;
  keys.reserve(object_at(args, 0).size());
  // Follows the object's own iteration order, as ObjectValues does, so the key and the value at
  // the same index belong together.
  for (const auto& [k, v] : object_at(args, 0)) keys.emplace_back(k);
  return EvalValue(Value::array(std::move(keys)));
}

EvalResult ObjectValues::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (auto r = unless_kind("object_values", args, 0, Kind::Object)) return std::move(*r);
  // Owning the object lets the loop move the members out instead of copying each one.
  Value::Object o = take_object(args[0]);
  Value::Array values;
  values.reserve(o.size());
  for (auto& [k, v] : o) values.push_back(std::move(v));
  return EvalValue(Value::array(std::move(values)));
}

EvalResult ObjectLength::eval(std::vector<EvalValue> args, const EvalContext*) const {
  if (auto r = unless_kind("object_length", args, 0, Kind::Object)) return std::move(*r);
  // Counts the top-level members; what is nested inside them adds nothing.
  return EvalValue(Value::u64(object_at(args, 0).size()));
}

// Adds up the bytes of keys and values through all levels; the containers themselves cost nothing,
// so {} is 0. For {"ab":[1,true],"c":"xyz"} the sum is 2 + (8 + 1) for the first member and 1 + 3
// for the second, 15 in all.
EvalResult ObjectSize::eval(std::vector<EvalValue> args, const EvalContext*) const {
  static constexpr std::string_view kObjectName = "object_size";
  if (auto r = unless_kind(kObjectName, args, 0, Kind::Object)) return std::move(*r);
  // Checked sums: a wrapped size would be a wrong answer, not a large one.
  struct Sizer {
    // Once set it stays set, so one check after the whole walk is enough.
    bool overflow = false;
    std::uint64_t add(std::uint64_t a, std::uint64_t b) {
      std::uint64_t s = 0;
      // The builtin stores the wrapped sum and reports the overflow, so the recursion can go on
      // without an error path at every level.
      if (__builtin_add_overflow(a, b, &s)) overflow = true;
      return s;
    }
    // Calls itself for each nested container, so the stack depth follows the nesting of the value.
    std::uint64_t value_size(const Value& v) {
      switch (v.kind()) {
        case types::ValueKind::Object: {
          std::uint64_t total = 0;
          for (const auto& [k, m] : v.object_ref()) total = add(total, add(k.size(), value_size(m)));
          return total;
        }
        case types::ValueKind::Array: {
          std::uint64_t total = 0;
          for (const Value& e : v.array_ref()) total = add(total, value_size(e));
          return total;
        }
        case types::ValueKind::U64:
        case types::ValueKind::I64:
        case types::ValueKind::F64: return 8;
        // This is a length in bytes, not characters: a two-byte UTF-8 letter counts 2.
        case types::ValueKind::String: return v.string_ref().size();
        case types::ValueKind::Binary: return v.binary_ref().size();
        case types::ValueKind::Bool:
        case types::ValueKind::Null: return 1;
      }
      return 0;
    }
  } sizer;
  const std::uint64_t size = sizer.value_size(*args[0].get());
  if (sizer.overflow) return std::unexpected(EvalError::overflow(std::string(kObjectName), debug_string(args)));
  return EvalValue(Value::u64(size));
}

EvalResult ObjectConcat::eval(std::vector<EvalValue> args, const EvalContext*) const {
  static constexpr std::string_view kObjectName = "object_concat";
  // Every argument decides before anything is merged, so a late NULL costs no copying.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The leftmost unsuitable argument wins: NULL before MISSING gives NULL, and the other way
    // round gives MISSING.
    if (auto r = unless_kind(kObjectName, args, i, Kind::Object)) return std::move(*r);
  }
  Value::Object out = take_object(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Later arguments win on equal keys: {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}. The merge
    // is shallow, so an object under a shared key is replaced as a whole.
    for (const auto& [k, v] : object_at(args, i)) out.insert_or_assign(k, v);
  }
  return object_result(std::move(out));
}

EvalResult ObjectRename::eval(std::vector<EvalValue> args, const EvalContext*) const {
  static constexpr std::string_view kObjectName = "object_rename";
  if (auto r = unless_kind(kObjectName, args, 0, Kind::Object)) return std::move(*r);
  if (auto r = unless_kind(kObjectName, args, 1, Kind::String)) return std::move(*r);
  if (auto r = unless_kind(kObjectName, args, 2, Kind::String)) return std::move(*r);
  // Renaming a key that is not there is an error, which also guarantees that the find below has a
  // hit.
  if (!object_at(args, 0).contains(string_at(args, 1))) return std::unexpected(wrong(kObjectName, args));
  const std::string old_key = string_at(args, 1);
  std::string new_key = string_at(args, 2);
  Value::Object out = take_object(args[0]);
  auto it = out.find(old_key);
  Value moved = std::move(it->second);
  // The old entry goes before the new one is written. When both names are the same, the value is
  // put back under its name; in the reverse order the erase would remove it. If the new name
  // already exists, its value is overwritten: renaming "a" to "b" in {"a":1,"b":2} gives {"b":1}.
  out.erase(it);
  out.insert_or_assign(std::move(new_key), std::move(moved));
  return object_result(std::move(out));
}

namespace {

enum class Output { Fields, Keys, Values };
// No lists the top-level members alone, Yes adds what lies inside them, and Only leaves out a
// container whose content produced entries of its own.
enum class Nested { No, Yes, Only };

// Collects the options of all arguments. Each setting is optional so that "not given" differs from
// the default: repeating a choice is accepted, contradicting an earlier one makes the setter
// return false.
struct ContentOptions {
  std::optional<Output> output;
  std::optional<Nested> nested;  // Yes or Only once set; "no" records nothing
  std::optional<bool> subscripts;

  bool set_output(Output o) {
    if (output && *output != o) return false;
    output = o;
    return true;
  }
  bool set_nested(Nested n) {
    // Because "no" is not remembered, it is refused after "yes" or "only" but does not block
    // either of them later.
    if (n == Nested::No) return !nested;
    if (nested && *nested != n) return false;
    nested = n;
    return true;
  }
  bool set_subscripts(bool s) {
    // Here false is remembered as well, so an explicit false followed by the word "subscripts" is
    // a conflict.
    if (subscripts && *subscripts != s) return false;
    subscripts = s;
    return true;
  }

  // A string option, lower-cased: false when unknown or in conflict.
  bool read_word(const std::string& word) {
    if (word == "keys") return set_output(Output::Keys);
    if (word == "fields") return set_output(Output::Fields);
    if (word == "values") return set_output(Output::Values);
    if (word == "nested") return set_nested(Nested::Yes);
    if (word == "nested-only") return set_nested(Nested::Only);
    if (word == "subscripts") return set_subscripts(true);
    return false;
  }

  // An option object, member by member in key order.
  bool read_object(const Value::Object& o) {
    for (const auto& [raw_key, v] : o) {
      // Two keys that differ only in case are both read as the same option, so their values must
      // agree.
      const std::string key = configuration::unicode_lowercase(raw_key);
      // The one option with a boolean value, handled before the test below that rejects anything
      // but strings.
      if (key == "subscripts") {
        const bool* b = v.if_bool();
        if (!b || !set_subscripts(*b)) return false;
        continue;
      }
      const std::string* raw_text = v.if_string();
      if (!raw_text) return false;
      const std::string text = configuration::unicode_lowercase(*raw_text);
      // Stays false for an unknown option name, an unknown word and a conflict alike, so all three
      // are refused at the same place.
      bool ok = false;
      if (key == "output") {
        if (text == "keys") ok = set_output(Output::Keys);
        if (text == "fields") ok = set_output(Output::Fields);
        if (text == "values") ok = set_output(Output::Values);
      } else if (key == "nested") {
        if (text == "no") ok = set_nested(Nested::No);
        if (text == "yes") ok = set_nested(Nested::Yes);
        if (text == "only") ok = set_nested(Nested::Only);
      }
      if (!ok) return false;
    }
    return true;
  }
};

// Walks a value depth first and appends one entry per listed member. The prefix handed down
// already ends with its separator, so a step only adds its own key or subscript.
class ContentWalk {
 public:
  ContentWalk(Output output, Nested nested, bool subscripts) : output_(output), nested_(nested), subscripts_(subscripts) {}

  // Scalars add nothing: a member is listed by walk_member, which knows its key, and array
  // elements that are scalars have no key to list.
  void process(const std::string& prefix, const Value& value, Value::Array& out) const {
    if (const Value::Object* o = value.if_object()) {
      for (const auto& [key, member] : *o) walk_member(prefix, key, member, out);
    } else if (const Value::Array* a = value.if_array()) {
      walk_array(prefix, *a, out);
    }
  }

 private:
  void walk_member(const std::string& prefix, const std::string& key, const Value& member, Value::Array& out) const {
    std::string path = prefix;
    // A key that contains a dot is put in backquotes, since the dot also separates the steps of a
    // path.
    if (key.find('.') != std::string::npos) {
      path += '`';
      path += key;
      path += '`';
    } else {
      path += key;
    }
    Value::Array inner;
    // The content is collected first, into its own array, because whether the container is listed
    // can depend on whether anything was found in it.
    if ((member.is_object() || member.is_array()) && nested_ != Nested::No) {
      // The dot is added for objects only; arrays put their subscript straight after the name,
      // giving a.b but a[0].b.
      process(member.is_object() ? path + "." : path, member, inner);
    }
    // With Only, an empty object or an array of scalars is still listed, as nothing inside stands
    // for it. {"a":{"b":1},"c":[]} lists a.b and c, but not a.
    if (nested_ != Nested::Only || inner.empty()) emit(std::move(path), member, out);
    // Appended after the container, so a parent precedes its content although the content was
    // gathered earlier.
    std::move(inner.begin(), inner.end(), std::back_inserter(out));
  }

  void walk_array(const std::string& prefix, const Value::Array& elements, Value::Array& out) const {
    // With subscripts every element has its own path, a[0].b and a[1].b, and all entries are kept,
    // even equal ones when only values are listed.
    if (subscripts_) {
      for (std::size_t i = 0; i < elements.size(); ++i) {
        process(prefix + "[" + std::to_string(i) + "].", elements[i], out);
      }
      return;
    }
    // Items repeated across the elements are listed once, where they first appear. Positions in
    // `out` by stable hash, so the check stays linear.
    const std::string element_prefix = prefix + "[*].";
    // Maps a hash to the positions of the kept items that have it. Positions stay valid while out
    // grows, where pointers into it might not.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> taken;
    for (const Value& e : elements) {
      Value::Array items;
      process(element_prefix, e, items);
      for (Value& item : items) {
        auto& same_hash = taken[types::stable_hash_xxh3_64(item)];
        // An equal hash only makes an item a candidate; the comparison decides, so two different
        // items with the same hash are both kept. For "a" holding [{"b":1},{"b":1},{"b":2}],
        // fields output keeps a[*].b with 1 and with 2, and keys output keeps a[*].b once.
        const bool repeat = std::ranges::any_of(
            same_hash, [&](std::size_t at) { return types::old_builder_query_collate(out[at], item) == 0; });
        if (repeat) continue;
        // Must come before the push_back: the current size is the index the item is about to get.
        same_hash.push_back(out.size());
        out.push_back(std::move(item));
      }
    }
  }

  void emit(std::string path, const Value& member, Value::Array& out) const {
    switch (output_) {
      // Each entry is an object of its own with the path as its single key, for example {"a.b":1}.
      case Output::Fields: {
        Value::Object one;
        one.emplace(std::move(path), member);
        out.push_back(Value::object(std::move(one)));
        return;
      }
      case Output::Keys: out.emplace_back(std::move(path)); return;
      case Output::Values: out.push_back(member); return;
    }
  }

  Output output_;
  Nested nested_;
  bool subscripts_;
};

}  // namespace

EvalResult ObjectContent::eval(std::vector<EvalValue> args, const EvalContext*) const {
  static constexpr std::string_view kObjectName = "object_content";
  if (auto r = unless_kind(kObjectName, args, 0, Kind::Object)) return std::move(*r);
  ContentOptions options;
  // Options are read in order and the first one that is MISSING, NULL or refused decides, so a bad
  // word before a NULL is an error and not NULL.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Value* v = args[i].get();
    if (!v) return EvalValue::missing();
    if (v->is_null()) return EvalValue(Value::null());
    // Stays false for an option that is neither a string nor an object, a number for instance.
    bool ok = false;
    if (const std::string* word = v->if_string()) {
      ok = options.read_word(configuration::unicode_lowercase(*word));
    } else if (const Value::Object* o = v->if_object()) {
      ok = options.read_object(*o);
    }
    if (!ok) return std::unexpected(wrong(kObjectName, args));
  }
  // Without options the result is one field object per top-level member.
  const ContentWalk walk(options.output.value_or(Output::Fields), options.nested.value_or(Nested::No),
                         options.subscripts.value_or(false));
  Value::Array out;
  // Exact when nothing nested is listed, since each member then gives one entry; otherwise only a
  // starting size.
  out.reserve(object_at(args, 0).size());
  // The empty prefix makes top-level paths begin with the key itself. For {"a":{"b":1}} with
  // "nested" the result is [{"a":{"b":1}},{"a.b":1}], and with "nested-only" it is [{"a.b":1}].
  walk.process(std::string(), *args[0].get(), out);
  return EvalValue(Value::array(std::move(out)));
}

namespace {

// The instances hold no state and last as long as the program, so the table below can keep plain
// pointers to them.
const ObjectField kObjectField;
const ObjectLength kObjectLength;
const ObjectKeys kObjectKeys;
const ObjectValues kObjectValues;
const ObjectSet kObjectSet;
const ObjectUnset kObjectUnset;
const ObjectConcat kObjectConcat;
const ObjectRename kObjectRename;
const ObjectContent kObjectContent;
const ObjectSize kObjectSize;

// The array takes its size from the rows. A new object function needs an instance above and a row
// here to be reachable by name.
const auto kEntries = std::to_array<FunctionEntry>({
    {"object_field", &kObjectField},
    {"object_length", &kObjectLength},
    {"object_keys", &kObjectKeys},
    {"object_values", &kObjectValues},
    {"object_set", &kObjectSet},
    {"object_unset", &kObjectUnset},
    {"object_concat", &kObjectConcat},
    {"object_rename", &kObjectRename},
    {"object_content", &kObjectContent},
    {"object_size", &kObjectSize},
});

}  // namespace

}  // namespace zelto::zql_shared::functions::object

namespace zelto::zql_shared::functions::families {

// The span is a view of the static table, not a copy, and stays valid after the call.
std::span<const FunctionEntry> object() { return functions::object::kEntries; }

}  // namespace zelto::zql_shared::functions::families
