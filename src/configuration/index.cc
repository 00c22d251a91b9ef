/*
 * Builds the catalogue of configuration parameters and the checks that their values must pass. The
 * first call of `parameter_index` runs `build_index`, whose included table fills a local index;
 * `declare` turns a typed default into a record and inserts it. The record's constructor runs the
 * default through the record's own validator, so a bad default ends the process while the
 * catalogue is being built. Afterwards callers get const access only, so lookups need no lock.
 */
#include "configuration/index.h"

#include "logging/panic.h"
#include "shutdown/shutdown.h"

namespace zelto::configuration {

// Merges one level only: {"a": 1, "b": 2} updated with {"b": 3} gives {"a": 1, "b": 3}, while an
// object nested under "b" would be replaced whole. A null in the update is stored like any other
// value and does not remove its key.
Value merge_object_shallow(Value current, Value update) {
  auto* cur = current.if_object();
  auto* upd = update.if_object();
  if (!cur || !upd) return update;
  for (auto& [k, v] : *upd) cur->insert_or_assign(k, std::move(v));
  return current;
}

// The initialiser of `default_value` reads `type_name`, so `type_name` has to stay declared before
// it in the class. That first value is a placeholder until the body has validated the real
// default.
ParameterIndexRecord::ParameterIndexRecord(std::string_view name_, TypeId type_id_, Value default_value_,
                                           std::string default_debug_, AbstractValueValidator validator_,
                                           MergeFn merge_, bool hidden_)
    : name(name_),
      type_id(type_id_),
      type_name(configuration::type_name(type_id_)),
      default_value{Value(), type_id_, type_name},
      default_debug(std::move(default_debug_)),
      validator(std::move(validator_)),
      merge(merge_),
      hidden(hidden_) {
  auto validated = validator.validate(std::move(default_value_), name, type_id, type_name);
  if (!validated) zelto::panic(validated.error().to_string());
  default_value = std::move(*validated);
}

// Names both types, the declared one and the one asked for, so that a wrong template argument can
// be found from the message.
Error ParameterIndexRecord::incompatible(TypeId requested) const {
  return Error::type_mismatch("Erroneously trying to coerce parameter " + std::string(name) + " of type " +
                              std::string(type_name) + " into a concrete value of type " +
                              std::string(configuration::type_name(requested)) +
                              ". This is likely a bug in Zelto. Please report it!");
}

runtime::Task<shutdown::Residue> ParameterIndexRecord::shutdown() const {
  // Every field is plain data and completes at once; the merge function takes no part.
  return shutdown::shutdown_fields(name, type_id, type_name, default_value, default_debug, validator, hidden);
}

void ParameterIndex::insert(ParameterIndexRecord record) {
  // The key is copied out before the record is moved from. Key and record view the same characters
  // and neither owns them, so the name must outlive the index, as a string literal does.
  auto name = record.name;
  map_.insert_or_assign(name, std::move(record));
}

namespace {

Value ub(std::uint64_t n) { return Value::u64(n); }
Value fb(double x) { return Value::f64(x); }

AbstractValueValidator any() { return AnyValidator{}; }
AbstractValueValidator closed(Value lo, Value hi) {
  return RangeValidator{Bound::included(std::move(lo)), Bound::included(std::move(hi))};
}
// The upper limit itself is refused: from 0.0 to 1.0, 0.999 passes and 1.0 does not.
AbstractValueValidator half_open(Value lo, Value hi) {
  return RangeValidator{Bound::included(std::move(lo)), Bound::excluded(std::move(hi))};
}
AbstractValueValidator at_least(Value lo) { return RangeValidator{Bound::included(std::move(lo)), Bound::unbounded()}; }
AbstractValueValidator at_most(Value hi) { return RangeValidator{Bound::unbounded(), Bound::included(std::move(hi))}; }
AbstractValueValidator one_of(std::initializer_list<std::string_view> words) {
  return PredicateValidator{StringPredicate::one_of(words)};
}

// The outer message replaces the reason of the inner validators, so a wrong entry is reported in
// terms of collections.
AbstractValueValidator propagation_trace_collections_validator() {
  return WithMessage(ArrayValidator{PredicateValidator{StringPredicate::always()}},
                     "every entry must be a string naming a collection");
}

// The flag in each pair says whether the key is required: only "address" is. The final false
// refuses keys that are not listed.
AbstractValueValidator discovered_peers_validator() {
  std::vector<MapPair> pairs;
  pairs.push_back(MapPair{"address", true, PredicateValidator{StringPredicate::is_url()}});
  pairs.push_back(MapPair{"type", false, PredicateValidator{StringPredicate::one_of({"candidate", "force"})}});
  pairs.push_back(MapPair{"discovery_hint", false, AnyValidator{}});
  return ArrayValidator{MapValidator::new_fixed_impl(std::move(pairs), false)};
}

// Any key is taken unless it starts with two underscores, so "_x" passes and "__x" does not.
AbstractValueValidator sync_scopes_validator() {
  return MapValidator::new_flexible(
      StringPredicate::not_(StringPredicate::starts_with("__")),
      PredicateValidator{StringPredicate::one_of({"AllPeers", "LocalPeerOnly", "LumePeersOnly", "GromPeerOnly"})});
}

// The final true lets unlisted keys through, and each listed key is optional. "request_type" uses
// the exact word list, so "SDK" passes and "sdk" does not, unlike the lists made with `one_of`.
AbstractValueValidator request_history_qualifiers_validator() {
  auto whole = [](std::string_view message) -> MapValueValidator {
    return WithMessage(ValueTypeValidator{type_name(TypeId::U64), TypeId::U64}, message);
  };
  auto boolean = [](std::string_view message) -> MapValueValidator {
    return WithMessage(ValueTypeValidator{type_name(TypeId::Bool), TypeId::Bool}, message);
  };
  std::vector<MapPair> pairs;
  pairs.push_back({"abnormal_mutations", false, whole("\"abnormal_mutations\" must be a whole number (percentage)")});
  pairs.push_back({"abnormal_results", false, whole("\"abnormal_results\" must be a whole number (percentage)")});
  pairs.push_back({"abnormal_time", false, whole("\"abnormal_time\" must be a whole number (percentage)")});
  pairs.push_back({"delete", false, boolean("\"delete\" must be a boolean")});
  pairs.push_back({"failed", false, boolean("\"failed\" must be a boolean")});
  pairs.push_back({"manual", false, boolean("\"manual\" must be a boolean")});
  pairs.push_back({"mutation", false, boolean("\"mutation\" must be a boolean")});
  pairs.push_back(
      {"request_type", false,
       WithMessage(StringOrArrayValidator{StringPredicate::one_of_exact({"SDK", "observer", "http_api", "internal"})},
                   "\"request_type\" may only be a string or an array of strings from the list: \"SDK\", "
                   "\"observer\", \"http_api\" or \"internal\"")});
  pairs.push_back({"system_delete", false, boolean("\"system_delete\" must be a boolean")});
  pairs.push_back({"threshold", false, whole("\"threshold\" must be a whole number (of milliseconds)")});
  return MapValidator::new_fixed_impl(std::move(pairs), true);
}

template <ParameterValueType T>
void declare(ParameterIndex& index, std::string_view name, const T& default_value, AbstractValueValidator validator,
             MergeFn merge, bool hidden) {
  index.insert(ParameterIndexRecord::make<T>(name, default_value, std::move(validator), merge, hidden));
}

// The table is expanded inside this body, so its entries can use the local `index` and the helpers
// above.
ParameterIndex build_index() {
  ParameterIndex index;
#include "configuration/catalogue_table.inc"
  return index;
}

}  // namespace

const ParameterIndex& parameter_index() {
  // The language runs the initialiser of a local static once, even when several threads arrive
  // together, and the reference stays valid until static destruction.
  static const ParameterIndex index = build_index();
  return index;
}

}  // namespace zelto::configuration
