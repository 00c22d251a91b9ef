#include "crdt/records/slim_cbor.h"

#include <string>
#include <utility>

#include "cbor/reader.h"
#include "crdt/causal/dotset.h"
#include "crdt/map/map_entry.h"
#include "crdt/records/slim_direct.h"

namespace zelto::crdt {

namespace slim_cbor {

namespace {

Error not_cbor() { return Error::invalid_cbor_message(std::string(ucbor::message(ucbor::Error::InvalidCbor))); }

bool key_matches(const ucbor::Atom& record, std::uint32_t k, std::string_view key, std::uint64_t position) {
  const ucbor::PartLink& link = record.entries()[k];
  if (link.kind == ucbor::Kind::UnsignedInt) return link.as_u64(record.input()) == position;
  return link.eq_str(record.input(), key);
}

}  // namespace

std::expected<ucbor::Atom, Error> parse(std::span<const std::uint8_t> bytes, std::vector<ucbor::PartLink>& entries) {
  auto atom = ucbor::Atom::parse(bytes, entries);
  if (!atom) return std::unexpected(not_cbor());
  if (atom->kind() == ucbor::Kind::Map) {
    // The full readers of document and diff records refuse a key that is neither text nor a
    // position, wherever it stands; so does this one, with their message.
    const auto all = atom->entries();
    for (std::uint32_t k = atom->index() + 1; k < atom->link().next; k = all[all[k].next].next) {
      const ucbor::Kind kind = all[k].kind;
      if (kind == ucbor::Kind::TextString || kind == ucbor::Kind::UnsignedInt) continue;
      cbor::Reader r(bytes.subspan(all[k].offset));
      auto key = r.next();
      const std::string what = key ? cbor::describe(*key) : std::string("a key");
      return std::unexpected(Error::invalid_cbor(cbor::invalid_type(what, "field identifier")));
    }
  }
  return *atom;
}

std::expected<std::optional<ucbor::Atom>, Error> record_member(const ucbor::Atom& record, std::string_view key,
                                                              std::uint64_t position) {
  if (record.kind() != ucbor::Kind::Map) {
    return std::unexpected(Error::invalid_cbor(cbor::invalid_type("a non-map item", "a record map")));
  }
  const auto entries = record.entries();
  const std::uint32_t end = record.link().next;
  std::optional<std::uint32_t> found;
  // Keys and values alternate; every entry's `next` skips its whole subtree.
  for (std::uint32_t k = record.index() + 1; k < end;) {
    const std::uint32_t v = entries[k].next;
    if (key_matches(record, k, key, position)) {
      if (found) return std::unexpected(Error::invalid_cbor(cbor::duplicate_field(key)));
      found = v;
    }
    k = entries[v].next;
  }
  if (!found) return std::optional<ucbor::Atom>{};
  return record.at(*found);
}

std::expected<ucbor::Atom, Error> required_member(const ucbor::Atom& record, std::string_view key,
                                                  std::uint64_t position) {
  auto m = record_member(record, key, position);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!*m) return std::unexpected(Error::invalid_cbor(cbor::missing_field(key)));
  return **m;
}

bool is_null(const ucbor::Atom& a) { return a.kind() == ucbor::Kind::NullOrUndefined; }

bool is_non_empty_array(const ucbor::Atom& a) {
  return a.kind() == ucbor::Kind::Array && a.link().next > a.index() + 1;
}

namespace {

template <class T, class F>
std::expected<T, Error> read_in_place(const ucbor::Atom& a, F&& read) {
  cbor::Reader r(a.input().subspan(a.link().offset));
  std::expected<T, cbor::Error> v = read(r);
  if (!v) return std::unexpected(Error::invalid_cbor(std::move(v.error())));
  return std::move(*v);
}

}  // namespace

std::expected<Summary, Error> read_summary_at(const ucbor::Atom& a) {
  return read_in_place<Summary>(a, [](cbor::Reader& r) { return read_summary(r); });
}

std::expected<ActorId, Error> read_actor_at(const ucbor::Atom& a) {
  return read_in_place<ActorId>(a, [](cbor::Reader& r) { return read_actor_id(r); });
}

std::expected<bool, Error> entry_is_pure_tombstone(const ucbor::Atom& entry) {
  // Slim entry: {"d": dots, "t": tombstone, "v": value}; tombstone {"a": add-wins, "r": dots};
  // add-wins {"d": dots, "t": summary}.
  auto dots = record_member(entry, "d", 0);
  if (!dots) return std::unexpected(std::move(dots.error()));
  if (*dots && is_non_empty_array(**dots)) return false;
  auto value = record_member(entry, "v", 2);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value && !is_null(**value)) return false;
  auto tomb = record_member(entry, "t", 1);
  if (!tomb) return std::unexpected(std::move(tomb.error()));
  if (!*tomb || is_null(**tomb)) return false;
  auto remove_wins = record_member(**tomb, "r", 1);
  if (!remove_wins) return std::unexpected(std::move(remove_wins.error()));
  if (*remove_wins && is_non_empty_array(**remove_wins)) return true;
  auto add_wins = record_member(**tomb, "a", 0);
  if (!add_wins) return std::unexpected(std::move(add_wins.error()));
  if (!*add_wins || is_null(**add_wins)) return false;
  auto aw_dots = record_member(**add_wins, "d", 0);
  if (!aw_dots) return std::unexpected(std::move(aw_dots.error()));
  return *aw_dots && is_non_empty_array(**aw_dots);
}

