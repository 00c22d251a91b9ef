/*
 * Encodes, decodes and stores how far a session's scans have got, as two records under the sending
 * and the synced key of the documents meta table. Each record pairs a sequence number with an
 * optional continuity: the marker of commit ids reached per priority tier and for summaries, plus
 * the permission hashes and excluded collections that go with it. The session operations at the
 * end read through the transaction's cached cell when it is loaded and otherwise decode from
 * storage. Writers put the stored record first and then bring a loaded cell in line, except the
 * clearing of single marks, which invalidates the cell up front. An invalidated sending record
 * keeps its number with a null continuity, so numbering can go on from it.
 */
#include "sync_docs/metadata/records/scan_markers.h"

#include <algorithm>

#include "logging/panic.h"
#include "metrics/handles.h"
#include "metrics/metadata.h"
#include "sync_docs/diagnostics/metrics.h"
#include "logging/log.h"
#include "sync_docs/metadata/records/record_keys.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/summaries.h"

namespace zelto::sync_docs::metadata {

namespace {

using cbor::Error;
using cbor::Item;
using cbor::Reader;
using cbor::Type;
using cbor::Writer;

// The strict lookup, used for setting a mark: a priority without a slot ends in a panic, since the
// mark would otherwise be lost silently. diff_mark and clear_mark call tier_index themselves and
// treat such a priority as one that has no mark.
std::size_t tier_slot(Priority tier) {
  auto i = tier_index(tier);
  if (!i) zelto::panic("scan marker: no diff mark for priority " + std::to_string(tier.code));
  return *i;
}

// For places where a value must follow: the end of the enclosing container becomes an error here.
// Loops over a container's elements call r.next() directly instead, because there End is the
// normal way out.
std::expected<Item, Error> next_item(Reader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type == Type::End) return std::unexpected(cbor::unexpected_end(*item));
  return item;
}

// A definite or indefinite map whose entries are read by `entry(key, reader)`; its text keys
// only (another key type is refused).
template <class F>
std::expected<void, Error> for_each_text_entry(Reader& r, const Item& head, std::string_view expected, F&& entry) {
  // The head was already read by the caller; from here the reader stands at the first key.
  // Definite and indefinite maps both leave the loop through an End item, so no count is kept.
  if (head.type != Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), expected));
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == Type::End) return {};
    if (key->type != Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*key), "a string key"));
    // The callback must consume exactly the one value of its key, also for keys it does not know.
    // Anything less and the next turn would take part of that value for a key.
    if (auto e = entry(key->text()); !e) return e;
  }
}

// Bytes are stored as an array of unsigned integers, not as a CBOR byte string, and a byte string
// is refused. `what` only words the error for a head that is not an array.
std::expected<Bytes, Error> read_byte_values(Reader& r, std::string_view what) {
  auto head = next_item(r);
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type != Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(*head), what));
  Bytes out;
  for (;;) {
    auto v = r.next();
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->type == Type::End) return out;
    auto n = v->type == Type::Unsigned ? std::optional<std::uint64_t>(v->arg) : std::nullopt;
    if (!n) return std::unexpected(cbor::invalid_type(cbor::describe(*v), "u8"));
    // The integer is checked before the narrowing cast: 255 is kept, while 256 fails instead of
    // wrapping to 0.
    if (*n > 0xFF) return std::unexpected(cbor::invalid_value("integer `" + std::to_string(*n) + "`", "u8"));
    out.push_back(static_cast<std::uint8_t>(*n));
  }
}

// The counterpart of read_byte_values: {1, 255} becomes an array of the two integers 1 and 255.
// Switching to a byte string would make the reader here refuse the result.
void write_byte_values(Writer& w, const Bytes& bytes) {
  w.array(bytes.size());
  for (auto b : bytes) w.u64(b);
}

