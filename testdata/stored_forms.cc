/*
 * Renders stored bytes as text that can be compared with a checked-in file. describe picks the
 * reader from the kind's name and the helpers print what was decoded; a read that returns an error
 * becomes text too, instead of stopping the caller. The wording and order of the lines are part of
 * the checked-in texts, so changing either here changes what files of that kind are expected to
 * say.
 */
#include "stored_forms.h"

#include <boost/json/serialize.hpp>

#include "crdt/archived/archived_document.h"
#include "crdt/diff/diff_tlv.h"
#include "crdt/read/doc_read.h"
#include "crdt/document/document.h"
#include "crdt/error.h"
#include "crdt/legacy/legacy_doc.h"
#include "crdt/records/v5_records.h"
#include "crdt/document/version.h"
#include "crdt/diff/versioned_diff.h"
#include "tlv/envelope.h"

namespace zelto::testdata {
namespace {

namespace v5doc = crdt::v5::document;
using crdt::document::Document;
using crdt::document::DocumentDiff;

std::string document_text(const Document& d) {
  std::string out = "version " + std::string(crdt::version_name(d.version())) + "\n";
  // Each view is printed on its own line with its own error, so one that fails doesn't hide the
  // others.
  auto summary = d.summary();
  out += "summary " + (summary ? summary->debug() : "error " + summary.error().debug()) + "\n";
  // tomb itself tells whether the read succeeded and *tomb is the answer, so a live document
  // prints "tombstone false", not an error.
  auto tomb = d.is_tombstone();
  out += "tombstone " + (tomb ? std::string(*tomb ? "true" : "false") : "error " + tomb.error().debug()) + "\n";
  out += "value " + boost::json::serialize(crdt::document::to_untyped_json_value(d)) + "\n";
  auto inner = d.inner();
  out += "decoded " + (inner ? (*inner)->debug() : "error " + inner.error().debug()) + "\n";
  return out;
}

std::string diff_text(const DocumentDiff& d) {
  // Indexed by the numeric value of the kind, so the names must follow the order of the
  // enumerators, one for each.
  static constexpr const char* kKind[] = {"V3", "V5", "V6", "Full"};
  std::string out = std::string("kind ") + kKind[static_cast<int>(d.versioned().kind())] + "\n";
  auto summary = d.summary();
  out += "summary " + (summary ? summary->debug() : "error " + summary.error().debug()) + "\n";
  auto reference = d.reference_summary();
  out += "reference " + (reference ? reference->debug() : "error " + reference.error().debug()) + "\n";
  auto inner = d.versioned().inner();
  if (!inner) return out + "decoded error " + inner.error().debug() + "\n";
  if (const auto* const* v3 = std::get_if<const crdt::v3::document::DocumentDiff*>(&*inner)) {
    auto json = crdt::legacy::diff_to_json(**v3);
    out += "decoded " + (json ? *json : "error " + json.error().message) + "\n";
  } else if (const auto* const* v5 = std::get_if<const v5doc::DocumentDiff*>(&*inner)) {
    out += "decoded " + (*v5)->debug() + "\n";
  } else if (const auto* const* full = std::get_if<const v5doc::FullDocumentDiff*>(&*inner)) {
    out += "decoded " + (*full)->debug() + "\n";
  }
  return out;
}

template <class R>
std::string or_error(const R& r) {
  if (r) return r->debug() + "\n";
  // Some readers' errors have debug() and others are printed by their message. The choice is made
  // at compile time because the call to debug() wouldn't compile for an error type without it.
  if constexpr (requires { r.error().debug(); }) {
    return "error " + r.error().debug() + "\n";
  } else {
    return "error " + r.error().message + "\n";
  }
}

// The view borrows the bytes without copying them, so they must outlive it.
std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::string describe(std::string_view kind, std::span<const std::uint8_t> bytes) {
  if (kind == "document_tlv") {
    auto t = tlv::decode_lenient(bytes);
    if (!t) return "error " + t.error().debug() + "\n";
    auto d = Document::from_tlv(std::move(*t));
    if (!d) return "error " + d.error().debug() + "\n";
    return document_text(*d);
  }
  if (kind == "diff_tlv" || kind == "diff_record") {
    if (kind == "diff_record") {
      auto d = crdt::document::document_diff_from_record_bytes(bytes);
      if (!d) return "error " + d.error().message + "\n";
      return diff_text(*d);
    }
    auto d = DocumentDiff::from_bytes(bytes);
    if (!d) return "error " + d.error().debug() + "\n";
    return diff_text(*d);
  }
  if (kind == "slim_document") return or_error(v5doc::document_from_cbor(bytes));
  if (kind == "slim_diff") return or_error(v5doc::document_diff_from_cbor(bytes));
  if (kind == "archived_document") {
    // Opening the archive and deserializing it are separate steps, and an error from either one
    // becomes the text.
    auto v = v5doc::ArchivedDocument::open(bytes);
    if (!v) return "error " + v.error().debug() + "\n";
    return or_error(v->deserialize());
  }
  if (kind == "archived_diff") {
    auto v = v5doc::ArchivedDocumentDiff::open(bytes);
    if (!v) return "error " + v.error().debug() + "\n";
    return or_error(v->deserialize());
  }
  if (kind == "legacy_document_cbor" || kind == "legacy_document_json") {
    auto d = kind == "legacy_document_cbor" ? crdt::legacy::document_from_cbor(bytes)
                                            : crdt::legacy::document_from_json(as_text(bytes));
    if (!d) return "error " + d.error().message + "\n";
    // Both conversions are handed the document by move, so the first gets a copy and the second
    // the original. The kind doesn't tell version 3 from version 4, so the text shows the document
    // read as each.
    auto copy = *d;
    return "as v3 " + or_error(crdt::legacy::v5_document_from_v3(std::move(copy))) + "as v4 " +
           or_error(crdt::legacy::v5_document_from_v4(std::move(*d)));
  }
  if (kind == "legacy_diff_cbor" || kind == "legacy_diff_json") {
    auto d = kind == "legacy_diff_cbor" ? crdt::legacy::diff_from_cbor(bytes) : crdt::legacy::diff_from_json(as_text(bytes));
    if (!d) return "error " + d.error().message + "\n";
    // The JSON has to be made before the return statement moves the diff into the conversion.
    auto json = crdt::legacy::diff_to_json(*d);
    return "record " + (json ? *json : "error " + json.error().message) + "\nas current " +
           or_error(crdt::legacy::diff_from_legacy(std::move(*d)));
  }
  // A folder added to kKinds needs a branch above, or its files end up here.
  return "unknown kind\n";
}

}  // namespace zelto::testdata
