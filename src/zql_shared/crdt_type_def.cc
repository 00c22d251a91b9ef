/*
 * Converts declared field types and the rule for undeclared fields between CBOR, the value model's
 * types and compact path codes, and looks fields up in a definition. Decoding reduces the accepted
 * forms to one key item, which a single helper turns into the variant. Lookups hand out references
 * into the definition instead of copies, so a caller descends a nested map one field at a time
 * while the definition stays alive.
 */
#include "zql_shared/crdt_type_def.h"

#include <array>

namespace zelto::zql_shared {

std::string_view on_unknown_type_name(OnUnknownType t) noexcept {
  return t == OnUnknownType::Register ? "Register" : "LatestVariant";
}

namespace {
// The position is the variant's number: decoding casts the index straight to the enum, so the
// order must match the enumerators.
constexpr std::array<std::string_view, 2> kOnUnknownTypeNames{"Register", "LatestVariant"};

std::expected<OnUnknownType, cbor::Error> on_unknown_type_from_key(const cbor::Item& it) {
  if (it.is_string()) {
    std::string name;
    it.append_to(name);
    for (std::size_t i = 0; i < kOnUnknownTypeNames.size(); ++i) {
      if (name == kOnUnknownTypeNames[i]) return static_cast<OnUnknownType>(i);
    }
    return std::unexpected(cbor::unknown_variant(name, kOnUnknownTypeNames));
  }
  if (it.type == cbor::Type::Unsigned) {
    // The range check comes before the cast: 1 gives LatestVariant, 2 is refused.
    if (it.arg < kOnUnknownTypeNames.size()) return static_cast<OnUnknownType>(it.arg);
    return std::unexpected(cbor::invalid_value(cbor::describe(it), "variant index 0 <= i < 2"));
  }
  return std::unexpected(cbor::invalid_type(cbor::describe(it), "enum OnUnknownType"));
}
}  // namespace

void cbor_encode(cbor::Writer& w, OnUnknownType t) { w.text(on_unknown_type_name(t)); }

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, OnUnknownType& out) {
  // A map of another size or of indefinite length falls through to the key helper, which refuses
  // it as an invalid type.
  if (head.type == cbor::Type::Map && !head.indefinite && head.arg == 1) {
    auto k = r.next();
    if (!k) return std::unexpected(std::move(k.error()));
    auto t = on_unknown_type_from_key(*k);
    if (!t) return std::unexpected(std::move(t.error()));
    auto v = r.next();
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->type != cbor::Type::Null && v->type != cbor::Type::Undefined) {
      return std::unexpected(cbor::invalid_type(cbor::describe(*v), "unit variant"));
    }
    if (auto end = r.next(); !end) return std::unexpected(std::move(end.error()));
    // Written only once each read has succeeded, so a failed decode leaves the caller's value
    // untouched.
    out = *t;
    return {};
  }
  auto t = on_unknown_type_from_key(head);
  if (!t) return std::unexpected(std::move(t.error()));
  out = *t;
  return {};
}

types::CrdtType DeclaredCrdtType::crdt_type() const noexcept {
  switch (kind) {
    case Kind::Register: return types::CrdtType::Register;
    case Kind::Map: return types::CrdtType::Map;
    case Kind::Attachment: return types::CrdtType::Attachment;
    case Kind::Counter: return types::CrdtType::Counter;
    case Kind::StCounter: return types::CrdtType::StCounter;
  }
  // Reached only when the kind holds a number outside the enumerators.
  return types::CrdtType::Register;
}

std::optional<CrdtMapLookup> CrdtMapRef::lookup(std::string_view field) const {
  if (!def_) return std::nullopt;
  auto it = def_->find(field);
  if (it == def_->end()) return std::nullopt;
  const DeclaredCrdtType& d = it->second;
  // A declared map without fields still yields a present, empty definition; other kinds yield an
  // absent one.
  return CrdtMapLookup{d.crdt_type(), d.kind == DeclaredCrdtType::Kind::Map ? CrdtMapRef(d.fields) : CrdtMapRef()};
}

std::optional<CrdtMapLookup> CrdtMapRef::lookup_on_unknown_type(std::string_view field, OnUnknownType rule) const {
  if (auto found = lookup(field)) return found;
  if (rule == OnUnknownType::Register) return CrdtMapLookup{types::CrdtType::Register, CrdtMapRef()};
  return std::nullopt;
}

std::optional<CrdtPathSegment> CrdtPathSegment::from_code(std::string key, std::uint8_t code) {
  // Checked before the cast below, so 7 gives nothing, while 6 gives a segment without a type.
  if (code > kNoDeclaredType) return std::nullopt;
  CrdtPathSegment s{std::move(key), std::nullopt};
  if (code != kNoDeclaredType) s.declared = static_cast<types::CrdtType>(code);
  return s;
}

}  // namespace zelto::zql_shared