std::string byte_values_debug(const Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::string opt_debug(const std::optional<std::uint64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

}  // namespace

// Fails at the largest value rather than wrapping to 0, which would make a new scan look older
// than the ones before it.
std::expected<ScanSeqNumber, error::ResetRequired> ScanSeqNumber::try_next() const {
  if (value == UINT64_MAX) return std::unexpected(error::ResetRequired::monotonic_overflow(std::string(kScanSeqNumberCounterName)));
  return ScanSeqNumber{value + 1};
}

// ---------------------------------------------------------------- mark kinds

std::array<ScanMarkKind, 5> ScanMarkKind::all_diff_variants() {
  // Position i holds the kind of kTiers[i], the same slot order that the marker's diffs use. The
  // array's fixed length has to keep up with the number of tiers.
  std::array<ScanMarkKind, 5> out;
  for (std::size_t i = 0; i < kTiers.size(); ++i) out[i] = diffs(kTiers[i]);
  return out;
}

std::string ScanMarkKind::debug() const {
  if (kind == Kind::Summaries) return "Summaries";
  return "Diffs(" + priority_label(priority) + ")";
}

// Summaries are a bare text "S"; diffs carry a priority and so become a one-entry map from "D" to
// that priority.
void write_scan_mark_kind(Writer& w, const ScanMarkKind& kind) {
  if (kind.kind == ScanMarkKind::Kind::Summaries) {
    w.text("S");
    return;
  }
  w.map(1);
  w.text("D");
  write_priority_dto(w, kind.priority);
}

// Reads both forms the writer makes and also {"S": null}. A bare text "D" is refused, because a
// diff kind is incomplete without its priority. The head comes from the caller, who had to look at
// it first to tell an element from the end of the list.
std::expected<ScanMarkKind, Error> read_scan_mark_kind(Reader& r, const Item& head) {
  static constexpr std::array<std::string_view, 2> kVariants{"S", "D"};
  if (head.type == Type::Text) {
    if (head.text() == "S") return ScanMarkKind::summaries();
    return std::unexpected(cbor::unknown_variant(head.text(), kVariants));
  }
  if (head.type != Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum ScanMarkKindDto"));
  // An indefinite map is refused even if it would hold one entry: the length has to be known from
  // the head.
  if (head.indefinite || head.arg != 1)
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "map with a single key"));
  auto key = next_item(r);
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->type != Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*key), "variant identifier"));
  ScanMarkKind out;
  if (key->text() == "S") {
    if (auto n = r.read_null(); !n) return std::unexpected(std::move(n.error()));
    out = ScanMarkKind::summaries();
  } else if (key->text() == "D") {
    auto p_head = next_item(r);
    if (!p_head) return std::unexpected(std::move(p_head.error()));
    auto p = read_priority_dto(r, *p_head);
    if (!p) return std::unexpected(std::move(p.error()));
    out = ScanMarkKind::diffs(normalise_tier(*p));
  } else {
    return std::unexpected(cbor::unknown_variant(key->text(), kVariants));
  }
  // The End of the one-entry map has to be consumed here. Left in the reader, it would be taken by
  // the loop over "scans_performed" for the end of the whole list, and later kinds would be read
  // as something else.
  auto end = r.next();
  if (!end) return std::unexpected(std::move(end.error()));
  if (end->type != Type::End) return std::unexpected(cbor::invalid_length(2, "map with a single key"));
  return out;
}

// ---------------------------------------------------------------- the marker

std::optional<std::uint64_t> ScanMarker::diff_mark(Priority tier) const {
  // Empty both for a tier that has no mark yet and for a priority that has no slot.
  auto i = tier_index(tier);
  return i ? diffs_[*i] : std::nullopt;
}

void ScanMarker::set_diff_mark(Priority tier, std::uint64_t commit_id) { diffs_[tier_slot(tier)] = commit_id; }

// Clearing a mark that is not set, or one of a priority without a slot, changes nothing.
void ScanMarker::clear_mark(const ScanMarkKind& kind) {
  if (kind.kind == ScanMarkKind::Kind::Summaries) {
    summaries_.reset();
  } else if (auto i = tier_index(kind.priority)) {
    diffs_[*i].reset();
  }
}

// invalidate_scan_marks asks this after clearing, to decide whether a continuity is still worth
// keeping.
bool ScanMarker::is_empty() const noexcept {
  return !summaries_ && std::ranges::none_of(diffs_, [](const auto& m) { return m.has_value(); });
}

// The highest mark of any kind, with missing ones passed over: diff marks 5 and 9 with a summaries
// mark of 7 give 9. Empty only when the marker is.
std::optional<std::uint64_t> ScanMarker::max_commit_id() const {
  std::optional<std::uint64_t> out = summaries_;
  for (const auto& m : diffs_) {
    if (m && (!out || *m > *out)) out = m;
  }
  return out;
}

