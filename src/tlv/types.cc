/*
 * Supplies the printable names of tag numbers from one constant table built at compile time. The
 * header's bit sets decide which numbers are valid, the table gives their text, and a compile-time
 * check keeps the two in step, so a new tag has to be added to the enum, the bit sets and the
 * table together. Lookups by tag go through name(), and the debug() functions build on it, falling
 * back to the plain number for a raw tag that was not validated.
 */
#include "tlv/types.h"

#include <array>

namespace zelto::tlv::types {
namespace {

// The views point at string literals, so names handed out from the table stay valid for the whole
// run.
struct Entry {
  std::string_view type_name;
  std::string_view semantic_name;  // empty: not in the semantic subset
};

constexpr std::uint64_t kFirst = 4;
// Sizes the table and bounds each lookup. A tag above 106 needs this raised first; without that,
// its table line would index past the array and fail to compile.
constexpr std::uint64_t kLast = 106;

// Indexed by number - 4; an empty type name marks a gap in the numbering.
constexpr std::array<Entry, kLast - kFirst + 1> kTable = [] {
  // The braces leave every entry empty at first, so a number without a line below stays a gap: 11,
  // at index 7, has no name.
  std::array<Entry, kLast - kFirst + 1> t{};
  t[4 - kFirst] = {"Snappy", ""};
  t[8 - kFirst] = {"JSON", ""};
  t[9 - kFirst] = {"CBOR", ""};
  t[10 - kFirst] = {"ARKV", ""};
  t[12 - kFirst] = {"BinaryLiteral", ""};
  t[13 - kFirst] = {"UTF8", ""};
  t[14 - kFirst] = {"BEV64", ""};
  t[16 - kFirst] = {"Sha2256", ""};
  t[17 - kFirst] = {"Blake3", ""};
  t[18 - kFirst] = {"XXH3_128", ""};
  t[32 - kFirst] = {"ZeltoActorSite32Epoch64", ""};
  t[33 - kFirst] = {"ZeltoProtocolFlags", ""};
  t[34 - kFirst] = {"ZeltoActorSite64Epoch64", ""};
  t[35 - kFirst] = {"ZeltoDocumentIdCBORV1", ""};
  t[36 - kFirst] = {"ZeltoDocumentIdTAI64", ""};
  t[37 - kFirst] = {"ZeltoActorSite64Epoch64SpecialDescriptor", ""};
  t[48 - kFirst] = {"ZeltoCRDT2", "ZeltoCRDT2"};
  t[49 - kFirst] = {"ZeltoCRDT3", "ZeltoCRDT3"};
  t[50 - kFirst] = {"ZeltoCRDT4", "ZeltoCRDT4"};
  t[52 - kFirst] = {"ZeltoDiff3", "ZeltoDiff3"};
  t[53 - kFirst] = {"ZeltoDiff4", "ZeltoDiff4"};
  t[54 - kFirst] = {"ZeltoDocSyncRecordsV3", "ZeltoDocSyncRecordsV3"};
  t[56 - kFirst] = {"ZeltoOuterProtocolVersion", "ZeltoOuterProtocolVersion"};
  // The two names can differ for one number: 57 prints as ZeltoAnnounce as a type tag and as
  // ZeltoAnnounceString as a semantic tag. The same goes for 73 and 75.
  t[57 - kFirst] = {"ZeltoAnnounce", "ZeltoAnnounceString"};
  t[58 - kFirst] = {"ZeltoSiteIdU64", "ZeltoSiteIdU64"};
  t[64 - kFirst] = {"Base64", ""};
  t[65 - kFirst] = {"P256", ""};
  t[66 - kFirst] = {"PrivateKey", "PrivateKey"};
  t[67 - kFirst] = {"PublicKey", "PublicKey"};
  t[69 - kFirst] = {"ZeltoCRDT5", "ZeltoCRDT5"};
  t[70 - kFirst] = {"ZeltoCRDT6", "ZeltoCRDT6"};
  t[71 - kFirst] = {"ZeltoDiff5", "ZeltoDiff5"};
  t[72 - kFirst] = {"ZeltoDiff6", "ZeltoDiff6"};
  t[73 - kFirst] = {"ZeltoCRDTContainerV1", "ZeltoCRDTContainer"};
  t[74 - kFirst] = {"ZeltoContainerHash", "ZeltoContainerHash"};
  t[75 - kFirst] = {"ZeltoDiffContainerV1", "ZeltoDiffContainer"};
  t[76 - kFirst] = {"ZeltoDiff5Slim", "ZeltoDiff5Slim"};
  t[77 - kFirst] = {"ZeltoDiff6Slim", "ZeltoDiff6Slim"};
  t[78 - kFirst] = {"ZeltoCRDT5Slim", "ZeltoCRDT5Slim"};
  t[79 - kFirst] = {"ZeltoCRDT6Slim", "ZeltoCRDT6Slim"};
  t[80 - kFirst] = {"ZeltoDocSyncRecordsV4", "ZeltoDocSyncRecordsV4"};
  t[81 - kFirst] = {"ZeltoDocSyncRecordsV5", "ZeltoDocSyncRecordsV5"};
  t[82 - kFirst] = {"ZeltoDocSyncRecordsV6", "ZeltoDocSyncRecordsV6"};
  t[83 - kFirst] = {"ZeltoDocSyncRecordsV7", "ZeltoDocSyncRecordsV7"};
  t[84 - kFirst] = {"ZeltoDocSyncRecordsV8", "ZeltoDocSyncRecordsV8"};
  t[85 - kFirst] = {"ZeltoDocSyncRecordsV9", "ZeltoDocSyncRecordsV9"};
  t[86 - kFirst] = {"ZeltoTarvoTransactionChangesetV1", "ZeltoTarvoTransactionChangesetV1"};
  t[87 - kFirst] = {"ZeltoTarvoCdCPayloadV1", "ZeltoTarvoCdCPayloadV1"};
  t[88 - kFirst] = {"ZeltoTarvoStreamSplitterPayloadV1", "ZeltoTarvoStreamSplitterPayloadV1"};
  t[89 - kFirst] = {"ZeltoTarvoQueryStreamInlineError", "ZeltoTarvoQueryStreamInlineError"};
  t[90 - kFirst] = {"ZeltoTarvoTransactionChangesetV2", "ZeltoTarvoTransactionChangesetV2"};
  t[91 - kFirst] = {"ZeltoTarvoCdCPayloadV2", "ZeltoTarvoCdCPayloadV2"};
  t[92 - kFirst] = {"ZeltoDocSyncRecordsV10", "ZeltoDocSyncRecordsV10"};
  t[93 - kFirst] = {"ZeltoTarvoEvictionV1", "ZeltoTarvoEvictionV1"};
  t[94 - kFirst] = {"ZeltoTarvoDocumentMetadataV1", "ZeltoTarvoDocumentMetadataV1"};
  t[95 - kFirst] = {"ZeltoDocSyncRecordsV11", "ZeltoDocSyncRecordsV11"};
  t[96 - kFirst] = {"BloomFilterGbf2", "BloomFilterGbf2"};
  // Lies among semantic tags but has no semantic name, so its bit in the semantic set (bit 33 of
  // the second word) must stay clear.
  t[97 - kFirst] = {"NoiseNNHandshakeHash", ""};
  t[98 - kFirst] = {"ZeltoDocSyncRecordsV12", "ZeltoDocSyncRecordsV12"};
  t[99 - kFirst] = {"ZeltoDocSyncRecordsV13", "ZeltoDocSyncRecordsV13"};
  t[100 - kFirst] = {"ZeltoDocSyncRecordsV14", "ZeltoDocSyncRecordsV14"};
  t[101 - kFirst] = {"ZeltoExpirationUnixTimestamp", "ZeltoExpirationUnixTimestamp"};
  t[102 - kFirst] = {"ZeltoCRDT6Arkv", "ZeltoCRDT6Arkv"};
  t[103 - kFirst] = {"ZeltoDiff6Arkv", "ZeltoDiff6Arkv"};
  t[104 - kFirst] = {"ZeltoFullDiff6Arkv", "ZeltoFullDiff6Arkv"};
  t[105 - kFirst] = {"ZeltoCRDT6ArkvWithActor", "ZeltoCRDT6ArkvWithActor"};
  t[106 - kFirst] = {"ZeltoConnectionRejectionReason", "ZeltoConnectionRejectionReason"};
  return t;
}();

}  // namespace
// The bit sets in the header must agree with the name table.
constexpr bool bits_match_table() {
  // Covers all 128 numbers the two-word bit sets can hold. The range tests come first because n -
  // kFirst would wrap around for n below 4 and index outside the table.
  for (std::uint64_t n = 0; n < 128; ++n) {
    bool type = n >= kFirst && n <= kLast && !kTable[n - kFirst].type_name.empty();
    bool sem = n >= kFirst && n <= kLast && !kTable[n - kFirst].semantic_name.empty();
    if (type != detail::in_bits(detail::kTypeBits, n) || sem != detail::in_bits(detail::kSemanticBits, n)) return false;
  }
  return true;
}
// A name without its bit, or a bit without its name, stops the build.
static_assert(bits_match_table());

// Gives an empty view for a number with no name. The range test is needed because a cast can put a
// number outside the table into the enum.
std::string_view name(TypeTag t) {
  std::uint64_t n = to_u64(t);
  if (n < kFirst || n > kLast) return {};
  return kTable[n - kFirst].type_name;
}

// A type-only number cast to this enum, such as 9, also gives an empty view.
std::string_view name(SemanticTag t) {
  std::uint64_t n = to_u64(t);
  if (n < kFirst || n > kLast) return {};
  return kTable[n - kFirst].semantic_name;
}

// Two conditions apply in turn: the tag must be validated, then its number must be in the semantic
// subset. ZeltoAnnounce (57) becomes ZeltoAnnounceString, while CBOR and a raw 200 both give
// nothing.
std::optional<RawTag<SemanticTag>> semantic_from_raw(const RawTag<TypeTag>& t) {
  auto v = t.validated();
  if (!v) return std::nullopt;
  if (auto s = semantic_tag_from(*v)) return RawTag<SemanticTag>(*s);
  return std::nullopt;
}

std::string debug(TypeTag t) { return std::string(name(t)); }
std::string debug(SemanticTag t) { return std::string(name(t)); }

// What counts is how the tag was made, not its number: RawTag::raw(9) prints "Raw(9)", although 9
// is CBOR in the table.
std::string debug(const RawTag<TypeTag>& t) {
  if (auto v = t.validated()) return debug(*v);
  return "Raw(" + std::to_string(t.number()) + ")";
}

std::string debug(const RawTag<SemanticTag>& t) {
  if (auto v = t.validated()) return debug(*v);
  return "Raw(" + std::to_string(t.number()) + ")";
}

}  // namespace zelto::tlv::types
