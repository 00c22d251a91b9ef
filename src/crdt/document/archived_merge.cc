#include "crdt/document/archived_merge.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "archive/text.h"
#include "crdt/archived/archived_document.h"
#include "crdt/archived/archived_serializer.h"
#include "crdt/document/depth.h"
#include "crdt/document/document_codecs.h"
#include "tlv/packagers/errors.h"

namespace zelto::crdt::document {

namespace {

using v5::document::ArchivedDocument;
using v5::document_serializer::ArkvWriter;
using v5::document_serializer::EntryRes;
using v5::document_serializer::GenericDocumentSerializer;
using v5::document_serializer::TypedRes;
using v5::document_serializer::VecRes;
using V5Doc = v5::document::Document;
using V5Diff = v5::document::DocumentDiff;

int compare_pair(std::string_view ka, CrdtType ta, std::string_view kb, CrdtType tb) {
  if (int c = ka.compare(kb); c != 0) return c;
  return ta < tb ? -1 : (ta == tb ? 0 : 1);
}

bool greater_or_equal(const Summary& a, const Summary& b) {
  auto o = a.partial_cmp(b);
  return o && *o != std::weak_ordering::less;
}

// A root the split takes: a live map without a tombstone (on the stored side, with a dot).
bool map_root(const AWRWMapEntry& e) {
  const EmbeddedCrdt* v = e.value_ptr();
  return v != nullptr && v->kind() == EmbeddedKind::Map && !e.tombstone;
}

Error write_error(archive::Error e) {
  return Error::serialization_error(tlv::packagers::errors::SerializationError::arkv(e));
}

// One element of the merged root map: a merged entry, or a stored one copied.
struct Slot {
  std::string_view key;
  const AWRWMapEntry* merged = nullptr;
  std::optional<ArchivedAWRWMapEntry> stored;
  archive::TextResolver text;
  EntryRes res;
};

// The archive of the merged document: its root map interleaves the merged entries with the
// stored ones left alone, in map order, written in the order the record writer writes a
// decoded document (children of each element in turn, then the elements, then the root).
std::expected<std::vector<std::uint8_t>, Error> write_merged(const V5Doc& merged, const ArchivedAWRWMap& stored,
                                                             std::span<const std::uint32_t> touched,
                                                             std::size_t size_hint) {
  // Room for the whole archive at once: growing it by doubling would cost allocations that grow
  // with the document.
  std::vector<std::uint8_t> arena;
  arena.reserve(size_hint);
  GenericDocumentSerializer out(std::move(arena));
  ArkvWriter w(out, out.actor_ids(), out.dots());
  const std::uint32_t actor = w.actor_bytes(merged.actor_id);
  const VecRes summary = w.summary_children(merged.summary);
  EntryRes root;
  root.dots = w.dotset_children(merged.root.dots);
  if (merged.root.tombstone) root.tombstone = w.tombstone(*merged.root.tombstone);

  const auto& values = merged.root.value_ptr()->if_map()->values;
  std::vector<Slot> slots;
  slots.reserve(values.size() + stored.size() - touched.size());
  std::size_t next_touched = 0;
  std::uint32_t i = 0;
  std::size_t j = 0;
  while (i < stored.size() || j < values.size()) {
    if (i < stored.size() && next_touched < touched.size() && touched[next_touched] == i) {
      ++next_touched;
      ++i;
      continue;
    }
    const bool take_stored =
        i < stored.size() &&
        (j == values.size() ||
         compare_pair(stored.key(i), stored.entry(i).crdt_type(), values[j].first, values[j].second.crdt_type()) < 0);
    // An entry left alone is copied from the stored archive with the bytes its conversion would
    // give (a view the conversion would refuse fails the write).
    Slot s;
    s.key = take_stored ? stored.key(i) : std::string_view(values[j].first);
    s.text = archive::write_text_bytes(out, s.key, archive::TextRole::kKey);
    if (take_stored) {
      s.stored = stored.entry(i);
      s.res = w.entry_children(*s.stored);
      ++i;
    } else {
      s.merged = &values[j].second;
      s.res = w.entry_children(*s.merged);
      ++j;
    }
    slots.push_back(std::move(s));
  }
  const std::uint32_t first = out.pos();
  for (const Slot& s : slots) {
    archive::write_text_record(out, s.key, s.text);
    if (s.merged) {
      w.entry_record(*s.merged, s.res);
    } else {
      w.entry_record(*s.stored, s.res);
    }
  }
  root.value = TypedRes{static_cast<std::uint8_t>(EmbeddedKind::Map), first, static_cast<std::uint32_t>(slots.size())};

  w.actor_record(actor, merged.actor_id.size());
  w.vec_record(summary);
  w.entry_record(merged.root, root);
  auto bytes = std::move(static_cast<archive::Writer&>(out)).finish();
  if (!bytes) return std::unexpected(write_error(bytes.error()));
  return std::move(*bytes);
}

// `ours_seen`: the stored document's summary when the caller holds it already.
std::expected<std::optional<std::vector<std::uint8_t>>, Error> split_merge(const DocTLVMarker& stored,
                                                                           const Summary* ours_seen,
                                                                           DocumentDiff& diff) {
  using Result = std::optional<std::vector<std::uint8_t>>;
  if (stored.kind == DocTLVMarker::Kind::Slim) return Result();
  const auto kind = diff.versioned().kind();
  if (kind != VersionedDiff::Kind::V5 && kind != VersionedDiff::Kind::V6) return Result();

  // What cannot be read here is left to the decoding road, which reports it as it always has.
  auto view = codecs::archived_root(stored);
  if (!view) return Result();
  const ArchivedAWRWMapEntry root = view->root();
  if (!root.has_value() || root.tombstone() || root.dots().empty()) return Result();
  const std::optional<ArchivedAWRWMap> map = root.value().if_map();
  if (!map) return Result();

  auto theirs_seen = diff.summary_ref();
  if (!theirs_seen) return Result();
  std::optional<Summary> read_seen;
  if (ours_seen == nullptr) {
    auto s = view->summary().to_owned();
    if (!s) return Result();
    ours_seen = &read_seen.emplace(std::move(*s));
  }
  // Nothing new: the decoding road leaves the stored member as it is.
  if (greater_or_equal(*ours_seen, **theirs_seen)) return Result();

  auto inner = diff.versioned().inner();
  if (!inner) return Result();
  const V5Diff* decoded = std::get<const V5Diff*>(*inner);
  const AWRWMap* their_map = nullptr;
  if (decoded->diff) {
    if (!map_root(*decoded->diff)) return Result();
    their_map = decoded->diff->value_ptr()->if_map();
  }

  // The stored entries the diff names; the merge of the rest only sweeps out entries with
  // neither dots nor tombstone, and a document holding one goes the decoding road.
  boost::container::small_vector<std::uint32_t, 8> touched;
  if (their_map) {
    touched.reserve(their_map->values.size());
    for (const auto& [key, entry] : their_map->values) {
      auto [lo, hi] = map->key_range(key);
      for (std::uint32_t p = lo; p < hi; ++p) {
        if (map->entry(p).crdt_type() == entry.crdt_type()) touched.push_back(p);
      }
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  }
  // A diff that names every stored entry leaves nothing to copy: decoding the whole document
  // costs what the split would, without its bookkeeping.
  if (!map->empty() && touched.size() == map->size()) return Result();
  for (std::uint32_t p = 0, t = 0; p < map->size(); ++p) {
    if (t < touched.size() && touched[t] == p) {
      ++t;
      continue;
    }
    const ArchivedAWRWMapEntry e = map->entry(p);
    if (e.dots().empty() && !e.tombstone()) return Result();
  }
  // A merge nests no deeper than the deeper of its sides, so the merged document is refused for
  // its depth only when one side is too deep already; that case goes the decoding road, which
  // refuses it where it always has.
  if (archived_embedded_depth(root.value()) > kMaxDocumentDepth) return Result();
  if (their_map && embedded_depth(*decoded->diff->value_ptr()) > kMaxDocumentDepth) return Result();

  auto actor = codecs::member_actor(stored);
  if (!actor) return Result();
  auto root_dots = root.dots().to_owned();
  if (!root_dots) return Result();
  AWRWMap part;
  part.values.reserve(touched.size());
  for (std::uint32_t p : touched) {
    auto e = map->entry(p).to_owned();
    if (!e) return Result();
    part.values.emplace_back(std::string(map->key(p)), std::move(*e));
  }

  const std::size_t diff_len = diff.serialized_len().value_or(0);
  // From here on the diff is taken: the merge is the decoded document's, on a root holding only
  // the touched entries.
  V5Doc partial;
  partial.actor_id = std::move(*actor);
  partial.summary = read_seen ? std::move(*read_seen) : *ours_seen;
  partial.root = AWRWMapEntry(EmbeddedCrdt(std::move(part)));
  partial.root.dots = std::move(*root_dots);
  auto holder = Document::from_latest(CRDTVersion::V6, std::move(partial));
  if (!holder) return std::unexpected(std::move(holder.error()));
  if (auto r = holder->merge_diff(std::move(diff)); !r) return std::unexpected(std::move(r.error()));
  auto merged = std::move(*holder).try_into_inner();
  if (!merged) return std::unexpected(std::move(merged.error()));

  const EmbeddedCrdt* body = merged->root.value_ptr();
  if (body == nullptr) {
    // The root lost its last dot and with it the whole body, the untouched entries included.
    if (auto d = check_depth(*merged); !d) return std::unexpected(std::move(d.error()));
    auto bytes = v5::document::archive_document(*merged);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return Result(std::move(*bytes));
  }
  if (body->kind() != EmbeddedKind::Map) {
    return std::unexpected(Error::wrong_type());  // a map merge keeps its kind
  }
  if (auto d = check_depth(*merged); !d) return std::unexpected(std::move(d.error()));
  // The merged archive holds the stored one and what the diff adds, give or take interning.
  const std::size_t size_hint = stored.member.value.bytes().size() + diff_len + diff_len / 2 + 256;
  auto bytes = write_merged(*merged, *map, touched, size_hint);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Result(std::move(*bytes));
}

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, Error> merge_into_archive(const DocTLVMarker& stored,
                                                                                  DocumentDiff& diff) {
  return split_merge(stored, nullptr, diff);
}

std::expected<std::optional<Document>, Error> merge_diff_on_stored_form(const Document& stored, DocumentDiff& diff) {
  const DocTLVMarker* member = stored.stored_member();
  if (member == nullptr || stored.version() != CRDTVersion::V6) return std::optional<Document>();
  // Read once from the member already, for the merge's novelty check.
  auto seen = stored.summary_ref();
  if (!seen) return std::optional<Document>();
  auto bytes = split_merge(*member, *seen, diff);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<Document>();
  DocTLVMarker fresh{DocTLVMarker::Kind::Arkv,
                     tlv::TLV(tlv::SemanticTag::ZeltoCRDT6Arkv, {tlv::TypeTag::ARKV}, tlv::Value(std::move(**bytes)))};
  return std::optional<Document>(Document::from_stored_member(CRDTVersion::V6, std::move(fresh), std::nullopt));
}

}  // namespace zelto::crdt::document