// One tier without a mark makes the whole answer empty, unlike max_commit_id: that tier was not
// covered up to any commit, so no lower bound holds for all of them. Marks 4, 6, 5, 9 and 8 give
// 4; without the 9 there is no answer.
std::optional<std::uint64_t> ScanMarker::min_diff_mark() const {
  std::optional<std::uint64_t> out;
  for (const auto& m : diffs_) {
    if (!m) return std::nullopt;
    if (!out || *m < *out) out = m;
  }
  return out;
}

// The commit id that every tier and the summaries have reached, so it needs all of those marks to
// be present.
std::optional<std::uint64_t> ScanMarker::min_commit_id() const {
  auto diffs = min_diff_mark();
  if (!diffs || !summaries_) return std::nullopt;
  return std::min(*diffs, *summaries_);
}

// The first commit id the next scan has to look at, one past the mark. With a tier mark of 10 and
// a summaries mark of 7, a scan that also covers summaries starts at 8, and one for diffs alone at
// 11. The lower mark wins because a joint scan must not skip commits that one of its two parts has
// not seen. A mark that is needed but missing gives no start.
std::optional<std::uint64_t> ScanMarker::get_range_for_next_diff_scan(Priority tier, bool with_summaries) const {
  auto mark = diff_mark(tier);
  if (!mark) return std::nullopt;
  std::uint64_t from = *mark;
  if (with_summaries) {
    if (!summaries_) return std::nullopt;
    from = std::min(from, *summaries_);
  }
  // A mark at the largest commit id leaves nothing to scan after it.
  if (from == UINT64_MAX) return std::nullopt;
  return from + 1;
}

std::string ScanMarker::debug() const {
  std::string out = "ScanMarker { diffs: {";
  bool first = true;
  for (std::size_t i = 0; i < kTiers.size(); ++i) {
    if (!diffs_[i]) continue;
    if (!first) out += ", ";
    first = false;
    out += priority_label(kTiers[i]) + ": " + std::to_string(*diffs_[i]);
  }
  return out + "}, summaries: " + opt_debug(summaries_) + " }";
}

// The map's size is written ahead of its entries, so the counts here must agree with the
// conditions below. A marker with no marks becomes an empty map, which read_scan_marker turns back
// into an empty marker.
void write_scan_marker(Writer& w, const ScanMarker& marker) {
  std::size_t marked = 0;
  for (const auto& m : marker.diffs()) marked += m.has_value();
  const bool has_summaries = marker.summaries_mark().has_value();
  w.map((marked ? 1 : 0) + (has_summaries ? 1 : 0));
  if (marked) {
    w.text("diffs");
    w.map(marked);
    // User levels ascending, then the system tier last.
    for (std::size_t i = 1; i <= kTiers.size(); ++i) {
      // Rotates the slots by one: with five tiers, i runs from 1 to 5 and the slots come out as 1,
      // 2, 3, 4, 0. Slot 0 is the system tier, hence last. Reordering changes the stored bytes,
      // though the reader takes the entries in any order.
      const std::size_t slot = i % kTiers.size();
      if (!marker.diffs()[slot]) continue;
      write_priority_dto(w, kTiers[slot]);
      w.u64(*marker.diffs()[slot]);
    }
  }
  if (has_summaries) {
    w.text("summaries");
    w.u64(*marker.summaries_mark());
  }
}