namespace {

// The greatest dot of a dot-set record; none for an empty one. `best` keeps the greater of the
// two.
std::expected<void, Error> take_newest(const ucbor::Atom& dots, std::optional<Dot>& best) {
  if (!is_non_empty_array(dots)) return {};
  auto set = read_in_place<Dotset>(dots, [](cbor::Reader& r) { return read_dotset(r); });
  if (!set) return std::unexpected(std::move(set.error()));
  if (set->empty()) return {};
  const Dot m = set->max_dot();
  if (!best || *best < m) best = m;
  return {};
}

}  // namespace

std::expected<bool, Error> root_reads_deleted(const ucbor::Atom& entry) {
  auto pure = entry_is_pure_tombstone(entry);
  if (!pure || *pure) return pure;
  auto tomb = record_member(entry, "t", 1);
  if (!tomb) return std::unexpected(std::move(tomb.error()));
  if (!*tomb || is_null(**tomb)) return false;
  std::optional<Dot> removal;
  auto remove_wins = record_member(**tomb, "r", 1);
  if (!remove_wins) return std::unexpected(std::move(remove_wins.error()));
  if (*remove_wins) {
    if (auto r = take_newest(**remove_wins, removal); !r) return std::unexpected(std::move(r.error()));
  }
  auto add_wins = record_member(**tomb, "a", 0);
  if (!add_wins) return std::unexpected(std::move(add_wins.error()));
  if (*add_wins && !is_null(**add_wins)) {
    auto aw_dots = record_member(**add_wins, "d", 0);
    if (!aw_dots) return std::unexpected(std::move(aw_dots.error()));
    if (*aw_dots) {
      if (auto r = take_newest(**aw_dots, removal); !r) return std::unexpected(std::move(r.error()));
    }
  }
  if (!removal) return false;
  // Without live dots the entry is a pure tombstone or not one at all, which is answered above.
  std::optional<Dot> write;
  auto dots = record_member(entry, "d", 0);
  if (!dots) return std::unexpected(std::move(dots.error()));
  if (*dots) {
    if (auto r = take_newest(**dots, write); !r) return std::unexpected(std::move(r.error()));
  }
  return AWRWMapEntry::removal_outranks_writes(write, removal);
}

}  // namespace slim_cbor

namespace {

// The index entries of the record being read; one buffer per thread, reused across calls (the
// readers below do not nest).
template <class F>
auto with_record(std::span<const std::uint8_t> bytes, F&& fn) -> decltype(fn(std::declval<const ucbor::Atom&>())) {
  thread_local std::vector<ucbor::PartLink> entries;
  auto atom = slim_cbor::parse(bytes, entries);
  if (!atom) return std::unexpected(std::move(atom.error()));
  return fn(*atom);
}

}  // namespace

namespace {
// A member that every slim document record has: its absence means the bytes are not a slim
// document record at all, which the evaluation error says rather than the decoder's.
std::expected<ucbor::Atom, Error> document_member(const ucbor::Atom& doc, std::string_view key,
                                                  std::uint64_t position) {
  auto m = slim_cbor::record_member(doc, key, position);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!*m) return std::unexpected(Error::invalid_eval_cbor());
  return **m;
}
}  // namespace

std::expected<Summary, Error> v5_document_slim_cbor_summary(std::span<const std::uint8_t> bytes) {
  // Records as the writers make them are answered without an index; any other is indexed.
  Summary direct;
  bool found = false;
  if (slim_direct::read_record_summary(bytes, 'v', direct, found) && found) return direct;
  return with_record(bytes, [](const ucbor::Atom& doc) -> std::expected<Summary, Error> {
    auto v = document_member(doc, "v", 1);
    if (!v) return std::unexpected(std::move(v.error()));
    return slim_cbor::read_summary_at(*v);
  });
}

std::expected<ActorId, Error> v5_document_slim_cbor_actor(std::span<const std::uint8_t> bytes) {
  return with_record(bytes, [](const ucbor::Atom& doc) -> std::expected<ActorId, Error> {
    auto a = document_member(doc, "a", 0);
    if (!a) return std::unexpected(std::move(a.error()));
    return slim_cbor::read_actor_at(*a);
  });
}

std::expected<bool, Error> v5_document_slim_cbor_is_tombstone(std::span<const std::uint8_t> bytes) {
  // Every point read asks this of the row it found: records as the writers make them are
  // answered in one pass over their bytes, without an index; any other is indexed.
  bool deleted = false;
  if (slim_direct::read_record_root_deleted(bytes, deleted)) return deleted;
  return with_record(bytes, [](const ucbor::Atom& doc) -> std::expected<bool, Error> {
    auto root = document_member(doc, "r", 2);
    if (!root) return std::unexpected(std::move(root.error()));
    return slim_cbor::root_reads_deleted(*root);
  });
}

std::optional<std::pair<bool, Summary>> v5_document_slim_cbor_deleted_and_summary(std::span<const std::uint8_t> bytes) {
  std::optional<std::pair<bool, Summary>> out(std::in_place);
  if (!slim_direct::read_record_root_deleted_and_summary(bytes, out->first, out->second)) out.reset();
  return out;
}

std::expected<Summary, Error> v5_diff_slim_cbor_reference_summary(std::span<const std::uint8_t> bytes) {
  Summary direct;
  bool found = false;
  if (slim_direct::read_record_summary(bytes, 'r', direct, found)) return direct;
  return with_record(bytes, [](const ucbor::Atom& diff) -> std::expected<Summary, Error> {
    auto r = slim_cbor::record_member(diff, "r", 1);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return Summary();
    return slim_cbor::read_summary_at(**r);
  });
}

}  // namespace zelto::crdt
