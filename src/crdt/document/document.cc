#include "crdt/document/document.h"
#include "crdt/document/fresh_write.h"
#include "crdt/document/read_in_place.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <type_traits>
#include <cstring>
#include <utility>

#include "cbor/writer.h"
#include "crdt/map/awrw_map.h"
#include "crdt/document/depth.h"
#include "crdt/document/document_codecs.h"
#include "crdt/diff/diff_tlv_codecs.h"
#include "crdt/records/slim_direct.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "tlv/packagers/hashes.h"
#include "types/value/value.h"
#include "types/value/value_cbor.h"

namespace zelto::crdt::document {
namespace {

constexpr std::string_view kLogTarget = "zelto_crdt::document";

using SemTag = tlv::SemanticTag;
using TypeTag = tlv::TypeTag;
using RawSem = tlv::RawTag<tlv::SemanticTag>;
using RawType = tlv::RawTag<tlv::TypeTag>;

constexpr std::size_t kXxh3DigestLen = tlv::packagers::hashes::Xxh3_128::kDigestLen;

Error tlv_message_error(std::string msg) {
  return Error::deserialization_error(tlv::Error::deserialization_message(std::move(msg)));
}

// Decoding failures of a stored member reach callers as DeserializationError, whatever the
// record reader reported.
Error as_document_deserialization_error(Error e) {
  if (e.kind() == ErrorKind::DeserializationError) return e;
  return tlv_message_error(e.message());
}

std::optional<CRDTVersion> version_of_tag(std::uint64_t tag) {
  switch (tag) {
    case 49: return CRDTVersion::V3;
    case 50: return CRDTVersion::V4;
    case 69:
    case 78: return CRDTVersion::V5;
    case 70:
    case 79:
    case 102:
    case 105: return CRDTVersion::V6;
    default: return std::nullopt;
  }
}

// One member envelope read from the contents at `pos`: its header, its value borrowed from the
// contents, and the bytes it takes.
struct MemberAt {
  tlv::InnerHeader<RawSem, RawType> header;
  std::span<const std::uint8_t> value;
  std::size_t size = 0;
};

std::expected<MemberAt, Error> member_at(std::span<const std::uint8_t> contents, std::size_t pos) {
  auto rest = contents.subspan(pos);
  std::expected<MemberAt, Error> m(std::in_place);
  auto hlen = tlv::decode_header_into(rest, m->header);
  if (!hlen) return std::unexpected(Error::deserialization_error(std::move(hlen.error())));
  if (m->header.value_length > rest.size() - *hlen) {
    return std::unexpected(Error::deserialization_error(tlv::Error::incomplete_data()));
  }
  auto len = static_cast<std::size_t>(m->header.value_length);
  m->value = rest.subspan(*hlen, len);
  m->size = *hlen + len;
  return m;
}

// A member validated into `into`, where the walk keeps it (an envelope made on the way and moved
// there would copy its type tags each time): an owned copy of its value, or with `own` false its
// value still borrowing the contents.
std::expected<void, Error> validated_member(const MemberAt& m, bool own, tlv::TLV& into) {
  if (auto tags = tlv::validate_tags_into(m.header, into); !tags) {
    return std::unexpected(Error::deserialization_error(std::move(tags.error())));
  }
  into.value = own ? tlv::Value(std::vector<std::uint8_t>(m.value.begin(), m.value.end())) : tlv::Value::borrowed(m.value);
  return {};
}

std::expected<tlv::TLV, Error> validated_member(const MemberAt& m, bool own) {
  std::expected<tlv::TLV, Error> out(std::in_place);
  if (auto v = validated_member(m, own, *out); !v) return std::unexpected(std::move(v.error()));
  return out;
}

bool is_document_member(std::uint64_t n) { return n == 78 || n == 79 || n == 102 || n == 105; }
bool is_large_member(std::uint64_t n) { return n == 69 || n == 70; }

// The walk of a container: the Part's member rules, and on a large member the position where
// it ended so that a hash member after it can still be found and checked.
struct Walk {
  std::optional<ContainerParts> parts;
  std::optional<std::pair<SemTag, tlv::TLV>> large;
  std::size_t large_end = 0;
};

// With `own` false the members found keep borrowing `contents`.
// The members are put where the result keeps them: each move of an envelope copies its type tags,
// and every stored row read walks its container.
std::expected<Walk, Error> walk_container(std::span<const std::uint8_t> contents, bool own = true) {
  std::expected<Walk, Error> out(std::in_place);
  ContainerParts& parts = out->parts.emplace();
  std::optional<SemTag> doc;
  bool hash = false;
  std::size_t pos = 0;
  std::size_t covered = 0;
  while (pos < contents.size()) {
    auto m = member_at(contents, pos);
    if (!m) return std::unexpected(std::move(m.error()));
    const auto& sem = m->header.semantic_tag;
    if (!sem) {
      ZLOG_DEBUG(kLogTarget, "found a TLV with no semantic tag inside a CRDT container");
      pos += m->size;
      continue;
    }
    if (!sem->is_validated()) {
      ZLOG_DEBUG(kLogTarget,
                 fmt::format("found a TLV with unrecognized semantic tag {} inside a CRDT container", sem->number()));
      pos += m->size;
      continue;
    }
    SemTag tag = *sem->validated();
    std::uint64_t n = sem->number();
    if (is_document_member(n)) {
      ZLOG_TRACE(kLogTarget, "found a slim/arkv document TLV inside the CRDT container",
                 logging::field("semantic_tag", tlv::types::debug(tag)));
      if (doc) return std::unexpected(Error::too_full_tlv_container(*doc, tag));
      auto v = validated_member(*m, own, parts.document_member);
      if (!v) return std::unexpected(std::move(v.error()));
      doc = tag;
      pos += m->size;
    } else if (n == 74) {
      ZLOG_TRACE(kLogTarget, "found a hash TLV inside the CRDT container");
      auto v = validated_member(*m, own, parts.hash_member);
      if (!v) return std::unexpected(std::move(v.error()));
      covered = pos;
      std::size_t end = pos + m->size;
      std::size_t total = contents.size();
      if (end < total) {
        return std::unexpected(Error::malformed_tlv_container(fmt::format(
            "hash TLV should be the last member of a container TLV; the hash TLV ended after {} bytes, but the "
            "contents are {} bytes long in total, implying there are more members after the hash",
            end, total)));
      }
      hash = true;
      pos = end;
      break;
    } else if (is_large_member(n)) {
      ZLOG_TRACE(kLogTarget, "found a large document TLV inside the CRDT container",
                 logging::field("semantic_tag", tlv::types::debug(tag)));
      auto v = validated_member(*m, own);
      if (!v) return std::unexpected(std::move(v.error()));
      out->parts.reset();
      out->large.emplace(tag, std::move(*v));
      out->large_end = pos + m->size;
      return out;
    } else if (n == 48 || n == 49 || n == 50) {
      return std::unexpected(Error::malformed_tlv_container(
          fmt::format("found a document TLV inside a container TLV, but its version ({}) is older than expected",
                      tlv::types::name(tag))));
    } else {
      ZLOG_DEBUG(kLogTarget, "found a recognized but unexpected semantic tag inside a CRDT container",
                 logging::field("semantic_tag", tlv::types::debug(tag)));
      pos += m->size;
    }
  }
  if (!doc) return std::unexpected(Error::incomplete_tlv_container("missing a CRDT document (which must be at least version 5)"));
  if (!hash) return std::unexpected(Error::incomplete_tlv_container("missing hash of the container contents"));
  parts.document_tag = *doc;
  parts.covered_len = covered;
  return out;
}

// After a large member: the hash member, if one follows (other members are passed over, and
// bytes that do not parse end the search).
std::optional<std::pair<tlv::TLV, std::size_t>> find_hash_after(std::span<const std::uint8_t> contents,
                                                                 std::size_t pos) {
  while (pos < contents.size()) {
    auto m = member_at(contents, pos);
    if (!m) return std::nullopt;
    if (m->header.semantic_tag && m->header.semantic_tag->number() == 74) {
      auto v = validated_member(*m, true);
      if (!v) return std::nullopt;
      return std::pair<tlv::TLV, std::size_t>(std::move(*v), pos);
    }
    pos += m->size;
  }
  return std::nullopt;
}

// The digest container_digest gives, held inline instead of in a vector of its own: every
// stored row read and every document written checks or writes one.
template <class H>
std::array<std::uint8_t, H::kDigestLen> fixed_digest(std::span<const std::uint8_t> covered) {
  H state;
  state.update(covered);
  state.update(tlv::packagers::hashes::length_le(covered.size()));
  return state.finalize_fixed();
}

// Whether `digest` is the digest of `covered` by `hash_fn`; none for a type tag that names no
// hash function.
std::optional<bool> digest_matches(TypeTag hash_fn, std::span<const std::uint8_t> covered,
                                   std::span<const std::uint8_t> digest) {
  namespace h = tlv::packagers::hashes;
  auto same = [&](const auto& fixed) { return std::ranges::equal(fixed, digest); };
  switch (hash_fn) {
    case TypeTag::Sha2256: return same(fixed_digest<h::Sha256>(covered));
    case TypeTag::Blake3: return same(fixed_digest<h::Blake3>(covered));
    case TypeTag::XXH3_128: return same(fixed_digest<h::Xxh3_128>(covered));
    default: return std::nullopt;
  }
}

// Compares the hash member with the digest of the covered bytes.
std::expected<void, Error> check_hash(const tlv::TLV& hash_member, std::span<const std::uint8_t> covered) {
  if (digest_matches(hash_member.primary(), covered, hash_member.value.bytes()).value_or(false)) return {};
  auto computed = container_digest(hash_member.primary(), covered);
  if (!computed) return std::unexpected(std::move(computed.error()));
  auto stored = hash_member.value.bytes();
  if (stored.size() != computed->size() || !std::equal(stored.begin(), stored.end(), computed->begin())) {
    return std::unexpected(
        Error::tlv_checksum_failure(std::vector<std::uint8_t>(stored.begin(), stored.end()), std::move(*computed)));
  }
  return {};
}

// A digest that does not match is logged; a hash member naming no hash function is not a
// mismatch and is only returned.
void log_refused_digest(const Error& e) {
  if (e.kind() != ErrorKind::TLVChecksumFailure) return;
  ZLOG_ERROR(kLogTarget, "hash mismatch detected; refusing to deserialize document", logging::field("error", e.debug()));
}

tlv::TLV owned_member(SemTag sem, TypeTag type, std::vector<std::uint8_t> value) {
  return tlv::TLV(sem, {type}, tlv::Value(std::move(value)));
}

}  // namespace

std::string DocTLVMarker::debug() const {
  std::string_view k = kind == Kind::Slim ? "Slim" : kind == Kind::Arkv ? "Arkv" : "ArkvWithActor";
  return fmt::format("{}({})", k, member.debug());
}

std::expected<v5::document::Document, Error> DocTLVCodec::deserialize(const DocTLVMarker& m) {
  std::expected<v5::document::Document, Error> r = std::unexpected(Error::does_not_exist());
  switch (m.kind) {
    case DocTLVMarker::Kind::Slim:
      r = codecs::read_slim(m.member);
      break;
    case DocTLVMarker::Kind::Arkv:
      r = codecs::read_arkv(m.member.value.bytes());
      break;
    case DocTLVMarker::Kind::ArkvWithActor:
      if (m.member.semantic_tag != SemTag::ZeltoCRDT6ArkvWithActor) {
        panic("internal error: an archived document with actor must carry its own semantic tag");
      }
      r = codecs::read_arkv_with_actor(m.member.value.bytes());
      break;
  }
  if (!r) return std::unexpected(as_document_deserialization_error(std::move(r.error())));
  return r;
}

std::expected<DocTLVMarker, Error> DocTLVCodec::serialize(const v5::document::Document& d) {
  auto bytes = codecs::write_slim_cbor(d);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return DocTLVMarker{DocTLVMarker::Kind::Slim, owned_member(SemTag::ZeltoCRDT6Slim, TypeTag::CBOR, std::move(*bytes))};
}

std::expected<std::vector<std::uint8_t>, Error> container_digest(TypeTag hash_fn,
                                                                 std::span<const std::uint8_t> covered) {
  namespace h = tlv::packagers::hashes;
  auto len = h::length_le(covered.size());
  auto run = [&](auto state) {
    state.update(covered);
    state.update(len);
    std::vector<std::uint8_t> out;
    state.finalize_into(out);
    return out;
  };
  switch (hash_fn) {
    case TypeTag::Sha2256: return run(h::Sha256());
    case TypeTag::Blake3: return run(h::Blake3());
    case TypeTag::XXH3_128: return run(h::Xxh3_128());
    default:
      return std::unexpected(
          Error::hash_function_error(tlv::packagers::errors::HashFunctionError::not_a_hash_function()));
  }
}

// ---- reading ------------------------------------------------------------------------------

std::expected<Document, Error> Document::from_tlv(tlv::RawTLV tlv) {
  if (!tlv.semantic_tag) return std::unexpected(tlv_message_error("Document missing semantic tag"));
  if (!tlv.semantic_tag->is_validated()) {
    return std::unexpected(
        tlv_message_error(fmt::format("Unable to interpret semantic tag value {}", tlv.semantic_tag->number())));
  }
  SemTag tag = *tlv.semantic_tag->validated();
  switch (tlv.semantic_tag->number()) {
    case 49:
    case 50:
    case 69:
    case 70: return from_tlv_eager(tlv, *version_of_tag(tlv.semantic_tag->number()));
    case 73: return from_tlv_container(std::move(tlv));
    case 78:
    case 79:
      ZLOG_WARN(kLogTarget, "the version of the document outside of a TLV container is too new",
                logging::field("tag", tlv::types::debug(tag)));
      return std::unexpected(tlv_message_error("Slim documents outside of a TLV container"));
    case 102:
    case 105:
      ZLOG_WARN(kLogTarget, "the version of the document outside of a TLV container is too new",
                logging::field("tag", tlv::types::debug(tag)));
      return std::unexpected(tlv_message_error("Arkv documents outside of a TLV container"));
    default:
      return std::unexpected(
          tlv_message_error(fmt::format("Unexpected Document semantic tag {}", tlv::types::name(tag))));
  }
}

std::expected<std::span<const std::uint8_t>, Error> Document::tlv_container_contents(const tlv::RawTLV& tlv) {
  RawType primary = tlv.primary();
  if (!primary.is_validated()) {
    return std::unexpected(Error::malformed_tlv_container(
        fmt::format("container has unrecognized primary encoding with value {}", primary.number())));
  }
  if (*primary.validated() != TypeTag::ZeltoCRDTContainerV1) {
    return std::unexpected(Error::malformed_tlv_container(fmt::format(
        "container has recognized but unexpected primary encoding {}", tlv::types::name(*primary.validated()))));
  }
  ZLOG_TRACE(kLogTarget, "decoding a v1 CRDT container TLV");
  return tlv.value.bytes();
}

std::expected<ContainerParts, Error> Document::extract_tlv_container(const tlv::RawTLV& tlv) {
  auto contents = tlv_container_contents(tlv);
  if (!contents) return std::unexpected(std::move(contents.error()));
  auto w = walk_container(*contents);
  if (!w) return std::unexpected(std::move(w.error()));
  if (w->large) return std::unexpected(Error::tlv_container_large_doc(w->large->second, w->large->first));
  return std::move(*w->parts);
}

std::expected<Document, Error> Document::from_tlv_container(tlv::RawTLV tlv) {
  auto contents = tlv_container_contents(tlv);
  if (!contents) return std::unexpected(std::move(contents.error()));
  auto w = walk_container(*contents);
  if (!w) return std::unexpected(std::move(w.error()));

  if (w->large) {
    auto& [tag, member] = *w->large;
    auto version = version_of_tag(tlv::types::to_u64(tag));
    if (!version) return std::unexpected(Error::not_a_crdt_version(tag));
    // A hash member after the large member still guards it: a mismatch is refused like any
    // other member's. Containers without one keep being read as they always were.
    if (auto found = find_hash_after(*contents, w->large_end)) {
      if (auto ok = check_hash(found->first, contents->first(found->second)); !ok) {
        log_refused_digest(ok.error());
        return std::unexpected(std::move(ok.error()));
      }
    }
    return from_tlv_eager(member, *version);
  }

  ContainerParts& parts = *w->parts;
  if (auto ok = check_hash(parts.hash_member, contents->first(parts.covered_len)); !ok) {
    // Every member kind is refused on a mismatch: a slim record that happens to decode after
    // corruption could otherwise be taken for the stored document and written back as valid.
    log_refused_digest(ok.error());
    return std::unexpected(std::move(ok.error()));
  }
  // The walk made the member's bytes its own: they move into the document as they are.
  std::vector<std::uint8_t> hash = parts.hash_member.value.take();
  std::uint64_t n = tlv::types::to_u64(parts.document_tag);
  DocTLVMarker::Kind kind = n == 102   ? DocTLVMarker::Kind::Arkv
                            : n == 105 ? DocTLVMarker::Kind::ArkvWithActor
                                       : DocTLVMarker::Kind::Slim;
  return from_stored_member(*version_of_tag(n), DocTLVMarker{kind, std::move(parts.document_member)}, std::move(hash));
}

bool DocumentAccess::slim_in_place(const tlv::RawTLV& tlv, CRDTVersion target, bool checked,
                                   std::optional<Document>& into) {
  if (!tlv.semantic_tag || !tlv.semantic_tag->is_validated() || tlv.semantic_tag->number() != 73) return false;
  auto contents = Document::tlv_container_contents(tlv);
  if (!contents) return false;
  auto w = walk_container(*contents, false);
  if (!w || w->large) return false;
  ContainerParts& parts = *w->parts;
  const std::uint64_t n = tlv::types::to_u64(parts.document_tag);
  // Only a slim member: its readers check every length they meet, so bytes the digest would
  // refuse make at worst a wrong answer or an error, never a read outside them. An archived
  // member is opened trusted, on the strength of its digest, and is read only after the check.
  if (n == 102 || n == 105) return false;
  const CRDTVersion version = *version_of_tag(n);
  if (version != target) return false;
  if (checked && !check_hash(parts.hash_member, contents->first(parts.covered_len))) return false;
  into.emplace(Document::InPlaceKey(), version,
               DocTLVMarker{DocTLVMarker::Kind::Slim, std::move(parts.document_member)});
  return true;
}

bool DocumentAccess::slim_row_in_place(std::span<const std::uint8_t> row, CRDTVersion target, bool digest_checked,
                                       std::optional<Document>& into) {
  // The envelope borrows `row`, and the member read from it borrows the same bytes.
  auto envelope = tlv::decode_lenient(row);
  return envelope && slim_in_place(*envelope, target, digest_checked, into);
}

std::expected<Document, Error> Document::from_tlv_eager(const tlv::RawTLV& tlv, CRDTVersion version) {
  tlv::RawTLV copy(tlv.semantic_tag, std::span<const RawType>(tlv.type_tags.data(), tlv.type_tags.size()),
                   tlv::Value::borrowed(tlv.value.bytes()));
  auto v = tlv::validate(std::move(copy));
  if (!v) return std::unexpected(Error::deserialization_error(std::move(v.error())));
  return from_tlv_eager(*v, version);
}

std::expected<Document, Error> Document::from_tlv_eager(const tlv::TLV& tlv, CRDTVersion version) {
  std::expected<v5::document::Document, Error> doc = std::unexpected(Error::does_not_exist());
  switch (version) {
    case CRDTVersion::V3:
    case CRDTVersion::V4: doc = codecs::read_legacy(tlv, version); break;
    case CRDTVersion::V5:
    case CRDTVersion::V6: doc = codecs::read_large(tlv); break;
  }
  if (!doc) return std::unexpected(as_document_deserialization_error(std::move(doc.error())));
  // Legacy documents are migrated into the current model at version 6.
  CRDTVersion as = version < CRDTVersion::V5 ? CRDTVersion::V6 : version;
  return from_latest(as, std::move(*doc));
}

std::expected<bool, Error> Document::update_from_tlv(tlv::RawTLV tlv) {
  bool container = tlv.semantic_tag && tlv.semantic_tag->number() == 73 && tlv.semantic_tag->is_validated();
  if (stored_member() && orig_container_hash_ && container) {
    auto parts = extract_tlv_container(tlv);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto contents = tlv.value.bytes();
    auto ok = check_hash(parts->hash_member, contents.first(parts->covered_len));
    if (!ok && ok.error().kind() == ErrorKind::HashFunctionError) return std::unexpected(std::move(ok.error()));
    auto theirs = parts->hash_member.value.bytes();
    if (ok && std::equal(theirs.begin(), theirs.end(), orig_container_hash_->begin(), orig_container_hash_->end())) {
      return false;
    }
  }
  auto fresh = from_tlv(std::move(tlv));
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  *this = std::move(*fresh);
  return true;
}

// ---- writing ------------------------------------------------------------------------------

namespace {
// The headers in front of a slim record depend on its length, known only once it is written:
// the record is written behind room for the headers the last one on this thread took, which
// documents of one batch nearly always share, so it moves only when its length falls into
// another size class.
// The length of the last record sizes the reservation for the next, up to a bound so that one
// large document does not make every small one after it reserve as much.
thread_local std::size_t slim_prefix_room = 0;
thread_local std::size_t slim_len_hint = 0;
constexpr std::size_t kMaxSlimLenHint = std::size_t{32} << 10;

// Closes a container's contents, which start at `start`, with the hash member over them; they
// then hold `contents_len` bytes.
std::expected<void, Error> append_hash_member(std::vector<std::uint8_t>& out, std::size_t start,
                                              std::size_t contents_len) {
  const auto digest =
      fixed_digest<tlv::packagers::hashes::Xxh3_128>(std::span<const std::uint8_t>(out).subspan(start));
  static_assert(std::tuple_size_v<std::remove_const_t<decltype(digest)>> == kXxh3DigestLen);
  tlv::encode_to_writer(tlv::Header(SemTag::ZeltoContainerHash, {TypeTag::XXH3_128}, kXxh3DigestLen), out);
  out.insert(out.end(), digest.begin(), digest.end());
  if (out.size() - start != contents_len) panic("internal error: a container's contents differ from their length");
  return {};
}

// The container around a slim record that `out` holds from `base` behind `room` bytes: the
// headers in front (moving the record when they need other room), the hash member behind.
std::expected<void, Error> close_slim_container(SemTag sem, bool with_envelope, std::vector<std::uint8_t>& out,
                                                std::size_t base, std::size_t room);

// `append` appends the slim record to `out`, or leaves `out` as it was and fails.
template <class Append>
std::expected<void, Error> write_slim_container(Append&& append, SemTag sem, bool with_envelope,
                                                std::vector<std::uint8_t>& out) {
  const tlv::Header hash_header(SemTag::ZeltoContainerHash, {TypeTag::XXH3_128}, kXxh3DigestLen);
  const std::size_t tail_len = hash_header.encoded_len() + kXxh3DigestLen;
  const std::size_t base = out.size();
  const std::size_t room = slim_prefix_room;
  out.reserve(base + room + slim_len_hint + slim_len_hint / 4 + tail_len);
  out.resize(base + room);
  if (auto r = append(out); !r) {
    out.resize(base);
    return r;
  }
  return close_slim_container(sem, with_envelope, out, base, room);
}

std::expected<void, Error> close_slim_container(SemTag sem, bool with_envelope, std::vector<std::uint8_t>& out,
                                                std::size_t base, std::size_t room) {
  const tlv::Header hash_header(SemTag::ZeltoContainerHash, {TypeTag::XXH3_128}, kXxh3DigestLen);
  const std::size_t tail_len = hash_header.encoded_len() + kXxh3DigestLen;
  const std::size_t value_len = out.size() - base - room;
  const tlv::Header header(sem, {TypeTag::CBOR}, value_len);
  const std::size_t contents_len = header.encoded_len() + value_len + tail_len;
  const tlv::Header envelope(SemTag::ZeltoCRDTContainer, {TypeTag::ZeltoCRDTContainerV1}, contents_len);
  const std::size_t envelope_len = with_envelope ? envelope.encoded_len() : 0;
  const std::size_t n = envelope_len + header.encoded_len();
  std::span<std::uint8_t> prefix = tlv::fit_header_room(out, base, room, n);
  slim_prefix_room = n;
  slim_len_hint = std::min(value_len, kMaxSlimLenHint);
  if (with_envelope) prefix = tlv::encode_into(envelope, prefix).second;
  (void)tlv::encode_into(header, prefix);
  if (auto r = append_hash_member(out, base + envelope_len, contents_len); !r) {
    out.resize(base);
    return r;
  }
  return {};
}

}  // namespace

std::size_t fresh_row_room() { return slim_prefix_room; }

std::expected<void, Error> close_fresh_row(CRDTVersion version, std::vector<std::uint8_t>& row, std::size_t room) {
  if (version != CRDTVersion::V5 && version != CRDTVersion::V6) {
    panic("internal error: entered unreachable code: Documents are always at version V5 or above");
  }
  return close_slim_container(version == CRDTVersion::V5 ? SemTag::ZeltoCRDT5Slim : SemTag::ZeltoCRDT6Slim, true, row,
                              0, room);
}

namespace {
// A large document does not keep its room on the thread.
constexpr std::size_t kMaxScratchRow = std::size_t{64} << 10;
}  // namespace

template <class Write>
std::optional<Document> Document::fresh_from_record(v5::document::Document& inner, CRDTVersion version,
                                                    std::vector<std::uint8_t>& row, Write&& write) {
  // The row is made in the thread's scratch buffer and copied out at its size: allocated as the
  // row written from a built document would be, it leaves the heap as that one does.
  thread_local std::vector<std::uint8_t> scratch;
  const std::size_t room = fresh_row_room();
  std::optional<Document> out;
  if (write(inner, scratch, room)) {
    std::vector<std::uint8_t> record(scratch.begin() + static_cast<std::ptrdiff_t>(room), scratch.end());
    if (close_fresh_row(version, scratch, room)) {
      row.assign(scratch.begin(), scratch.end());
      const SemTag tag = version == CRDTVersion::V5 ? SemTag::ZeltoCRDT5Slim : SemTag::ZeltoCRDT6Slim;
      const bool tombstone = inner.is_tombstone();
      Summary summary = std::move(inner.summary);
      out.emplace(from_stored_member(
          version, DocTLVMarker{DocTLVMarker::Kind::Slim, owned_member(tag, TypeTag::CBOR, std::move(record))},
          std::nullopt));
      out->made_in_part_ = true;
      out->made_in_part_tombstone_ = tombstone;
      // The write's event asks for the summary next.
      (void)out->cached_summary_.get_or_try_init(
          [&]() -> std::expected<Summary, Error> { return std::move(summary); });
    }
  }
  if (scratch.capacity() > kMaxScratchRow) std::vector<std::uint8_t>().swap(scratch);
  return out;
}

template <class Write>
std::optional<Document> Document::fresh_from_actor(const ActorId& actor, CRDTVersion version,
                                                   std::vector<std::uint8_t>& row, Write&& write) {
  if (version != CRDTVersion::V6) return std::nullopt;
  // As new_with_version leaves it, taken for change, but without the root's empty map, which the
  // record's writer makes itself for a root that holds nothing. The version picks the actors of
  // the entries' kinds.
  v5::document::Document inner;
  inner.crdt_version = version;
  inner.actor_id = actor;
  (void)inner.summary.inc(actor);
  return fresh_from_record(inner, version, row, write);
}

std::optional<Document> Document::fresh_from_inner(v5::document::Document& inner, CRDTVersion version,
                                                   const types::Value::Object& fields, bool objects_as_maps,
                                                   std::vector<std::uint8_t>& row) {
  return fresh_from_record(inner, version, row, [&](v5::document::Document& doc, std::vector<std::uint8_t>& out,
                                                   std::size_t room) {
    return v5::document::try_write_fresh_record(doc, fields, objects_as_maps, out, room);
  });
}

std::optional<Document> Document::fresh_from_fields(Document start, const types::Value::Object& fields,
                                                    bool objects_as_maps, std::vector<std::uint8_t>& row) {
  const CRDTVersion version = start.version_;
  if (version != CRDTVersion::V5 && version != CRDTVersion::V6) return std::nullopt;
  auto inner = start.try_inner_mut();
  if (!inner) return std::nullopt;
  return fresh_from_inner(**inner, version, fields, objects_as_maps, row);
}

std::optional<Document> Document::fresh_from_fields(const ActorId& actor, CRDTVersion version,
                                                    const types::Value::Object& fields, bool objects_as_maps,
                                                    std::vector<std::uint8_t>& row) {
  return fresh_from_actor(actor, version, row, [&](v5::document::Document& inner, std::vector<std::uint8_t>& out,
                                                   std::size_t room) {
    return v5::document::try_write_fresh_record(inner, fields, objects_as_maps, out, room);
  });
}

std::optional<Document> Document::fresh_from_cbor(const ActorId& actor, CRDTVersion version,
                                                  const types::CheckedObject& object, bool objects_as_maps,
                                                  std::vector<std::uint8_t>& row) {
  return fresh_from_actor(actor, version, row, [&](v5::document::Document& inner, std::vector<std::uint8_t>& out,
                                                   std::size_t room) {
    return v5::document::try_write_fresh_record(inner, object, objects_as_maps, out, room);
  });
}

std::expected<void, Error> Document::write_container(bool enable_arkv, bool with_envelope,
                                                  std::vector<std::uint8_t>& out) const {
  if (version_ != CRDTVersion::V5 && version_ != CRDTVersion::V6) {
    panic("internal error: entered unreachable code: Documents are always at version V5 or above");
  }
  const DocTLVMarker* stored = stored_member();
  // The member written: a new encoding, or the stored member reused (possibly under a new tag).
  std::optional<tlv::TLV> fresh;
  const tlv::TLV* reused = nullptr;
  std::optional<SemTag> retag;
  // A new encoding is refused when its readers could not read it back; a reused member was
  // checked when it was made. A new slim record is written straight into `out`.
  auto slim_of = [&](SemTag sem) -> std::expected<void, Error> {
    // An archive not decoded yet (a complete diff received, a document stored archived) is
    // written as a slim record straight from its bytes when it can be: decoding it would build
    // every value of the document only to write it out again.
    if (stored && !is_decoded() && stored->kind != DocTLVMarker::Kind::Slim) {
      bool direct = false;
      auto written = write_slim_container(
          [&](std::vector<std::uint8_t>& o) -> std::expected<void, Error> {
            direct = codecs::append_slim_cbor_from_archive(*stored, o);
            if (!direct) return std::unexpected(Error::does_not_exist());
            return {};
          },
          sem, with_envelope, out);
      if (direct) return written;
    }
    auto doc = inner();
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (auto depth = check_depth(**doc); !depth) return depth;
    return write_slim_container([&](std::vector<std::uint8_t>& o) { return codecs::append_slim_cbor(**doc, o); }, sem,
                                with_envelope, out);
  };
  auto arkv_of = [&]() -> std::expected<void, Error> {
    auto doc = inner();
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (auto depth = check_depth(**doc); !depth) return depth;
    auto bytes = codecs::write_arkv(**doc);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    fresh = owned_member(SemTag::ZeltoCRDT6Arkv, TypeTag::ARKV, std::move(*bytes));
    return {};
  };
  std::expected<void, Error> made;
  const bool stored_slim = stored && stored->kind == DocTLVMarker::Kind::Slim;
  if (version_ == CRDTVersion::V5) {
    if (stored_slim && stored->member.semantic_tag == SemTag::ZeltoCRDT5Slim) {
      reused = &stored->member;
    } else {
      made = slim_of(SemTag::ZeltoCRDT5Slim);
    }
  } else if (stored_slim && !enable_arkv) {
    reused = &stored->member;
    // Read at version 5 and migrated since: the slim record carries no version, so the same
    // bytes under the version-6 tag are the document at its new version.
    if (stored->member.semantic_tag != SemTag::ZeltoCRDT6Slim) retag = SemTag::ZeltoCRDT6Slim;
  } else if (stored && !stored_slim && enable_arkv) {
    reused = &stored->member;
  } else if (enable_arkv) {
    made = arkv_of();
  } else {
    made = slim_of(SemTag::ZeltoCRDT6Slim);
  }
  if (!made) return std::unexpected(std::move(made.error()));
  if (!reused && !fresh) return {};

  const tlv::TLV& member = reused ? *reused : *fresh;
  tlv::Header header = member.to_header();
  if (retag) header.semantic_tag = *retag;
  auto value = member.value.bytes();
  // Every length is known before a byte is written, so the envelope goes first and the contents
  // are written once, behind it, instead of being shifted or copied to make room for it.
  const tlv::Header hash_header(SemTag::ZeltoContainerHash, {TypeTag::XXH3_128}, kXxh3DigestLen);
  const std::size_t contents_len =
      header.encoded_len() + value.size() + hash_header.encoded_len() + kXxh3DigestLen;
  const tlv::Header envelope(SemTag::ZeltoCRDTContainer, {TypeTag::ZeltoCRDTContainerV1}, contents_len);
  out.reserve(out.size() + (with_envelope ? envelope.encoded_len() : 0) + contents_len);
  if (with_envelope) tlv::encode_to_writer(envelope, out);
  const std::size_t start = out.size();
  tlv::encode_to_writer(header, out);
  out.insert(out.end(), value.begin(), value.end());
  return append_hash_member(out, start, contents_len);
}

std::expected<tlv::TLV, Error> Document::to_tlv(bool enable_arkv) const {
  std::vector<std::uint8_t> out;
  if (auto w = write_container(enable_arkv, false, out); !w) return std::unexpected(std::move(w.error()));
  return tlv::TLV(SemTag::ZeltoCRDTContainer, {TypeTag::ZeltoCRDTContainerV1}, tlv::Value(std::move(out)));
}

std::expected<std::vector<std::uint8_t>, Error> Document::to_container_bytes(bool enable_arkv) const {
  std::vector<std::uint8_t> out;
  if (auto w = write_container(enable_arkv, true, out); !w) return std::unexpected(std::move(w.error()));
  return out;
}

// ---- building -----------------------------------------------------------------------------

Document Document::from_stored_member(CRDTVersion version, DocTLVMarker member,
                                      std::optional<std::vector<std::uint8_t>> orig_container_hash) {
  if (!member.member.value.is_owned()) member.member.value = tlv::Value(member.member.value.take());
  return Document(version, LazyDocument::protect(std::move(member)), std::move(orig_container_hash));
}

std::expected<Document, Error> Document::from_latest(CRDTVersion version, v5::document::Document doc) {
  if (version < CRDTVersion::V5) return std::unexpected(Error::invalid_crdt_version(static_cast<std::uint64_t>(version)));
  return Document(version, LazyDocument::wrap(std::move(doc)));
}

std::expected<Document, Error> Document::new_with_version(const ActorId& actor, CRDTVersion version) {
  if (version != CRDTVersion::V6) return std::unexpected(Error::unsupported_conversion(CRDTVersion::V6, version));
  v5::document::Document doc;
  doc.actor_id = actor;
  std::uint64_t c = doc.summary.inc(actor);
  AWRWMapEntry root{EmbeddedCrdt(AWRWMap{})};
  root.dots = Dotset(Dot(actor, c));
  doc.root = std::move(root);
  // Wrapped here rather than through from_latest, whose by-value parameter is one more move of
  // the whole document for every new one.
  return Document(CRDTVersion::V6, LazyDocument::wrap(std::move(doc)));
}

std::expected<void, Error> Document::migrate(CRDTVersion to) {
  if (version_ < CRDTVersion::V5) panic("internal error: a document below version 5 cannot exist");
  if (to == version_) return {};
  if (version_ == CRDTVersion::V5 && to == CRDTVersion::V6) {
    version_ = to;
    return {};
  }
  return std::unexpected(Error::unsupported_conversion(version_, to));
}

// ---- decoded access -----------------------------------------------------------------------

std::expected<const v5::document::Document*, Error> Document::inner() const {
  auto r = document_.ensure_deserialized();
  if (!r) return std::unexpected(as_document_deserialization_error(std::move(r.error())));
  return *r;
}

std::expected<v5::document::Document, Error> Document::decode_transient() const {
  if (const auto* v = document_.value_if_deserialized()) return *v;
  auto r = document_.init_from_input();
  if (!r) return std::unexpected(as_document_deserialization_error(std::move(r.error())));
  return r;
}

std::expected<void, Error> Document::try_deserialize_mut() {
  auto r = inner();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<v5::document::Document*, Error> Document::try_inner_mut() {
  auto r = document_.deserialized_mut();
  if (!r) return std::unexpected(as_document_deserialization_error(std::move(r.error())));
  (*r)->crdt_version = version_;
  cached_summary_ = SummaryCache();
  made_in_part_ = false;
  return *r;
}

std::expected<v5::document::Document, Error> Document::try_into_inner() && {
  auto r = std::move(document_).into_deserialized_did_deserialize();
  if (!r) return std::unexpected(as_document_deserialization_error(std::move(r.error())));
  r->first.crdt_version = version_;
  return std::move(r->first);
}

std::string Document::debug() const {
  const Summary* cached = cached_summary_.get();
  std::string hash = "None";
  if (orig_container_hash_) {
    hash = "Some(";
    for (auto b : *orig_container_hash_) hash += fmt::format("{:02x}", b);
    hash += ")";
  }
  return fmt::format("Document {{ version: {}, cached_summary: {}, document: {}, orig_container_hash: {} }}",
                     version_name(version_), cached ? cached->debug() : std::string("<uninit>"),
                     document_.debug(), hash);
}

void serialize_empty_zql_object(cbor::Writer& w, const types::Value* id) {
  if (!id) {
    w.map(0);
    return;
  }
  w.map(1);
  w.text("_id");
  types::write_cbor(w, *id);
}

std::optional<std::expected<Document::ChangedInPart, Error>> Document::mutated_in_part(
    zql_shared::MapMutators& mutators) const {
  using Result = std::expected<ChangedInPart, Error>;
  if (version_ != CRDTVersion::V5 && version_ != CRDTVersion::V6) return std::nullopt;
  const DocTLVMarker* stored = stored_member();
  if (stored == nullptr || is_decoded() || stored->kind != DocTLVMarker::Kind::Slim) return std::nullopt;
  const SemTag tag = version_ == CRDTVersion::V5 ? SemTag::ZeltoCRDT5Slim : SemTag::ZeltoCRDT6Slim;
  if (stored->member.semantic_tag != tag) return std::nullopt;
  // Values set at the top, each shallow enough that its entry cannot take the body past the
  // depth a stored document holds: then an entry left as stored keeps the depth it was written
  // with, and the writer's check cannot fail on what changed.
  boost::container::small_vector<std::string_view, 8> names;
  for (const auto& [key, mutator] : mutators) {
    const auto* set = std::get_if<zql_shared::mutators::SetValue>(&mutator.v);
    if (set == nullptr || value_depth(set->value) + 1 >= kMaxDocumentDepth) return std::nullopt;
    names.push_back(key);
  }
  // The decoded part is read into this thread's scratch document, so that its map and the
  // storage of its entries are not made anew for every change.
  thread_local v5::document::Document scratch;
  v5::document::Document& part = scratch;
  slim_direct::KeptEntries kept;
  const std::span<const std::string_view> named(names.data(), names.size());
  if (!slim_direct::read_document_in_part(stored->member.value.bytes(), named, part, kept)) return std::nullopt;
  if (body_depth(part) > kMaxDocumentDepth) return std::nullopt;
  part.crdt_version = version_;
  // The root's own state is the whole document's: whether it reads deleted does not look into
  // its map.
  const bool was_tombstone = part.is_tombstone();
  Summary previous_summary = part.summary;
  // As mutate() does it, but never the fresh write: the whole map holds entries.
  auto op = v5::document::mutators_to_ops(std::move(mutators), version_, version_ == CRDTVersion::V5);
  if (!op) return Result(std::unexpect, std::move(op.error()));
  if (auto r = part.update(EntryOp(std::move(*op))); !r && r.error().kind() != ErrorKind::Noop) {
    return Result(std::unexpect, std::move(r.error()));
  }
  if (!check_depth(part)) panic("a top-level value within the depth made a document too deep");
  std::vector<std::uint8_t> record;
  record.reserve(stored->member.value.bytes().size() + 64);
  if (auto w = slim_direct::write_document_in_part(record, part, kept); !w) {
    return Result(std::unexpect, diff_codecs::write_error(std::move(w.error())));
  }
  DocTLVMarker member{DocTLVMarker::Kind::Slim, owned_member(tag, TypeTag::CBOR, std::move(record))};
  Result out(std::in_place, ChangedInPart{from_stored_member(version_, std::move(member), std::nullopt), was_tombstone,
                                          std::move(previous_summary)});
  out->document.made_in_part_ = true;
  out->document.made_in_part_tombstone_ = part.is_tombstone();
  // The summary is asked next, by the write's event: it is the one just made.
  (void)out->document.cached_summary_.get_or_try_init(
      [&]() -> std::expected<Summary, Error> { return std::move(part.summary); });
  return out;
}

}  // namespace zelto::crdt::document