// Both fields may be missing, in which case their marks stay unset. A repeated field fails.
std::expected<ScanMarker, Error> read_scan_marker(Reader& r, const Item& head) {
  ScanMarker out;
  bool seen_diffs = false;
  bool seen_summaries = false;
  auto entries = for_each_text_entry(r, head, "struct ScanMarkerDto", [&](std::string_view key) -> std::expected<void, Error> {
    if (key == "diffs") {
      if (seen_diffs) return std::unexpected(cbor::duplicate_field("diffs"));
      seen_diffs = true;
      auto map = next_item(r);
      if (!map) return std::unexpected(std::move(map.error()));
      if (map->type != Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(*map), "a map"));
      for (;;) {
        auto k = r.next();
        if (!k) return std::unexpected(std::move(k.error()));
        if (k->type == Type::End) return {};
        // The key is read with plain next() and handed on as a head, because it may be the End
        // that closes the map.
        auto p = read_priority_dto(r, *k);
        if (!p) return std::unexpected(std::move(p.error()));
        auto v = r.read_u64();
        if (!v) return std::unexpected(std::move(v.error()));
        // Nothing checks for a repeated priority: if two keys come down to the same tier, the
        // later mark replaces the earlier one.
        out.set_diff_mark(normalise_tier(*p), *v);
      }
    }
    if (key == "summaries") {
      if (seen_summaries) return std::unexpected(cbor::duplicate_field("summaries"));
      seen_summaries = true;
      auto v = next_item(r);
      if (!v) return std::unexpected(std::move(v.error()));
      // Null is taken as no mark, the same as leaving the field out, which is what
      // write_scan_marker does.
      if (v->type == Type::Null) return {};
      if (v->type != Type::Unsigned) return std::unexpected(cbor::invalid_type(cbor::describe(*v), "u64"));
      out.set_summaries_mark(v->arg);
      return {};
    }
    // Fields with other names are stepped over, so a record that carries extra ones still decodes.
    return r.skip();
  });
  if (!entries) return std::unexpected(std::move(entries.error()));
  return out;
}

// ---------------------------------------------------------------- continuity

bool ScanContinuity::performed_any_diff_scan() const {
  return std::ranges::any_of(scans_performed, [](const ScanMarkKind& k) { return k.is_diffs(); });
}

std::string ScanContinuity::debug() const {
  std::string out = "ScanContinuity { scan_marker: " + scan_marker.debug();
  out += ", local_permission_hash: " + byte_values_debug(local_permission_hash);
  out += ", remote_permission_hash: " + byte_values_debug(remote_permission_hash);
  out += ", excluded_collections: ";
  if (excluded_collections) {
    out += "Some([";
    for (std::size_t i = 0; i < excluded_collections->size(); ++i) {
      if (i) out += ", ";
      out += "\"" + (*excluded_collections)[i] + "\"";
    }
    out += "])";
  } else {
    out += "None";
  }
  out += ", scans_performed: [";
  for (std::size_t i = 0; i < scans_performed.size(); ++i) {
    if (i) out += ", ";
    out += scans_performed[i].debug();
  }
  return out + "] }";
}

// The map's size has to match the entries below: four are written every time, and
// "scans_performed" is the fifth only when it has something in it.
void write_scan_continuity(Writer& w, const ScanContinuity& c) {
  w.map(c.scans_performed.empty() ? 4 : 5);
  w.text("scan_marker");
  write_scan_marker(w, c.scan_marker);
  w.text("local_permission_hash");
  write_byte_values(w, c.local_permission_hash);
  w.text("remote_permission_hash");
  write_byte_values(w, c.remote_permission_hash);
  w.text("excluded_collections");
  // A missing list and an empty one are different values and stay so: none is written as null, an
  // empty list as an array of length 0.
  if (c.excluded_collections) {
    w.array(c.excluded_collections->size());
    for (const auto& name : *c.excluded_collections) w.text(name);
  } else {
    w.null();
  }
  if (!c.scans_performed.empty()) {
    w.text("scans_performed");
    w.array(c.scans_performed.size());
    for (const auto& k : c.scans_performed) write_scan_mark_kind(w, k);
  }
}

