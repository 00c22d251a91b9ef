/*
 * Connects the record readers and writers of the older generation with the current document model.
 * Stored documents and received diffs are first read into v3 structures, and a second call then
 * converts those into v5 ones, consuming the input. In the other direction legacy_diff builds a v3
 * diff from a current document, and the writers turn it into CBOR or JSON. Reading and writing
 * report cbor::Error while conversions report the CRDT Error, so a caller can tell a damaged
 * record from content that has no counterpart.
 */
#include "crdt/legacy/legacy_doc.h"

#include <utility>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/legacy/legacy_v3_records.h"
#include "crdt/map/map_generations.h"
#include "crdt/records/record_io.h"
#include "types/value/json_item.h"

namespace zelto::crdt {
namespace legacy {
namespace {

// Views the bytes as text without copying or checking them, so the view is valid just as long as
// the buffer.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}


}  // namespace

std::expected<v3::document::Document, cbor::Error> document_from_cbor(std::span<const std::uint8_t> bytes) {
  return record_io::whole_cbor<v3::document::Document>(bytes, &v3::document::read_document);
}
std::expected<v3::document::Document, cbor::Error> document_from_json(std::string_view text) {
  return record_io::whole_json<v3::document::Document>(text, &v3::document::read_document_json);
}
std::expected<v3::document::Document, cbor::Error> document_from_json(std::span<const std::uint8_t> bytes) {
  return document_from_json(as_text(bytes));
}

std::expected<v5::document::Document, Error> v5_document_from_v4(v3::document::Document&& doc) {
  // The root goes first because its conversion is the step that can fail. Actor and summary are
  // moved out after it has succeeded.
  auto root = awrw_entry_from_v4(std::move(doc.r));
  if (!root) return std::unexpected(std::move(root.error()));
  v5::document::Document out;
  out.actor_id = doc.m.s;
  out.root = std::move(*root);
  out.summary = std::move(doc.m.v);
  return out;
}

std::expected<v5::document::Document, Error> v5_document_from_v3(v3::document::Document&& doc) {
  // Rewrites the arrays inside doc. This has to come before the shared conversion, which refuses a
  // replicated array with InvalidRepr.
  if (auto m = doc.migrate_rga(); !m) return std::unexpected(std::move(m.error()));
  return v5_document_from_v4(std::move(doc));
}

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const v3::document::DocumentDiff& d) {
  return v3::document::write_cbor(w, d);
}

std::expected<std::vector<std::uint8_t>, cbor::Error> diff_to_cbor(const v3::document::DocumentDiff& d) {
  cbor::Writer w;
  // A failure drops the local writer with whatever it holds, so the caller gets either the
  // complete record or the error.
  if (auto r = v3::document::write_cbor(w, d); !r) return std::unexpected(std::move(r.error()));
  return w.take();
}

std::expected<void, cbor::Error> append_json(std::string& out, const v3::document::DocumentDiff& d) {
  return v3::document::append_json(out, d);
}

std::expected<std::string, cbor::Error> diff_to_json(const v3::document::DocumentDiff& d) {
  std::string out;
  if (auto r = v3::document::append_json(out, d); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<v3::document::DocumentDiff, cbor::Error> diff_from_cbor(std::span<const std::uint8_t> bytes) {
  return record_io::whole_cbor<v3::document::DocumentDiff>(bytes, &v3::document::read_document_diff);
}
std::expected<v3::document::DocumentDiff, cbor::Error> diff_from_json(std::string_view text) {
  return record_io::whole_json<v3::document::DocumentDiff>(text, &v3::document::read_document_diff_json);
}
std::expected<v3::document::DocumentDiff, cbor::Error> diff_from_json(std::span<const std::uint8_t> bytes) {
  return diff_from_json(as_text(bytes));
}

std::expected<v5::document::DocumentDiff, Error> diff_from_legacy(v3::document::DocumentDiff&& d) {
  v5::document::DocumentDiff out;
  // A diff without a root part stays without one, and its two summaries are still passed on.
  if (d.d) {
    auto root = awrw_entry_from_v4_diff(std::move(*d.d));
    if (!root) return std::unexpected(std::move(root.error()));
    out.diff = std::move(*root);
  }
  out.version = std::move(d.v);
  out.reference_version = std::move(d.r);
  return out;
}

}  // namespace legacy

namespace v5::document {

std::expected<v3::document::DocumentDiff, Error> legacy_diff(const Document& doc, const Summary& from) {
  v3::document::DocumentDiff out;
  // When `from` already covers the root there is nothing to convert: out.d stays empty and the
  // summaries go out alone.
  if (auto retro = doc.root.retro_diff(from)) {
    auto converted = v4_diff_from_awrw_entry(std::move(*retro));
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.d = std::move(*converted);
  }
  out.v = doc.summary;
  out.r = from;
  // Derived from the same summary as out.r, so the flag and the reference cannot disagree.
  out.c = from.empty();
  return out;
}

std::expected<DocumentDiff, Error> try_from(v3::document::DocumentDiff&& d) {
  return legacy::diff_from_legacy(std::move(d));
}

}  // namespace v5::document
}  // namespace zelto::crdt
