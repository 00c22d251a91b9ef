#pragma once
// The tag table of the TLV envelope and the small types through which tag
// numbers are handled: validated type tags, validated semantic tags (a subset
// of the same numbers), and raw tags that carry numbers a newer writer may use.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelto::tlv::types {

enum class TypeTag : std::uint8_t {  // every number in the table is below 128
  Snappy = 4,
  JSON = 8,
  CBOR = 9,
  ARKV = 10,
  BinaryLiteral = 12,
  UTF8 = 13,
  BEV64 = 14,
  Sha2256 = 16,
  Blake3 = 17,
  XXH3_128 = 18,
  ZeltoActorSite32Epoch64 = 32,
  ZeltoProtocolFlags = 33,
  ZeltoActorSite64Epoch64 = 34,
  ZeltoDocumentIdCBORV1 = 35,
  ZeltoDocumentIdTAI64 = 36,
  ZeltoActorSite64Epoch64SpecialDescriptor = 37,
  ZeltoCRDT2 = 48,
  ZeltoCRDT3 = 49,
  ZeltoCRDT4 = 50,
  ZeltoDiff3 = 52,
  ZeltoDiff4 = 53,
  ZeltoDocSyncRecordsV3 = 54,
  ZeltoOuterProtocolVersion = 56,
  ZeltoAnnounce = 57,
  ZeltoSiteIdU64 = 58,
  Base64 = 64,
  P256 = 65,
  PrivateKey = 66,
  PublicKey = 67,
  ZeltoCRDT5 = 69,
  ZeltoCRDT6 = 70,
  ZeltoDiff5 = 71,
  ZeltoDiff6 = 72,
  ZeltoCRDTContainerV1 = 73,
  ZeltoContainerHash = 74,
  ZeltoDiffContainerV1 = 75,
  ZeltoDiff5Slim = 76,
  ZeltoDiff6Slim = 77,
  ZeltoCRDT5Slim = 78,
  ZeltoCRDT6Slim = 79,
  ZeltoDocSyncRecordsV4 = 80,
  ZeltoDocSyncRecordsV5 = 81,
  ZeltoDocSyncRecordsV6 = 82,
  ZeltoDocSyncRecordsV7 = 83,
  ZeltoDocSyncRecordsV8 = 84,
  ZeltoDocSyncRecordsV9 = 85,
  ZeltoTarvoTransactionChangesetV1 = 86,
  ZeltoTarvoCdCPayloadV1 = 87,
  ZeltoTarvoStreamSplitterPayloadV1 = 88,
  ZeltoTarvoQueryStreamInlineError = 89,
  ZeltoTarvoTransactionChangesetV2 = 90,
  ZeltoTarvoCdCPayloadV2 = 91,
  ZeltoDocSyncRecordsV10 = 92,
  ZeltoTarvoEvictionV1 = 93,
  ZeltoTarvoDocumentMetadataV1 = 94,
  ZeltoDocSyncRecordsV11 = 95,
  BloomFilterGbf2 = 96,
  NoiseNNHandshakeHash = 97,
  ZeltoDocSyncRecordsV12 = 98,
  ZeltoDocSyncRecordsV13 = 99,
  ZeltoDocSyncRecordsV14 = 100,
  ZeltoExpirationUnixTimestamp = 101,
  ZeltoCRDT6Arkv = 102,
  ZeltoDiff6Arkv = 103,
  ZeltoFullDiff6Arkv = 104,
  ZeltoCRDT6ArkvWithActor = 105,
  ZeltoConnectionRejectionReason = 106,
};

enum class SemanticTag : std::uint8_t {
  ZeltoCRDT2 = 48,
  ZeltoCRDT3 = 49,
  ZeltoCRDT4 = 50,
  ZeltoDiff3 = 52,
  ZeltoDiff4 = 53,
  ZeltoDocSyncRecordsV3 = 54,
  ZeltoOuterProtocolVersion = 56,
  ZeltoAnnounceString = 57,
  ZeltoSiteIdU64 = 58,
  PrivateKey = 66,
  PublicKey = 67,
  ZeltoCRDT5 = 69,
  ZeltoCRDT6 = 70,
  ZeltoDiff5 = 71,
  ZeltoDiff6 = 72,
  ZeltoCRDTContainer = 73,
  ZeltoContainerHash = 74,
  ZeltoDiffContainer = 75,
  ZeltoDiff5Slim = 76,
  ZeltoDiff6Slim = 77,
  ZeltoCRDT5Slim = 78,
  ZeltoCRDT6Slim = 79,
  ZeltoDocSyncRecordsV4 = 80,
  ZeltoDocSyncRecordsV5 = 81,
  ZeltoDocSyncRecordsV6 = 82,
  ZeltoDocSyncRecordsV7 = 83,
  ZeltoDocSyncRecordsV8 = 84,
  ZeltoDocSyncRecordsV9 = 85,
  ZeltoTarvoTransactionChangesetV1 = 86,
  ZeltoTarvoCdCPayloadV1 = 87,
  ZeltoTarvoStreamSplitterPayloadV1 = 88,
  ZeltoTarvoQueryStreamInlineError = 89,
  ZeltoTarvoTransactionChangesetV2 = 90,
  ZeltoTarvoCdCPayloadV2 = 91,
  ZeltoDocSyncRecordsV10 = 92,
  ZeltoTarvoEvictionV1 = 93,
  ZeltoTarvoDocumentMetadataV1 = 94,
  ZeltoDocSyncRecordsV11 = 95,
  BloomFilterGbf2 = 96,
  ZeltoDocSyncRecordsV12 = 98,
  ZeltoDocSyncRecordsV13 = 99,
  ZeltoDocSyncRecordsV14 = 100,
  ZeltoExpirationUnixTimestamp = 101,
  ZeltoCRDT6Arkv = 102,
  ZeltoDiff6Arkv = 103,
  ZeltoFullDiff6Arkv = 104,
  ZeltoCRDT6ArkvWithActor = 105,
  ZeltoConnectionRejectionReason = 106,
};

