/*
 * Turns record bytes into diffs and back, and gives failures from the lower layers the shape of
 * the CRDT error. The record readers follow one path: require_record_format turns away encodings
 * other than CBOR and JSON, the primary tag picks the parser, and read_error wraps what the parser
 * reports. The slim version queries take a shorter route for CBOR members and fetch one summary,
 * while a JSON member goes through read_slim. Archives are handled in two stages: a validate
 * function checks the bytes, and the readers that open them with open_trusted rely on that check
 * having passed on the same bytes. No state is kept between calls.
 */
#include "crdt/diff/diff_tlv_codecs.h"

#include <string>
#include <string_view>
#include <utility>

#include "crdt/archived/actor_pair_archive.h"
#include "crdt/archived/archived_document.h"
#include "crdt/legacy/legacy_doc.h"
#include "crdt/map/map_generations.h"
#include "crdt/records/slim_cbor.h"
#include "crdt/records/slim_direct.h"
#include "crdt/records/v5_records.h"
#include "tlv/packagers/errors.h"

namespace zelto::crdt::document::diff_codecs {
namespace {

using tlv::packagers::SerializationError;
using tlv::packagers::SerializationFormat;
namespace perr = tlv::packagers::errors;

}  // namespace

// The view borrows the caller's bytes, so it must not outlive them. The text is not checked for
// valid UTF-8 here; that is left to the JSON parser it is handed to.
std::string_view as_text(std::span<const std::uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// GCC at -O1 reports the serialisation error's payload variant as maybe uninitialised when it
// is built from an empty alternative; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
[[gnu::noinline]] static Error unsupported_format(SerializationFormat f) {
  return Error::deserialization_error(perr::to_tlv_error(SerializationError::unsupported(f)));
}
[[gnu::noinline]] static Error not_a_format() {
  return Error::deserialization_error(perr::to_tlv_error(SerializationError::not_a_serialization_format()));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The primary encoding of a record member: CBOR and JSON read records, anything else does not.
std::expected<void, Error> require_record_format(const tlv::TLV& t) {
  // An archive gets its own answer, a known format that records are not read from. Other tags,
  // such as those of hash functions, are reported as no serialization format at all.
  switch (t.primary()) {
    case tlv::TypeTag::CBOR:
    case tlv::TypeTag::JSON:
      return {};
    case tlv::TypeTag::ARKV:
      return std::unexpected(unsupported_format(SerializationFormat::ARKV));
    default:
      return std::unexpected(not_a_format());
  }
}

Error read_error(cbor::Error e, tlv::TypeTag format) {
  if (format == tlv::TypeTag::JSON) {
    // The debug text is taken first because the next statement moves the message out of e.
    std::string debug = e.debug_string();
    return Error::deserialization_error(
        perr::to_tlv_error(SerializationError::json(perr::JsonError{std::move(e.message), std::move(debug)})));
  }
  // Whatever is not JSON is wrapped as a CBOR failure. That holds because the readers here call
  // this after require_record_format has left CBOR and JSON as the two possibilities.
  return Error::deserialization_error(perr::to_tlv_error(SerializationError::cbor(std::move(e))));
}

Error write_error(cbor::Error e) { return Error::serialization_error(SerializationError::cbor(std::move(e))); }

// Wraps plain text directly as an envelope error, without the packager's SerializationError layer
// that read_error and write_error put in between.
Error message_error(std::string text) {
  return Error::deserialization_error(tlv::Error::deserialization_message(std::move(text)));
}

// ---- Slim ---------------------------------------------------------------------------------------

std::expected<v5::document::DocumentDiff, Error> read_slim(const tlv::TLV& member) {
  // Has to come before the parser is chosen: the choice below tests for JSON alone and takes
  // everything else as CBOR, so an archive would otherwise reach the CBOR parser.
  if (auto f = require_record_format(member); !f) return std::unexpected(f.error());
  auto bytes = member.value.bytes();
  auto r = member.primary() == tlv::TypeTag::JSON ? v5::document::document_diff_from_json(as_text(bytes))
                                                  : v5::document::document_diff_from_cbor(bytes);
  if (!r) return std::unexpected(read_error(std::move(r.error()), member.primary()));
  return std::move(*r);
}

std::expected<std::vector<std::uint8_t>, Error> write_slim_cbor(const v5::document::DocumentDiff& d) {
  auto r = v5::document::to_cbor_bytes(d);
  if (!r) return std::unexpected(write_error(std::move(r.error())));
  return std::move(*r);
}

namespace {
// CBOR members are read in place; a JSON member is decoded whole.
std::expected<Summary, Error> slim_cbor_version(std::span<const std::uint8_t> bytes) {
  // Two attempts. The direct reader's summary counts when it both succeeds and reports the member
  // found; in the other cases the record is parsed again below, and that parse decides the result
  // and the error text.
  Summary direct;
  bool found = false;
  if (slim_direct::read_record_summary(bytes, 'v', direct, found) && found) return direct;
  std::vector<ucbor::PartLink> entries;
  auto record = slim_cbor::parse(bytes, entries);
  if (!record) return std::unexpected(record.error());
  auto v = slim_cbor::required_member(*record, "v", 0);
  // A record without a version ends here as an error and is not taken as an empty summary.
  if (!v) return std::unexpected(v.error());
  return slim_cbor::read_summary_at(*v);
}
}  // namespace

std::expected<Summary, Error> slim_version(const tlv::TLV& member) {
  // Encodings other than CBOR go to read_slim, whose format check refuses an archive or a hash tag
  // before decoding starts.
  if (member.primary() == tlv::TypeTag::CBOR) return slim_cbor_version(member.value.bytes());
  auto d = read_slim(member);
  if (!d) return std::unexpected(d.error());
  return std::move(d->version);
}

std::expected<Summary, Error> slim_reference_version(const tlv::TLV& member) {
  if (member.primary() == tlv::TypeTag::CBOR) return v5_diff_slim_cbor_reference_summary(member.value.bytes());
  auto d = read_slim(member);
  if (!d) return std::unexpected(d.error());
  return std::move(d->reference_version);
}

// An empty reference version means the diff was made against nothing, so it carries the whole
// state. A reference that cannot be read is passed on as an error and not as false.
std::expected<bool, Error> slim_is_complete(const tlv::TLV& member) {
  auto r = slim_reference_version(member);
  if (!r) return std::unexpected(r.error());
  return r->empty();
}

// ---- Large --------------------------------------------------------------------------------------

std::expected<v5::document::DocumentDiff, Error> read_large(const tlv::TLV& tlv) {
  if (auto f = require_record_format(tlv); !f) return std::unexpected(f.error());
  auto bytes = tlv.value.bytes();
  auto r = tlv.primary() == tlv::TypeTag::JSON ? v5::large_document::document_diff_from_json(as_text(bytes))
                                               : v5::large_document::document_diff_from_cbor(bytes);
  if (!r) return std::unexpected(read_error(std::move(r.error()), tlv.primary()));
  // The large record has its own type, so its parts are moved over one by one. When the record has
  // no root entry, out.diff stays unset, which differs from a root entry that is present but has
  // no value.
  v5::document::DocumentDiff out;
  out.version = std::move(r->version);
  out.reference_version = std::move(r->reference_version);
  // A root without a value keeps the type the record names; otherwise the map readers assume.
  if (r->diff) out.diff = from_large_entry(r->root_type.value_or(CrdtType::Map), std::move(*r->diff));
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> write_large_cbor(const v5::document::DocumentDiff& d) {
  auto r = v5::large_document::to_cbor_bytes(v5::large_document::DocumentDiffRef::from(d));
  if (!r) return std::unexpected(write_error(std::move(r.error())));
  return std::move(*r);
}

// ---- Archives -----------------------------------------------------------------------------------

namespace {
Error archive_error(archive::Error e) {
  return Error::deserialization_error(perr::to_tlv_error(SerializationError::arkv(e)));
}
}  // namespace

// Reports pass or fail and drops the checked view. read_arkv and arkv_is_complete open the bytes
// again later, so these must not change after the check.
std::expected<void, Error> validate_arkv(std::span<const std::uint8_t> archive) {
  auto r = v5::document::ArchivedDocumentDiff::validate(archive);
  if (!r) return std::unexpected(archive_error(r.error()));
  return {};
}

std::expected<v5::document::DocumentDiff, Error> read_arkv(std::span<const std::uint8_t> archive) {
  auto root = v5::document::ArchivedDocumentDiff::open_trusted(archive);
  if (!root) return std::unexpected(root.error());
  return root->deserialize();
}

std::expected<std::vector<std::uint8_t>, Error> write_arkv(const v5::document::DocumentDiff& d) {
  return v5::document::archive_diff(d);
}

std::expected<Summary, Error> arkv_version(std::span<const std::uint8_t> archive) {
  return v5::document::archived_diff_version(archive);
}

std::expected<Summary, Error> arkv_reference_version(std::span<const std::uint8_t> archive) {
  return v5::document::archived_diff_reference_version(archive);
}

// Opens the root in place and asks it directly, so the answer does not cost a decoded diff.
std::expected<bool, Error> arkv_is_complete(std::span<const std::uint8_t> archive) {
  auto root = v5::document::ArchivedDocumentDiff::open_trusted(archive);
  if (!root) return std::unexpected(root.error());
  return root->is_complete();
}

// Checks the layout of a whole document, not of a diff. A diff archive stored under the
// complete-diff tag is therefore refused here, as the container tests expect.
std::expected<void, Error> validate_full_arkv(std::span<const std::uint8_t> archive) {
  auto r = v5::document::ArchivedDocument::validate(archive);
  if (!r) return std::unexpected(archive_error(r.error()));
  return {};
}

std::expected<v5::document::FullDocumentDiff, Error> read_full_arkv(std::span<const std::uint8_t> archive) {
  auto root = v5::document::ArchivedDocument::open_trusted(archive);
  if (!root) return std::unexpected(root.error());
  auto doc = root->deserialize();
  if (!doc) return std::unexpected(doc.error());
  // A complete diff is the document itself in a wrapper, so the decoded document is moved in and
  // no diff is computed.
  return v5::document::FullDocumentDiff{std::move(*doc)};
}

std::expected<std::vector<std::uint8_t>, Error> write_full_arkv(const v5::document::FullDocumentDiff& d) {
  return v5::document::archive_full_diff(d);
}

std::expected<Summary, Error> full_arkv_summary(std::span<const std::uint8_t> archive) {
  return v5::document::archived_document_summary(archive);
}

// nested must already be a complete-diff archive. It is handed on as bytes, so a received archive
// can be stored beside a new actor id without decoding it.
std::expected<std::vector<std::uint8_t>, Error> write_arkv_with_actor(const ActorId& actor,
                                                                      std::span<const std::uint8_t> nested) {
  return v5::document::archive_actor_pair(actor, nested);
}

// ---- Legacy -------------------------------------------------------------------------------------

std::expected<v3::document::DocumentDiff, Error> read_legacy(const tlv::TLV& tlv) {
  if (auto f = require_record_format(tlv); !f) return std::unexpected(f.error());
  auto bytes = tlv.value.bytes();
  auto r = tlv.primary() == tlv::TypeTag::JSON ? legacy::diff_from_json(as_text(bytes)) : legacy::diff_from_cbor(bytes);
  if (!r) return std::unexpected(read_error(std::move(r.error()), tlv.primary()));
  return std::move(*r);
}

std::expected<std::vector<std::uint8_t>, Error> write_legacy_cbor(const v3::document::DocumentDiff& d) {
  auto r = legacy::diff_to_cbor(d);
  if (!r) return std::unexpected(write_error(std::move(r.error())));
  return std::move(*r);
}

}  // namespace zelto::crdt::document::diff_codecs
