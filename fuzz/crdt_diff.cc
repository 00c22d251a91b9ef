// Diffs from peers in every TLV form (containers with slim or archived members, large and
// legacy single TLVs, and the sync record's byte string around them): the summaries read from
// the member agree with the decoded diff, and the decoded diff written in each form reads back
// equal.
#include "cbor/writer.h"
#include "crdt/diff/diff_tlv.h"
#include "crdt/error.h"
#include "crdt/legacy/legacy_doc.h"
#include "crdt/diff/versioned_diff.h"
#include "crdt_util.h"
#include "harness.h"
#include "tlv/envelope.h"

namespace {
using namespace zelto;
using crdt::document::DocumentDiff;
using crdt::document::VersionedDiff;
namespace v5doc = crdt::v5::document;

template <class Inner>
void check_written(const DocumentDiff& diff, const Inner& want,
                   std::expected<tlv::TLV, crdt::Error> (DocumentDiff::*writer)() const) {
  auto t = (diff.*writer)();
  if (!t) return;  // a form this diff has no place in (legacy into a container and the like)
  auto bytes = tlv::encode_to_vec(*t);
  auto back = DocumentDiff::from_bytes(bytes);
  FUZZ_CHECK_MSG(back.has_value(), back.error().debug() + " for " + fuzz::hex(bytes));
  auto inner = back->versioned().inner();
  FUZZ_CHECK_MSG(inner.has_value(), inner.error().debug());
  if constexpr (std::is_same_v<Inner, v5doc::DocumentDiff>) {
    if (fuzz::has_non_finite(want)) return;
    const auto* const* got = std::get_if<const v5doc::DocumentDiff*>(&*inner);
    FUZZ_CHECK(got != nullptr);
    FUZZ_CHECK_MSG(**got == want, want.debug() + "\n vs \n" + (*got)->debug());
  } else if constexpr (std::is_same_v<Inner, v5doc::FullDocumentDiff>) {
    if (fuzz::has_non_finite(want.document)) return;
    if (const auto* const* got = std::get_if<const v5doc::FullDocumentDiff*>(&*inner)) {
      FUZZ_CHECK_MSG(fuzz::same_document((*got)->document, want.document),
                     want.debug() + "\n vs \n" + (*got)->debug());
    } else {
      // The single-TLV forms carry a whole document as a complete diff of its summary.
      const auto* const* diff = std::get_if<const v5doc::DocumentDiff*>(&*inner);
      FUZZ_CHECK(diff != nullptr);
      FUZZ_CHECK((*diff)->is_complete() && (*diff)->version == want.document.summary);
    }
  } else {
    const auto* const* got = std::get_if<const crdt::v3::document::DocumentDiff*>(&*inner);
    FUZZ_CHECK(got != nullptr);
    FUZZ_CHECK(**got == want);
  }
}

template <class Inner>
void check_all_forms(const DocumentDiff& diff, const Inner& want) {
  check_written(diff, want, &DocumentDiff::to_tlv_simple);
  check_written(diff, want, &DocumentDiff::to_cbor_tlv);
  check_written(diff, want, &DocumentDiff::to_arkv_tlv);
}
}  // namespace

ZELTO_FUZZ_TARGET(crdt_diff) {
  if (size < 1) return 0;
  auto in = fuzz::bytes(data + 1, size - 1);
  std::optional<DocumentDiff> diff;
  if (data[0] & 1) {
    // The sync record's field: one CBOR byte string holding the TLV.
    auto d = crdt::document::document_diff_from_record_bytes(in);
    if (!d) return 0;
    diff.emplace(std::move(*d));
  } else {
    auto d = DocumentDiff::from_bytes(in);
    if (!d) return 0;
    diff.emplace(std::move(*d));
  }
  (void)diff->debug();
  (void)diff->serialized_len();
  auto summary = diff->summary();
  auto reference = diff->reference_summary();
  auto complete = diff->is_complete();

  auto inner = diff->versioned().inner();
  if (!inner) return 0;
  if (const auto* const* v5 = std::get_if<const v5doc::DocumentDiff*>(&*inner)) {
    const auto& d = **v5;
    if (summary) FUZZ_CHECK(*summary == d.version);
    if (reference) FUZZ_CHECK(*reference == d.reference_version);
    if (complete) FUZZ_CHECK(*complete == d.is_complete());
    check_all_forms(*diff, d);
  } else if (const auto* const* full = std::get_if<const v5doc::FullDocumentDiff*>(&*inner)) {
    const auto& d = **full;
    if (summary) FUZZ_CHECK(*summary == d.document.summary);
    if (reference) FUZZ_CHECK(reference->empty());
    if (complete) FUZZ_CHECK(*complete);
    check_all_forms(*diff, d);
  } else if (const auto* const* v3 = std::get_if<const crdt::v3::document::DocumentDiff*>(&*inner)) {
    check_all_forms(*diff, **v3);
    auto legacy = **v3;
    (void)crdt::legacy::diff_from_legacy(std::move(legacy));
  }
  // The sync record writers take every diff that reads.
  for (auto kind : {crdt::document::TLVFormatKind::SimpleTLV, crdt::document::TLVFormatKind::ContainerTLV,
                    crdt::document::TLVFormatKind::ContainerTLVArkv}) {
    cbor::Writer w;
    if (crdt::document::serialize_diff(kind, *diff, w)) {
      auto back = crdt::document::document_diff_from_record_bytes(w.data());
      FUZZ_CHECK_MSG(back.has_value(), back.error().message);
    }
  }
  return 0;
}