// The marker and both permission hashes are required. "excluded_collections" and "scans_performed"
// may be missing and then keep their defaults, which for the latter matches a writer that omits it
// when empty.
std::expected<ScanContinuity, Error> read_scan_continuity(Reader& r, const Item& head) {
  ScanContinuity out;
  enum Seen : unsigned { kMarker = 1, kLocal = 2, kRemote = 4, kExcluded = 8, kScans = 16 };
  unsigned seen = 0;
  // Each field owns one bit of `seen`. After the marker and the local hash it is 1 | 2 = 3, so a
  // second "scan_marker" finds bit 1 set and fails. The same bits tell at the end which required
  // fields never came.
  auto once = [&](unsigned bit, std::string_view name) -> std::expected<void, Error> {
    if (seen & bit) return std::unexpected(cbor::duplicate_field(name));
    seen |= bit;
    return {};
  };
  auto entries = for_each_text_entry(r, head, "struct ScanContinuity", [&](std::string_view key) -> std::expected<void, Error> {
    if (key == "scan_marker") {
      if (auto o = once(kMarker, key); !o) return o;
      auto h = next_item(r);
      if (!h) return std::unexpected(std::move(h.error()));
      auto m = read_scan_marker(r, *h);
      if (!m) return std::unexpected(std::move(m.error()));
      out.scan_marker = std::move(*m);
      return {};
    }
    if (key == "local_permission_hash" || key == "remote_permission_hash") {
      const bool local = key == "local_permission_hash";
      if (auto o = once(local ? kLocal : kRemote, key); !o) return o;
      auto bytes = read_byte_values(r, "a sequence");
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      (local ? out.local_permission_hash : out.remote_permission_hash) = std::move(*bytes);
      return {};
    }
    if (key == "excluded_collections") {
      if (auto o = once(kExcluded, key); !o) return o;
      auto h = next_item(r);
      if (!h) return std::unexpected(std::move(h.error()));
      if (h->type == Type::Null) return {};
      if (h->type != Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(*h), "a sequence"));
      std::vector<std::string> names;
      for (;;) {
        auto v = r.next();
        if (!v) return std::unexpected(std::move(v.error()));
        if (v->type == Type::End) break;
        if (v->type != Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*v), "a string"));
        names.push_back(v->text());
      }
      // Assigned even when no name was read, so that an empty array comes back as an empty list
      // and not as none.
      out.excluded_collections = std::move(names);
      return {};
    }
    if (key == "scans_performed") {
      if (auto o = once(kScans, key); !o) return o;
      auto h = next_item(r);
      if (!h) return std::unexpected(std::move(h.error()));
      if (h->type != Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(*h), "a sequence"));
      for (;;) {
        auto v = r.next();
        if (!v) return std::unexpected(std::move(v.error()));
        if (v->type == Type::End) return {};
        auto k = read_scan_mark_kind(r, *v);
        if (!k) return std::unexpected(std::move(k.error()));
        out.scans_performed.push_back(*k);
      }
    }
    return r.skip();
  });
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Checked only after the whole map is read, since the fields may come in any order.
  if (!(seen & kMarker)) return std::unexpected(cbor::missing_field("scan_marker"));
  if (!(seen & kLocal)) return std::unexpected(cbor::missing_field("local_permission_hash"));
  if (!(seen & kRemote)) return std::unexpected(cbor::missing_field("remote_permission_hash"));
  return out;
}

// The tuple has two elements in either case. An invalidated record is [seq, null], which keeps the
// number readable after the continuity is gone.
Bytes encode_scan_continuity_record(const ScanContinuityRecord& record) {
  Writer w;
  w.array(2);
  w.u64(record.seq.value);
  if (record.continuity) {
    write_scan_continuity(w, *record.continuity);
  } else {
    w.null();
  }
  return w.take();
}

std::expected<ScanContinuityRecord, Error> decode_scan_continuity_record(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto head = next_item(r);
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type != Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(*head), "tuple of 2 elements"));
  // Only a definite array tells its length here. An indefinite one is held to two elements by the
  // reads that follow.
  if (!head->indefinite && head->arg != 2) return std::unexpected(cbor::invalid_length(head->arg, "tuple of 2 elements"));
  ScanContinuityRecord out;
  auto seq = next_item(r);
  if (!seq) return std::unexpected(std::move(seq.error()));
  if (seq->type != Type::Unsigned) return std::unexpected(cbor::invalid_type(cbor::describe(*seq), "u64"));
  out.seq.value = seq->arg;
  auto c = next_item(r);
  if (!c) {
    // An indefinite array that closes after its sequence number, such as [7], is reported as a
    // tuple of length 1 rather than as an unexpected end.
    if (c.error().kind == cbor::ErrorKind::InvalidLength || head->indefinite)
      return std::unexpected(cbor::invalid_length(1, "tuple of 2 elements"));
    return std::unexpected(std::move(c.error()));
  }
  if (c->type != Type::Null) {
    auto continuity = read_scan_continuity(r, *c);
    if (!continuity) return std::unexpected(std::move(continuity.error()));
    // Held as shared and const: the cache, both records and callers can point to one continuity,
    // so a change to it has to be made on a copy.
    out.continuity = std::make_shared<const ScanContinuity>(std::move(*continuity));
  }
  // Takes the array's own End. An indefinite array with a further element is caught here and
  // reported as length 3.
  auto end = r.next();
  if (!end) return std::unexpected(std::move(end.error()));
  if (end->type != Type::End) return std::unexpected(cbor::invalid_length(3, "tuple of 2 elements"));
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return out;
}

