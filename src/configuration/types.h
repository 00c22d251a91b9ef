// The value types a system parameter can have, their identities and names, and their
// conversions into and out of a dynamic Value.
//
// Every value travels through the layers as a Value: the integers, the six unit types and the
// two enumerations as U64 (an enumeration as its variant number), f64 as F64, bool as Bool,
// text as String, the three lists as Array and the two maps as Object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "types/ids/discovered_peer.h"
#include "types/ids/sync_scope.h"
#include "types/value/value.h"

namespace zelto::configuration {

using types::Value;

// The identity of a value type: the 21 parameter value types, then the natural types of the
// two Value kinds that no parameter has.
enum class TypeId : std::uint8_t {
  U8,
  U16,
  U32,
  U64,
  Usize,
  Milliseconds,
  Seconds,
  Minutes,
  Hours,
  Bytes,
  Megabytes,
  TransportWifiAwareBackgroundMode,
  AtCapacityAction,
  F64,
  Bool,
  String,
  ValueMap,
  SyncScopeMap,
  ValueList,
  StringList,
  DiscoveredPeerList,
  I64,
  Binary,
};

inline constexpr std::size_t kParameterValueTypeCount = 21;

// "u8", "zelto_configuration::types::Seconds", "alloc::string::String", ...
std::string_view type_name(TypeId id) noexcept;
// The printed identity used in messages: TypeId(<name>).
std::string type_id_string(TypeId id);

// The natural type of a value's kind; none for Null.
std::optional<TypeId> natural_type(const Value& v) noexcept;

// Whether a concrete value of `requested` can be taken from a parameter of `declared`.
bool types_are_compatible(TypeId requested, TypeId declared) noexcept;

// ------------------------------------------------------------------ unit types

// Each unit wraps one unsigned 64-bit count of its unit.
#define ZELTO_CONFIGURATION_UNIT(Name)                                   \
  struct Name {                                                          \
    std::uint64_t count = 0;                                             \
    friend bool operator==(const Name&, const Name&) = default;          \
    friend auto operator<=>(const Name&, const Name&) = default;         \
  };
ZELTO_CONFIGURATION_UNIT(Milliseconds)
ZELTO_CONFIGURATION_UNIT(Seconds)
ZELTO_CONFIGURATION_UNIT(Minutes)
ZELTO_CONFIGURATION_UNIT(Hours)
ZELTO_CONFIGURATION_UNIT(Bytes)
ZELTO_CONFIGURATION_UNIT(Megabytes)
#undef ZELTO_CONFIGURATION_UNIT

// Time spans of the duration units. A count too large for the span saturates at the largest
// span instead of wrapping: counts come from outside and the validators of some parameters
// admit them.
std::chrono::milliseconds to_duration(Milliseconds v) noexcept;
std::chrono::milliseconds to_duration(Seconds v) noexcept;
std::chrono::milliseconds to_duration(Minutes v) noexcept;
std::chrono::milliseconds to_duration(Hours v) noexcept;

// The machine-word count, kept apart from u64 so that the two value types stay distinct.
struct Usize {
  std::size_t value = 0;
  operator std::size_t() const noexcept { return value; }
  friend bool operator==(const Usize&, const Usize&) = default;
};

enum class AtCapacityAction : std::uint8_t { Reject = 0, DropOldest = 1, DropNewest = 2, Accept = 3 };
enum class TransportWifiAwareBackgroundMode : std::uint32_t { BestEffortOn = 0, OffOnBatteryOnly = 1, Off = 2 };

std::string_view variant_name(AtCapacityAction a) noexcept;
std::string_view variant_name(TransportWifiAwareBackgroundMode m) noexcept;

using ValueMap = types::ValueObject;
using ValueList = types::ValueArray;
using StringList = std::vector<std::string>;

// A map from collection name to how far that collection replicates; in its Value form each
// scope is its name.
using SyncScopeMap = std::map<std::string, types::SyncScope>;
// Peers supplied from outside; in its Value form each is an object with "address", "type" and
// "discovery_hint".
using DiscoveredPeerList = std::vector<types::DiscoveredPeer>;

// ------------------------------------------------------------------ traits

// For each of the 21 value types: its identity, its Value form and the conversion back
// (failing for another variant or a number the type cannot hold), and its debug text.
template <class T>
struct ValueType;

#define ZELTO_CONFIGURATION_VALUE_TYPE(T, Id)                                       \
  template <>                                                                       \
  struct ValueType<T> {                                                             \
    static constexpr TypeId id = TypeId::Id;                                        \
    static Value to_value(const T& v);                                              \
    static std::expected<T, types::ValueConversionError> from_value(Value v);       \
    static std::string debug(const T& v);                                           \
  };
ZELTO_CONFIGURATION_VALUE_TYPE(std::uint8_t, U8)
ZELTO_CONFIGURATION_VALUE_TYPE(std::uint16_t, U16)
ZELTO_CONFIGURATION_VALUE_TYPE(std::uint32_t, U32)
ZELTO_CONFIGURATION_VALUE_TYPE(std::uint64_t, U64)
ZELTO_CONFIGURATION_VALUE_TYPE(Usize, Usize)
ZELTO_CONFIGURATION_VALUE_TYPE(Milliseconds, Milliseconds)
ZELTO_CONFIGURATION_VALUE_TYPE(Seconds, Seconds)
ZELTO_CONFIGURATION_VALUE_TYPE(Minutes, Minutes)
ZELTO_CONFIGURATION_VALUE_TYPE(Hours, Hours)
ZELTO_CONFIGURATION_VALUE_TYPE(Bytes, Bytes)
ZELTO_CONFIGURATION_VALUE_TYPE(Megabytes, Megabytes)
ZELTO_CONFIGURATION_VALUE_TYPE(TransportWifiAwareBackgroundMode, TransportWifiAwareBackgroundMode)
ZELTO_CONFIGURATION_VALUE_TYPE(AtCapacityAction, AtCapacityAction)
ZELTO_CONFIGURATION_VALUE_TYPE(double, F64)
ZELTO_CONFIGURATION_VALUE_TYPE(bool, Bool)
ZELTO_CONFIGURATION_VALUE_TYPE(std::string, String)
ZELTO_CONFIGURATION_VALUE_TYPE(ValueMap, ValueMap)
ZELTO_CONFIGURATION_VALUE_TYPE(SyncScopeMap, SyncScopeMap)
ZELTO_CONFIGURATION_VALUE_TYPE(ValueList, ValueList)
ZELTO_CONFIGURATION_VALUE_TYPE(StringList, StringList)
ZELTO_CONFIGURATION_VALUE_TYPE(DiscoveredPeerList, DiscoveredPeerList)
#undef ZELTO_CONFIGURATION_VALUE_TYPE

template <class T>
concept ParameterValueType = requires { ValueType<T>::id; };

// Calls f.template operator()<T>() with the C++ type of a parameter value type identity;
// returns false for the two identities that are not parameter value types.
template <class F>
bool visit_value_type(TypeId id, F&& f) {
  switch (id) {
    case TypeId::U8: f.template operator()<std::uint8_t>(); return true;
    case TypeId::U16: f.template operator()<std::uint16_t>(); return true;
    case TypeId::U32: f.template operator()<std::uint32_t>(); return true;
    case TypeId::U64: f.template operator()<std::uint64_t>(); return true;
    case TypeId::Usize: f.template operator()<Usize>(); return true;
    case TypeId::Milliseconds: f.template operator()<Milliseconds>(); return true;
    case TypeId::Seconds: f.template operator()<Seconds>(); return true;
    case TypeId::Minutes: f.template operator()<Minutes>(); return true;
    case TypeId::Hours: f.template operator()<Hours>(); return true;
    case TypeId::Bytes: f.template operator()<Bytes>(); return true;
    case TypeId::Megabytes: f.template operator()<Megabytes>(); return true;
    case TypeId::TransportWifiAwareBackgroundMode: f.template operator()<TransportWifiAwareBackgroundMode>(); return true;
    case TypeId::AtCapacityAction: f.template operator()<AtCapacityAction>(); return true;
    case TypeId::F64: f.template operator()<double>(); return true;
    case TypeId::Bool: f.template operator()<bool>(); return true;
    case TypeId::String: f.template operator()<std::string>(); return true;
    case TypeId::ValueMap: f.template operator()<ValueMap>(); return true;
    case TypeId::SyncScopeMap: f.template operator()<SyncScopeMap>(); return true;
    case TypeId::ValueList: f.template operator()<ValueList>(); return true;
    case TypeId::StringList: f.template operator()<StringList>(); return true;
    case TypeId::DiscoveredPeerList: f.template operator()<DiscoveredPeerList>(); return true;
    case TypeId::I64:
    case TypeId::Binary: return false;
  }
  return false;
}

// The debug text of an f64: shortest round-trip digits, ".0" on integral values, exponent
// form below 1e-4 and from 1e16 on (4.0, 0.75, 1e-9, 1e16).
std::string f64_debug(double x);

}  // namespace zelto::configuration
