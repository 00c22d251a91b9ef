/*
 * Writes documents, diffs and actor pairs as archives, opens such archives as in-place views and
 * converts the views back to owned values. Opening has a validating and an unchecked form, and
 * both end in the same view type. Writing takes two steps on one writer: first the children, whose
 * positions are kept in a resolver, then the fixed-size record that points back at them. The
 * Archive specialisations in the second half define those steps and the validation for each type,
 * and the templates at the top reach them through the generic archive calls. The overloads that
 * copy from a view repeat the two steps by hand and must keep the same field order.
 */
#include "crdt/archived/archived_document.h"

#include <utility>

#include "crdt/archived/actor_pair_archive.h"

#include "archive/containers.h"
#include "tlv/packagers/errors.h"

namespace zelto::crdt::v5::document {

namespace {

using tlv::packagers::errors::SerializationError;
using document_serializer::GenericDocumentSerializer;

// Failures while opening become deserialization errors and failures while writing become
// serialization errors, so a caller can tell from the error kind which direction failed.
Error read_error(archive::Error e) {
  return Error::deserialization_error(tlv::packagers::errors::to_tlv_error(SerializationError::arkv(e)));
}

Error write_error(archive::Error e) { return Error::serialization_error(SerializationError::arkv(e)); }

template <class T>
std::expected<typename archive::Archive<T>::View, Error> open_validated(Bytes bytes) {
  auto v = archive::access<T>(bytes);
  if (!v) return std::unexpected(read_error(v.error()));
  return *v;
}

// An error is still possible here, but success says nothing about the content. Flag, order and
// length mistakes can then only show up in the conversions to owned values, and the views
// themselves never check bounds.
template <class T>
std::expected<typename archive::Archive<T>::View, Error> open_unchecked(Bytes bytes) {
  auto v = archive::access_trusted<T>(bytes);
  if (!v) return std::unexpected(read_error(v.error()));
  return *v;
}

// Write errors are not tested after each step: the writer keeps a failure raised along the way and
// finish() hands it out, so its result must be checked before the bytes are used.
template <class T>
std::expected<std::vector<std::uint8_t>, Error> write_archive(const T& value) {
  GenericDocumentSerializer w;
  archive::write(w, value);
  auto bytes = std::move(static_cast<archive::Writer&>(w)).finish();
  if (!bytes) return std::unexpected(write_error(bytes.error()));
  // Dereferencing the named result gives an lvalue, so without the move the whole archive would be
  // copied.
  return std::move(*bytes);
}

template <class T>
std::expected<tlv::TLV, Error> write_tlv(const T& value) {
  auto bytes = write_archive(value);
  if (!bytes) return std::unexpected(bytes.error());
  return tlv::TLV(std::nullopt, {tlv::TypeTag::ARKV}, std::move(*bytes));
}

}  // namespace

// ---- Documents --------------------------------------------------------------------------------

std::expected<ArchivedDocument, Error> ArchivedDocument::open(Bytes archive) {
  return open_validated<Document>(archive);
}
std::expected<ArchivedDocument, Error> ArchivedDocument::open_trusted(Bytes archive) {
  return open_unchecked<Document>(archive);
}
std::expected<void, archive::Error> ArchivedDocument::validate(Bytes archive) {
  return archive::validate<Document>(archive);
}

// The Document is put together only after the actor id, summary and root have all converted, and
// the first failure is returned unchanged, so a caller never gets a partly filled document.
std::expected<Document, Error> ArchivedDocument::deserialize() const {
  auto actor = actor_id().to_owned();
  if (!actor) return std::unexpected(actor.error());
  auto s = summary().to_owned();
  if (!s) return std::unexpected(s.error());
  auto r = root().to_owned();
  if (!r) return std::unexpected(r.error());
  Document d;
  d.actor_id = *actor;
  d.summary = std::move(*s);
  d.root = std::move(*r);
  return d;
}

// ---- Diffs ------------------------------------------------------------------------------------

std::expected<ArchivedDocumentDiff, Error> ArchivedDocumentDiff::open(Bytes archive) {
  return open_validated<DocumentDiff>(archive);
}
std::expected<ArchivedDocumentDiff, Error> ArchivedDocumentDiff::open_trusted(Bytes archive) {
  return open_unchecked<DocumentDiff>(archive);
}
std::expected<void, archive::Error> ArchivedDocumentDiff::validate(Bytes archive) {
  return archive::validate<DocumentDiff>(archive);
}

std::expected<DocumentDiff, Error> ArchivedDocumentDiff::deserialize() const {
  auto v = version().to_owned();
  if (!v) return std::unexpected(v.error());
  auto r = reference_version().to_owned();
  if (!r) return std::unexpected(r.error());
  DocumentDiff d;
  d.version = std::move(*v);
  d.reference_version = std::move(*r);
  // The flag sits at byte 16, behind the two 8-byte summary records. Validation admits only 0 and
  // 1, but a view opened unchecked may hold another byte, so 2 to 255 fail here instead of being
  // read as present or absent.
  if (p_[16] > 1) return std::unexpected(arkv_deserialization_error("diff flag"));
  if (has_diff()) {
    auto e = diff().to_owned();
    if (!e) return std::unexpected(e.error());
    d.diff = std::move(*e);
  }
  return d;
}

// ---- Actor pairs ------------------------------------------------------------------------------

std::expected<ArchivedFullDocumentDiffWithActor, Error> ArchivedFullDocumentDiffWithActor::open(Bytes archive) {
  return open_validated<FullDocumentDiffWithActor>(archive);
}
std::expected<ArchivedFullDocumentDiffWithActor, Error> ArchivedFullDocumentDiffWithActor::open_trusted(
    Bytes archive) {
  return open_unchecked<FullDocumentDiffWithActor>(archive);
}
std::expected<void, archive::Error> ArchivedFullDocumentDiffWithActor::validate(Bytes archive) {
  return archive::validate<FullDocumentDiffWithActor>(archive);
}

// The result points into the pair's own buffer, at the vector record behind the 8-byte actor id,
// so it must not be used after that buffer is gone.
Bytes ArchivedFullDocumentDiffWithActor::nested() const noexcept {
  return archive::VectorView<std::uint8_t>::from_record(p_ + 8).bytes();
}

// Does not validate again, because validating the pair already walks the nested document. If the
// pair was opened unchecked, the nested bytes are unchecked as well.
std::expected<ArchivedDocument, Error> ArchivedFullDocumentDiffWithActor::nested_root() const {
  return ArchivedDocument::open_trusted(nested());
}

// Copies the nested archive as bytes without decoding it, so success here does not show that it
// holds a readable document; to_document() finds that out.
std::expected<FullDocumentDiffWithActor, Error> ArchivedFullDocumentDiffWithActor::deserialize() const {
  auto actor = actor_id().to_owned();
  if (!actor) return std::unexpected(actor.error());
  const Bytes bytes = nested();
  return FullDocumentDiffWithActor{*actor, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

std::expected<Document, Error> ArchivedFullDocumentDiffWithActor::to_document() const {
  auto actor = actor_id().to_owned();
  if (!actor) return std::unexpected(actor.error());
  auto root = nested_root();
  if (!root) return std::unexpected(root.error());
  auto doc = root->deserialize();
  if (!doc) return std::unexpected(doc.error());
  // The pair's actor id wins over the one stored in the nested document. A pair of actor A around
  // a document written by B yields B's summary and root under A. B's id must still convert, since
  // deserialize() above fails otherwise.
  doc->actor_id = *actor;
  return doc;
}

// ---- Writing and single fields ----------------------------------------------------------------

std::expected<std::vector<std::uint8_t>, Error> archive_document(const Document& d) { return write_archive(d); }
std::expected<std::vector<std::uint8_t>, Error> archive_diff(const DocumentDiff& d) { return write_archive(d); }
std::expected<std::vector<std::uint8_t>, Error> archive_full_diff(const FullDocumentDiff& d) {
  return write_archive(d);
}
std::expected<std::vector<std::uint8_t>, Error> archive_actor_pair(const FullDocumentDiffWithActor& p) {
  return write_archive(p);
}

namespace {

// The pair's two fields as the archive writes them, whoever holds their bytes.
archive::ActorPairResolver actor_pair_children(archive::Writer& w, const ActorId& actor, Bytes nested) {
  archive::ActorPairResolver r;
  // The pair's actor id is written on its own, never shared.
  if (actor.empty()) w.fail(archive::Error::kUnsupported);
  // Execution continues here after a failure for an empty actor id; the error comes out of
  // finish(). The order of the two appends, actor bytes and then nested bytes, is part of the
  // resulting layout.
  r.actor = w.append(actor.as_ref());
  r.nested = w.append(nested);
  return r;
}

// Writes 16 bytes: pointer and length of the actor id, then pointer and length of the nested
// archive. With a 3-byte actor and 100 nested bytes from position 0, the record starts at 103. The
// actor pointer is 0 - 103 = -103, and the nested pointer, itself at 111, is 3 - 111 = -108.
void actor_pair_record(archive::Writer& w, const ActorId& actor, Bytes nested, const archive::ActorPairResolver& r) {
  w.put_offset(r.actor);
  w.put(static_cast<std::uint32_t>(actor.size()));
  // The length is narrowed to 32 bits below, where a size of 2^32 + 5 would be stored as 5, so an
  // oversized input has to mark the writer as failed.
  if (nested.size() > archive::Writer::kMaxSize) w.fail(archive::Error::kTooLong);
  w.put_offset(r.nested);
  w.put(static_cast<std::uint32_t>(nested.size()));
}

}  // namespace

// Lets a caller who only borrows the nested archive write a pair without first copying it into an
// owned FullDocumentDiffWithActor. It uses the same two helpers as the specialisation for that
// type, so both routes give the same layout.
std::expected<std::vector<std::uint8_t>, Error> archive_actor_pair(const ActorId& actor, Bytes nested) {
  constexpr std::size_t kRecord = archive::Archive<FullDocumentDiffWithActor>::kSize;
  std::vector<std::uint8_t> arena;
  // This is the full size of the result, for example 3 + 100 + 16 = 119 bytes, so the large nested
  // archive need not be moved by a growing buffer.
  arena.reserve(actor.size() + nested.size() + kRecord);
  GenericDocumentSerializer w(std::move(arena));
  const auto r = actor_pair_children(w, actor, nested);
  actor_pair_record(w, actor, nested, r);
  auto bytes = std::move(static_cast<archive::Writer&>(w)).finish();
  if (!bytes) return std::unexpected(write_error(bytes.error()));
  return std::move(*bytes);
}

namespace {

// Runs `write(ArkvWriter&)` on a fresh interning writer and returns its archive.
template <class F>
std::expected<std::vector<std::uint8_t>, Error> write_copy(archive::CopyStack* stack, F&& write) {
  GenericDocumentSerializer w;
  // Declared after w, and so destroyed before it: aw writes into w and works with the actor id and
  // dot tables obtained from it.
  document_serializer::ArkvWriter aw(w, w.actor_ids(), w.dots());
  if (stack != nullptr) aw.use_copy_stack(*stack);
  write(aw);
  auto bytes = std::move(static_cast<archive::Writer&>(w)).finish();
  if (!bytes) return std::unexpected(write_error(bytes.error()));
  return std::move(*bytes);
}

}  // namespace

// Both in the order of Archive<Document> and Archive<DocumentDiff> below.
std::expected<std::vector<std::uint8_t>, Error> archive_document(const ArchivedDocument& d, archive::CopyStack* stack) {
  return write_copy(stack, [&](document_serializer::ArkvWriter& aw) {
    const std::uint32_t actor = aw.actor_bytes(d.actor_id());
    const auto summary = aw.summary_children(d.summary());
    const auto root = aw.entry_children(d.root());
    // From here on only record fields may be written, since a child appended now would land inside
    // the record. The order gives the actor id at 0, the summary at 8 and the root entry at 16,
    // where validation expects them.
    aw.actor_record(actor, d.actor_id().size());
    aw.vec_record(summary);
    aw.entry_record(d.root(), root);
  });
}

std::expected<std::vector<std::uint8_t>, Error> archive_diff(const ArchivedDocumentDiff& d, archive::CopyStack* stack) {
  return write_copy(stack, [&](document_serializer::ArkvWriter& aw) {
    const auto version = aw.summary_children(d.version());
    const auto reference = aw.summary_children(d.reference_version());
    // Stays at its default when the source has no diff; the record step below tests the same flag
    // before using it.
    document_serializer::EntryRes diff;
    if (d.has_diff()) diff = aw.entry_children(d.diff());
    aw.vec_record(version);
    aw.vec_record(reference);
    aw.writer().put_bool(d.has_diff());
    if (d.has_diff()) {
      aw.entry_record(d.diff(), diff);
    } else {
      // An absent diff still takes up its 22 bytes, so the record has 8 + 8 + 1 + 22 = 39 bytes
      // either way. They must be zeros, because validation rejects anything else.
      aw.writer().put_zeros(arkv_size::kEntry);
    }
  });
}

std::expected<tlv::TLV, Error> to_arkv_tlv(const Document& d) { return write_tlv(d); }
std::expected<tlv::TLV, Error> to_arkv_tlv(const DocumentDiff& d) { return write_tlv(d); }
std::expected<tlv::TLV, Error> to_arkv_tlv(const FullDocumentDiff& d) { return write_tlv(d); }
std::expected<tlv::TLV, Error> to_arkv_tlv(const FullDocumentDiffWithActor& p) { return write_tlv(p); }

// Converts the summary alone, without decoding the map. The archive is opened unchecked, so it
// must already have passed validation or come from a source the caller vouches for; damage in the
// actor id or root goes unnoticed here.
std::expected<Summary, Error> archived_document_summary(Bytes archive) {
  auto d = ArchivedDocument::open_trusted(archive);
  if (!d) return std::unexpected(d.error());
  return d->summary().to_owned();
}

std::expected<Summary, Error> archived_diff_version(Bytes archive) {
  auto d = ArchivedDocumentDiff::open_trusted(archive);
  if (!d) return std::unexpected(d.error());
  return d->version().to_owned();
}

// Same precondition as the two functions above. This is the second summary of the diff record, at
// byte 8, behind the version.
std::expected<Summary, Error> archived_diff_reference_version(Bytes archive) {
  auto d = ArchivedDocumentDiff::open_trusted(archive);
  if (!d) return std::unexpected(d.error());
  return d->reference_version().to_owned();
}

}  // namespace zelto::crdt::v5::document

namespace zelto::archive {

namespace {

namespace doc = crdt::v5::document;
using crdt::v5::document_serializer::ArkvWriter;
using crdt::v5::document_serializer::with_arkv_writer;

// Returns from the enclosing function on failure, so it fits only functions that return an
// expected with this namespace's Error. The expression is evaluated once, and the do-while keeps
// the expansion a single statement under an unbraced if.
#define ZELTO_ARKV_TRY(expr)                                       \
  do {                                                             \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)

// Bridges the two error types: a conversion reports a crdt::Error, but the archive interface has
// its own Error, so the message is dropped and any failure becomes kInvalidValue.
template <class T>
std::expected<T, Error> owned_or_invalid(std::expected<T, crdt::Error> r) {
  if (!r) return std::unexpected(Error::kInvalidValue);
  return std::move(*r);
}

}  // namespace

// First step of writing. Pointers are distances back to data already placed, so the actor bytes
// and the contents of the summary and root go out before the record, and their positions are
// returned for write_record.
DocumentResolver Archive<doc::Document>::write_children(Writer& w, const doc::Document& d) {
  return with_arkv_writer(w, [&](ArkvWriter& aw) {
    DocumentResolver r;
    r.actor = aw.actor_bytes(d.actor_id);
    r.summary = aw.summary_children(d.summary);
    r.root = aw.entry_children(d.root);
    return r;
  });
}

// Must get the same, unchanged document as write_children: r supplies the positions, while the
// actor length and the root entry are read from d again.
void Archive<doc::Document>::write_record(Writer& w, const doc::Document& d, const Resolver& r) {
  // Writing records needs no interning.
  ArkvWriter aw(w);
  aw.actor_record(r.actor, d.actor_id.size());
  aw.vec_record(r.summary);
  aw.entry_record(d.root, r.root);
}

std::expected<void, Error> Archive<doc::Document>::validate(Validator& v, std::uint32_t pos) {
  // Comes first so that the offsets added to pos below stay within the buffer. The record is 8 + 8
  // + 22 = 38 bytes; what its pointers refer to is checked by the calls that follow.
  ZELTO_ARKV_TRY(v.check_range(pos, kSize));
  ZELTO_ARKV_TRY(crdt::arkv_validate::actor_id(v, pos));
  ZELTO_ARKV_TRY(crdt::arkv_validate::summary(v, pos + 8));
  return crdt::arkv_validate::map_entry(v, pos + 16);
}

std::expected<doc::Document, Error> Archive<doc::Document>::to_owned(View v) {
  return owned_or_invalid(v.deserialize());
}

std::expected<doc::FullDocumentDiff, Error> Archive<doc::FullDocumentDiff>::to_owned(View v) {
  // The view yields the value that FullDocumentDiff wraps, so it is converted and wrapped here
  // instead of going through owned_or_invalid.
  auto d = v.deserialize();
  if (!d) return std::unexpected(Error::kInvalidValue);
  return doc::FullDocumentDiff{std::move(*d)};
}

DiffResolver Archive<doc::DocumentDiff>::write_children(Writer& w, const doc::DocumentDiff& d) {
  return with_arkv_writer(w, [&](ArkvWriter& aw) {
    DiffResolver r;
    r.version = aw.summary_children(d.version);
    r.reference = aw.summary_children(d.reference_version);
    // Without a diff, r.diff keeps its default value, and write_record writes zeros instead of
    // using it.
    if (d.diff) r.diff = aw.entry_children(*d.diff);
    return r;
  });
}

void Archive<doc::DocumentDiff>::write_record(Writer& w, const doc::DocumentDiff& d, const Resolver& r) {
  ArkvWriter aw(w);
  aw.vec_record(r.version);
  aw.vec_record(r.reference);
  w.put_bool(d.diff.has_value());
  if (d.diff) {
    aw.entry_record(*d.diff, r.diff);
  } else {
    w.put_zeros(crdt::arkv_size::kEntry);
  }
}

std::expected<void, Error> Archive<doc::DocumentDiff>::validate(Validator& v, std::uint32_t pos) {
  ZELTO_ARKV_TRY(v.check_range(pos, kSize));
  ZELTO_ARKV_TRY(crdt::arkv_validate::summary(v, pos));
  ZELTO_ARKV_TRY(crdt::arkv_validate::summary(v, pos + 8));
  // The pointer is used without a test because the range check above covers the whole record,
  // including this flag and the 22 entry bytes from pos + 17.
  const std::uint8_t present = *v.at(pos + 16);
  if (present == 1) return crdt::arkv_validate::map_entry(v, pos + 17);
  if (present != 0) return std::unexpected(Error::kInvalidValue);
  // Requiring zeros leaves one valid encoding for an absent diff. With flag 0 and a 1 at pos + 22,
  // the loop stops at i = 5 and rejects the archive instead of ignoring the stray byte.
  for (std::uint32_t i = 0; i < crdt::arkv_size::kEntry; ++i)
    if (*v.at(pos + 17 + i) != 0) return std::unexpected(Error::kInvalidValue);
  return {};
}

std::expected<doc::DocumentDiff, Error> Archive<doc::DocumentDiff>::to_owned(View v) {
  return owned_or_invalid(v.deserialize());
}

// The nested archive is appended byte for byte and not examined; whether it forms a document is
// decided by validate when the pair is read.
ActorPairResolver Archive<doc::FullDocumentDiffWithActor>::write_children(Writer& w,
                                                                          const doc::FullDocumentDiffWithActor& p) {
  return doc::actor_pair_children(w, p.actor_id, Bytes(p.full_diff_archive));
}

void Archive<doc::FullDocumentDiffWithActor>::write_record(Writer& w, const doc::FullDocumentDiffWithActor& p,
                                                           const Resolver& r) {
  doc::actor_pair_record(w, p.actor_id, Bytes(p.full_diff_archive), r);
}

std::expected<void, Error> Archive<doc::FullDocumentDiffWithActor>::validate(Validator& v, std::uint32_t pos) {
  ZELTO_ARKV_TRY(v.check_range(pos, kSize));
  ZELTO_ARKV_TRY(crdt::arkv_validate::actor_id(v, pos));
  // The nested bytes form a document archive of their own, checked within their range.
  return v.check<Nested<doc::Document>>(pos + 8);
}

std::expected<doc::FullDocumentDiffWithActor, Error> Archive<doc::FullDocumentDiffWithActor>::to_owned(View v) {
  return owned_or_invalid(v.deserialize());
}

}  // namespace zelto::archive
