#include "crdt/archived/slim_archive.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "archive/text.h"
#include "crdt/archived/archived_serializer.h"
#include "crdt/map/embedded_crdt.h"
#include "crdt/records/slim_cursor.h"
#include "types/value/value_cbor_archive.h"

namespace zelto::crdt::v5::document {

namespace {

using document_serializer::ArkvWriter;
using document_serializer::EntryRes;
using document_serializer::TypedRes;
using document_serializer::VecRes;
using namespace slim_direct::detail;

// Words a map entry keeps on the copy stack between the map's two phases: its key (offset into
// the record and length), the key's text resolver, whether it has a value, its type, and its
// EntryRes.
constexpr std::size_t kEntryWords = 12;

// Walks the record once, writing each part's children as the owned writer meets them: the
// order of the archive is the record's where the record is in its writer's order, so the
// leaves are read with the direct reader's own steps and written by the owned overloads.
class SlimArchiver {
  struct RawDot {
    std::span<const std::uint8_t> actor;
    std::uint64_t counter = 0;
  };

 public:
  SlimArchiver(std::span<const std::uint8_t> slim, ArkvWriter& aw) : slim_(slim), c_(slim), aw_(aw) {}

  bool document(Summary& summary) {
    std::uint64_t n = 0;
    char k = 0;
    std::span<const std::uint8_t> actor;
    if (!c_.container(kMap, 2, n) || n != 3) return false;
    if (!c_.key(k) || k != 'a' || !c_.string(kBytes, actor) || actor.empty() || !ActorId::from_bytes(actor)) return false;
    const std::uint32_t actor_at = aw_.actor_bytes(actor);
    if (!c_.key(k) || k != 'v' || !read_summary(c_, kDepth - 1, summary)) return false;
    const auto summary_res = aw_.summary_children(summary);
    if (!c_.key(k) || k != 'r') return false;
    EntryRes root;
    bool has_value = false;
    CrdtType type = CrdtType::Map;
    if (!entry_children(kDepth - 1, root, has_value, type) || !c_.at_end()) return false;
    aw_.actor_record(actor_at, actor.size());
    aw_.vec_record(summary_res);
    aw_.entry_record_of(has_value, type, root);
    return true;
  }

 private:
  // An entry's fields come as its writer puts them, "d", "t", "v", each at most once; the
  // parts a field leaves out are written where the owned writer writes them.
  bool entry_children(int depth, EntryRes& r, bool& has_value, CrdtType& type) {
    std::uint64_t n = 0;
    if (depth < 1 || !c_.container(kMap, 2, n)) return false;
    int next = 0;  // 0 dots, 1 tombstone, 2 value, 3 done
    auto empty_dots = [&] {
      if (next == 0) r.dots = aw_.dotset_children(Dotset());
    };
    for (std::uint64_t i = 0; i < n; ++i) {
      char k = 0;
      if (!c_.key(k)) return false;
      if (k == 'd' && next == 0) {
        if (!dotset_children(depth - 1, r.dots)) return false;
        next = 1;
      } else if (k == 't' && next <= 1) {
        empty_dots();
        next = 2;
        if (c_.null()) continue;
        Tombstone t;
        if (!read_tombstone(c_, depth - 1, t)) return false;
        if (!t.empty()) r.tombstone = aw_.tombstone(t);
      } else if (k == 'v' && next <= 2) {
        empty_dots();
        next = 3;
        if (c_.null()) continue;
        if (!embedded_children(depth - 1, r.value, type)) return false;
        has_value = true;
      } else {
        return false;
      }
    }
    empty_dots();
    return true;
  }

  bool embedded_children(int depth, TypedRes& res, CrdtType& type) {
    char k = 0;
    if (depth < 1 || !c_.byte(0xa1) || !c_.key(k)) return false;
    switch (k) {
      case 'm':
        type = CrdtType::Map;
        return map_children(depth - 1, res);
      case 'r':
        type = CrdtType::Register;
        return register_children(depth - 1, res);
      case 'c': {
        Counter::Elements elements;
        if (!read_counter(c_, depth - 1, elements)) return false;
        type = CrdtType::Counter;
        res = aw_.typed_children(EmbeddedCrdt(Counter(std::move(elements))));
        return true;
      }
      default: return false;
    }
  }

