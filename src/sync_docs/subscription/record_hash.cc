// The subscriptions hash that closes the subscription record of every update file. Both peers
// compute it over the fields of the version-2 wire form, never over encoded bytes, so the feed
// below is a format: each text is followed by 0xFF, each list by its length, and numbers are
// little-endian 64-bit.
#include <array>

#include "blake3/blake3.h"
#include "sync_docs/subscription/dto.h"
#include "sync_docs/subscription/query_set.h"
#include "tlv/envelope.h"

namespace zelto::sync_docs::subscription {

namespace {

void feed_byte(blake3::Hasher& h, std::uint8_t b) { h.update(std::span<const std::uint8_t>(&b, 1)); }

void feed_u64(blake3::Hasher& h, std::uint64_t n) {
  std::array<std::uint8_t, 8> le{};
  for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.update(le);
}

void feed_text(blake3::Hasher& h, std::string_view text) {
  h.update(text);
  feed_byte(h, 0xFF);
}

void feed_optional(blake3::Hasher& h, std::optional<std::uint64_t> n) {
  if (!n) {
    feed_byte(h, 0);
    return;
  }
  feed_byte(h, 1);
  feed_u64(h, *n);
}

void feed_query(blake3::Hasher& h, const dto::v2::QueryDto& q) {
  feed_text(h, q.e);
  for (const auto& [path, direction] : q.s) {
    feed_text(h, path);
    feed_u64(h, static_cast<std::uint64_t>(direction));
  }
  feed_u64(h, q.s.size());
  feed_optional(h, q.l);
  feed_optional(h, q.o != 0 ? std::optional<std::uint64_t>(q.o) : std::nullopt);
}

}  // namespace

std::expected<SubscriptionsRecordHash, zql::errors::PeerUnsupportedQueryError> SyncQuerySet::get_record_hash() const {
  auto dto = dto::v2::QuerySetDto::try_from(*this, protocol::DocSyncRecordVersion::V14);
  if (!dto) return std::unexpected(std::move(dto.error()));
  blake3::Hasher h;
  feed_byte(h, dto->e ? 1 : 0);
  for (const auto& [collection, queries] : dto->q) {
    feed_text(h, collection);
    for (const auto& q : queries) feed_query(h, q);
    feed_u64(h, queries.size());
  }
  feed_u64(h, dto->q.size());
  feed_byte(h, dto->v);
  const auto digest = h.finalize();
  std::vector<std::uint8_t> value(digest.begin(), digest.end());
  return SubscriptionsRecordHash{
      tlv::into_vec(tlv::TLV(std::nullopt, {tlv::TypeTag::Blake3}, tlv::Value(std::move(value))))};
}

}  // namespace zelto::sync_docs::subscription
