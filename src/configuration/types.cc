#include "configuration/types.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "configuration/validation.h"
#include "types/debug_text.h"

namespace zelto::configuration {

std::string_view type_name(TypeId id) noexcept {
  switch (id) {
    case TypeId::U8: return "u8";
    case TypeId::U16: return "u16";
    case TypeId::U32: return "u32";
    case TypeId::U64: return "u64";
    case TypeId::Usize: return "usize";
    case TypeId::Milliseconds: return "zelto_configuration::types::Milliseconds";
    case TypeId::Seconds: return "zelto_configuration::types::Seconds";
    case TypeId::Minutes: return "zelto_configuration::types::Minutes";
    case TypeId::Hours: return "zelto_configuration::types::Hours";
    case TypeId::Bytes: return "zelto_configuration::types::Bytes";
    case TypeId::Megabytes: return "zelto_configuration::types::Megabytes";
    case TypeId::TransportWifiAwareBackgroundMode: return "zelto_configuration::types::TransportWifiAwareBackgroundMode";
    case TypeId::AtCapacityAction: return "zelto_configuration::types::AtCapacityAction";
    case TypeId::F64: return "f64";
    case TypeId::Bool: return "bool";
    case TypeId::String: return "std::string";
    case TypeId::ValueMap: return "std::map<std::string, zelto::types::Value>";
    case TypeId::SyncScopeMap: return "std::map<std::string, zelto::types::SyncScope>";
    case TypeId::ValueList: return "std::vector<zelto::types::Value>";
    case TypeId::StringList: return "std::vector<std::string>";
    case TypeId::DiscoveredPeerList: return "std::vector<zelto::types::DiscoveredPeer>";
    case TypeId::I64: return "i64";
    case TypeId::Binary: return "std::vector<std::uint8_t>";
  }
  return "?";
}

std::string type_id_string(TypeId id) { return fmt::format("TypeId({})", type_name(id)); }

std::optional<TypeId> natural_type(const Value& v) noexcept {
  switch (v.kind()) {
    case types::ValueKind::Object: return TypeId::ValueMap;
    case types::ValueKind::Array: return TypeId::ValueList;
    case types::ValueKind::U64: return TypeId::U64;
    case types::ValueKind::I64: return TypeId::I64;
    case types::ValueKind::F64: return TypeId::F64;
    case types::ValueKind::Bool: return TypeId::Bool;
    case types::ValueKind::String: return TypeId::String;
    case types::ValueKind::Binary: return TypeId::Binary;
    case types::ValueKind::Null: return std::nullopt;
  }
  return std::nullopt;
}

namespace {
bool is_u64_like(TypeId id) noexcept { return static_cast<std::uint8_t>(id) <= static_cast<std::uint8_t>(TypeId::AtCapacityAction); }
bool is_list(TypeId id) noexcept {
  return id == TypeId::ValueList || id == TypeId::StringList || id == TypeId::DiscoveredPeerList;
}
bool is_map(TypeId id) noexcept { return id == TypeId::ValueMap || id == TypeId::SyncScopeMap; }
}  // namespace

bool types_are_compatible(TypeId requested, TypeId declared) noexcept {
  if (requested == declared) return true;
  if (requested == TypeId::U64) return is_u64_like(declared);
  if (requested == TypeId::ValueList) return is_list(declared);
  if (requested == TypeId::ValueMap) return is_map(declared);
  return false;
}

namespace {
using Ms = std::chrono::milliseconds;
Ms saturating_ms(std::uint64_t count, std::uint64_t ms_per_unit) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Ms::rep>::max());
  if (count > kMax / ms_per_unit) return Ms::max();
  return Ms(static_cast<Ms::rep>(count * ms_per_unit));
}
}  // namespace