// ---------------------------------------------------------------- invalidation reasons

const std::array<std::string_view, 8>& invalidation_reason_labels() {
  // The position of a label is the value of its ScanContinuityInvalidationBit, which the metric
  // gets by casting the index. Reordering either one alone would attach reasons to the wrong
  // labels.
  static constexpr std::array<std::string_view, 8> kLabels{
      "reason_local_epoch_change",       "reason_local_subscription_change", "reason_remote_epoch_change",
      "reason_invalidated_id_overflow",  "reason_permissions_change",        "reason_excluded_collections_change",
      "reason_summary_clearing",         "reason_nacked"};
  return kLabels;
}

// One invalidation adds 1 to one series, whatever the number of its reasons: every label is set,
// to "true" or "false". Two reasons at once thus give a series with two "true" labels, not two
// counts.
void record_sending_scan_continuity_invalidation(const ScanContinuityInvalidationReason& reason) {
  std::vector<metrics::Label> labels;
  labels.reserve(8);
  for (std::size_t i = 0; i < 8; ++i) {
    labels.emplace_back(std::string(invalidation_reason_labels()[i]),
                        std::string(reason.contains(static_cast<ScanContinuityInvalidationBit>(i)) ? "true" : "false"));
  }
  diagnostics::sync_metrics::SENDING_SCAN_CONTINUITY_INVALIDATIONS.with_labels(std::move(labels)).increment(1);
}

// ---------------------------------------------------------------- the stored records

runtime::Task<store_backend::MetadataResult<std::optional<ScanContinuityRecord>>> get_stored_scan_continuity(
    store_backend::ReadTransaction& txn, const store_backend::Metadata& meta, std::string_view key) {
  // The path stays in a named local because Path only views its segments, and the coroutine frame
  // must keep them alive across the await.
  auto path = path_of(key);
  auto raw = co_await meta.get_raw(txn, store_backend::Path(path));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // No stored record is a success with an empty answer; only bytes that do not decode become a
  // deserialization error.
  if (!*raw) co_return std::optional<ScanContinuityRecord>();
  auto record = decode_scan_continuity_record(**raw);
  if (!record) co_return std::unexpected(store_backend::MetadataError::deserialization(std::move(record.error())));
  co_return std::optional<ScanContinuityRecord>(std::move(*record));
}

runtime::Task<store_backend::MetadataResult<void>> store_scan_continuity(store_backend::WriteTransaction& txn,
                                                                         const store_backend::Metadata& meta,
                                                                         std::string_view key,
                                                                         const ScanContinuityRecord& record) {
  auto path = path_of(key);
  auto bytes = encode_scan_continuity_record(record);
  co_return co_await meta.put_raw(txn, store_backend::Path(path), bytes);
}

runtime::Task<store_backend::MetadataResult<void>> delete_scan_continuity(store_backend::WriteTransaction& txn,
                                                                          const store_backend::Metadata& meta,
                                                                          std::string_view key) {
  auto path = path_of(key);
  auto r = co_await meta.del_single(txn, store_backend::Path(path));
  // Only a failure is passed on; whatever else del_single returns is dropped.
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return store_backend::MetadataResult<void>();
}

// ---------------------------------------------------------------- the session operations

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::metadata::scan_markers";

using store_backend::MetadataResult;

// Goes to storage even if the cache is loaded. Without a documents meta table there can be no
// record, so the answer is empty and a read does not create the table.
runtime::Task<MetadataResult<std::optional<ScanContinuityRecord>>> read_record(Transaction& txn, std::string_view key) {
  if (!txn.documents_meta()) co_return std::optional<ScanContinuityRecord>();
  co_return co_await get_stored_scan_continuity(txn.backend(), *txn.documents_meta(), key);
}

