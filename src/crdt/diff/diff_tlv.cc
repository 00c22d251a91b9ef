/*
 * Converts document diffs to and from tagged TLV bytes and the CBOR byte strings that records
 * carry. Reading validates the outer TLV and switches on its semantic tag; a container is first
 * split into a diff member and a hash member, the hash is compared, and the diff is kept as owned
 * bytes in a lazy holder. Writing starts from the kind of diff and the requested format, reuses
 * those stored bytes when their form fits, and otherwise decodes and encodes again. Record
 * serialization builds containers straight in the writer's buffer, guided by a thread-local guess
 * of the prefix size.
 */
#include "crdt/diff/diff_tlv.h"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "crdt/diff/diff_tlv_codecs.h"
#include "crdt/records/v5_records.h"
#include "logging/log.h"
#include "tlv/packagers/hashes.h"

namespace zelto::crdt::document {
namespace {

constexpr std::string_view kLogTarget = "zelto::crdt::document";
namespace hashes = tlv::packagers::hashes;

// Spare room for the hash member when the container is built: one allocation.
constexpr std::size_t kHashMemberRoom = 128;

std::string tag_name(tlv::SemanticTag t) { return std::string(tlv::types::name(t)); }
std::string tag_name(tlv::TypeTag t) { return std::string(tlv::types::name(t)); }

// A copy whose value bytes are owned, so that the holder outlives the buffer it was read from.
tlv::TLV owned_copy(const tlv::TLV& t) {
  auto b = t.value.bytes();
  tlv::TLV out(t.semantic_tag, std::span<const tlv::TypeTag>(t.type_tags.data(), t.type_tags.size()),
               tlv::Value(std::vector<std::uint8_t>(b.begin(), b.end())));
  return out;
}

Error tlv_error(tlv::Error e) { return Error::deserialization_error(std::move(e)); }

// Consumes the raw member, so walk_diff_container takes the tag and size it needs before calling
// this.
std::expected<tlv::TLV, Error> validate_member(tlv::RawTLV&& raw) {
  auto v = tlv::validate(std::move(raw));
  if (!v) return std::unexpected(tlv_error(std::move(v.error())));
  return std::move(*v);
}

// The tags accepted as the diff of a container. Plain ZeltoDiff5 and ZeltoDiff6 are left out on
// purpose: walk_diff_container refuses them with their own message. A tag added here also needs a
// case in the last switch of from_tlv_container, whose default treats the member as a full diff.
bool is_diff_member_tag(tlv::SemanticTag t) {
  return t == tlv::SemanticTag::ZeltoDiff5Slim || t == tlv::SemanticTag::ZeltoDiff6Slim ||
         t == tlv::SemanticTag::ZeltoDiff6Arkv || t == tlv::SemanticTag::ZeltoFullDiff6Arkv;
}

// Archived members must carry the archive encoding; anything else is not an archive at all.
std::expected<void, Error> require_archive(const tlv::TLV& member) {
  if (member.primary() == tlv::TypeTag::ARKV) return {};
  return std::unexpected(diff_codecs::message_error(
      "archived diff member with primary encoding " + tag_name(member.primary())));
}

tlv::TLV with_tag(tlv::SemanticTag sem, tlv::TypeTag type, std::vector<std::uint8_t> bytes) {
  return tlv::TLV(sem, {type}, std::move(bytes));
}

}  // namespace

// ---- Reading --------------------------------------------------------------------------------------

std::expected<DocumentDiff, Error> DocumentDiff::from_bytes(std::span<const std::uint8_t> bytes) {
  auto raw = tlv::decode_lenient(bytes);
  if (!raw) return std::unexpected(tlv_error(std::move(raw.error())));
  return from_tlv(std::move(*raw));
}

std::expected<DocumentDiff, Error> DocumentDiff::from_tlv(tlv::RawTLV raw) {
  auto validated = tlv::validate(std::move(raw));
  if (!validated) return std::unexpected(tlv_error(std::move(validated.error())));
  tlv::TLV t = std::move(*validated);
  // A TLV can pass validation without a semantic tag, so the optional has to be tested before it
  // is dereferenced.
  if (!t.semantic_tag) return std::unexpected(diff_codecs::message_error("Document missing semantic tag"));
  const tlv::SemanticTag tag = *t.semantic_tag;
  switch (tag) {
    case tlv::SemanticTag::ZeltoDiff3:
    case tlv::SemanticTag::ZeltoDiff4: {
      auto d = diff_codecs::read_legacy(t);
      if (!d) return std::unexpected(d.error());
      return DocumentDiff(VersionedDiff::v3(std::move(*d)));
    }
    case tlv::SemanticTag::ZeltoDiff5:
    case tlv::SemanticTag::ZeltoDiff6: {
      auto d = diff_codecs::read_large(t);
      if (!d) return std::unexpected(d.error());
      // This form is decoded at once, and the holder keeps the decoded diff together with a copy
      // of the TLV it came from. to_tlv_simple can then hand the same member back without encoding
      // it again.
      LazyDiff holder = LazyDiff::protect_wrap(DiffTLVMarker{DiffTLVMarker::Kind::Large, owned_copy(t)}, std::move(*d));
      return DocumentDiff(tag == tlv::SemanticTag::ZeltoDiff5 ? VersionedDiff::v5(std::move(holder))
                                                              : VersionedDiff::v6(std::move(holder)));
    }
    case tlv::SemanticTag::ZeltoDiffContainer:
      return from_tlv_container(std::move(t));
    // Slim and archived diffs are accepted only as container members, because the hash that covers
    // them is a sibling member there. Bare ones are refused even when their bytes are well formed.
    case tlv::SemanticTag::ZeltoDiff5Slim:
    case tlv::SemanticTag::ZeltoDiff6Slim:
      ZLOG_WARN(kLogTarget, "the version of the diff outside of a TLV container is too new",
                logging::field("tag", tag_name(tag)));
      return std::unexpected(diff_codecs::message_error("Slim document diff outside of a TLV container"));
    case tlv::SemanticTag::ZeltoDiff6Arkv:
    case tlv::SemanticTag::ZeltoFullDiff6Arkv:
      ZLOG_WARN(kLogTarget, "the version of the diff outside of a TLV container is too new",
                logging::field("tag", tag_name(tag)));
      return std::unexpected(diff_codecs::message_error("Arkv document diff outside of a TLV container"));
    default:
      return std::unexpected(diff_codecs::message_error("Unknown DocumentDiff semantic tag: " + tag_name(tag)));
  }
}

// Finds the diff and the hash among the members and reports how many leading bytes the hash
// covers. It compares no digest and accepts a missing diff; from_tlv_container handles both.
// Example: a 100-byte diff member followed by a 20-byte hash member gives start 100 and end 120
// for the hash, so covered is 100 and end equals the total.
std::expected<DiffContainerParts, Error> walk_diff_container(std::span<const std::uint8_t> contents) {
  std::optional<tlv::TLV> diff_member;
  std::optional<tlv::TLV> hash_member;
  std::size_t before = 0;  // content bytes before the current member
  std::size_t covered = 0;
  auto members = tlv::decode_multiple_with_len(contents);
  while (auto next = members.next()) {
    if (!*next) return std::unexpected(tlv_error(std::move(next->error())));
    auto [raw, size] = std::move(**next);
    const std::size_t start = before;
    // Counted before the member is looked at, so that skipped members still move the offset.
    // Otherwise the hash would seem to end too early and the covered range would be too short.
    before += size;
    if (!raw.semantic_tag) {
      ZLOG_DEBUG(kLogTarget, "found a TLV with no semantic tag inside a CRDT diff container");
      continue;
    }
    // An unrecognized tag is skipped rather than refused, which lets a container carry extra
    // members. Their bytes still lie in the hashed range when they stand before the hash.
    auto sem = raw.semantic_tag->validated();
    if (!sem) {
      ZLOG_DEBUG(kLogTarget, fmt::format("found a TLV with unrecognized semantic tag {} inside a CRDT diff container",
                                         raw.semantic_tag->number()));
      continue;
    }
    if (is_diff_member_tag(*sem)) {
      ZLOG_TRACE(kLogTarget, "found a diff TLV inside the CRDT diff container",
                 logging::field("semantic_tag", tag_name(*sem)));
      // Two diffs in one container are ambiguous, so the second is refused before it is validated,
      // whatever its version.
      if (diff_member) return std::unexpected(Error::too_full_tlv_container(*diff_member->semantic_tag, *sem));
      auto v = validate_member(std::move(raw));
      if (!v) return std::unexpected(v.error());
      diff_member = std::move(*v);
      continue;
    }
    switch (*sem) {
      case tlv::SemanticTag::ZeltoContainerHash: {
        ZLOG_TRACE(kLogTarget, "found a hash TLV inside the CRDT diff container");
        auto v = validate_member(std::move(raw));
        if (!v) return std::unexpected(v.error());
        // The offset already includes the hash member here, so it is the member's end and must
        // equal the length of the contents. A shorter end means that something follows the hash
        // and would not be covered by it.
        const std::size_t end = before;
        const std::size_t total = contents.size();
        if (end < total) {
          return std::unexpected(Error::malformed_tlv_container(fmt::format(
              "hash TLV should be the last member of a container TLV; the hash TLV ended after {} bytes, but the "
              "contents are {} bytes long in total, implying there are more members after the hash",
              end, total)));
        }
        if (end > total) {
          return std::unexpected(Error::malformed_tlv_container(fmt::format(
              "hash TLV apparently ended after the end of the container TLV it was in; the hash TLV ended after {} "
              "bytes, but the contents are {} bytes long in total",
              end, total)));
        }
        hash_member = std::move(*v);
        // The covered range stops where the hash member starts: a digest cannot include itself.
        covered = start;
        // Leaves the switch only; the test of hash_member after the switch is what ends the loop.
        break;
      }
      case tlv::SemanticTag::ZeltoDiff5:
      case tlv::SemanticTag::ZeltoDiff6:
        ZLOG_WARN(kLogTarget, "the version of the diff inside this container TLV uses a serialization format that is too old",
                  logging::field("tag", tag_name(*sem)));
        return std::unexpected(Error::malformed_tlv_container(
            "found a diff TLV inside a container TLV, but the serialization format used by its version (" +
            tag_name(*sem) + ") is older than expected"));
      case tlv::SemanticTag::ZeltoDiff3:
      case tlv::SemanticTag::ZeltoDiff4:
        return std::unexpected(Error::malformed_tlv_container("found a diff TLV inside a container TLV, but its version (" +
                                                              tag_name(*sem) + ") is older than expected"));
      default:
        ZLOG_DEBUG(kLogTarget, "found a recognized but unexpected semantic tag inside a CRDT diff container",
                   logging::field("semantic_tag", tag_name(*sem)));
        continue;
    }
    if (hash_member) break;
  }
  // Also reached with empty contents, since the loop then has no member to visit.
  if (!hash_member) return std::unexpected(Error::incomplete_tlv_container("missing hash of the container contents"));
  return DiffContainerParts{std::move(diff_member), std::move(*hash_member), covered};
}

// Checks run in a fixed order: primary encoding, container structure, hash computation, presence
// of a diff, archive validation, digest mismatch. A damaged archive can therefore be reported as a
// validation error before its checksum failure is seen.
std::expected<DocumentDiff, Error> DocumentDiff::from_tlv_container(tlv::TLV container) {
  if (container.primary() != tlv::TypeTag::ZeltoDiffContainerV1) {
    return std::unexpected(Error::malformed_tlv_container("container has recognized but unexpected primary encoding " +
                                                          tag_name(container.primary())));
  }
  ZLOG_TRACE(kLogTarget, "decoding a v1 CRDT diff container TLV");
  // A view into the container, which is a by-value parameter and ends with this call. The members
  // kept below go through owned_copy for that reason.
  const auto contents = container.value.bytes();
  auto parts = walk_diff_container(contents);
  if (!parts) return std::unexpected(parts.error());

  // The result has two layers: the outer error means that no comparison could be made, while a
  // value holding a filled optional means that the digests differ. The second case is dealt with
  // further down.
  auto mismatch = hashes::hash_for_comparison_reporting(parts->hash_member, contents.first(parts->covered_len));
  if (!mismatch) return std::unexpected(Error::hash_function_error(mismatch.error()));
  if (!parts->diff_member) {
    return std::unexpected(Error::incomplete_tlv_container("missing a CRDT diff (which must be at least version 5)"));
  }
  const tlv::TLV& member = *parts->diff_member;
  const tlv::SemanticTag tag = *member.semantic_tag;

  // Archives from other peers are read in place later: check every part of them now.
  if (tag == tlv::SemanticTag::ZeltoDiff6Arkv || tag == tlv::SemanticTag::ZeltoFullDiff6Arkv) {
    if (auto a = require_archive(member); !a) return std::unexpected(a.error());
    auto checked = tag == tlv::SemanticTag::ZeltoDiff6Arkv ? diff_codecs::validate_arkv(member.value.bytes())
                                                           : diff_codecs::validate_full_arkv(member.value.bytes());
    if (!checked) return std::unexpected(checked.error());
  }

  // A member whose digest does not match is refused whatever its form: its bytes are not the
  // ones the sender hashed.
  if (*mismatch) {
    Error e = Error::tlv_checksum_failure(std::move((*mismatch)->expected), std::move((*mismatch)->computed));
    ZLOG_ERROR(kLogTarget, "hash mismatch detected; refusing to deserialize diff", logging::field("error", e.message()));
    return std::unexpected(std::move(e));
  }

  // The CBOR body of a slim member is not decoded here. An error inside it shows up when a later
  // call, such as a writer that needs another form, runs ensure_deserialized.
  switch (tag) {
    case tlv::SemanticTag::ZeltoDiff5Slim:
      return DocumentDiff(VersionedDiff::v5(LazyDiff::protect(DiffTLVMarker{DiffTLVMarker::Kind::Slim, owned_copy(member)})));
    case tlv::SemanticTag::ZeltoDiff6Slim:
      return DocumentDiff(VersionedDiff::v6(LazyDiff::protect(DiffTLVMarker{DiffTLVMarker::Kind::Slim, owned_copy(member)})));
    case tlv::SemanticTag::ZeltoDiff6Arkv:
      return DocumentDiff(VersionedDiff::v6(LazyDiff::protect(DiffTLVMarker{DiffTLVMarker::Kind::Arkv, owned_copy(member)})));
    // Reached for ZeltoFullDiff6Arkv alone, since is_diff_member_tag lets four tags through and
    // the other three have cases above.
    default:
      return DocumentDiff(VersionedDiff::full(LazyFullDiff::protect(FullDiffMarker{owned_copy(member)})));
  }
}

// ---- Writing --------------------------------------------------------------------------------------

std::expected<tlv::TLV, Error> DocumentDiff::to_tlv_simple() const {
  if (const auto* l = diff_.legacy()) {
    auto b = diff_codecs::write_legacy_cbor(*l);
    if (!b) return std::unexpected(b.error());
    // Legacy diffs are written under ZeltoDiff4 even if they were read from ZeltoDiff3.
    return with_tag(tlv::SemanticTag::ZeltoDiff4, tlv::TypeTag::CBOR, std::move(*b));
  }
  if (const auto* d = diff_.lazy_diff()) {
    // Only the Large form is a valid single TLV. Stored Slim or Arkv bytes belong in a container,
    // so those diffs are decoded and written anew.
    if (const auto* m = d->input(); m && m->kind == DiffTLVMarker::Kind::Large) return m->member;
    auto decoded = d->ensure_deserialized();
    if (!decoded) return std::unexpected(decoded.error());
    auto b = diff_codecs::write_large_cbor(**decoded);
    if (!b) return std::unexpected(b.error());
    const auto sem =
        diff_.kind() == VersionedDiff::Kind::V5 ? tlv::SemanticTag::ZeltoDiff5 : tlv::SemanticTag::ZeltoDiff6;
    return with_tag(sem, tlv::TypeTag::CBOR, std::move(*b));
  }
  auto decoded = diff_.lazy_full()->ensure_deserialized();
  if (!decoded) return std::unexpected(decoded.error());
  // A full document has no single-TLV form of its own, so it is sent as its diff against a default
  // Summary. The reader gets back a V6 diff, not a full one.
  v5::document::DocumentDiff complete = (*decoded)->document.diff(Summary());
  auto b = diff_codecs::write_large_cbor(complete);
  if (!b) return std::unexpected(b.error());
  return with_tag(tlv::SemanticTag::ZeltoDiff6, tlv::TypeTag::CBOR, std::move(*b));
}

// Gives the diff member of a container, either as a pointer to the stored TLV or as a newly built
// one. The pointer refers into this object, so it must not outlive the diff. Nothing is copied
// when the stored form already fits.
std::expected<DocumentDiff::MemberRef, Error> DocumentDiff::slim_member_ref(bool arkv) const {
  switch (diff_.kind()) {
    case VersionedDiff::Kind::V3:
      // Legacy diffs only travel as single TLVs; a caller asking otherwise gets an error rather
      // than a container its peers could not read.
      return std::unexpected(Error::unsupported_conversion(CRDTVersion::V3, CRDTVersion::V5));
    case VersionedDiff::Kind::V5:
    case VersionedDiff::Kind::V6: {
      const LazyDiff* d = diff_.lazy_diff();
      const bool v6 = diff_.kind() == VersionedDiff::Kind::V6;
      if (const auto* m = d->input()) {
        // V5 has no archived form, so arkv is ignored for it and stored Slim bytes fit either way.
        // For V6 the stored form must match the request: Slim with arkv true is decoded and
        // archived, Arkv with arkv false is decoded and written as CBOR.
        // append_container_cbor_bytes repeats this test in stored_fits, so change both together.
        if (m->kind == DiffTLVMarker::Kind::Slim && (!v6 || !arkv)) return MemberRef(&m->member);
        if (m->kind == DiffTLVMarker::Kind::Arkv && v6 && arkv) return MemberRef(&m->member);
      }
      auto decoded = d->ensure_deserialized();
      if (!decoded) return std::unexpected(decoded.error());
      if (v6 && arkv) {
        auto b = diff_codecs::write_arkv(**decoded);
        if (!b) return std::unexpected(b.error());
        return MemberRef(with_tag(tlv::SemanticTag::ZeltoDiff6Arkv, tlv::TypeTag::ARKV, std::move(*b)));
      }
      auto b = diff_codecs::write_slim_cbor(**decoded);
      if (!b) return std::unexpected(b.error());
      return MemberRef(with_tag(v6 ? tlv::SemanticTag::ZeltoDiff6Slim : tlv::SemanticTag::ZeltoDiff5Slim,
                                tlv::TypeTag::CBOR, std::move(*b)));
    }
    case VersionedDiff::Kind::Full:
      break;
  }
  const LazyFullDiff* f = diff_.lazy_full();
  if (arkv) {
    if (const auto* m = f->input()) return MemberRef(&m->member);
    // Relies on the holder having either stored input or a value: without input, the value pointer
    // is dereferenced untested.
    auto b = diff_codecs::write_full_arkv(*f->value_if_deserialized());
    if (!b) return std::unexpected(b.error());
    return MemberRef(with_tag(tlv::SemanticTag::ZeltoFullDiff6Arkv, tlv::TypeTag::ARKV, std::move(*b)));
  }
  auto decoded = f->ensure_deserialized();
  if (!decoded) return std::unexpected(decoded.error());
  auto b = diff_codecs::write_slim_cbor((*decoded)->document.diff(Summary()));
  if (!b) return std::unexpected(b.error());
  // Without the archive form, a full diff is tagged as an ordinary V6 slim diff, and the receiver
  // reads it as such.
  return MemberRef(with_tag(tlv::SemanticTag::ZeltoDiff6Slim, tlv::TypeTag::CBOR, std::move(*b)));
}

std::expected<tlv::TLV, Error> DocumentDiff::to_tlv_slim(bool arkv) const {
  auto member = slim_member_ref(arkv);
  if (!member) return std::unexpected(member.error());
  // A stored member is copied, because the diff keeps its own; a freshly built one is moved out.
  if (auto* stored = std::get_if<const tlv::TLV*>(&*member)) return **stored;
  return std::move(std::get<tlv::TLV>(*member));
}

std::expected<tlv::TLV, Error> DocumentDiff::to_tlv_container(bool arkv) const {
  auto ref = slim_member_ref(arkv);
  if (!ref) return std::unexpected(ref.error());
  // The reference points either into ref or into this diff, so ref has to stay alive until the
  // member is encoded.
  const tlv::TLV& member = std::holds_alternative<tlv::TLV>(*ref) ? std::get<tlv::TLV>(*ref) : *std::get<const tlv::TLV*>(*ref);
  std::vector<std::uint8_t> buf;
  buf.reserve(member.to_header().encoded_len() + member.value.size() + kHashMemberRoom);
  tlv::encode_to_writer(member, buf);
  // Hashed while buf holds just the encoded member, header included. This is the range that
  // walk_diff_container reports as covered, so the hash member must be appended after this line.
  tlv::TLV digest = hashes::Hasher<hashes::Xxh3_128>().hash(buf);
  tlv::TLV hash_member(tlv::SemanticTag::ZeltoContainerHash, {tlv::TypeTag::XXH3_128}, std::move(digest.value));
  tlv::encode_to_writer(hash_member, buf);
  return tlv::TLV(tlv::SemanticTag::ZeltoDiffContainer, {tlv::TypeTag::ZeltoDiffContainerV1}, std::move(buf));
}

// Appends the byte string that holds the container to out, without building the container
// separately. The value is written first, after a gap for the prefix; then the headers and digest
// are computed, the gap is fitted and the hash member is added. On failure out is cut back to its
// earlier length, so callers see no partial record.
std::expected<void, Error> DocumentDiff::append_container_cbor_bytes(bool arkv, std::vector<std::uint8_t>& out) const {
  // The prefix (byte-string head, container and member headers) depends on the value's length,
  // known only once the value is written: room is left for the prefix the last diff on this
  // thread took, which diffs of one update nearly always share, so the value is moved only
  // when its length falls into another size class.
  thread_local std::size_t prefix_room = 0;
  const std::size_t start = out.size();
  // Taken as a copy, since prefix_room is overwritten before the gap is fitted, and that step
  // needs the size actually reserved. It is 0 on a thread's first call.
  const std::size_t room = prefix_room;
  out.resize(start + room);
  const std::size_t value_start = start + room;
  tlv::SemanticTag sem = tlv::SemanticTag::ZeltoDiff6Slim;
  tlv::TypeTag type = tlv::TypeTag::CBOR;
  const LazyDiff* d = diff_.lazy_diff();
  // Also true for V3 and Full. V3 has no lazy diff and is refused by slim_member_ref below; Full
  // takes its tag from the default sem or from its member.
  const bool v6 = diff_.kind() != VersionedDiff::Kind::V5;
  const DiffTLVMarker* stored = d ? d->input() : nullptr;
  const bool stored_fits = stored && ((stored->kind == DiffTLVMarker::Kind::Slim && (!v6 || !arkv)) ||
                                      (stored->kind == DiffTLVMarker::Kind::Arkv && v6 && arkv));
  // A slim record made here (a diff computed here, one read in another form, a full diff as its
  // complete diff) is written where it ends up.
  const v5::document::DocumentDiff* decoded = nullptr;
  std::optional<v5::document::DocumentDiff> complete;
  // A new V6 archive is excluded: it is built by slim_member_ref as a separate buffer and then
  // copied in.
  if (d && !stored_fits && !(v6 && arkv)) {
    auto r = d->ensure_deserialized();
    if (!r) {
      out.resize(start);
      return std::unexpected(r.error());
    }
    decoded = *r;
    sem = v6 ? tlv::SemanticTag::ZeltoDiff6Slim : tlv::SemanticTag::ZeltoDiff5Slim;
  } else if (!arkv && diff_.kind() == VersionedDiff::Kind::Full) {
    auto r = diff_.lazy_full()->ensure_deserialized();
    if (!r) {
      out.resize(start);
      return std::unexpected(r.error());
    }
    // The computed diff is stored in complete, declared outside this block, so that decoded still
    // points at a live object when it is written.
    decoded = &complete.emplace((*r)->document.diff(Summary()));
  }
  if (decoded) {
    cbor::Writer w(out, cbor::Writer::Cursor{});
    if (auto r = v5::document::write_cbor(w, *decoded); !r) {
      // The writer works on out itself, so it is closed before out is cut back.
      w.close();
      out.resize(start);
      return std::unexpected(diff_codecs::write_error(std::move(r.error())));
    }
  } else {
    auto ref = slim_member_ref(arkv);
    if (!ref) {
      out.resize(start);
      return std::unexpected(ref.error());
    }
    const tlv::TLV& member =
        std::holds_alternative<tlv::TLV>(*ref) ? std::get<tlv::TLV>(*ref) : *std::get<const tlv::TLV*>(*ref);
    // The code below rebuilds the member's header from one semantic tag and one type tag, so a
    // member of another shape has to be encoded whole by to_tlv_container.
    if (!member.semantic_tag || member.type_tags.size() != 1) {
      // Never made by slim_member_ref; kept general rather than assumed.
      auto t = to_tlv_container(arkv);
      if (!t) {
        out.resize(start);
        return std::unexpected(t.error());
      }
      // The reserved gap is dropped first, because the writer adds a complete byte string with its
      // own head.
      out.resize(start);
      cbor::Writer w(out);
      w.bytes(tlv::encode_to_vec(*t));
      return {};
    }
    sem = *member.semantic_tag;
    type = member.primary();
    auto b = member.value.bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  // Measured from value_start, so that the reserved gap is not counted as part of the value.
  const std::size_t value_len = out.size() - value_start;

  std::uint8_t member_scratch[tlv::kHeaderScratch];
  auto [member_head, r1] = tlv::encode_into(tlv::Header(sem, {type}, value_len), std::span<std::uint8_t>(member_scratch));
  const std::span<const std::uint8_t> value(out.data() + value_start, value_len);
  hashes::Hasher<hashes::Xxh3_128> hasher;
  // Header and value are hashed in the order they will have in the output, though they do not yet
  // lie side by side. The digest must cover the same bytes as in to_tlv_container, or readers
  // would refuse the diff.
  hasher.update(member_head).update(value);
  tlv::TLV digest = std::move(hasher).finalize_with_length(member_head.size() + value_len);
  const auto digest_bytes = digest.value.bytes();
  std::uint8_t hash_scratch[tlv::kHeaderScratch];
  auto [hash_head, r2] = tlv::encode_into(
      tlv::Header(tlv::SemanticTag::ZeltoContainerHash, {tlv::TypeTag::XXH3_128}, digest_bytes.size()),
      std::span<std::uint8_t>(hash_scratch));
  // Example: a 5-byte member header, a 100-byte value and a hash member of 20 bytes make 125. If
  // the container header takes 6 bytes, the byte string holds 131 bytes, its CBOR head takes 2,
  // and the prefix is 2 + 6 + 5 = 13 bytes.
  const std::size_t contents_len = member_head.size() + value_len + hash_head.size() + digest_bytes.size();
  std::uint8_t container_scratch[tlv::kHeaderScratch];
  auto [container_head, r3] =
      tlv::encode_into(tlv::Header(tlv::SemanticTag::ZeltoDiffContainer, {tlv::TypeTag::ZeltoDiffContainerV1}, contents_len),
                       std::span<std::uint8_t>(container_scratch));

  // The prefix: the byte string's head, the container's header, the member's header.
  std::uint8_t prefix[cbor::kMaxHeadLen + 2 * tlv::kHeaderScratch];
  // The length covers the container's header and contents, but not this head itself.
  std::size_t n = cbor::encode_head(prefix, cbor::Major::Bytes, container_head.size() + contents_len);
  std::memcpy(prefix + n, container_head.data(), container_head.size());
  n += container_head.size();
  std::memcpy(prefix + n, member_head.data(), member_head.size());
  n += member_head.size();
  prefix_room = n;
  // Fitting the gap may move the value and change out, so the value span must not be used after
  // this line. It comes before the hash member is appended, which leaves just the value to move.
  // The header and digest bytes copied here and below live in separate buffers.
  std::memcpy(tlv::fit_header_room(out, start, room, n).data(), prefix, n);
  out.insert(out.end(), hash_head.begin(), hash_head.end());
  out.insert(out.end(), digest_bytes.begin(), digest_bytes.end());
  return {};
}

// Legacy diffs fall back to the single TLV, since slim_member_ref refuses to put them in a
// container.
std::expected<tlv::TLV, Error> DocumentDiff::to_cbor_tlv() const {
  if (diff_.kind() == VersionedDiff::Kind::V3) return to_tlv_simple();
  return to_tlv_container(false);
}

std::expected<tlv::TLV, Error> DocumentDiff::to_arkv_tlv() const {
  switch (diff_.kind()) {
    case VersionedDiff::Kind::V3:
      return to_tlv_simple();
    case VersionedDiff::Kind::V5:
      return to_tlv_container(false);
    default:
      return to_tlv_container(true);
  }
}

// ---- Sync record writers and reader -------------------------------------------------------------

std::expected<tlv::TLV, Error> diff_tlv_for(TLVFormatKind format, const DocumentDiff& d) {
  switch (format) {
    case TLVFormatKind::SimpleTLV:
      return d.to_tlv_simple();
    case TLVFormatKind::ContainerTLV:
      return d.to_cbor_tlv();
    case TLVFormatKind::ContainerTLVArkv:
      return d.to_arkv_tlv();
  }
  // Reached only if format holds a value outside the enumerators; the CBOR container is then used.
  return d.to_cbor_tlv();
}

// Picks the diff format from the record version. The flag matters for version 14 alone: 14 with
// the flag gives ContainerTLVArkv, 14 without it gives ContainerTLV, and 12 gives ContainerTLV
// either way. Versions such as 7 or 15 give no format, and the caller has to handle that.
std::optional<TLVFormatKind> tlv_format_for_record(std::uint64_t record_version, bool arkv_flag) {
  if (record_version == 8) return TLVFormatKind::SimpleTLV;
  if (record_version >= 9 && record_version <= 13) return TLVFormatKind::ContainerTLV;
  if (record_version == 14) return arkv_flag ? TLVFormatKind::ContainerTLVArkv : TLVFormatKind::ContainerTLV;
  return std::nullopt;
}

std::expected<void, cbor::Error> serialize_diff(TLVFormatKind format, const DocumentDiff& d, cbor::Writer& w) {
  // Containers are appended directly to the writer's buffer. Legacy diffs take the path below
  // whatever the format, because diff_tlv_for turns them into a single TLV.
  if (format != TLVFormatKind::SimpleTLV && d.versioned().kind() != VersionedDiff::Kind::V3) {
    const bool arkv = format == TLVFormatKind::ContainerTLVArkv && d.versioned().kind() != VersionedDiff::Kind::V5;
    if (auto r = d.append_container_cbor_bytes(arkv, w.buffer()); !r) return std::unexpected(cbor::custom(r.error().message()));
    return {};
  }
  auto t = diff_tlv_for(format, d);
  if (!t) return std::unexpected(cbor::custom(t.error().message()));
  w.bytes(tlv::encode_to_vec(*t));
  return {};
}

std::expected<void, cbor::Error> serialize_diff(TLVFormatKind format, const DocumentDiff& d, CountingCborWriter& w) {
  // The direct path writes to the buffer behind the counter's back, so the count is taken from the
  // buffer's growth. A refused write adds 0, because the buffer is then back at its earlier
  // length.
  const std::size_t before = w.inner().size();
  auto r = serialize_diff(format, d, w.inner());
  w.add(w.inner().size() - before);
  return r;
}

std::expected<void, cbor::Error> SimpleTLV::serialize_diff(const DocumentDiff& d, cbor::Writer& w) {
  // The namespace has to be named: inside this class, a plain serialize_diff would find the member
  // functions and hide the free ones.
  return document::serialize_diff(TLVFormatKind::SimpleTLV, d, w);
}
std::expected<void, cbor::Error> SimpleTLV::serialize_diff(const DocumentDiff& d, CountingCborWriter& w) {
  return document::serialize_diff(TLVFormatKind::SimpleTLV, d, w);
}
std::expected<void, cbor::Error> ContainerTLV::serialize_diff(const DocumentDiff& d, cbor::Writer& w) {
  return document::serialize_diff(TLVFormatKind::ContainerTLV, d, w);
}
std::expected<void, cbor::Error> ContainerTLV::serialize_diff(const DocumentDiff& d, CountingCborWriter& w) {
  return document::serialize_diff(TLVFormatKind::ContainerTLV, d, w);
}
std::expected<void, cbor::Error> ContainerTLVArkv::serialize_diff(const DocumentDiff& d, cbor::Writer& w) {
  return document::serialize_diff(TLVFormatKind::ContainerTLVArkv, d, w);
}
std::expected<void, cbor::Error> ContainerTLVArkv::serialize_diff(const DocumentDiff& d, CountingCborWriter& w) {
  return document::serialize_diff(TLVFormatKind::ContainerTLVArkv, d, w);
}

// Reads a diff whose item head the caller has already taken from the reader.
std::expected<DocumentDiff, cbor::Error> read_document_diff(cbor::Reader& r, const cbor::Item& head) {
  if (head.type != cbor::Type::Bytes) {
    auto e = cbor::invalid_type(cbor::describe(head), "A DocumentDiff as TLV bytes");
    // The rest of the wrong item is skipped so that the reader stands after it when the type error
    // is returned. If skipping fails, that error is returned instead.
    if (auto s = r.skip_rest(head); !s) return std::unexpected(s.error());
    return std::unexpected(std::move(e));
  }
  // Used when the head offers no single view of its bytes. It is declared out here because the
  // span must stay valid until from_bytes has run.
  std::vector<std::uint8_t> joined;
  std::span<const std::uint8_t> bytes;
  if (auto v = head.bytes_view()) {
    bytes = *v;
  } else {
    joined = head.bytes();
    bytes = joined;
  }
  auto d = DocumentDiff::from_bytes(bytes);
  if (!d) return std::unexpected(cbor::custom(d.error().message()));
  return std::move(*d);
}

std::expected<DocumentDiff, cbor::Error> read_document_diff(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  // An end marker means that the enclosing array or map closed where a diff was expected, so it
  // gets its own error rather than a type mismatch.
  if (head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*head));
  return read_document_diff(r, *head);
}

std::expected<DocumentDiff, cbor::Error> document_diff_from_record_bytes(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  auto d = read_document_diff(r);
  if (!d) return std::unexpected(d.error());
  // The input must be exactly one item: bytes left after the diff make the whole read fail.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return d;
}

}  // namespace zelto::crdt::document