std::chrono::milliseconds to_duration(Milliseconds v) noexcept { return saturating_ms(v.count, 1); }
std::chrono::milliseconds to_duration(Seconds v) noexcept { return saturating_ms(v.count, 1000); }
std::chrono::milliseconds to_duration(Minutes v) noexcept { return saturating_ms(v.count, 60'000); }
std::chrono::milliseconds to_duration(Hours v) noexcept { return saturating_ms(v.count, 3'600'000); }

std::string_view variant_name(AtCapacityAction a) noexcept {
  switch (a) {
    case AtCapacityAction::Reject: return "Reject";
    case AtCapacityAction::DropOldest: return "DropOldest";
    case AtCapacityAction::DropNewest: return "DropNewest";
    case AtCapacityAction::Accept: return "Accept";
  }
  return "?";
}
std::string_view variant_name(TransportWifiAwareBackgroundMode m) noexcept {
  switch (m) {
    case TransportWifiAwareBackgroundMode::BestEffortOn: return "BestEffortOn";
    case TransportWifiAwareBackgroundMode::OffOnBatteryOnly: return "OffOnBatteryOnly";
    case TransportWifiAwareBackgroundMode::Off: return "Off";
  }
  return "?";
}

std::string f64_debug(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  char buf[64];
  const double a = std::fabs(x);
  if (a < 1e-4 || a >= 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = exp[0] == '-';
    std::size_t i = (exp[0] == '-' || exp[0] == '+') ? 1 : 0;
    while (i + 1 < exp.size() && exp[i] == '0') ++i;
    return mant + "e" + (neg ? "-" : "") + exp.substr(i);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// ------------------------------------------------------------------ conversions

namespace {
using Conv = types::ValueConversionError;

template <class U>
std::expected<U, Conv> unit_from(Value v) {
  auto n = std::move(v).into_u64();
  if (!n) return std::unexpected(n.error());
  return U{*n};
}
}  // namespace

#define ZELTO_INT_TYPE(T, into)                                                                   \
  Value ValueType<T>::to_value(const T& v) { return Value::u64(v); }                              \
  std::expected<T, Conv> ValueType<T>::from_value(Value v) { return std::move(v).into(); }        \
  std::string ValueType<T>::debug(const T& v) { return std::to_string(v); }
ZELTO_INT_TYPE(std::uint8_t, into_u8)
ZELTO_INT_TYPE(std::uint16_t, into_u16)
ZELTO_INT_TYPE(std::uint32_t, into_u32)
ZELTO_INT_TYPE(std::uint64_t, into_u64)
#undef ZELTO_INT_TYPE

Value ValueType<Usize>::to_value(const Usize& v) { return Value::u64(v.value); }
std::expected<Usize, Conv> ValueType<Usize>::from_value(Value v) {
  auto n = std::move(v).into_u64();
  if (!n) return std::unexpected(n.error());
  return Usize{static_cast<std::size_t>(*n)};
}
std::string ValueType<Usize>::debug(const Usize& v) { return std::to_string(v.value); }

#define ZELTO_UNIT_TYPE(U)                                                                         \
  Value ValueType<U>::to_value(const U& v) { return Value::u64(v.count); }                         \
  std::expected<U, Conv> ValueType<U>::from_value(Value v) { return unit_from<U>(std::move(v)); } \
  std::string ValueType<U>::debug(const U& v) { return fmt::format(#U "({})", v.count); }
ZELTO_UNIT_TYPE(Milliseconds)
ZELTO_UNIT_TYPE(Seconds)
ZELTO_UNIT_TYPE(Minutes)
ZELTO_UNIT_TYPE(Hours)
ZELTO_UNIT_TYPE(Bytes)
ZELTO_UNIT_TYPE(Megabytes)
#undef ZELTO_UNIT_TYPE

Value ValueType<AtCapacityAction>::to_value(const AtCapacityAction& v) {
  return Value::u64(static_cast<std::uint64_t>(v));
}
std::expected<AtCapacityAction, Conv> ValueType<AtCapacityAction>::from_value(Value v) {
  auto n = std::move(v).into_u64();
  if (!n) return std::unexpected(n.error());
  if (*n > 3) return std::unexpected(Conv{fmt::format("invalid AtCapacityAction variant {}", *n)});
  return static_cast<AtCapacityAction>(*n);
}
std::string ValueType<AtCapacityAction>::debug(const AtCapacityAction& v) { return std::string(variant_name(v)); }

Value ValueType<TransportWifiAwareBackgroundMode>::to_value(const TransportWifiAwareBackgroundMode& v) {
  return Value::u64(static_cast<std::uint64_t>(v));
}
std::expected<TransportWifiAwareBackgroundMode, Conv> ValueType<TransportWifiAwareBackgroundMode>::from_value(Value v) {
  auto n = std::move(v).into_u64();
  if (!n) return std::unexpected(n.error());
  if (*n > 2) return std::unexpected(Conv{fmt::format("invalid TransportWifiAwareBackgroundMode variant {}", *n)});
  return static_cast<TransportWifiAwareBackgroundMode>(*n);
}
std::string ValueType<TransportWifiAwareBackgroundMode>::debug(const TransportWifiAwareBackgroundMode& v) {
  return std::string(variant_name(v));
}

Value ValueType<double>::to_value(const double& v) { return Value::f64(v); }
std::expected<double, Conv> ValueType<double>::from_value(Value v) { return std::move(v).into_f64(); }
std::string ValueType<double>::debug(const double& v) { return f64_debug(v); }

Value ValueType<bool>::to_value(const bool& v) { return Value(v); }
std::expected<bool, Conv> ValueType<bool>::from_value(Value v) { return std::move(v).into_bool(); }
std::string ValueType<bool>::debug(const bool& v) { return v ? "true" : "false"; }

Value ValueType<std::string>::to_value(const std::string& v) { return Value(v); }
std::expected<std::string, Conv> ValueType<std::string>::from_value(Value v) { return std::move(v).into_string(); }
std::string ValueType<std::string>::debug(const std::string& v) { return types::debug_quote(v); }

namespace {
std::string debug_object(const types::ValueObject& o) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : o) {
    if (!first) out += ", ";
    first = false;
    out += types::debug_quote(k);
    out += ": ";
    out += v.debug_string();
  }
  return out + "}";
}
std::string debug_array(const types::ValueArray& a) {
  std::string out = "[";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i) out += ", ";
    out += a[i].debug_string();
  }
  return out + "]";
}
}  // namespace

Value ValueType<ValueMap>::to_value(const ValueMap& v) { return Value(v); }
std::expected<ValueMap, Conv> ValueType<ValueMap>::from_value(Value v) { return std::move(v).into_object(); }
std::string ValueType<ValueMap>::debug(const ValueMap& v) { return debug_object(v); }

Value ValueType<SyncScopeMap>::to_value(const SyncScopeMap& v) {
  types::ValueObject o;
  for (const auto& [collection, scope] : v) o.emplace(collection, types::sync_scope_to_value(scope));
  return Value(std::move(o));
}
std::expected<SyncScopeMap, Conv> ValueType<SyncScopeMap>::from_value(Value v) {
  auto o = std::move(v).into_object();
  if (!o) return std::unexpected(o.error());
  SyncScopeMap out;
  for (const auto& [collection, name] : *o) {
    auto scope = types::sync_scope_from_value(name);
    if (!scope) return std::unexpected(Conv{std::string(types::ParseSyncScopeError::kFixedMessage)});
    out.emplace(collection, *scope);
  }
  return out;
}
std::string ValueType<SyncScopeMap>::debug(const SyncScopeMap& v) {
  std::string out = "{";
  bool first = true;
  for (const auto& [collection, scope] : v) {
    if (!first) out += ", ";
    first = false;
    out += types::debug_quote(collection);
    out += ": ";
    out += types::sync_scope_name(scope);
  }
  return out + "}";
}

Value ValueType<ValueList>::to_value(const ValueList& v) { return Value(v); }
std::expected<ValueList, Conv> ValueType<ValueList>::from_value(Value v) { return std::move(v).into_array(); }
std::string ValueType<ValueList>::debug(const ValueList& v) { return debug_array(v); }

Value ValueType<StringList>::to_value(const StringList& v) { return Value(v); }
std::expected<StringList, Conv> ValueType<StringList>::from_value(Value v) { return std::move(v).into_string_list(); }
std::string ValueType<StringList>::debug(const StringList& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += types::debug_quote(v[i]);
  }
  return out + "]";
}

namespace {
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Reads one peer record. It takes what the parameter's validator admits (a WHATWG absolute URL,
// the type in any ASCII case), so that a value that passed validation also converts.
std::expected<types::DiscoveredPeer, Conv> peer_from_value(const Value& v) {
  if (!v.is_object()) return std::unexpected(Conv{"invalid type: " + v.debug_string() + ", expected struct DiscoveredPeer"});
  types::DiscoveredPeer peer;
  const Value* address = v.get_field("address");
  if (!address) return std::unexpected(Conv{"missing field `address`"});
  const std::string* text = address->if_string();
  if (!text) return std::unexpected(Conv{"invalid type: " + address->debug_string() + ", expected a URL string"});
  // Text that already is an RFC 3986 URI is kept as written; otherwise the WHATWG reading.
  if (auto parsed = boost::urls::parse_uri(*text)) {
    peer.address = *parsed;
  } else {
    auto lenient = absolute_url_text(*text);
    auto reparsed = lenient ? boost::urls::parse_uri(*lenient) : boost::system::result<boost::urls::url_view>(parsed);
    if (!reparsed) return std::unexpected(Conv{"invalid URL " + types::debug_quote(*text)});
    peer.address = *reparsed;  // copies the text out of `lenient`
  }
  if (const Value* t = v.get_field("type"); t && !t->is_null()) {
    const std::string* s = t->if_string();
    if (s && ascii_iequals(*s, "force")) {
      peer.type = types::DiscoveredPeerType::Force;
    } else if (s && ascii_iequals(*s, "candidate")) {
      peer.type = types::DiscoveredPeerType::Candidate;
    } else {
      return std::unexpected(Conv{"unknown variant " + t->debug_string() + ", expected `force` or `candidate`"});
    }
  }
  if (const Value* h = v.get_field("discovery_hint"); h && !h->is_null()) {
    const std::string* s = h->if_string();
    if (!s) return std::unexpected(Conv{"invalid type: " + h->debug_string() + ", expected a string"});
    peer.discovery_hint = *s;
  }
  return peer;
}
}  // namespace

Value ValueType<DiscoveredPeerList>::to_value(const DiscoveredPeerList& v) { return types::discovered_peers_to_value(v); }
std::expected<DiscoveredPeerList, Conv> ValueType<DiscoveredPeerList>::from_value(Value v) {
  const types::ValueArray* a = v.if_array();
  if (!a) return std::unexpected(Conv{"Can only create ValueArray from Array"});
  DiscoveredPeerList out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto peer = peer_from_value(e);
    if (!peer) return std::unexpected(std::move(peer.error()));
    out.push_back(std::move(*peer));
  }
  return out;
}
std::string ValueType<DiscoveredPeerList>::debug(const DiscoveredPeerList& v) {
  auto optional_text = [](const std::optional<std::string>& s) {
    return s ? "Some(" + types::debug_quote(*s) + ")" : std::string("None");
  };
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    const auto& p = v[i];
    out += "DiscoveredPeer { address: " + types::debug_quote(p.address.buffer()) +
           ", discovery_hint: " + optional_text(p.discovery_hint) + ", type: " +
           (p.type ? "Some(" + std::string(types::discovered_peer_type_debug(*p.type)) + ")" : std::string("None")) +
           " }";
  }
  return out + "]";
}

}  // namespace zelto::configuration