  // A dot set as read_dotset reads it. Its dots mostly come in the set's order, strictly
  // ascending, and are then interned as they come, as the owned writer interns the set's; any
  // other order (or a dot twice) goes through the set, which sorts them and drops repeats.
  bool dotset_children(int depth, VecRes& out) {
    auto before = [](const RawDot& a, const RawDot& b) {
      if (a.counter != b.counter) return a.counter < b.counter;
      return std::ranges::lexicographical_compare(a.actor, b.actor);
    };
    std::uint64_t n = 0;
    if (depth < 1 || !c_.container(kArray, kMinDot, n)) return false;
    boost::container::small_vector<RawDot, 4> dots;
    dots.reserve(static_cast<std::size_t>(n));
    bool ascending = true;
    for (std::uint64_t i = 0; i < n; ++i) {
      RawDot d;
      if (!raw_dot(depth - 1, d)) return false;
      if (!dots.empty() && !before(dots.back(), d)) ascending = false;
      dots.push_back(d);
    }
    if (!ascending) {
      Dotset::Set::Storage items;
      items.reserve(dots.size());
      for (const RawDot& d : dots) items.push_back(Dot{*ActorId::from_bytes(d.actor), d.counter});
      out = aw_.dotset_children(Dotset(Dotset::Set::from_unordered(std::move(items))));
      return true;
    }
    boost::container::small_vector<std::uint32_t, 4> at;
    at.reserve(dots.size());
    for (const RawDot& d : dots) at.push_back(interned_dot(d));
    auto& w = aw_.writer();
    out = {w.pos(), static_cast<std::uint32_t>(dots.size())};
    for (std::uint32_t p : at) w.put_offset(p);
    return true;
  }

  // A dot as read_dot and dot_writable take it, its actor's bytes where they lie in the record.
  bool raw_dot(int depth, RawDot& d) {
    return depth >= 1 && c_.byte(0x82) && c_.string(kBytes, d.actor) && d.actor.size() <= ActorId::kMaxLen &&
           c_.head(kUnsigned, d.counter) && (!d.actor.empty() || d.counter == 0);
  }

  // The dot's record. An entry's dot is mostly its map's, and a register's its entry's, met just
  // before: those are taken from the last few dots interned rather than looked up again. Only
  // dots the interner remembered are kept there, so the record is the one a lookup would find.
  std::uint32_t interned_dot(const RawDot& d) {
    for (std::size_t i = 0; i < known_count_; ++i) {
      const KnownDot& k = known_[i];
      if (k.dot.counter == d.counter && std::ranges::equal(k.dot.actor, d.actor)) return k.at;
    }
    bool kept = false;
    const std::uint32_t at = aw_.dot(d.actor, d.counter, kept);
    if (kept) {
      known_[known_next_] = {d, at};
      known_next_ = (known_next_ + 1) % known_.size();
      known_count_ = std::min(known_count_ + 1, known_.size());
    }
    return at;
  }

  // A register as read_register reads it, its value's archive written straight from the
  // record's CBOR; the dot is interned after the value's children, where the owned writer
  // interns it, whatever the fields' order.
  bool register_children(int depth, TypedRes& res) {
    std::uint64_t n = 0;
    if (depth < 1 || !c_.container(kMap, 2, n)) return false;
    archive::CborValueNode value;
    RawDot dot;
    bool is_bottom = false;
    Seen seen;
    const bool read = read_fields(c_, n, seen, [&](char k) {
      if (k == 'v') {
        const auto used = archive::write_cbor_value_children(aw_.writer(), {c_.data(), c_.room()}, depth - 1,
                                                             aw_.copy_stack(), value);
        if (!used) return false;
        c_.advance(*used);
        return true;
      }
      if (k == 'd') return raw_dot(depth - 1, dot);
      if (k == 'b') return c_.boolean(is_bottom);
      return false;
    });
    if (!read || !seen.has('v') || !seen.has('d')) return false;
    const std::uint32_t dot_at = interned_dot(dot);
    auto& w = aw_.writer();
    const std::uint32_t at = w.pos();
    archive::write_cbor_value_record(w, value);
    w.put_offset(dot_at);
    w.put_bool(is_bottom);
    res = {static_cast<std::uint8_t>(EmbeddedKind::Register), at, 0};
    return true;
  }