// Changes storage only. Each caller has to bring the cached cell in line itself, or later reads in
// the transaction would be answered from the old records.
runtime::Task<MetadataResult<void>> write_record(Transaction& txn, std::string_view key, const ScanContinuityRecord& r) {
  co_return co_await store_scan_continuity(txn.write_backend(), txn.documents_meta_mut(), key, r);
}

// The sending record: from the loaded cache, else from storage.
runtime::Task<MetadataResult<std::optional<ScanContinuityRecord>>> sending_record(Transaction& txn) {
  // A loaded cell settles the question even when it holds no sending record: storage is not asked
  // again. The returned copy shares the continuity with the cache.
  if (const auto& loaded = txn.cache().scan_continuities.get()) co_return loaded->sending;
  co_return co_await read_record(txn, kSendingContinuityKey);
}

}  // namespace

// Reads both records from storage and returns them without touching the cell. If either read
// fails, there is no partial result.
runtime::Task<MetadataResult<ScanContinuities>> load_scan_continuities(Transaction& txn) {
  ScanContinuities out;
  auto synced = co_await read_record(txn, kSyncedContinuityKey);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  out.synced = std::move(*synced);
  auto sending = co_await read_record(txn, kSendingContinuityKey);
  if (!sending) co_return std::unexpected(std::move(sending.error()));
  out.sending = std::move(*sending);
  co_return out;
}

// The number is given for an invalidated record too, so a gap in continuity does not restart the
// numbering. Empty means no sending record exists at all.
runtime::Task<MetadataResult<std::optional<ScanSeqNumber>>> get_last_scan_seq_number(Transaction& txn) {
  auto record = co_await sending_record(txn);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!*record) co_return std::optional<ScanSeqNumber>();
  co_return std::optional<ScanSeqNumber>((*record)->seq);
}

runtime::Task<MetadataResult<std::shared_ptr<const ScanContinuity>>> get_sending_update_scan_continuity(Transaction& txn) {
  auto record = co_await sending_record(txn);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // Null stands for two cases: no record was stored, or its continuity was invalidated.
  co_return *record ? (*record)->continuity : nullptr;
}

runtime::Task<MetadataResult<std::shared_ptr<const ScanContinuity>>> get_synced_scan_continuity(Transaction& txn) {
  if (const auto& loaded = txn.cache().scan_continuities.get())
    co_return loaded->synced ? loaded->synced->continuity : nullptr;
  auto record = co_await read_record(txn, kSyncedContinuityKey);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return *record ? (*record)->continuity : nullptr;
}

runtime::Task<MetadataResult<void>> set_last_scan_continuity(Transaction& txn, ScanSeqNumber seq,
                                                             std::shared_ptr<const ScanContinuity> continuity,
                                                             bool also_synced) {
  // One record serves both keys, so after a write with `also_synced` the two share the same
  // sequence number and continuity object.
  const ScanContinuityRecord record{seq, std::move(continuity)};
  auto m = co_await write_record(txn, kSendingContinuityKey, record);
  if (!m) co_return m;
  if (also_synced) {
    auto c = co_await write_record(txn, kSyncedContinuityKey, record);
    if (!c) co_return c;
  }
  auto& cell = txn.cache().scan_continuities;
  // Reached only when the writes succeeded, so the cell does not show a record that storage
  // refused. A cell that is not loaded is left alone: setting just one of its two records would
  // make it look complete.
  if (cell.get()) {
    ScanContinuities* loaded = cell.claim_mut();
    loaded->sending = record;
    if (also_synced) loaded->synced = record;
  }
  co_return MetadataResult<void>();
}

// Promotes the sending record, number and continuity together, to the synced one. With nothing to
// promote it succeeds and leaves the synced record as it was.
runtime::Task<MetadataResult<void>> update_synced_scan_continuity(Transaction& txn) {
  auto record = co_await sending_record(txn);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!*record) {
    ZLOG_DEBUG(kTarget, "no prior scan continuity to promote");
    co_return MetadataResult<void>();
  }
  // Copying an invalidated record would overwrite a synced continuity that is still usable with
  // null.
  if (!(*record)->continuity) {
    ZLOG_DEBUG(kTarget, "sending update scan continuity previously invalidated; nothing to promote");
    co_return MetadataResult<void>();
  }
  auto c = co_await write_record(txn, kSyncedContinuityKey, **record);
  if (!c) co_return c;
  auto& cell = txn.cache().scan_continuities;
  if (cell.get()) cell.claim_mut()->synced = **record;
  co_return MetadataResult<void>();
}

