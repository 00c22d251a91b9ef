// Replication operations of the versioned document: creating from complete diffs, merging
// documents and diffs, generating diffs.
#include <utility>

#include "crdt/document/document.h"
#include "crdt/read/doc_read_arkv.h"
#include "crdt/document/document_codecs.h"
#include "crdt/legacy/legacy_doc.h"
#include "crdt/read/path_visitor.h"
#include "crdt/diff/versioned_diff.h"
#include "logging/panic.h"

namespace zelto::crdt::document {
namespace {

using V5Doc = v5::document::Document;
using V5Diff = v5::document::DocumentDiff;

// Gives the version merge_diff must bring a document to before applying a diff of this kind. A V3
// diff counts as V4, which is below the lowest version a document may have, so it never raises
// one; a Full diff counts as V6, so a V5 document becomes V6 before taking it.
CRDTVersion diff_version(VersionedDiff::Kind k) {
  switch (k) {
    case VersionedDiff::Kind::V3: return CRDTVersion::V4;
    case VersionedDiff::Kind::V5: return CRDTVersion::V5;
    case VersionedDiff::Kind::V6:
    case VersionedDiff::Kind::Full: return CRDTVersion::V6;
  }
  return CRDTVersion::V6;
}

// partial_cmp gives nothing when neither summary covers the other, and then this and strictly_less
// both return false. They are not each other's negation: merge_diff relies on that third outcome
// to reach apply_diff.
bool greater_or_equal(const Summary& a, const Summary& b) {
  auto o = a.partial_cmp(b);
  return o && *o != std::weak_ordering::less;
}

bool strictly_less(const Summary& a, const Summary& b) {
  auto o = a.partial_cmp(b);
  return o && *o == std::weak_ordering::less;
}

}  // namespace

std::expected<Document, Error> Document::from_actor_and_complete_diff(const ActorId& actor, DocumentDiff diff) {
  // A v5 or v6 diff is decoded for the merge below in any case: decoded first, its completeness
  // and summaries are read from the decoded value instead of parsing the member for each. One
  // that does not decode is left as it came, and the checks below report it as they always did.
  if (diff.versioned().lazy_diff() != nullptr) (void)diff.versioned_mut().try_deserialize_mut();
  auto complete = diff.is_complete();
  if (!complete) return std::unexpected(std::move(complete.error()));
  // A diff that starts from a non-empty reference leaves out whatever lies before it, so no
  // document can be made from it alone. The error carries the empty summary that was needed and
  // the reference that was found.
  if (!*complete) {
    auto ref = diff.reference_summary();
    if (!ref) return std::unexpected(std::move(ref.error()));
    return std::unexpected(Error::invalid_diff_reference_version(Summary(), *ref));
  }
  // The result holds either the finished document or the diff handed back; a diff handed back is
  // merged into an empty document under the same actor.
  auto converted = std::move(diff).try_into_document(actor);
  if (!converted) return std::unexpected(std::move(converted.error()));
  if (auto* doc = std::get_if<Document>(&*converted)) return std::move(*doc);
  V5Doc fresh;
  fresh.actor_id = actor;
  auto doc = from_latest(CRDTVersion::V6, std::move(fresh));
  auto merged = doc->merge_diff(std::move(std::get<DocumentDiff>(*converted)));
  // Only failure matters here. A diff with an empty summary compares equal to the fresh
  // document's, so merge_diff returns false and the empty document is the result.
  if (!merged) return std::unexpected(std::move(merged.error()));
  return std::move(*doc);
}

std::expected<bool, Error> Document::merge(const Document& other) {
  // Raised before the summaries are compared, so a V5 document merged with a V6 one is V6
  // afterwards even when the call returns false for nothing new.
  if (version_ < other.version_) {
    if (version_ != CRDTVersion::V5) panic("internal error: a document below version 5 cannot exist");
    if (other.version_ != CRDTVersion::V6) return std::unexpected(Error::unsupported_conversion(version_, other.version_));
    version_ = CRDTVersion::V6;
  }
  auto ours = summary();
  if (!ours) return std::unexpected(std::move(ours.error()));
  auto theirs = other.summary();
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  auto order = ours->partial_cmp(*theirs);
  // Equal or ahead: the other document has nothing we lack.
  if (order && *order != std::weak_ordering::less) return false;
  if (order) {
    // They have seen everything we have, and more: take their state, keep our writer.
    auto actor = actor_id();
    if (!actor) return std::unexpected(std::move(actor.error()));
    // `other` is const and the actor has to be replaced, so the change is made on a copy; if
    // opening the copy fails, our own content is still in place.
    Document copy = other;
    auto inner = copy.try_inner_mut();
    if (!inner) return std::unexpected(std::move(inner.error()));
    (*inner)->actor_id = *actor;
    *this = std::move(copy);
    return true;
  }
  // Neither side has seen all of the other. The diff is taken against our summary, so it is
  // limited to what we lack, and merge_diff combines it with our state instead of replacing it.
  auto d = other.gen_diff(*ours, other.version_);
  if (!d) return std::unexpected(std::move(d.error()));
  return merge_diff(std::move(*d));
}

std::expected<bool, Error> Document::merge_diff(DocumentDiff diff) {
  // Compared before either side changes, so neither needs a copy.
  auto ours = summary_ref();
  if (!ours) return std::unexpected(std::move(ours.error()));
  auto theirs = diff.summary_ref();
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  if (greater_or_equal(**ours, **theirs)) return false;
  // Worked out now because both pointers lead into the document and the diff, which are changed or
  // moved from below.
  const bool behind = strictly_less(**ours, **theirs);

  VersionedDiff& vd = diff.versioned_mut();
  CRDTVersion dv = diff_version(vd.kind());
  // A V5 document taking a V6 diff moves to V6; a V6 document taking a V5 diff stays at V6.
  if (version_ < dv) {
    if (version_ != CRDTVersion::V5) panic("internal error: a document below version 5 cannot exist");
    if (dv == CRDTVersion::V6) version_ = CRDTVersion::V6;
  }

  std::optional<V5Diff> v5diff;
  if (LazyDiff* lazy = vd.lazy_diff()) {
    // The diff is consumed: take the decoded diff out of its holder instead of copying it.
    auto taken = std::move(*lazy).into_deserialized_did_deserialize();
    if (!taken) return std::unexpected(std::move(taken.error()));
    v5diff = std::move(taken->first);
  } else if (LazyFullDiff* lazy = vd.lazy_full()) {
    const FullDiffMarker* received = lazy->input();
    // All of these must hold: we are strictly behind, so replacing our state loses no write of
    // ours, and the diff is still the undecoded archive it arrived as.
    if (behind && !lazy->is_deserialized() && received != nullptr &&
        received->member.semantic_tag == tlv::SemanticTag::ZeltoFullDiff6Arkv) {
      // The sender's whole document replaces ours: its archive is kept as it came, under our
      // writer, as for a document made from a complete diff, rather than decoded value by value
      // and archived again.
      auto actor = actor_id();
      if (!actor) return std::unexpected(std::move(actor.error()));
      // This moves the diff away, so `lazy` and `received`, which point into it, must not be used
      // from here on.
      auto converted = std::move(diff).try_into_document(*actor);
      if (!converted) return std::unexpected(std::move(converted.error()));
      if (auto* doc = std::get_if<Document>(&*converted)) {
        *this = std::move(*doc);
        return true;
      }
      panic("internal error: a complete diff did not become a document");
    }
    auto taken = std::move(*lazy).into_deserialized_did_deserialize();
    if (!taken) return std::unexpected(std::move(taken.error()));
    V5Doc full = std::move(taken->first.document);
    if (behind) {
      auto actor = actor_id();
      if (!actor) return std::unexpected(std::move(actor.error()));
      full.actor_id = *actor;
      *this = *from_latest(CRDTVersion::V6, std::move(full));
      return true;
    }
    // With concurrent writes on both sides the full document cannot replace ours. It is recast as
    // a diff from the empty summary, so that apply_diff merges its root with our own.
    v5diff = V5Diff{std::move(full.summary), Summary(), std::move(full.root)};
  } else {
    const v3::document::DocumentDiff* legacy = vd.legacy();
    if (legacy == nullptr) panic("internal error: a diff holds neither a legacy, a v5 nor a full diff");
    // legacy() gives only a const pointer, so the conversion works on a copy.
    auto converted = v5::document::try_from(v3::document::DocumentDiff(*legacy));
    if (!converted) return std::unexpected(std::move(converted.error()));
    v5diff = std::move(*converted);
  }

  // Opened for change only once the diff has been decoded or converted, so a diff that fails there
  // leaves our content untouched.
  auto doc = try_inner_mut();
  if (!doc) return std::unexpected(std::move(doc.error()));
  return (*doc)->apply_diff(std::move(*v5diff));
}

std::expected<DocumentDiff, Error> Document::gen_diff(const Summary& from, CRDTVersion target) const {
  const DocTLVMarker* stored = stored_member();
  // Only an undecoded V6 archive takes this road; slim members, V5 documents and V4 targets go
  // through the decoded document.
  if (target != CRDTVersion::V4 && version_ == CRDTVersion::V6 && stored && !is_decoded() &&
      stored->kind != DocTLVMarker::Kind::Slim) {
    // Diffed on the archive in place, without decoding the document.
    auto root = codecs::archived_root(*stored);
    if (!root) return std::unexpected(std::move(root.error()));
    auto d = arkv_document::diff(*root, from);
    if (!d) return std::unexpected(std::move(d.error()));
    return DocumentDiff::from_v5(CRDTVersion::V6, std::move(*d));
  }
  auto doc = inner();
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (target == CRDTVersion::V4) {
    auto legacy = v5::document::legacy_diff(**doc, from);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    return DocumentDiff::from_legacy(std::move(*legacy));
  }
  if (version_ != CRDTVersion::V5 && version_ != CRDTVersion::V6) {
    panic("internal error: entered unreachable code: Documents are always at version V5 or above");
  }
  // Apart from V4, the target does not choose the form: the diff carries the document's own
  // version, so a V5 document asked for V6 still gives a V5 diff.
  return DocumentDiff::from_v5(version_, (*doc)->diff(from));
}

std::expected<DocumentDiff, Error> Document::diff(const Summary& from) const { return gen_diff(from, version_); }

std::expected<DocumentDiff, Error> Document::gen_complete_diff(CRDTVersion target) const {
  // Only V6 has the full-document form. For other targets a complete diff is an ordinary one taken
  // from the empty summary.
  if (target != CRDTVersion::V6) return gen_diff(Summary(), target);
  const DocTLVMarker* stored = stored_member();
  if (stored && !is_decoded() && stored->kind != DocTLVMarker::Kind::Slim) {
    // An archived document is already the archive of a complete diff: reuse its bytes.
    std::vector<std::uint8_t> bytes;
    if (stored->kind == DocTLVMarker::Kind::Arkv) {
      auto b = stored->member.value.bytes();
      bytes.assign(b.begin(), b.end());
    } else {
      // The stored pair is an actor and a complete-diff archive. Only the archive is sent; the
      // receiving side puts its own actor on the document.
      auto pair = codecs::read_actor_pair(stored->member.value.bytes());
      if (!pair) return std::unexpected(std::move(pair.error()));
      bytes = std::move(pair->second);
    }
    // This tag is the one merge_diff looks for when a document that is behind can keep the
    // received archive without decoding it.
    FullDiffMarker marker{tlv::TLV(tlv::SemanticTag::ZeltoFullDiff6Arkv, {tlv::TypeTag::ARKV}, tlv::Value(std::move(bytes)))};
    return DocumentDiff(VersionedDiff::full(LazyFullDiff::protect(std::move(marker))));
  }
  auto doc = inner();
  if (!doc) return std::unexpected(std::move(doc.error()));
  return DocumentDiff::from_full(v5::document::FullDocumentDiff{**doc});
}

std::expected<void, Error> visit_diff_paths(const DocumentDiff& diff, DocumentVisitor& visitor) {
  auto inner = diff.versioned().inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  const AWRWMapEntry* root = nullptr;
  // Declared outside the branch because `root` may point into it until the walk at the end is
  // done.
  std::optional<V5Diff> converted;
  if (auto* legacy = std::get_if<const v3::document::DocumentDiff*>(&*inner)) {
    auto c = v5::document::try_from(v3::document::DocumentDiff(**legacy));
    if (!c) return std::unexpected(std::move(c.error()));
    converted = std::move(*c);
    if (converted->diff) root = &*converted->diff;
  } else if (auto* d = std::get_if<const V5Diff*>(&*inner)) {
    if ((*d)->diff) root = &*(*d)->diff;
  } else {
    root = &std::get<const v5::document::FullDocumentDiff*>(*inner)->document.root;
  }
  // A diff without a root entry, or a root without a value, has no paths: the visitor is not
  // called and the result is success.
  if (root) {
    if (const EmbeddedCrdt* v = root->value_ptr()) visit_paths(*v, visitor);
  }
  return {};
}

}  // namespace zelto::crdt::document