  bool map_children(int depth, TypedRes& res) {
    std::uint64_t n = 0;
    if (depth < 1 || !c_.container(kMap, 2, n) || n > 1) return false;
    const auto map_tag = static_cast<std::uint8_t>(EmbeddedKind::Map);
    if (n == 0) {
      res = {map_tag, aw_.writer().pos(), 0};
      return true;
    }
    char k = 0;
    if (!c_.key(k) || k != 'v') return false;
    --depth;
    if (depth < 1 || !c_.container(kMap, 2, n)) return false;
    auto& st = aw_.copy_stack();
    const std::size_t base = st.size();
    std::string_view previous_key;
    CrdtType previous_type = CrdtType::Map;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string_view key;
      CrdtType type = CrdtType::Register;
      if (!read_values_key(c_, depth, key, type)) return false;
      const std::uint32_t text_at = archive::write_text_bytes(aw_.writer(), key, archive::TextRole::kKey).pos;
      EntryRes r;
      bool has_value = false;
      if (!entry_children(depth - 1, r, has_value, type)) return false;
      // The decoded map is sorted by key and type; a record out of that order is left to it.
      if (i != 0) {
        const int cmp = previous_key.compare(key);
        if (cmp > 0 || (cmp == 0 && previous_type >= type)) return false;
      }
      previous_key = key;
      previous_type = type;
      const auto offset = static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(key.data()) - slim_.data());
      st.insert(st.end(), {offset, static_cast<std::uint32_t>(key.size()), text_at, has_value ? 1u : 0u,
                           static_cast<std::uint32_t>(type), r.dots.pos, r.dots.count, r.tombstone.has_value() ? 1u : 0u,
                           r.tombstone.value_or(0), r.value.tag, r.value.pos, r.value.count});
    }
    auto& w = aw_.writer();
    const std::uint32_t first = w.pos();
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::size_t at = base + kEntryWords * static_cast<std::size_t>(i);
      const std::string_view key(reinterpret_cast<const char*>(slim_.data()) + st[at], st[at + 1]);
      archive::write_text_record(w, key, archive::TextResolver{st[at + 2]});
      EntryRes r;
      r.dots = {st[at + 5], st[at + 6]};
      if (st[at + 7] != 0) r.tombstone = st[at + 8];
      r.value = {static_cast<std::uint8_t>(st[at + 9]), st[at + 10], st[at + 11]};
      aw_.entry_record_of(st[at + 3] != 0, static_cast<CrdtType>(st[at + 4]), r);
    }
    st.resize(base);
    res = {map_tag, first, static_cast<std::uint32_t>(n)};
    return true;
  }

  struct KnownDot {
    RawDot dot;
    std::uint32_t at = 0;
  };

  std::span<const std::uint8_t> slim_;
  Cursor c_;
  ArkvWriter& aw_;
  // The last four dots this write interned that the interner remembered, oldest replaced first.
  std::array<KnownDot, 4> known_{};
  std::size_t known_count_ = 0;
  std::size_t known_next_ = 0;
};

}  // namespace

struct SlimDiffArchiver::State {
  document_serializer::GenericDocumentSerializer w;
  archive::CopyStack stack;
};

SlimDiffArchiver::SlimDiffArchiver() = default;

SlimDiffArchiver::~SlimDiffArchiver() = default;

bool SlimDiffArchiver::write(std::span<const std::uint8_t> slim, std::vector<std::uint8_t>& archive,
                             Summary& summary) {
  // Set up on the first record: many builds write none.
  if (!state_) state_ = std::make_unique<State>();
  State& s = *state_;
  // Room for twice the slim record spares the output its regrowth.
  std::vector<std::uint8_t> arena;
  arena.reserve(2 * slim.size() + 64);
  s.w.restart(std::move(arena));
  // A record refused half-way leaves its containers' positions behind.
  s.stack.clear();
  ArkvWriter aw(s.w, s.w.actor_ids(), s.w.dots());
  aw.use_copy_stack(s.stack);
  if (!SlimArchiver(slim, aw).document(summary)) return false;
  auto bytes = std::move(static_cast<archive::Writer&>(s.w)).finish();
  if (!bytes) return false;
  archive = std::move(*bytes);
  return true;
}

}  // namespace zelto::crdt::v5::document