// Drops both continuities but treats the records differently: sending {7, c} becomes {7, null}, to
// keep the number, while the synced record is deleted whole. Without a sending record none is made
// up.
runtime::Task<MetadataResult<void>> invalidate_scan_continuity(Transaction& txn) {
  auto seq = co_await get_last_scan_seq_number(txn);
  if (!seq) co_return std::unexpected(std::move(seq.error()));
  if (*seq) {
    auto m = co_await write_record(txn, kSendingContinuityKey, ScanContinuityRecord{**seq, nullptr});
    if (!m) co_return m;
  }
  // Done whether or not a sending record was found, as a synced one can be stored independently of
  // it.
  auto c = co_await delete_scan_continuity(txn.write_backend(), txn.documents_meta_mut(), kSyncedContinuityKey);
  if (!c) co_return c;
  auto& cell = txn.cache().scan_continuities;
  // Repeats on the loaded cell exactly what was done to storage, using the number read before the
  // writes.
  if (cell.get()) {
    ScanContinuities* loaded = cell.claim_mut();
    loaded->synced.reset();
    if (*seq) {
      loaded->sending = ScanContinuityRecord{**seq, nullptr};
    } else {
      loaded->sending.reset();
    }
  }
  co_return MetadataResult<void>();
}

// The milder form of invalidate_scan_continuity: the synced record stays, in storage and in the
// cell, and can still be read through get_synced_scan_continuity.
runtime::Task<MetadataResult<void>> invalidate_sending_update_scan_continuity_only(Transaction& txn) {
  auto seq = co_await get_last_scan_seq_number(txn);
  if (!seq) co_return std::unexpected(std::move(seq.error()));
  if (*seq) {
    auto m = co_await write_record(txn, kSendingContinuityKey, ScanContinuityRecord{**seq, nullptr});
    if (!m) co_return m;
  }
  auto& cell = txn.cache().scan_continuities;
  // Resets the cell's pointer, not the continuity it points to, so others who hold that object
  // keep it unchanged.
  if (cell.get() && cell.get()->sending) cell.claim_mut()->sending->continuity.reset();
  co_return MetadataResult<void>();
}

// Removes the given marks from both records. The cell is invalidated before the first write, so
// that a failure between the two records leaves no cached marks that storage no longer has;
// read_record does not depend on it.
runtime::Task<MetadataResult<void>> invalidate_scan_marks(Transaction& txn, std::span<const ScanMarkKind> kinds) {
  txn.cache().scan_continuities.invalidate();
  for (std::string_view key : {kSendingContinuityKey, kSyncedContinuityKey}) {
    auto record = co_await read_record(txn, key);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // A record that is missing or already invalidated has no marks to clear and is not rewritten.
    if (!*record || !(*record)->continuity) continue;
    // Continuities are shared with the update builder: change a copy.
    auto changed = std::make_shared<ScanContinuity>(*(*record)->continuity);
    for (const auto& kind : kinds) changed->scan_marker.clear_mark(kind);
    // The sequence number is kept in either case. If the cleared marker still has a mark, say
    // summaries at 7 after all diff marks went, the continuity stays with its hashes and the rest
    // untouched. If no mark is left, it is stored as null, like an invalidated one.
    ScanContinuityRecord out{(*record)->seq, nullptr};
    if (!changed->scan_marker.is_empty()) out.continuity = std::move(changed);
    auto w = co_await write_record(txn, key, out);
    if (!w) co_return w;
  }
  // Runs once, after both records, and also when neither had a continuity to change. Clearing only
  // the summaries mark leaves the invalidated ids alone.
  if (std::ranges::any_of(kinds, [](const ScanMarkKind& k) { return k.is_diffs(); })) {
    co_return co_await clear_invalidated_ids(txn);
  }
  co_return MetadataResult<void>();
}

}  // namespace zelto::sync_docs::metadata
