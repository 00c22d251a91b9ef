/*
 * Keeps a diff in one of four forms and answers questions about it while decoding as little as it
 * can. The codec structs turn a stored member into a record according to its kind, and a record
 * back into a new member; the lazy holders are built on them. The readers of DocumentDiff try the
 * legacy record first, then a decoded value, then the raw member bytes, and decode a whole member
 * only for the Large kind. Version summaries read from bytes go into one cache per diff, whereas
 * reference summaries and completeness are worked out again on each call. A complete diff can be
 * consumed to become a document of the receiving actor.
 */
#include "crdt/diff/versioned_diff.h"

#include <fmt/format.h>

#include <utility>

#include "crdt/diff/diff_tlv_codecs.h"
#include "crdt/records/v5_records.h"
#include "logging/panic.h"

namespace zelto::crdt::document {
namespace {

// There is no default case, so a compiler with switch warnings on points here when a kind is
// added. The "?" covers a value outside the enumerators.
const char* kind_name(DiffTLVMarker::Kind k) {
  switch (k) {
    case DiffTLVMarker::Kind::Slim:
      return "Slim";
    case DiffTLVMarker::Kind::Large:
      return "Large";
    case DiffTLVMarker::Kind::Arkv:
      return "Arkv";
  }
  return "?";
}

// A decode failure as the holder reports it: DeserializationError, keeping one that already is.
Error as_deserialization_error(Error e) {
  // Both the byte readers and the full decode pass their errors through here, so a caller sees one
  // error kind whichever path ran. The early return keeps a message from being wrapped twice.
  if (e.kind() == ErrorKind::DeserializationError) return e;
  return Error::deserialization_error(tlv::Error::deserialization_message(e.message()));
}

}  // namespace

// ---- Markers and their decode steps ---------------------------------------------------------------

std::string DiffTLVMarker::debug() const { return fmt::format("DiffTLVMarker::{}({})", kind_name(kind), member.debug()); }

std::string FullDiffMarker::debug() const { return fmt::format("FullDiffMarker({})", member.debug()); }

// The slim and large readers get the whole TLV, since a slim value may be CBOR or JSON and the
// bytes alone do not carry the type tag. The archive reader needs only the value bytes.
std::expected<v5::document::DocumentDiff, Error> DiffTLVCodec::deserialize(const DiffTLVMarker& m) {
  switch (m.kind) {
    case DiffTLVMarker::Kind::Slim:
      return diff_codecs::read_slim(m.member);
    case DiffTLVMarker::Kind::Large:
      return diff_codecs::read_large(m.member);
    case DiffTLVMarker::Kind::Arkv:
      return diff_codecs::read_arkv(m.member.value.bytes());
  }
  // Reached only with a kind outside the enum, which becomes an error like any other unreadable
  // member.
  return std::unexpected(diff_codecs::message_error("unknown diff member kind"));
}

// The codec sees the record but not whether a V5 or V6 holder wraps it, so the tag written here is
// fixed.
std::expected<DiffTLVMarker, Error> DiffTLVCodec::serialize(const v5::document::DocumentDiff& d) {
  auto bytes = diff_codecs::write_slim_cbor(d);
  if (!bytes) return std::unexpected(bytes.error());
  return DiffTLVMarker{DiffTLVMarker::Kind::Slim,
                       tlv::TLV(tlv::SemanticTag::ZeltoDiff6Slim, {tlv::TypeTag::CBOR}, std::move(*bytes))};
}

std::expected<v5::document::FullDocumentDiff, Error> FullDiffCodec::deserialize(const FullDiffMarker& m) {
  return diff_codecs::read_full_arkv(m.member.value.bytes());
}

// A complete diff is encoded as an archive, unlike the slim CBOR used for a partial one, which is
// why FullDiffMarker needs no kind field.
std::expected<FullDiffMarker, Error> FullDiffCodec::serialize(const v5::document::FullDocumentDiff& d) {
  auto bytes = diff_codecs::write_full_arkv(d);
  if (!bytes) return std::unexpected(bytes.error());
  return FullDiffMarker{tlv::TLV(tlv::SemanticTag::ZeltoFullDiff6Arkv, {tlv::TypeTag::ARKV}, std::move(*bytes))};
}

// ---- VersionedDiff --------------------------------------------------------------------------------

VersionedDiff VersionedDiff::v3(v3::document::DocumentDiff d) {
  // The index given here must match the order of Kind, because kind() is a cast of the variant's
  // index. The legacy record sits behind a shared pointer to const, so copies of the holder share
  // one record.
  return VersionedDiff(Holder(std::in_place_index<0>, std::make_shared<const v3::document::DocumentDiff>(std::move(d))));
}
// V5 and V6 hold the same type, so the variant cannot choose between them by type and the index
// has to be spelled out. That index is the holder's only record of the version.
VersionedDiff VersionedDiff::v5(LazyDiff d) { return VersionedDiff(Holder(std::in_place_index<1>, std::move(d))); }
VersionedDiff VersionedDiff::v6(LazyDiff d) { return VersionedDiff(Holder(std::in_place_index<2>, std::move(d))); }
VersionedDiff VersionedDiff::full(LazyFullDiff d) { return VersionedDiff(Holder(std::in_place_index<3>, std::move(d))); }

const v3::document::DocumentDiff* VersionedDiff::legacy() const {
  if (v_.index() != 0) return nullptr;
  return std::get<0>(v_).get();
}
// V5 and V6 are answered alike; a caller that needs to tell them apart must ask kind().
const LazyDiff* VersionedDiff::lazy_diff() const {
  if (v_.index() == 1) return &std::get<1>(v_);
  if (v_.index() == 2) return &std::get<2>(v_);
  return nullptr;
}
LazyDiff* VersionedDiff::lazy_diff() {
  if (v_.index() == 1) return &std::get<1>(v_);
  if (v_.index() == 2) return &std::get<2>(v_);
  return nullptr;
}
const LazyFullDiff* VersionedDiff::lazy_full() const { return v_.index() == 3 ? &std::get<3>(v_) : nullptr; }
LazyFullDiff* VersionedDiff::lazy_full() { return v_.index() == 3 ? &std::get<3>(v_) : nullptr; }

// Once legacy() and lazy_diff() have both given nullptr, the holder is Full, which is why
// lazy_full() is used below without a check. The pointers returned lead into what this holder
// keeps, so they must not outlive it.
std::expected<VersionedDiff::Inner, Error> VersionedDiff::inner() const {
  if (const auto* l = legacy()) return Inner(l);
  if (const auto* d = lazy_diff()) {
    auto r = d->ensure_deserialized();
    if (!r) return std::unexpected(as_deserialization_error(std::move(r.error())));
    return Inner(*r);
  }
  auto r = lazy_full()->ensure_deserialized();
  if (!r) return std::unexpected(as_deserialization_error(std::move(r.error())));
  return Inner(*r);
}

// Runs the same const decode as inner() and drops the pointer; the useful effect is that the lazy
// holder now keeps the decoded value.
std::expected<void, Error> VersionedDiff::try_deserialize_mut() {
  auto r = inner();
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string VersionedDiff::debug() const {
  switch (kind()) {
    case Kind::V3:
      return "V3(..)";
    case Kind::V5:
      return "V5(" + lazy_diff()->debug() + ")";
    case Kind::V6:
      return "V6(" + lazy_diff()->debug() + ")";
    case Kind::Full:
      return "Full(" + lazy_full()->debug() + ")";
  }
  return "?";
}

// ---- DocumentDiff: building -----------------------------------------------------------------------

DocumentDiff DocumentDiff::from_v5(CRDTVersion version, v5::document::DocumentDiff d) {
  LazyDiff l = LazyDiff::wrap(std::move(d));
  // Any version other than V5 ends up in a V6 holder.
  return DocumentDiff(version == CRDTVersion::V5 ? VersionedDiff::v5(std::move(l)) : VersionedDiff::v6(std::move(l)));
}

DocumentDiff DocumentDiff::from_full(v5::document::FullDocumentDiff d) {
  return DocumentDiff(VersionedDiff::full(LazyFullDiff::wrap(std::move(d))));
}

DocumentDiff DocumentDiff::from_legacy(v3::document::DocumentDiff d) {
  return DocumentDiff(VersionedDiff::v3(std::move(d)));
}

// Counts the member's value alone, without its tags, headers or container. A diff that was read
// and then decoded still has its member and so still reports a size, while one from from_v5 or
// from_full starts without a member and gives nothing, as a legacy diff does.
std::optional<std::size_t> DocumentDiff::serialized_len() const {
  if (const auto* d = diff_.lazy_diff()) {
    if (const auto* m = d->input()) return m->member.value.size();
    return std::nullopt;
  }
  if (const auto* f = diff_.lazy_full()) {
    if (const auto* m = f->input()) return m->member.value.size();
  }
  return std::nullopt;
}

std::string DocumentDiff::debug() const { return "DocumentDiff { diff: " + diff_.debug() + " }"; }

// ---- Summaries ------------------------------------------------------------------------------------

std::expected<Summary, Error> DocumentDiff::summary() const {
  auto s = summary_ref();
  if (!s) return std::unexpected(std::move(s.error()));
  // The first star opens the expected and the second follows the pointer, so the caller gets a
  // copy that does not depend on this diff.
  return **s;
}

// The pointer leads into the legacy record, the decoded value or the cache, depending on which one
// answered.
std::expected<const Summary*, Error> DocumentDiff::summary_ref() const {
  if (const auto* l = diff_.legacy()) return &l->v;
  if (const auto* d = diff_.lazy_diff()) {
    // The decoded value is asked before the cache, so once a diff is decoded its own version
    // answers, even if a summary was cached earlier.
    if (const auto* v = d->value_if_deserialized()) return &v->version;
    // An undecoded lazy holder must hold its member, so the pointer is used below without a null
    // check.
    const DiffTLVMarker* m = d->input();
    auto cached = cached_summary_.get_or_try_init([&]() -> std::expected<Summary, Error> {
      if (m->kind == DiffTLVMarker::Kind::Arkv) return diff_codecs::arkv_version(m->member.value.bytes());
      if (m->kind == DiffTLVMarker::Kind::Slim) return diff_codecs::slim_version(m->member);
      // A Large member takes the full decode. Its version is copied into the cache, and later
      // calls return at the check above because the value is now decoded.
      auto decoded = d->ensure_deserialized();
      if (!decoded) return std::unexpected(decoded.error());
      return (*decoded)->version;
    });
    if (!cached) return std::unexpected(as_deserialization_error(std::move(cached.error())));
    return *cached;
  }
  const LazyFullDiff* f = diff_.lazy_full();
  // For a complete diff the version is the summary of the document it carries.
  if (const auto* v = f->value_if_deserialized()) return &v->document.summary;
  auto cached = cached_summary_.get_or_try_init(
      [&]() -> std::expected<Summary, Error> { return diff_codecs::full_arkv_summary(f->input()->member.value.bytes()); });
  if (!cached) return std::unexpected(as_deserialization_error(std::move(cached.error())));
  return *cached;
}

void DocumentDiff::keep_member_summary(Summary summary) {
  (void)cached_summary_.get_or_try_init([&]() -> std::expected<Summary, Error> { return std::move(summary); });
}

// Nothing is cached here: while the diff is undecoded, a Slim or Arkv member is read again on each
// call, so a caller that needs the result repeatedly should keep it.
std::expected<Summary, Error> DocumentDiff::reference_summary() const {
  if (const auto* l = diff_.legacy()) return l->r;
  if (const auto* d = diff_.lazy_diff()) {
    if (const auto* v = d->value_if_deserialized()) return v->reference_version;
    const DiffTLVMarker* m = d->input();
    // Starting from an error means a kind that matches no case below comes out as a failure.
    std::expected<Summary, Error> r = std::unexpected(diff_codecs::message_error("unknown diff member kind"));
    switch (m->kind) {
      case DiffTLVMarker::Kind::Arkv:
        r = diff_codecs::arkv_reference_version(m->member.value.bytes());
        break;
      case DiffTLVMarker::Kind::Slim:
        r = diff_codecs::slim_reference_version(m->member);
        break;
      // Large returns from inside the case and wraps its own error; the other two kinds leave
      // theirs in r for the shared check after the switch.
      case DiffTLVMarker::Kind::Large: {
        auto decoded = d->ensure_deserialized();
        if (!decoded) return std::unexpected(as_deserialization_error(std::move(decoded.error())));
        return (*decoded)->reference_version;
      }
    }
    if (!r) return std::unexpected(as_deserialization_error(std::move(r.error())));
    return r;
  }
  // A complete diff builds on no earlier state, so its reference is empty and no member bytes are
  // read.
  return Summary();
}

// Complete means that the reference summary is empty: a diff that starts from nothing gives true,
// one made against a state the peer already has gives false. A Full diff is complete by its kind.
std::expected<bool, Error> DocumentDiff::is_complete() const {
  if (const auto* l = diff_.legacy()) return l->r.empty();
  if (const auto* d = diff_.lazy_diff()) {
    if (const auto* v = d->value_if_deserialized()) return v->reference_version.empty();
    const DiffTLVMarker* m = d->input();
    std::expected<bool, Error> r = std::unexpected(diff_codecs::message_error("unknown diff member kind"));
    switch (m->kind) {
      case DiffTLVMarker::Kind::Arkv:
        r = diff_codecs::arkv_is_complete(m->member.value.bytes());
        break;
      case DiffTLVMarker::Kind::Slim:
        r = diff_codecs::slim_is_complete(m->member);
        break;
      case DiffTLVMarker::Kind::Large: {
        auto decoded = d->ensure_deserialized();
        if (!decoded) return std::unexpected(as_deserialization_error(std::move(decoded.error())));
        return (*decoded)->reference_version.empty();
      }
    }
    if (!r) return std::unexpected(as_deserialization_error(std::move(r.error())));
    return r;
  }
  return true;
}

// ---- Complete diff into a document ----------------------------------------------------------------

// GCC at -O1 reports the summary inside a moved Document as maybe uninitialised; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Alternative 0 of the result is the new document and alternative 1 is the diff handed back. The
// call consumes the diff, so after an error the object should not be used again.
std::expected<std::variant<Document, DocumentDiff>, Error> DocumentDiff::try_into_document(const ActorId& actor) && {
  using Out = std::variant<Document, DocumentDiff>;
  LazyFullDiff* f = diff_.lazy_full();
  // The test is on the kind, not on completeness: a V5 or V6 diff with an empty reference is
  // handed back too.
  if (f == nullptr) return Out(std::in_place_index<1>, std::move(*this));
  // While undecoded, the archive bytes are combined with the actor into a new stored member, so
  // the document is made without decoding the diff. The tag is checked first because those bytes
  // are about to be stored under a document tag.
  if (!f->is_deserialized()) {
    const FullDiffMarker* m = f->input();
    if (m == nullptr) panic("A non-deserialized Lazde must be serialized");
    if (m->member.semantic_tag != tlv::SemanticTag::ZeltoFullDiff6Arkv)
      panic("internal error: a complete diff member must be tagged ZeltoFullDiff6Arkv");
    auto pair = diff_codecs::write_arkv_with_actor(actor, m->member.value.bytes());
    if (!pair) return std::unexpected(pair.error());
    DocTLVMarker member{DocTLVMarker::Kind::ArkvWithActor,
                        tlv::TLV(tlv::SemanticTag::ZeltoCRDT6ArkvWithActor, {tlv::TypeTag::ARKV}, std::move(*pair))};
    return Out(std::in_place_index<0>, Document::from_stored_member(CRDTVersion::V6, std::move(member), std::nullopt));
  }
  auto taken = std::move(*f).into_deserialized_did_deserialize();
  if (!taken) return std::unexpected(as_deserialization_error(std::move(taken.error())));
  v5::document::Document doc = std::move(taken->first.document);
  // The carried document still has the sender's actor id. It is replaced before the document is
  // built, since two replicas writing under one actor would produce clashing operations.
  doc.actor_id = actor;
  auto built = Document::from_latest(CRDTVersion::V6, std::move(doc));
  if (!built) return std::unexpected(built.error());
  return Out(std::in_place_index<0>, std::move(*built));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace zelto::crdt::document
