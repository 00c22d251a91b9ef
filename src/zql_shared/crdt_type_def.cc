#include "zql_shared/crdt_type_def.h"

namespace zelto::zql_shared {

std::string_view on_unknown_type_name(OnUnknownType t) noexcept {
  return t == OnUnknownType::Register ? "Register" : "LatestVariant";
}

types::CrdtType DeclaredCrdtType::crdt_type() const noexcept {
  switch (kind) {
    case Kind::Register: return types::CrdtType::Register;
    case Kind::Map: return types::CrdtType::Map;
    case Kind::Attachment: return types::CrdtType::Attachment;
    case Kind::Counter: return types::CrdtType::Counter;
    case Kind::StCounter: return types::CrdtType::StCounter;
  }
  return types::CrdtType::Register;
}

std::optional<CrdtMapLookup> CrdtMapRef::lookup(std::string_view field) const {
  if (!def_) return std::nullopt;
  auto it = def_->find(field);
  if (it == def_->end()) return std::nullopt;
  const DeclaredCrdtType& d = it->second;
  return CrdtMapLookup{d.crdt_type(), d.kind == DeclaredCrdtType::Kind::Map ? CrdtMapRef(d.fields) : CrdtMapRef()};
}

std::optional<CrdtPathSegment> CrdtPathSegment::from_code(std::string key, std::uint8_t code) {
  if (code > kNoDeclaredType) return std::nullopt;
  CrdtPathSegment s{std::move(key), std::nullopt};
  if (code != kNoDeclaredType) s.declared = static_cast<types::CrdtType>(code);
  return s;
}

}  // namespace zelto::zql_shared