constexpr std::uint64_t to_u64(TypeTag t) { return static_cast<std::uint64_t>(t); }
constexpr std::uint64_t to_u64(SemanticTag t) { return static_cast<std::uint64_t>(t); }

namespace detail {
// Bit n set: number n is in the table (numbers 0 to 127; none above 106).
inline constexpr std::uint64_t kTypeBits[2] = {0x0777003F00077710ULL, 0x000007FFFFFFFFEFULL};
inline constexpr std::uint64_t kSemanticBits[2] = {0x0777000000000000ULL, 0x000007FDFFFFFFECULL};
constexpr bool in_bits(const std::uint64_t (&bits)[2], std::uint64_t n) {
  return n < 128 && ((bits[n >> 6] >> (n & 63)) & 1) != 0;
}
}  // namespace detail

// The type tag with that number, or nothing for a number outside the table.
constexpr std::optional<TypeTag> type_tag_from_u64(std::uint64_t n) {
  if (!detail::in_bits(detail::kTypeBits, n)) return std::nullopt;
  return static_cast<TypeTag>(n);
}
// The semantic tag with that number, or nothing for a number outside the semantic subset.
constexpr std::optional<SemanticTag> semantic_tag_from_u64(std::uint64_t n) {
  if (!detail::in_bits(detail::kSemanticBits, n)) return std::nullopt;
  return static_cast<SemanticTag>(n);
}
// Semantic tags are type-tag numbers of the semantic subset.
inline std::optional<SemanticTag> semantic_tag_from(TypeTag t) { return semantic_tag_from_u64(to_u64(t)); }
constexpr TypeTag to_type_tag(SemanticTag s) { return static_cast<TypeTag>(to_u64(s)); }

// Variant names: the textual forms used in logs and error texts.
std::string_view name(TypeTag t);
std::string_view name(SemanticTag t);

// A tag as a lenient reader keeps it: a validated tag, or a number that is
// not in the table (written by a newer version of the system).
template <class T>
class RawTag {
 public:
  constexpr RawTag(T t) : v_(t) {}  // NOLINT: validated tags convert implicitly
  static constexpr RawTag raw(std::uint64_t n) { return RawTag(n, 0); }

  constexpr bool is_validated() const { return std::holds_alternative<T>(v_); }
  constexpr std::optional<T> validated() const {
    if (auto* t = std::get_if<T>(&v_)) return *t;
    return std::nullopt;
  }
  constexpr std::uint64_t number() const {
    if (auto* t = std::get_if<T>(&v_)) return to_u64(*t);
    return std::get<std::uint64_t>(v_);
  }
  constexpr bool operator==(const RawTag&) const = default;

 private:
  constexpr RawTag(std::uint64_t n, int) : v_(n) {}
  std::variant<T, std::uint64_t> v_;
};

constexpr std::uint64_t to_u64(const RawTag<TypeTag>& t) { return t.number(); }
constexpr std::uint64_t to_u64(const RawTag<SemanticTag>& t) { return t.number(); }

// A raw type tag converts to a raw semantic tag only when it is a validated
// tag of the semantic subset; a raw number is never taken for a semantic tag.
std::optional<RawTag<SemanticTag>> semantic_from_raw(const RawTag<TypeTag>& t);

std::string debug(TypeTag t);
std::string debug(SemanticTag t);
// "CBOR" for a validated tag, "Raw(200)" for a raw number.
std::string debug(const RawTag<TypeTag>& t);
std::string debug(const RawTag<SemanticTag>& t);

// How a header reader turns a number read from the wire into the tag type it
// was asked for. Strict tag types refuse numbers outside the table (handing
// the number back); raw tags accept every number.
template <class T>
struct MaybeValidated;

template <>
struct MaybeValidated<TypeTag> {
  static std::expected<TypeTag, std::uint64_t> from_raw(std::uint64_t n) {
    if (auto t = type_tag_from_u64(n)) return *t;
    return std::unexpected(n);
  }
  static RawTag<TypeTag> inner(TypeTag t) { return t; }
};

template <>
struct MaybeValidated<SemanticTag> {
  static std::expected<SemanticTag, std::uint64_t> from_raw(std::uint64_t n) {
    if (auto t = semantic_tag_from_u64(n)) return *t;
    return std::unexpected(n);
  }
  static RawTag<SemanticTag> inner(SemanticTag t) { return t; }
};

template <class T>
struct MaybeValidated<RawTag<T>> {
  static std::expected<RawTag<T>, std::uint64_t> from_raw(std::uint64_t n) {
    if (auto t = MaybeValidated<T>::from_raw(n)) return RawTag<T>(*t);
    return RawTag<T>::raw(n);
  }
  static RawTag<T> inner(RawTag<T> t) { return t; }
};

}  // namespace zelto::tlv::types

namespace zelto::tlv {
using types::RawTag;
using types::SemanticTag;
using types::TypeTag;
}  // namespace zelto::tlv
