#include "crdt/legacy/legacy_v3_document.h"

#include <cstdint>
#include <span>
#include <utility>

#include "crdt/values/register.h"
#include "types/value/value_hash.h"
#include "xxh3/xxh3.h"

namespace zelto::crdt::v3::document {

ActorId migrated_array_actor(const types::Value& array, std::span<const std::string_view> path) {
  // The document's own identity is deliberately left out: every peer holding the same array at
  // the same place derives the same actor, whatever document it sits in.
  xxh3::Hasher64 h;
  types::stable_hash_generic(array, h);
  static constexpr std::uint8_t kFF = 0xFF;
  for (std::string_view key : path) {
    types::detail::stable_bytes(h, key.data(), key.size());
    types::detail::stable_bytes(h, &kFF, 1);
  }
  types::detail::stable_u64(h, path.size());
  return ActorId::from_siteid32_epoch64(0, h.digest());
}

std::expected<Dotset, Error> migrate_rga(v4::Repr& repr, std::vector<std::string_view>& path) {
  Dotset created;
  auto rga = repr.take_variant(v4::ReprType::Array);
  if (rga && repr.v == v4::ReprType::Array) {
    types::Value array = v4::rga_into_value(std::move(std::get<v4::Rga>(*rga)));
    Dot synthetic(migrated_array_actor(array, path), repr.d.counter);
    created.insert(synthetic);
    repr.v = v4::ReprType::Primitive;
    auto& reg = std::get<ValueRegister>(v4::get_mut_or_default(repr, v4::ReprType::Primitive));
    // An attachment inside an array has no register form; the document cannot be migrated
    // faithfully, so it is refused rather than stored with the attachment silently flattened.
    if (auto ok = validate_register_value(array); !ok) return std::unexpected(std::move(ok.error()));
    reg.write(std::move(array), synthetic);
  }
  // An array that had been replaced by a value of another type is simply dropped.

  if (auto* map_variant = repr.variant(v4::ReprType::Object)) {
    for (auto& [key, entry] : std::get<v4::RWMap<v4::Repr>>(*map_variant)) {
      if (!entry.v) continue;
      path.push_back(key);
      auto below = migrate_rga(**entry.v, path);
      path.pop_back();
      if (!below) return below;
      if (!below->empty()) {
        entry.d.union_with(*below);
        created.union_with(*below);
      }
    }
  }
  return created;
}

std::expected<void, Error> Document::migrate_rga() {
  if (!r.v) return {};
  std::vector<std::string_view> path;
  auto created = v3::document::migrate_rga(**r.v, path);
  if (!created) return std::unexpected(std::move(created.error()));
  if (created->empty()) return {};
  r.d.union_with(*created);
  for (const Dot& d : *created) m.v.raise(d.actor, d.counter);
  return {};
}

}  // namespace zelto::crdt::v3::document
