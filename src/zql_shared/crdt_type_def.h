// Declared CRDT types of a collection's fields, how a field without a declaration is read,
// and the typed paths along which stored documents are materialised.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/codec.h"
#include "types/value/value.h"

namespace zelto::zql_shared {

// How a field without a declared CRDT type is materialised. Variant order matters (it is the
// variant's number in records and orders).
enum class OnUnknownType : std::uint8_t {
  Register = 0,       // treated as a register: only its register variant is shown
  LatestVariant = 1,  // no type from the definition: its most recent variant is shown
};

// "Register", "LatestVariant".
std::string_view on_unknown_type_name(OnUnknownType t) noexcept;

// CBOR: the variant name as a text. Read: the name as a text or byte string, the variant index
// 0 or 1, or the one-entry map {name: null}.
void cbor_encode(cbor::Writer& w, OnUnknownType t);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, OnUnknownType& out);

struct DeclaredCrdtType;
// One map's definition: field name -> declared type, in byte order of the names.
using CrdtTypeDef = std::map<std::string, DeclaredCrdtType, std::less<>>;

// The declared CRDT type of a field, as written in a collection definition.
struct DeclaredCrdtType {
  // Variant order as written in definitions.
  enum class Kind : std::uint8_t {
    Register = 0,
    Map = 1,         // with its own field definitions
    Attachment = 2,
    Counter = 3,     // PN_COUNTER
    StCounter = 4,   // COUNTER
  };
  Kind kind = Kind::Register;
  CrdtTypeDef fields;  // Map only

  static DeclaredCrdtType reg() { return {Kind::Register, {}}; }
  static DeclaredCrdtType map(CrdtTypeDef fields) { return {Kind::Map, std::move(fields)}; }
  static DeclaredCrdtType attachment() { return {Kind::Attachment, {}}; }
  static DeclaredCrdtType counter() { return {Kind::Counter, {}}; }
  static DeclaredCrdtType st_counter() { return {Kind::StCounter, {}}; }

  // The value-model type a declaration stands for.
  types::CrdtType crdt_type() const noexcept;

  friend bool operator==(const DeclaredCrdtType&, const DeclaredCrdtType&) = default;
};

struct CrdtMapLookup;

// A borrowed, optional view of one map's definition; absent when nothing is declared. The
// referenced definition must outlive the reference.
class CrdtMapRef {
 public:
  CrdtMapRef() = default;  // no definition
  explicit CrdtMapRef(const CrdtTypeDef& def) : def_(&def) {}
  static CrdtMapRef none() { return {}; }

  // Nothing when there is no definition or the field is not declared.
  std::optional<CrdtMapLookup> lookup(std::string_view field) const;
  // As lookup, except that a field without a declaration is a register under `Register` (and
  // nothing under `LatestVariant`).
  std::optional<CrdtMapLookup> lookup_on_unknown_type(std::string_view field, OnUnknownType rule) const;
  // A copy of the definition; empty when there is none.
  CrdtTypeDef to_owned() const { return def_ ? *def_ : CrdtTypeDef{}; }

  bool has_definition() const noexcept { return def_ != nullptr; }
  const CrdtTypeDef* definition() const noexcept { return def_; }

 private:
  const CrdtTypeDef* def_ = nullptr;
};

// A declared field's value-model type and, for a declared map, the reference to its own
// definition (absent for every other kind).
struct CrdtMapLookup {
  types::CrdtType crdt_type;
  CrdtMapRef nested;
};

// One step of a typed path into a stored document: the field name and the CRDT type the
// query declares for it, if any. An empty path is the whole document.
struct CrdtPathSegment {
  std::string key;
  std::optional<types::CrdtType> declared;

  // The compact code of the declared type: the CrdtType code 0 to 5, or 6 for none.
  static constexpr std::uint8_t kNoDeclaredType = 6;
  std::uint8_t declared_code() const noexcept {
    return declared ? static_cast<std::uint8_t>(*declared) : kNoDeclaredType;
  }
  // Nothing for a code above 6.
  static std::optional<CrdtPathSegment> from_code(std::string key, std::uint8_t code);

  friend bool operator==(const CrdtPathSegment&, const CrdtPathSegment&) = default;
};
using CrdtPath = std::vector<CrdtPathSegment>;

}  // namespace zelto::zql_shared
