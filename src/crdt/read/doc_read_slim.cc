// Reads over the bytes of a slim document record, without decoding the document.
//
// The record is indexed once (ucbor); the walks then move between the indexed items and decode
// only the value they end on. Slim record shapes read here:
//   document     {"a": actor, "v": summary, "r": root entry}
//   entry        {"d": dots, "t": tombstone, "v": embedded CRDT}   ("v" only with a value)
//   embedded     {tag: record}: "m" map, "r" register, others not walked
//   map record   {"v": {key: entry, [key, CrdtType]: entry, ...}}  (a bare key is a register)
//   register     {"v": value, "d": dot, "b": bottom}
// Members are also found by their field position as an unsigned key.
#include "cbor/reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>

#include <boost/container/small_vector.hpp>

#include "crdt/document/depth.h"
#include "crdt/read/doc_read_internal.h"
#include "crdt/read/eval_document.h"
#include "crdt/read/eval_views.h"
#include "crdt/records/map_records.h"
#include "crdt/read/materialise.h"
#include "crdt/read/zql_vesk.h"
#include "crdt/records/slim_cbor.h"
#include "ql/eval.h"
#include "text_utils/utf8.h"
#include "types/value/value_cbor.h"

namespace zelto::crdt::document::detail {

using types::EvalValue;
using types::Value;

namespace {

// One indexed item.
struct Item {
  std::span<const std::uint8_t> in;
  std::span<const ucbor::PartLink> entries;
  std::uint32_t i = 0;

  const ucbor::PartLink& link() const { return entries[i]; }
  ucbor::Kind kind() const { return link().kind; }
  Item at(std::uint32_t j) const { return Item{in, entries, j}; }

  // Calls f(key, value) for each member of a map, in order; stops when f returns false.
  template <class F>
  void for_each_member(F&& f) const {
    const std::uint32_t end = link().next;
    std::uint32_t k = i + 1;
    while (k < end) {
      const std::uint32_t v = entries[k].next;
      if (v >= end) return;
      if (!f(at(k), at(v))) return;
      k = entries[v].next;
    }
  }
  bool map_empty() const { return link().next == i + 1; }

  // The member under the text key `key` or the unsigned key `position`; the first one wins.
  std::optional<Item> member(std::string_view key, std::uint64_t position) const {
    std::optional<Item> found;
    for_each_member([&](const Item& k, const Item& v) {
      if ((k.kind() == ucbor::Kind::TextString && k.link().eq_str(in, key)) ||
          (k.kind() == ucbor::Kind::UnsignedInt && k.link().as_u64(in) == position)) {
        found = v;
        return false;
      }
      return true;
    });
    return found;
  }

  std::span<const std::uint8_t> from_here() const { return in.subspan(link().offset); }
};

std::expected<Value, Error> read_value(const Item& it) {
  cbor::Reader r(it.from_here());
  auto v = types::read_cbor(r);
  if (!v) return std::unexpected(Error::invalid_cbor(std::move(v.error())));
  return std::move(*v);
}

std::expected<EmbeddedCrdt, Error> read_embedded(const Item& it) {
  cbor::Reader r(it.from_here());
  auto head = r.next();
  if (!head) return std::unexpected(Error::invalid_cbor(std::move(head.error())));
  auto v = read_embedded_crdt(r, *head);
  if (!v) return std::unexpected(Error::invalid_cbor(std::move(v.error())));
  return std::move(*v);
}

// The tag of an embedded CRDT record and its inner record.
struct Embedded {
  std::string_view tag;
  Item record;
};

std::expected<Embedded, Error> embedded_of(const Item& it) {
  if (it.kind() != ucbor::Kind::Map || it.map_empty()) return std::unexpected(Error::invalid_eval_cbor());
  const Item key = it.at(it.i + 1);
  if (key.kind() != ucbor::Kind::TextString) return std::unexpected(Error::invalid_eval_cbor());
  auto text = key.link().as_str_bytes(it.in);
  if (!text || text->is_owned()) {
    // An indefinite-length tag never comes from our writers; let the full reader judge it.
    return Embedded{std::string_view(), it.at(key.link().next)};
  }
  return Embedded{text->str(), it.at(key.link().next)};
}

// The entry values of `key` in a map record ("m"), of the declared type when one is given.
struct VariantSearch {
  std::optional<Item> counted;  // the value of the one variant that counts
  bool several = false;         // more than one counts: the latest-variant rule must choose
};

std::expected<VariantSearch, Error> find_variant(const Item& map_record, std::string_view key,
                                                 std::optional<CrdtType> declared) {
  VariantSearch out;
  if (map_record.kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
  const auto values = map_record.member("v", 0);
  if (!values || (values->kind() == ucbor::Kind::Map && values->map_empty())) return out;
  if (values->kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
  std::optional<Error> failed;
  values->for_each_member([&](const Item& k, const Item& entry) {
    std::uint64_t type = static_cast<std::uint64_t>(CrdtType::Register);
    if (k.kind() == ucbor::Kind::TextString) {
      if (!k.link().eq_str(k.in, key)) return true;
    } else if (k.kind() == ucbor::Kind::Array) {
      const std::uint32_t end = k.link().next;
      const std::uint32_t first = k.i + 1;
      if (first >= end) return true;
      const Item name = k.at(first);
      if (name.kind() != ucbor::Kind::TextString || !name.link().eq_str(k.in, key)) return true;
      const std::uint32_t second = name.link().next;
      const auto t = second < end ? k.at(second).link().as_u64(k.in) : std::nullopt;
      if (!t || *t > 5) {
        failed = Error::invalid_eval_cbor();
        return false;
      }
      type = *t;
    } else {
      return true;
    }
    if (declared && static_cast<std::uint64_t>(*declared) != type) return true;
    if (entry.kind() != ucbor::Kind::Map) return true;
    const auto v = entry.member("v", 2);
    if (!v) return true;
    if (out.counted) {
      out.several = true;
      return false;
    }
    out.counted = *v;
    return true;
  });
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

// Index capacity kept between reads (about 1.5 MB); larger indexes are released after use.
constexpr std::size_t kKeepEntries = 1 << 17;
// Records up to this size keep their index for the next reads (see RecentRecords).
constexpr std::size_t kKeepRecordBytes = 1 << 16;

// A map key of the root map record and its entry, located by one pass over the
// record (QuickWalk::index_root), so that every path a statement reads of a row starts from
// the member it names instead of walking the record from its first byte again.
struct RootMember {
  // The key's text (a bare key, or the name of a [name, type] key).
  std::size_t key = 0;
  std::size_t key_length = 0;
  // The variant's CrdtType code, or kUnreadableType for a [name, type] key whose type is not one.
  std::uint8_t type = 0;
  // The entry; its value is looked for only when a read names the key.
  std::size_t entry = 0;
};
constexpr std::uint8_t kUnreadableType = 0xff;
// Member capacity kept between rows; a table past it is released when the slot is refilled.
constexpr std::size_t kKeepMembers = 1 << 12;

struct RootMembers {
  bool built = false;
  // The record has the writers' shape throughout and ends where its bytes end; otherwise every
  // read goes to the indexed walk.
  bool usable = false;
  // The root value is a map record, and `members` are its keys in order.
  bool map = false;
  // A key of the map record is neither text nor [text, ...]: the keyed reads pass over it, a
  // writer of the whole map cannot.
  bool odd_keys = false;
  // The root entry reads as live without weighing dots: it holds a value and no tombstone
  // (absent or null), and each member the tombstone test reads ("r" of the record, "d", "t" and
  // "v" of the entry) is there at most once. False is no answer: the indexed test decides then.
  bool plainly_live = false;
  std::size_t root = 0;  // the root entry's value (an embedded CRDT)
  std::vector<RootMember> members;

  void reset() {
    built = usable = map = odd_keys = plainly_live = false;
    if (members.capacity() > kKeepMembers) {
      std::vector<RootMember>().swap(members);
    } else {
      members.clear();
    }
  }
};

// One record's bytes, and its index once it has been made.
struct KeptIndex {
  std::vector<std::uint8_t> bytes;
  std::vector<ucbor::PartLink> entries;
  std::uint32_t root = 0;
  bool valid = false;    // `bytes` are the record's
  bool indexed = false;  // and `entries` its index
  RootMembers members;   // built on the first read of the record
  std::uint64_t used = 0;  // when it was last read, in reads of the thread

  bool holds(std::span<const std::uint8_t> record) const {
    return valid && bytes.size() == record.size() &&
           (record.empty() || std::memcmp(bytes.data(), record.data(), record.size()) == 0);
  }
};

// The records read last on this thread, with their member tables and indexes. A statement reads
// one row's record once for each path it names (the filter, the sort key, each group key and
// aggregate argument, each projected field), one after the other, and a join reads the rows of
// its terms in turn; the first read of a record locates its root members (one pass), and every
// read of it answers from them. The bytes are compared in full, so the next row's record, which
// may well lie at the same address with the same length, is always read afresh.
class RecentRecords {
 public:
  static RecentRecords& of_this_thread() {
    thread_local RecentRecords recent;
    // Reached once: the compiler would otherwise pass the initialisation guard and call into the
    // dynamic loader again at each use of the reference it returns.
    auto* reached = &recent;
    asm("" : "+r"(reached));
    return *reached;
  }
  // The kept record equal to `record`.
  KeptIndex* find(std::span<const std::uint8_t> record) {
    for (auto& k : kept_) {
      if (k.holds(record)) {
        k.used = ++clock_;
        return &k;
      }
    }
    return nullptr;
  }
  // The slot for a record not kept: the one read longest ago (the outer row of a join, read for
  // each of its inner rows, stays), or for a record too large to keep, scratch space of its own
  // (so that the kept ones stay small). Its bytes are `record`'s when it can be kept.
  KeptIndex& to_fill(std::span<const std::uint8_t> record) {
    if (record.size() > kKeepRecordBytes) {
      large_.valid = large_.indexed = false;
      large_.members.reset();
      return large_;
    }
    KeptIndex& k = *std::min_element(kept_.begin(), kept_.end(),
                                     [](const KeptIndex& a, const KeptIndex& b) { return a.used < b.used; });
    k.used = ++clock_;
    k.bytes.assign(record.begin(), record.end());
    k.valid = true;
    k.indexed = false;
    k.members.reset();
    return k;
  }

 private:
  std::array<KeptIndex, 4> kept_;
  KeptIndex large_;
  std::uint64_t clock_ = 0;
};

// Whether a record's first read should walk to its one member rather than keep and list it: that
// pays where most rows are read once (a filter or sort key that most rows fail) and costs a pass
// where every row is read again (a group's key and its aggregates, a projection), so the walk is
// taken while fewer than a quarter of the walked records are read again, and otherwise on one
// record in sixteen, so that a thread notices its statements changing. A record read again is
// one of the two walked last (a join's row reads its outer record and its inner one in turn): at
// its address, with its length and its bytes. The address alone does not tell: a scan's store
// hands every row in one reused buffer, so the next row lies where the last one did, often with
// the same length, and taking it for a record read again turned the walk off for the scans it is
// for. The walked records' bytes are kept (a copy costs a fraction of what a hash of them does),
// and the next row at the same place differs from them within a few bytes.
class FirstReadHabit {
 public:
  bool read_again(std::span<const std::uint8_t> record) {
    for (auto& last : last_) {
      if (record.data() != last.data || record.size() != last.bytes.size() ||
          (!record.empty() && std::memcmp(record.data(), last.bytes.data(), record.size()) != 0)) {
        continue;
      }
      last.data = nullptr;
      ++rereads_;
      return true;
    }
    return false;
  }
  bool worth_walking() { return rereads_ * 4 <= walks_ || ++skipped_ % 16 == 0; }
  void walked(std::span<const std::uint8_t> record) {
    // The older slot's buffer is reused for the newest record.
    std::swap(last_[0], last_[1]);
    Walked& last = last_[0];
    last.data = record.data();
    if (record.size() > kKeepRecordBytes) {
      // Too large to keep a copy of: taken for read once.
      last.data = nullptr;
      last.bytes.clear();
    } else {
      last.bytes.assign(record.begin(), record.end());
    }
    ++walked_;
    if (++walks_ == 256) {
      walks_ /= 2;
      rereads_ /= 2;
    }
  }
  // The records walked so far.
  std::uint64_t walked_total() const noexcept { return walked_; }

  static FirstReadHabit& of_this_thread() {
    thread_local FirstReadHabit habit;
    // Reached once, as the recent records are.
    auto* reached = &habit;
    asm("" : "+r"(reached));
    return *reached;
  }

 private:
  struct Walked {
    const std::uint8_t* data = nullptr;
    std::vector<std::uint8_t> bytes;
  };
  std::array<Walked, 2> last_;
  std::uint32_t walks_ = 0;
  std::uint32_t rereads_ = 0;
  std::uint32_t skipped_ = 0;
  std::uint64_t walked_ = 0;
};

// The item index of one record. It is scratch space kept per thread (see RecentRecords), so
// that large records do not pay for fresh pages on every read (one item per four bytes is
// reserved).
class ScratchIndex {
 public:
  ScratchIndex() = default;
  ~ScratchIndex() {
    if (used_ != nullptr && used_->entries.capacity() > kKeepEntries) {
      std::vector<ucbor::PartLink>().swap(used_->entries);
      used_->indexed = false;
    }
    if (once_ != nullptr && once_->capacity() > kKeepEntries) std::vector<ucbor::PartLink>().swap(*once_);
  }
  ScratchIndex(const ScratchIndex&) = delete;
  ScratchIndex& operator=(const ScratchIndex&) = delete;

  // The root entry's value of a slim document record: InvalidCbor for bytes that do not parse,
  // InvalidEvalCbor without a root entry, EmptyCRDT when the root has no value. `kept` is the
  // record's slot when the caller found or filled it already.
  std::expected<Item, Error> root_value(std::span<const std::uint8_t> record, KeptIndex* kept = nullptr) {
    RecentRecords& recent = RecentRecords::of_this_thread();
    used_ = kept != nullptr ? kept : recent.find(record);
    if (used_ == nullptr) used_ = &recent.to_fill(record);
    if (!used_->indexed) {
      used_->entries.reserve(record.size() / 4 + 1);
      auto atom = slim_cbor::parse(record, used_->entries);
      if (!atom) return std::unexpected(std::move(atom.error()));
      used_->root = atom->index();
      used_->indexed = true;
    }
    // The entries hold offsets only, so they answer for these bytes as for the ones parsed.
    const Item doc{record, used_->entries, used_->root};
    if (doc.kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
    const auto root = doc.member("r", 2);
    if (!root || root->kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
    const auto value = root->member("v", 2);
    if (!value) return std::unexpected(Error::empty_crdt());
    return *value;
  }

  // The record indexed for a reader that reads each record once (CREATE INDEX), in scratch
  // space of the thread's own, so that the records kept for later reads stay kept; the atom
  // borrows that space.
  std::expected<ucbor::Atom, Error> parse(std::span<const std::uint8_t> record) {
    once_ = &once_entries();
    once_->reserve(record.size() / 4 + 1);
    return slim_cbor::parse(record, *once_);
  }

 private:
  static std::vector<ucbor::PartLink>& once_entries() {
    thread_local std::vector<ucbor::PartLink> entries;
    return entries;
  }

  KeptIndex* used_ = nullptr;
  std::vector<ucbor::PartLink>* once_ = nullptr;
};

using Outcome = std::expected<std::optional<EvalValue<Value>>, Error>;
const Outcome kHandOver = std::optional<EvalValue<Value>>();
EvalValue<Value> missing() { return EvalValue<Value>::missing(); }

// Continues the remaining segments inside a plain value (a declared type leads nowhere there).
EvalValue<Value> walk_plain(Value v, std::span<const zql_shared::CrdtPathSegment> rest) {
  for (const auto& seg : rest) {
    Value::Object* o = v.if_object();
    if (!o || seg.declared) return missing();
    auto it = o->find(seg.key);
    if (it == o->end()) return missing();
    Value next = std::move(it->second);
    v = std::move(next);
  }
  return EvalValue<Value>(std::move(v));
}

// A typed path walked over the record's bytes without indexing them. It answers only where it
// finds the shape the writers make: definite lengths, no tags, one live variant per key, keys of
// the record of text or position, nesting of at most kQuickDepth. For anything else (and for
// every error) it gives up, and the indexed walk answers, so what it answers is always what the
// indexed walk answers.
class QuickWalk {
 public:
  explicit QuickWalk(std::span<const std::uint8_t> in) : in_(in) {}

  // One pass over the whole record: where its root value is and, for a map record, where each
  // key's entry is. `out.usable` only when every item of the record has the shape
  // the walk reads and the record ends where its bytes end.
  void index_root(RootMembers& out) {
    out.members.clear();
    pass_root(out, [&](const Head& k, std::size_t entry) { return map_entry(k, entry, out); });
  }

  // The query-result object of the record's root map (as write_root writes it from index_root's
  // table) in the pass index_root makes: each member is weighed where it is met, and only the
  // values written are read again. False wherever write_root would be, and also for a key the
  // table lists as odd or unreadable.
  template <class Id>
  bool write_whole(zql_shared::CrdtMapRef declared, const Id* id, cbor::Writer& w) {
    // Most records hold their keys in the result's order, with values the writer copies as they
    // are: those are written in the pass itself, with nothing kept or sorted. The walk that tries
    // is one of its own, so that where it cannot write the record this one starts afresh.
    if constexpr (std::is_same_v<Id, ZqlIdCbor>) {
      if (QuickWalk(in_).write_in_order(declared, id->bytes, true, w.buffer())) return true;
    } else if (id == nullptr) {
      if (QuickWalk(in_).write_in_order(declared, {}, false, w.buffer())) return true;
    }
    RootMembers shape;
    Selection selected;
    pass_root(shape, [&](const Head& k, std::size_t entry) { return shown_member(k, entry, declared, selected, 0); });
    if (!shape.usable || !shape.map) return false;
    return write_selection(std::span(selected.data(), selected.size()), id, w, 0);
  }

  // After a writer's object: the most arrays and maps it holds open at once, at most. Maps are
  // written kQuickDepth deep at most and values copied as they are kWrittenArrayDepth deep, so
  // only a value read and written again can open more.
  std::size_t open_bound() const { return std::max(kQuickDepth + kWrittenArrayDepth, open_); }

  // The length of the value at the start, where it is in the value writer's form (as_written);
  // 0 where it is not.
  std::size_t written_length() { return as_written(0).value_or(0); }

  // The one pass of index_root, each member of the root map record handed to
  // on_entry(key head, entry offset), which gives the entry's end.
  template <class OnEntry>
  void pass_root(RootMembers& out, OnEntry&& on_entry) {
    out.built = true;
    out.usable = out.map = out.odd_keys = out.plainly_live = false;
    auto doc = map_at(0);
    if (!doc) return;
    std::size_t pos = doc->end;
    bool root_seen = false;
    bool root_twice = false;
    for (std::uint64_t i = 0; i < doc->arg; ++i) {
      auto k = head(pos);
      // The parse refuses a record key that is neither text nor a position.
      if (!k || (k->major != Major::Text && k->major != Major::Unsigned)) return;
      const std::size_t v = k->end + (k->major == Major::Text ? static_cast<std::size_t>(k->arg) : 0);
      std::optional<std::size_t> next;
      if (is_key(*k, "r", 2)) {
        root_twice = root_seen;
        if (!root_seen) {
          root_seen = true;
          next = root_entry(v, out, on_entry);
        } else {
          next = skip(v);
        }
      } else {
        next = skip(v);
      }
      if (!next) return;
      pos = *next;
    }
    out.usable = root_seen && !gave_up_ && pos == in_.size();
    if (root_twice) out.plainly_live = false;
  }

  // The value at `path` from the embedded CRDT at `cur`; none when the walk gives up.
  // `strict_view` gives up on a final CRDT value that has no query-result view instead of
  // answering MISSING, as walk_from_root does.
  std::optional<EvalValue<Value>> from(std::size_t cur, std::span<const zql_shared::CrdtPathSegment> path,
                                       zql_shared::CrdtMapRef declared, zql_shared::OnUnknownType rule,
                                       bool strict_view = false) {
    auto r = walk(cur, path, declared, rule, strict_view);
    if (gave_up_) return std::nullopt;
    return r;
  }

 private:
  static constexpr std::size_t kQuickDepth = 64;
  // The bytes of a dot after its array head: the actor's head and 20 bytes, the counter's head
  // and 8.
  static constexpr std::size_t kDotBytes = 30;
  // A register's map entry, {"d": [dot], "v": {"r": {"v": value, "d": dot}}}, is the item a
  // record holds most of after the dot. Its bytes after its map head and up to the value are the
  // same in every entry but for the dot's: "d", a one-item array, the dot, "v", {"r": {"v".
  static constexpr std::size_t kEntryHeadBytes = 42;
  static bool is_entry_head(const std::uint8_t* p) {
    auto word = [](const std::uint8_t* at) {
      std::uint64_t u;
      std::memcpy(&u, at, sizeof u);
      if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
      return u;
    };
    // 61 64 81 82 54 (20 bytes) 1b (8 bytes) 61 76 a1 61 72 a2 61 76, first byte lowest.
    return (word(p) & 0xff'ffff'ffffull) == 0x54'8281'6461ull && p[25] == 0x1b &&
           word(p + 34) == 0x7661'a272'61a1'7661ull;
  }
  // What follows a register's value: "d" and the dot.
  static constexpr std::size_t kRegisterTailBytes = 2 + 1 + kDotBytes;
  static bool is_register_tail(const std::uint8_t* p) {
    // 61 64 82 54 (20 bytes) 1b (8 bytes)
    return p[0] == 0x61 && p[1] == 0x64 && p[2] == 0x82 && p[3] == 0x54 && p[24] == 0x1b;
  }
  // The length of the value at `p`, of `room` bytes at most (one at least), when it is a scalar
  // or an array of scalars (a register's value is mostly one of these), as skip() accepts it; 0
  // for anything else. The caller checks the depth an array's items are at.
  static std::size_t plain_bytes(const std::uint8_t* p, std::size_t room) {
    if ((p[0] >> 5) != static_cast<unsigned>(Major::Array)) return scalar_bytes(p, room);
    const unsigned info = p[0] & 0x1f;
    // (An array of more than 23 items is left to skip().)
    if (info >= 24) return 0;
    std::size_t at = 1;
    for (unsigned i = 0; i < info; ++i) {
      if (at == room) return 0;
      const std::size_t n = scalar_bytes(p + at, room - at);
      if (n == 0) return 0;
      at += n;
    }
    return at;
  }
  // The length of the scalar (not a container) at `p`, of `room` bytes at most (one at least), as
  // skip() accepts it; 0 for a container or what skip() gives up on.
  static std::size_t scalar_bytes(const std::uint8_t* p, std::size_t room) {
    const unsigned info = p[0] & 0x1f;
    std::size_t n = 1;
    std::uint64_t arg = info;
    if (info >= 24) {
      if (info > 27) return 0;
      n += std::size_t{1} << (info - 24);
      if (room < n) return 0;
      arg = big_endian(p + 1, static_cast<unsigned>(n - 1));
    }
    switch (static_cast<Major>(p[0] >> 5)) {
      case Major::Unsigned:
      case Major::Negative: return n;
      case Major::Bytes:
      case Major::Text: return arg > room - n ? 0 : n + static_cast<std::size_t>(arg);
      case Major::Simple: return info == 24 && arg < 32 ? 0 : n;
      default: return 0;
    }
  }
  enum class Major : std::uint8_t { Unsigned = 0, Negative, Bytes, Text, Array, Map, Tag, Simple };
  struct Head {
    Major major = Major::Simple;
    std::uint8_t info = 0;
    std::uint64_t arg = 0;
    std::size_t end = 0;
  };

  std::nullopt_t give_up() {
    gave_up_ = true;
    return std::nullopt;
  }
  // give_up() inside a member visit: ends the visit.
  bool stop() {
    gave_up_ = true;
    return false;
  }

  // The argument of `n` (1, 2, 4 or 8) bytes at `p`, most significant first.
  static std::uint64_t big_endian(const std::uint8_t* p, unsigned n) {
    auto load = [p]<class U>(U) {
      U u;
      std::memcpy(&u, p, sizeof u);
      if constexpr (std::endian::native == std::endian::little) u = std::byteswap(u);
      return static_cast<std::uint64_t>(u);
    };
    switch (n) {
      case 1: return p[0];
      case 2: return load(std::uint16_t{});
      case 4: return load(std::uint32_t{});
      default: return load(std::uint64_t{});
    }
  }

  // The offset after the item at `pos` whose head is `h` (as head() made it): a key or another
  // scalar ends with its head and its bytes, so only a container is handed to skip(). (This and
  // head() are met for every key a walk passes; made calls, they were a tenth of a scan's walk.)
  [[gnu::always_inline]] std::optional<std::size_t> after(const Head& h, std::size_t pos) {
    switch (h.major) {
      case Major::Unsigned:
      case Major::Negative:
      case Major::Simple: return h.end;
      case Major::Bytes:
      case Major::Text: return h.end + static_cast<std::size_t>(h.arg);
      default: return skip(pos);
    }
  }

  // The head at `pos`: definite, no tag, as the parse would accept it.
  [[gnu::always_inline]] std::optional<Head> head(std::size_t pos) {
    if (gave_up_ || pos >= in_.size()) return give_up();
    const std::uint8_t b = in_[pos];
    Head h;
    h.major = static_cast<Major>(b >> 5);
    h.info = b & 0x1f;
    h.end = pos + 1;
    if (h.info < 24) {
      h.arg = h.info;
    } else if (h.info <= 27) {
      const unsigned n = 1u << (h.info - 24);
      if (in_.size() - h.end < n) return give_up();
      h.arg = big_endian(in_.data() + h.end, n);
      h.end += n;
    } else {
      return give_up();
    }
    switch (h.major) {
      case Major::Tag: return give_up();
      case Major::Bytes:
      case Major::Text:
        if (h.arg > in_.size() - h.end) return give_up();
        break;
      case Major::Array:
      case Major::Map: {
        const std::uint64_t items = h.major == Major::Map ? h.arg * 2 : h.arg;
        if (h.arg >= (1ull << 31) || items >= (1ull << 31) || items > in_.size() - h.end) return give_up();
        break;
      }
      case Major::Simple:
        // A one-byte simple value below 32 is not well-formed.
        if (h.info == 24 && h.arg < 32) return give_up();
        break;
      default: break;
    }
    return h;
  }

  // The offset after the item at `pos`. The walks spend most of their time here, passing over
  // dots and values item by item, so the heads are read inline; what it accepts is what head()
  // accepts.
  std::optional<std::size_t> skip(std::size_t pos) {
    if (gave_up_) return std::nullopt;
    const std::uint8_t* const in = in_.data();
    const std::size_t size = in_.size();
    std::uint64_t outer[kQuickDepth];
    std::size_t depth = 0;  // levels below the first item
    std::uint64_t left = 1;  // items still to pass over at this level
    for (;;) {
      while (left == 0) {
        if (depth == 0) return pos;
        left = outer[--depth];
      }
      --left;
      if (pos >= size) return give_up();
      const std::uint8_t b = in[pos++];
      // A dot, [actor, counter]: an array of a 20-byte string and an eight-byte integer, the
      // item records hold most of (every entry and register has its own), passed over whole.
      if (b == 0x82 && size - pos >= kDotBytes && in[pos] == 0x54 && in[pos + 21] == 0x1b) {
        if (depth + 1 == kQuickDepth) return give_up();
        pos += kDotBytes;
        continue;
      }
      // A register's entry: its head up to the value passed over in one step, which leaves the
      // walk where the item-by-item walk would be, inside the register's map with three items to
      // go (the value, "d" and the dot) and the entry's and the embedded map's items all met. The
      // depth and the room for those items are checked as that walk checks them.
      if (b == 0xa2 && size - pos >= kEntryHeadBytes + 2 && depth + 3 < kQuickDepth && is_entry_head(in + pos)) {
        // With a scalar value or an array of them (and room for the levels of the dot and of the
        // array's items), the whole entry at once.
        const std::size_t value = pos + kEntryHeadBytes;
        if (depth + 4 < kQuickDepth) {
          const std::size_t n = plain_bytes(in + value, size - value);
          if (n != 0 && size - value - n >= kRegisterTailBytes && is_register_tail(in + value + n)) {
            pos = value + n + kRegisterTailBytes;
            continue;
          }
        }
        outer[depth++] = left;
        outer[depth++] = 0;
        outer[depth++] = 0;
        left = 3;
        pos += kEntryHeadBytes;
        continue;
      }
      const unsigned info = b & 0x1f;
      std::uint64_t arg = info;
      if (info >= 24) {
        if (info > 27) return give_up();
        const unsigned n = 1u << (info - 24);
        if (size - pos < n) return give_up();
        arg = big_endian(in + pos, n);
        pos += n;
      }
      switch (static_cast<Major>(b >> 5)) {
        case Major::Unsigned:
        case Major::Negative: break;
        case Major::Bytes:
        case Major::Text:
          if (arg > size - pos) return give_up();
          pos += static_cast<std::size_t>(arg);
          break;
        case Major::Array:
        case Major::Map: {
          const std::uint64_t items = (b >> 5) == static_cast<unsigned>(Major::Map) ? arg * 2 : arg;
          if (arg >= (1ull << 31) || items >= (1ull << 31) || items > size - pos) return give_up();
          if (items == 0) break;
          if (depth + 1 == kQuickDepth) return give_up();
          outer[depth++] = left;
          left = items;
          break;
        }
        case Major::Tag: return give_up();
        case Major::Simple:
          // A one-byte simple value below 32 is not well-formed.
          if (info == 24 && arg < 32) return give_up();
          break;
      }
    }
  }

  bool is_key(const Head& h, std::string_view text, std::uint64_t position) const {
    return is_text(h, text) || (h.major == Major::Unsigned && h.arg == position);
  }
  // Null or undefined, the two values the record readers take for an absent member.
  bool is_null_at(std::size_t pos) const { return pos < in_.size() && (in_[pos] == 0xf6 || in_[pos] == 0xf7); }

  bool is_text(const Head& h, std::string_view text) const {
    // (Most keys read are of one letter: compared without a call.)
    return h.major == Major::Text && h.arg == text.size() &&
           (text.size() == 1 ? in_[h.end] == static_cast<std::uint8_t>(text[0])
                             : text.empty() || std::memcmp(in_.data() + h.end, text.data(), text.size()) == 0);
  }

  // Calls f(key offset, key head, value offset) for each member of the map whose head is `map`,
  // in order, until f returns false.
  // A member's value is passed over only to reach the next member.
  template <class F>
  void members(const Head& map, F&& f) {
    std::size_t k = map.end;
    for (std::uint64_t i = 0; i < map.arg && !gave_up_; ++i) {
      auto key = head(k);
      if (!key) return;
      auto v = after(*key, k);
      if (!v) return;
      if (!f(*key, *v) || i + 1 == map.arg) return;
      auto next = skip(*v);
      if (!next) return;
      k = *next;
    }
  }

  // The value of the first member under the text `key` or the unsigned `position`.
  std::optional<std::size_t> member(const Head& map, std::string_view key, std::uint64_t position) {
    std::optional<std::size_t> found;
    members(map, [&](const Head& k, std::size_t v) {
      if (is_text(k, key) || (k.major == Major::Unsigned && k.arg == position)) {
        found = v;
        return false;
      }
      return true;
    });
    return found;
  }

  std::optional<Head> map_at(std::size_t pos) {
    auto h = head(pos);
    if (!h || h->major != Major::Map) return give_up();
    return h;
  }

  // An embedded CRDT: its one-letter tag and its record's offset.
  std::optional<std::pair<char, std::size_t>> embedded(std::size_t pos) {
    auto m = map_at(pos);
    if (!m || m->arg == 0) return give_up();
    auto key = head(m->end);
    if (!key || key->major != Major::Text || key->arg != 1) return give_up();
    auto record = skip(m->end);
    if (!record) return std::nullopt;
    return std::pair(static_cast<char>(in_[key->end]), *record);
  }

  // The value of the one live variant of `key` in a map record; MISSING (none) when no variant
  // holds a value.
  std::optional<std::optional<std::size_t>> variant(std::size_t record, std::string_view key,
                                                    std::optional<CrdtType> declared) {
    auto rec = map_at(record);
    if (!rec) return std::nullopt;
    auto values_at = member(*rec, "v", 0);
    if (gave_up_) return std::nullopt;
    if (!values_at) return std::optional<std::size_t>();
    auto values = map_at(*values_at);
    if (!values) return std::nullopt;
    std::optional<std::size_t> counted;
    members(*values, [&](const Head& k, std::size_t entry) {
      std::uint64_t type = static_cast<std::uint64_t>(CrdtType::Register);
      if (k.major == Major::Text) {
        if (!is_text(k, key)) return true;
      } else if (k.major == Major::Array) {
        if (k.arg == 0) return true;
        auto name = head(k.end);
        if (!name) return false;
        if (!is_text(*name, key)) return true;
        if (k.arg < 2) return stop();
        auto second_at = skip(k.end);
        if (!second_at) return false;
        auto second = head(*second_at);
        if (!second || second->major != Major::Unsigned || second->arg > 5) return stop();
        type = second->arg;
      } else {
        return true;
      }
      if (declared && static_cast<std::uint64_t>(*declared) != type) return true;
      auto e = head(entry);
      if (!e || e->major != Major::Map) return true;
      auto v = member(*e, "v", 2);
      if (!v) return true;
      if (counted) return stop();  // several: the latest-variant rule chooses
      counted = v;
      return true;
    });
    if (gave_up_) return std::nullopt;
    return counted;
  }

  std::expected<Value, Error> value_at(std::size_t pos) const {
    cbor::Reader r(in_.subspan(pos));
    auto v = types::read_cbor(r);
    if (!v) return std::unexpected(Error::invalid_cbor(std::move(v.error())));
    return std::move(*v);
  }

  // The register value of an "r" record.
  std::optional<std::size_t> register_value(std::size_t record) {
    auto rec = map_at(record);
    if (!rec) return std::nullopt;
    auto v = member(*rec, "v", 0);
    if (!v) return give_up();
    return v;
  }

  // The end of the members of the map whose head is `map`, calling f(key head, value offset)
  // for each; f returns the end of the value. Every item is visited once.
  template <class F>
  std::optional<std::size_t> each_member(const Head& map, F&& f) {
    std::size_t pos = map.end;
    for (std::uint64_t i = 0; i < map.arg; ++i) {
      auto k = head(pos);
      if (!k) return std::nullopt;
      auto v = after(*k, pos);
      if (!v) return std::nullopt;
      std::optional<std::size_t> end = f(*k, *v);
      if (!end) return give_up();
      pos = *end;
    }
    return pos;
  }

  // The root entry at `pos`: its value's embedded CRDT is the root. The end of the entry.
  template <class OnEntry>
  std::optional<std::size_t> root_entry(std::size_t pos, RootMembers& out, OnEntry& on_entry) {
    auto entry = map_at(pos);
    if (!entry) return std::nullopt;
    bool seen = false;
    int dots = 0, tombstones = 0, values = 0;
    bool live_tombstone = false;
    auto end = each_member(*entry, [&](const Head& k, std::size_t v) -> std::optional<std::size_t> {
      dots += is_key(k, "d", 0);
      if (is_key(k, "t", 1)) {
        ++tombstones;
        live_tombstone = !is_null_at(v);
      }
      if (!is_key(k, "v", 2)) return skip(v);
      ++values;
      if (seen) return skip(v);
      seen = true;
      out.root = v;
      return root_value(v, out, on_entry);
    });
    // A root without value: the indexed walk answers EmptyCRDT.
    if (!seen) return give_up();
    // (The value is no null: root_value gave up on anything but a map.)
    out.plainly_live = end && dots <= 1 && tombstones <= 1 && values == 1 && !live_tombstone;
    return end;
  }

  // The root's embedded CRDT at `pos`, its members listed when it is a map. Its end.
  template <class OnEntry>
  std::optional<std::size_t> root_value(std::size_t pos, RootMembers& out, OnEntry& on_entry) {
    auto m = map_at(pos);
    if (!m || m->arg == 0) return give_up();
    auto key = head(m->end);
    if (!key || key->major != Major::Text || key->arg != 1) return give_up();
    const std::size_t record = key->end + 1;
    std::optional<std::size_t> end;
    if (in_[key->end] == 'm') {
      out.map = true;
      end = map_record(record, on_entry);
    } else {
      end = skip(record);
    }
    if (!end) return std::nullopt;
    // Members after the tag's are not read, only passed over.
    for (std::uint64_t i = 1; i < m->arg && end; ++i) {
      end = skip(*end);
      if (end) end = skip(*end);
    }
    return end;
  }

  // A map record ("m"): its values' keys and entries, each handed to on_entry. Its end.
  template <class OnEntry>
  std::optional<std::size_t> map_record(std::size_t pos, OnEntry& on_entry) {
    auto rec = map_at(pos);
    if (!rec) return std::nullopt;
    bool seen = false;
    return each_member(*rec, [&](const Head& k, std::size_t v) -> std::optional<std::size_t> {
      if (seen || !(is_text(k, "v") || (k.major == Major::Unsigned && k.arg == 0))) return skip(v);
      seen = true;
      auto values = map_at(v);
      if (!values) return std::nullopt;
      return each_member(*values, on_entry);
    });
  }

  // The name and type of the key `k` (its head) of a map record's values, as index_root lists
  // them: false for a key the keyed reads pass over, none where the walk gives up.
  std::optional<bool> key_of(const Head& k, RootMember& m) {
    if (k.major == Major::Text) {
      m.key = k.end;
      m.key_length = static_cast<std::size_t>(k.arg);
      m.type = static_cast<std::uint8_t>(CrdtType::Register);
      return true;
    }
    if (k.major != Major::Array || k.arg == 0) return false;
    auto name = head(k.end);
    if (!name) return std::nullopt;
    if (name->major != Major::Text) return false;
    m.key = name->end;
    m.key_length = static_cast<std::size_t>(name->arg);
    m.type = kUnreadableType;
    if (k.arg >= 2) {
      auto second = head(name->end + static_cast<std::size_t>(name->arg));
      if (!second) return std::nullopt;
      if (second->major == Major::Unsigned && second->arg <= 5) m.type = static_cast<std::uint8_t>(second->arg);
    }
    return true;
  }

  // One member of a map record's values: key `k` (its head), entry at `entry`. The entry's end.
  std::optional<std::size_t> map_entry(const Head& k, std::size_t entry, RootMembers& out) {
    RootMember m;
    m.entry = entry;
    const auto listed = key_of(k, m);
    if (!listed) return std::nullopt;
    if (*listed) {
      out.members.push_back(m);
    } else {
      out.odd_keys = true;
    }
    return skip(entry);
  }

  // The head of the values map of the map record that is the root entry's value at `entry`, as
  // index_root finds it; none when the record has no values (it gives up where index_root does,
  // and on a root that is no map record).
  std::optional<Head> root_values(std::size_t entry) {
    auto e = map_at(entry);
    if (!e) return std::nullopt;
    // A root without value: the indexed walk answers EmptyCRDT.
    auto value = member(*e, "v", 2);
    if (!value) return give_up();
    auto m = map_at(*value);
    if (!m || m->arg == 0) return give_up();
    auto tag = head(m->end);
    if (!tag || tag->major != Major::Text || tag->arg != 1 || in_[tag->end] != 'm') return give_up();
    auto rec = map_at(tag->end + 1);
    if (!rec) return std::nullopt;
    auto values = member(*rec, "v", 0);
    if (!values) return std::nullopt;
    return map_at(*values);
  }

 public:
  // The value of the map entry at `entry`: none when it holds none (or is no map).
  std::optional<std::size_t> entry_value(std::size_t entry) {
    auto e = head(entry);
    if (!e || e->major != Major::Map) return std::nullopt;
    return member(*e, "v", 2);
  }
  bool gave_up() const noexcept { return gave_up_; }

  // The member `m` of the root map record weighed for a read of `seg`: a member of another name
  // or declared type is passed over, one without a value too, and `counted` takes the one live
  // variant. False where the full read must answer: a second live variant (the latest-variant
  // rule chooses), a type that does not read, bytes the walk gives up on.
  bool weigh(const RootMember& m, const zql_shared::CrdtPathSegment& seg, std::optional<std::size_t>& counted) {
    if (m.key_length != seg.key.size() ||
        (m.key_length != 0 && std::memcmp(in_.data() + m.key, seg.key.data(), m.key_length) != 0)) {
      return true;
    }
    if (m.type == kUnreadableType) return false;
    if (seg.declared && static_cast<std::uint8_t>(*seg.declared) != m.type) return true;
    const auto value = entry_value(m.entry);
    if (gave_up_) return false;
    if (!value) return true;
    if (counted) return false;
    counted = value;
    return true;
  }

  // The value at `path` from the root map record, read by a walk that enters only the root
  // member `path` names and ends with the members of the map record: the record's members before
  // the root entry and after the map record are not walked, and no table of the members is made.
  // What it answers is what from_root_members answers on index_root's table: the first "r" of the
  // record, the first "v" of the entry and of the map record, and every member of that name,
  // which is why all members of the map record are looked at (one live variant answers, none is
  // MISSING, a second one or a type that does not read leaves it to the full read). None where
  // the full read must answer, also for a root that is no map record.
  std::optional<EvalValue<Value>> root_member(std::span<const zql_shared::CrdtPathSegment> path,
                                              zql_shared::CrdtMapRef declared, zql_shared::OnUnknownType rule) {
    if (path.empty()) return std::nullopt;
    auto doc = map_at(0);
    if (!doc) return std::nullopt;
    std::optional<std::size_t> entry;
    members(*doc, [&](const Head& k, std::size_t v) {
      // The parse refuses a record key that is neither text nor a position.
      if (k.major != Major::Text && k.major != Major::Unsigned) return stop();
      if (!is_key(k, "r", 2)) return true;
      entry = v;
      return false;
    });
    if (gave_up_ || !entry) return std::nullopt;
    auto values = root_values(*entry);
    if (gave_up_) return std::nullopt;
    if (!values) return missing();
    const auto& seg = path.front();
    std::optional<std::size_t> counted;
    bool answers = true;
    members(*values, [&](const Head& k, std::size_t at) {
      RootMember m;
      m.entry = at;
      const auto listed = key_of(k, m);
      if (!listed) return false;
      if (!*listed) return true;
      answers = weigh(m, seg, counted);
      return answers;
    });
    if (gave_up_ || !answers) return std::nullopt;
    if (!counted) return missing();
    return from(*counted, path.subspan(1), declared, rule);
  }

  // Writers of a map record as the query-result object AWRWMapZqlVesk writes of its decoded form
  // (with `id` under "_id" when given): `write_root` from the root members index_root listed,
  // `write_map` from a nested map record's bytes. Each is false when the walk gives up (what was
  // written then is garbage): a key with several live variants (the latest-variant rule chooses by
  // their dots), a kind other than a register or a map, or bytes of another shape.
  template <class Id>
  bool write_root(const RootMembers& root, zql_shared::CrdtMapRef declared, const Id* id, cbor::Writer& w) {
    if (!root.usable || !root.map || root.odd_keys) return false;
    Selection selected;
    for (const RootMember& m : root.members) {
      if (m.type == kUnreadableType) return false;
      const std::string_view key(reinterpret_cast<const char*>(in_.data() + m.key), m.key_length);
      if (!select(key, m.type, m.entry, declared, selected)) return false;
    }
    return write_selection(std::span(selected.data(), selected.size()), id, w, 0);
  }

 private:
  // A shown key's one live variant: an embedded register's or map's record.
  struct Shown {
    char tag = 0;
    std::size_t record = 0;
    // A register's value where it is known already; 0 when register_value finds it.
    std::size_t value = 0;
    // The value's length where the pass over it found it in written form (see as_written); 0
    // when the writer looks at it again.
    std::size_t written = 0;
    // A map's shown keys where the pass over it listed them: `count` entries of nested_ from
    // `first`. Otherwise the writer walks the map's record again.
    bool listed = false;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };
  using Selection = boost::container::small_vector<ZqlSelected<Shown>, 16>;
  // Maps nested this deep or deeper are walked again by their writer: each level the pass lists
  // holds a selection on the stack.
  static constexpr std::size_t kListedDepth = 8;

  // shown_entry() for the key `k` (its head) of a map record's values at nesting `depth` (the
  // root's keys at 0), with write_root's rules for a key: its end.
  template <class Sink>
  std::optional<std::size_t> shown_member(const Head& k, std::size_t entry, zql_shared::CrdtMapRef declared,
                                          Sink& selected, std::size_t depth) {
    std::string_view key;
    std::uint64_t type = static_cast<std::uint64_t>(CrdtType::Register);
    // (A bare text key, a register's, is what nearly every key of a row is: read here, as key_of
    // would read it, without the call.)
    if (k.major == Major::Text) {
      key = std::string_view(reinterpret_cast<const char*>(in_.data() + k.end), static_cast<std::size_t>(k.arg));
    } else {
      RootMember m;
      const auto listed = key_of(k, m);
      if (!listed || !*listed || m.type == kUnreadableType) return give_up();
      key = std::string_view(reinterpret_cast<const char*>(in_.data() + m.key), m.key_length);
      type = m.type;
    }
    return shown_entry(key, type, entry, declared, selected, depth);
  }

  // A nested map record at `record` listed for its writer in the pass that passes over it (as
  // write_map selects its keys): its shown keys appended to nested_ and their place kept in
  // `shown`. The record's end.
  std::optional<std::size_t> shown_map(Selection&, std::string_view, std::size_t record,
                                       zql_shared::CrdtMapRef declared, std::size_t depth, Shown& shown) {
    Selection selected;
    auto on_entry = [&](const Head& k, std::size_t entry) {
      return shown_member(k, entry, declared, selected, depth);
    };
    auto end = map_record(record, on_entry);
    if (!end) return std::nullopt;
    shown.listed = true;
    shown.first = static_cast<std::uint32_t>(nested_.size());
    shown.count = static_cast<std::uint32_t>(selected.size());
    nested_.insert(nested_.end(), selected.begin(), selected.end());
    return end;
  }

  // A shown key kept for the writer.
  static bool show(Selection& selected, std::string_view key, const Shown& shown, zql_shared::CrdtMapRef nested) {
    selected.push_back({key, shown, nested});
    return true;
  }

  // A map of the result written as the pass meets its keys (write_in_order): where its head goes,
  // the members written, the last key, and at the root the id still to come.
  struct InOrder {
    std::uint8_t* head = nullptr;
    std::size_t count = 0;
    std::string_view last;
    bool any = false;
    std::span<const std::uint8_t> id;
    bool id_pending = false;
  };

  // Room for `n` bytes more at the cursor of write_in_order.
  bool room(std::size_t n) const { return static_cast<std::size_t>(put_end_ - put_) >= n; }

  void put_text(std::string_view text) {
    put_ += cbor::detail::put_head(put_, cbor::Major::Text, text.size());
    cbor::detail::copy_short(put_, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    put_ += text.size();
  }

  // The key `key` of `map` written, and the id before it where it sorts first (as
  // write_zql_selected places it). False where the key is out of order, or is the id's own,
  // whose value the result leaves out: the writer of the selection writes those.
  bool put_key(InOrder& map, std::string_view key) {
    if (map.any && key_order(map.last, key) >= 0) return false;
    map.last = key;
    map.any = true;
    if (map.id_pending && key >= kZqlIdKey) {
      if (key == kZqlIdKey || !put_id(map)) return false;
    }
    if (!room(cbor::kMaxHeadLen + key.size())) return false;
    put_text(key);
    ++map.count;
    return true;
  }
  bool put_id(InOrder& map) {
    if (!room(1 + kZqlIdKey.size() + map.id.size())) return false;
    put_text(kZqlIdKey);
    cbor::detail::copy_short(put_, map.id.data(), map.id.size());
    put_ += map.id.size();
    map.id_pending = false;
    ++map.count;
    return true;
  }
  // A map's head put in the byte kept for it, the members moved up where the head is longer.
  bool put_map_head(const InOrder& map) {
    const std::size_t n = head_bytes(map.count);
    if (n > 1) {
      if (!room(n - 1)) return false;
      std::memmove(map.head + n, map.head + 1, static_cast<std::size_t>(put_ - (map.head + 1)));
      put_ += n - 1;
    }
    cbor::detail::put_head(map.head, cbor::Major::Map, map.count);
    return true;
  }

  // A shown register written at once; a map was written by its shown_map. False for a value the
  // pass did not measure, a map it did not list, and whatever put_key refuses.
  bool show(InOrder& map, std::string_view key, const Shown& shown, zql_shared::CrdtMapRef) {
    if (shown.tag == 'm') return shown.listed;
    if (shown.written == 0 || !put_key(map, key) || !room(shown.written)) return false;
    cbor::detail::copy_short(put_, in_.data() + shown.value, shown.written);
    put_ += shown.written;
    return true;
  }

  // shown_map for write_in_order: the key, then the map's members as the pass meets them.
  std::optional<std::size_t> shown_map(InOrder& outer, std::string_view key, std::size_t record,
                                       zql_shared::CrdtMapRef declared, std::size_t depth, Shown& shown) {
    if (!put_key(outer, key) || !room(1)) return give_up();
    InOrder map;
    map.head = put_++;
    auto on_entry = [&](const Head& k, std::size_t entry) { return shown_member(k, entry, declared, map, depth); };
    auto end = map_record(record, on_entry);
    if (!end || !put_map_head(map)) return give_up();
    shown.listed = true;
    return end;
  }

  // The declared type of `key`; none without looking where nothing is declared (most documents'
  // rows: every key of every row asks).
  static std::optional<zql_shared::CrdtMapLookup> declared_type(zql_shared::CrdtMapRef declared, std::string_view key) {
    if (!declared.has_definition()) return std::nullopt;
    return declared.lookup(key);
  }

  // Adds the live variant in the map entry at `entry` of `key` (of type code `type`) unless it
  // holds no value or the declared types leave it out. False when the walk gives up.
  bool select(std::string_view key, std::uint64_t type, std::size_t entry, zql_shared::CrdtMapRef declared,
              Selection& selected) {
    const auto found = declared_type(declared, key);
    if (found && static_cast<std::uint64_t>(found->crdt_type) != type) return true;
    auto e = head(entry);
    if (!e || e->major != Major::Map) return stop();
    auto v = member(*e, "v", 2);
    if (gave_up_) return false;
    if (!v) return true;
    auto kind = embedded(*v);
    if (!kind) return false;
    const bool plain = kind->first == 'r' && type == static_cast<std::uint64_t>(CrdtType::Register);
    const bool map = kind->first == 'm' && type == static_cast<std::uint64_t>(CrdtType::Map);
    if (!plain && !map) return stop();
    selected.push_back({key, Shown{kind->first, kind->second}, found ? found->nested : zql_shared::CrdtMapRef()});
    return true;
  }

  // select() on the map entry at `entry` (of a map at nesting `depth`) in the pass that finds the
  // entry's end (which it gives): every item of the entry is passed over once, a register's value
  // in written form is measured on the way and a nested map's keys are listed there.
  // (Inline: it is met for every key of a row, and mostly ends in its first branch.)
  template <class Sink>
  [[gnu::always_inline]] std::optional<std::size_t> shown_entry(std::string_view key, std::uint64_t type,
                                                                std::size_t entry, zql_shared::CrdtMapRef declared,
                                                                Sink& selected, std::size_t depth) {
    const auto found = declared_type(declared, key);
    if (found && static_cast<std::uint64_t>(found->crdt_type) != type) return skip(entry);
    // A register's entry in the writers' form: its register record lies after its fixed head.
    if (entry < in_.size() && in_[entry] == 0xa2 && in_.size() - entry - 1 >= kEntryHeadBytes + 2 &&
        is_entry_head(in_.data() + entry + 1)) {
      if (type != static_cast<std::uint64_t>(CrdtType::Register)) return give_up();
      // (The register's map head is the third byte from the end of the entry's head, its value
      // follows that head.)
      const std::size_t value = entry + 1 + kEntryHeadBytes;
      Shown shown{'r', value - 3, value};
      // A value in written form followed by the register's tail ends the entry, as skip() ends
      // it: the value is walked once, for its end and its writing alike.
      const auto length = measured(value);
      const bool whole = length && in_.size() - value - *length >= kRegisterTailBytes &&
                         is_register_tail(in_.data() + value + *length);
      if (whole) shown.written = *length;
      if (!show(selected, key, shown, found ? found->nested : zql_shared::CrdtMapRef())) return give_up();
      if (whole) return value + *length + kRegisterTailBytes;
      return skip(entry);
    }
    return shown_variant(key, type, entry, found, selected, depth);
  }

  // shown_entry of an entry not in a register's fixed form: its members read one by one.
  template <class Sink>
  std::optional<std::size_t> shown_variant(std::string_view key, std::uint64_t type, std::size_t entry,
                                           const std::optional<zql_shared::CrdtMapLookup>& found, Sink& selected,
                                           std::size_t depth) {
    auto e = map_at(entry);
    if (!e) return std::nullopt;
    bool seen = false;
    return each_member(*e, [&](const Head& k, std::size_t v) -> std::optional<std::size_t> {
      if (seen || !is_key(k, "v", 2)) return skip(v);
      seen = true;
      // The embedded CRDT: its tag's record is the variant, what follows it is passed over.
      auto m = map_at(v);
      if (!m || m->arg == 0) return give_up();
      auto tag = head(m->end);
      if (!tag || tag->major != Major::Text || tag->arg != 1) return give_up();
      const char kind = static_cast<char>(in_[tag->end]);
      const bool plain = kind == 'r' && type == static_cast<std::uint64_t>(CrdtType::Register);
      const bool map = kind == 'm' && type == static_cast<std::uint64_t>(CrdtType::Map);
      if (!plain && !map) return give_up();
      const std::size_t record = tag->end + 1;
      const zql_shared::CrdtMapRef nested = found ? found->nested : zql_shared::CrdtMapRef();
      Shown shown{kind, record};
      auto end = map && depth + 1 < kListedDepth ? shown_map(selected, key, record, nested, depth + 1, shown)
                                                 : skip(record);
      if (!show(selected, key, shown, nested)) return give_up();
      for (std::uint64_t i = 1; i < m->arg && end; ++i) {
        end = skip(*end);
        if (end) end = skip(*end);
      }
      return end;
    });
  }

  // Arrays nested deeper than this are read as values and written again.
  static constexpr std::size_t kWrittenArrayDepth = 8;

  // The length of the item at `pos` when it is an integer, a text, true, false, null or an array
  // of such items in the form the value writer gives it (shortest heads, valid text): its bytes
  // then stand for the value. (An array of texts is common in documents, and reading it into a
  // value only to write the same bytes again was a share of every row that holds one.)
  // as_written(pos, depth), with the values most rows hold, small integers and short texts (whose
  // one-byte heads are the shortest), measured without the call and without reading their heads
  // in full. (What does not fit goes the long way, which gives up where it must.)
  [[gnu::always_inline]] std::optional<std::size_t> measured(std::size_t pos, std::size_t depth = 0) {
    if (pos < in_.size() && !gave_up_) {
      const std::uint8_t b = in_[pos];
      if ((b & 0x1f) < 24) {
        if (b < 0x40) return 1;
        if ((b >> 5) == static_cast<unsigned>(Major::Text) && (b & 0x1f) < in_.size() - pos) {
          const std::size_t n = b & 0x1f;
          if (!text_utils::is_utf8(in_.subspan(pos + 1, n))) return std::nullopt;
          return 1 + n;
        }
      }
    }
    return as_written(pos, depth);
  }

  std::optional<std::size_t> as_written(std::size_t pos, std::size_t depth = 0) {
    if (pos >= in_.size()) return std::nullopt;
    const std::uint8_t b = in_[pos];
    if (b == 0xf4 || b == 0xf5 || b == 0xf6) return 1;
    const auto major = static_cast<Major>(b >> 5);
    if (major != Major::Unsigned && major != Major::Negative && major != Major::Text && major != Major::Array) {
      return std::nullopt;
    }
    if (major == Major::Array && depth == kWrittenArrayDepth) return std::nullopt;
    auto h = head(pos);
    if (!h) return std::nullopt;
    const bool shortest = h->info < 24 || (h->info == 24 && h->arg >= 24) || (h->info == 25 && h->arg > 0xff) ||
                          (h->info == 26 && h->arg > 0xffff) || (h->info == 27 && h->arg > 0xffffffffu);
    if (!shortest) return std::nullopt;
    if (major == Major::Array) {
      std::size_t end = h->end;
      for (std::uint64_t i = 0; i < h->arg; ++i) {
        auto length = measured(end, depth + 1);
        if (!length) return std::nullopt;
        end += *length;
      }
      return end - pos;
    }
    // Below -2^63 the value reader refuses the integer.
    if (major == Major::Negative && h->arg >= (std::uint64_t{1} << 63)) return std::nullopt;
    if (major != Major::Text) return h->end - pos;
    const auto text = in_.subspan(h->end, static_cast<std::size_t>(h->arg));
    if (!text_utils::is_utf8(text)) return std::nullopt;
    return h->end - pos + text.size();
  }

  bool write_map(std::size_t record, zql_shared::CrdtMapRef declared, cbor::Writer& w, std::size_t depth) {
    if (depth == kQuickDepth) return false;
    auto rec = map_at(record);
    if (!rec) return false;
    auto values_at = member(*rec, "v", 0);
    if (gave_up_) return false;
    Selection selected;
    if (values_at) {
      auto values = map_at(*values_at);
      if (!values) return false;
      members(*values, [&](const Head& k, std::size_t entry) {
        std::uint64_t type = static_cast<std::uint64_t>(CrdtType::Register);
        std::optional<Head> name = k;
        if (k.major == Major::Array) {
          if (k.arg < 2) return stop();
          name = head(k.end);
          if (!name || name->major != Major::Text) return stop();
          auto second = head(name->end + static_cast<std::size_t>(name->arg));
          if (!second || second->major != Major::Unsigned || second->arg > 5) return stop();
          type = second->arg;
        }
        if (name->major != Major::Text) return stop();
        const std::string_view key(reinterpret_cast<const char*>(in_.data() + name->end),
                                   static_cast<std::size_t>(name->arg));
        return select(key, type, entry, declared, selected);
      });
      if (gave_up_) return false;
    }
    return write_selection<Value>(std::span(selected.data(), selected.size()), nullptr, w, depth);
  }

  // The order of std::string_view's comparison (bytes as unsigned, a proper prefix first),
  // compared here: a document's keys are short, and a call to memcmp for each comparison was
  // most of the sort.
  static int key_order(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }

  // Sorts the keys (an insertion sort: a map's keys are few and mostly come in order); false
  // when two are the same. Keys that came in strictly increasing order were compared once each
  // and need no second look for a repeat.
  static bool sort_keys(std::span<ZqlSelected<Shown>> selected) {
    bool shifted = false;
    for (std::size_t i = 1; i < selected.size(); ++i) {
      if (key_order(selected[i - 1].key, selected[i].key) < 0) continue;
      shifted = true;
      ZqlSelected<Shown> moved = selected[i];
      std::size_t j = i;
      do {
        selected[j] = selected[j - 1];
        --j;
      } while (j > 0 && key_order(selected[j - 1].key, moved.key) > 0);
      selected[j] = moved;
    }
    if (!shifted) return true;
    for (std::size_t i = 1; i < selected.size(); ++i) {
      if (key_order(selected[i - 1].key, selected[i].key) == 0) return false;
    }
    return true;
  }

  // write_whole's object written in the one pass over the record, where every shown key of each
  // map comes after the one before it and every shown value is measured (see InOrder). False,
  // with `out` as it was, elsewhere.
  bool write_in_order(zql_shared::CrdtMapRef declared, std::span<const std::uint8_t> id, bool with_id,
                      std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    // What is written is copied from the record, each key and value from a longer entry of it,
    // besides the root's head and id.
    out.resize(start + in_.size() + 1 + 1 + kZqlIdKey.size() + id.size());
    put_ = out.data() + start;
    put_end_ = out.data() + out.size();
    InOrder root;
    root.head = put_++;
    root.id = id;
    root.id_pending = with_id;
    RootMembers shape;
    pass_root(shape, [&](const Head& k, std::size_t entry) { return shown_member(k, entry, declared, root, 0); });
    const bool written = shape.usable && shape.map && !gave_up_ && (!root.id_pending || put_id(root)) &&
                         put_map_head(root);
    out.resize(written ? static_cast<std::size_t>(put_ - out.data()) : start);
    return written;
  }

  // The shortest head's length for the argument `arg`.
  static constexpr std::size_t head_bytes(std::uint64_t arg) {
    return arg < 24 ? 1 : arg <= 0xff ? 2 : arg <= 0xffff ? 3 : arg <= 0xffffffffull ? 5 : 9;
  }

  // `id` is a Value or a ZqlIdCbor (see write_zql_selected).
  template <class Id>
  bool write_selection(std::span<ZqlSelected<Shown>> selected, const Id* id, cbor::Writer& w, std::size_t depth) {
    if (!sort_keys(selected)) return false;
    // (The error only ends the write: the caller then writes the decoded document.)
    auto written = write_zql_selected<Shown>(
        w, selected, id, [&](const ZqlSelected<Shown>& s) -> std::expected<void, Error> {
          if (s.variant.tag == 'm') {
            const bool map_written =
                s.variant.listed
                    ? write_selection<Value>(std::span(nested_.data() + s.variant.first, s.variant.count), nullptr, w,
                                             depth + 1)
                    : write_map(s.variant.record, s.nested, w, depth + 1);
            if (!map_written) return std::unexpected(Error::empty_crdt());
            return {};
          }
          if (s.variant.written != 0) {
            w.raw(in_.subspan(s.variant.value, s.variant.written));
            return {};
          }
          auto at = s.variant.value != 0 ? std::optional(s.variant.value) : register_value(s.variant.record);
          if (!at) return std::unexpected(Error::empty_crdt());
          if (auto length = as_written(*at)) {
            w.raw(in_.subspan(*at, *length));
            return {};
          }
          auto value = value_at(*at);
          if (!value) return std::unexpected(std::move(value.error()));
          // (The value's arrays and maps open inside this map's, which is open at depth + 1.)
          open_ = std::max(open_, depth + 1 + document::value_depth(*value));
          types::write_cbor(w, *value);
          return {};
        });
    return written.has_value() && !gave_up_;
  }

 public:

 private:
  std::optional<EvalValue<Value>> walk(std::size_t start, std::span<const zql_shared::CrdtPathSegment> path,
                                       zql_shared::CrdtMapRef declared, zql_shared::OnUnknownType rule,
                                       bool strict_view) {
    std::size_t cur = start;
    for (std::size_t s = 0; s < path.size(); ++s) {
      const auto& seg = path[s];
      auto emb = embedded(cur);
      if (!emb) return std::nullopt;
      if (emb->first == 'm') {
        auto found = variant(emb->second, seg.key, seg.declared);
        if (!found) return std::nullopt;
        if (!*found) return missing();
        cur = **found;
        continue;
      }
      if (emb->first == 'r') {
        auto value_at_pos = register_value(emb->second);
        if (!value_at_pos) return std::nullopt;
        auto value = head(*value_at_pos);
        if (!value) return std::nullopt;
        if (value->major != Major::Map || seg.declared) return missing();
        std::optional<std::size_t> inner;
        members(*value, [&](const Head& k, std::size_t v) {
          if (is_text(k, seg.key)) {
            inner = v;
            return false;
          }
          return true;
        });
        if (gave_up_) return std::nullopt;
        if (!inner) return missing();
        auto plain = value_at(*inner);
        if (!plain) return give_up();
        return walk_plain(std::move(*plain), path.subspan(s + 1));
      }
      return give_up();
    }

    auto emb = embedded(cur);
    if (!emb) return std::nullopt;
    if (emb->first == 'r') {
      auto value_at_pos = register_value(emb->second);
      if (!value_at_pos) return std::nullopt;
      auto plain = value_at(*value_at_pos);
      if (!plain) return give_up();
      return EvalValue<Value>(std::move(*plain));
    }
    cbor::Reader r(in_.subspan(cur));
    auto first = r.next();
    if (!first) return give_up();
    auto whole = read_embedded_crdt(r, *first);
    if (!whole) return give_up();
    auto result = to_zql_result_value(*whole, declared, rule);
    if (!result) return strict_view ? give_up() : std::optional(missing());
    return EvalValue<Value>(std::move(*result));
  }

  std::span<const std::uint8_t> in_;
  bool gave_up_ = false;
  // The most arrays and maps open at once in a value the writers read and wrote again (see
  // open_bound).
  std::size_t open_ = 0;
  // write_in_order's cursor and the end of its room.
  std::uint8_t* put_ = nullptr;
  std::uint8_t* put_end_ = nullptr;
  // The shown keys of the nested maps write_whole's pass listed.
  Selection nested_;
};

// The value at `path` read from the record's root members; none where the quick walk gives up.
// A key is read as QuickWalk reads a map record's variants: one live variant of the declared
// type (of any type when none is declared) answers, none is MISSING, and a second one or a key
// whose type cannot be read gives up.
std::optional<EvalValue<Value>> from_root_members(std::span<const std::uint8_t> record, const RootMembers& members,
                                                  std::span<const zql_shared::CrdtPathSegment> path,
                                                  zql_shared::CrdtMapRef declared, zql_shared::OnUnknownType rule,
                                                  bool strict_view = false) {
  if (!members.map || path.empty()) return QuickWalk(record).from(members.root, path, declared, rule, strict_view);
  const auto& seg = path.front();
  QuickWalk walk(record);
  std::optional<std::size_t> counted;
  for (const RootMember& m : members.members) {
    if (!walk.weigh(m, seg, counted)) return std::nullopt;
  }
  if (!counted) return missing();
  return walk.from(*counted, path.subspan(1), declared, rule, strict_view);
}

}  // namespace

namespace {

// The typed-path walk from the record's root value. `strict_view` hands over a final CRDT value
// that has no query-result view instead of answering MISSING, for reads that fall back to the
// untyped view there.
Outcome walk_from_root(Item cur, std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
                       zql_shared::OnUnknownType rule, bool strict_view) {
  for (std::size_t s = 0; s < path.size(); ++s) {
    const auto& seg = path[s];
    auto emb = embedded_of(cur);
    if (!emb) return std::unexpected(std::move(emb.error()));
    if (emb->tag.size() != 1) return kHandOver;
    if (emb->tag == "m") {
      auto found = find_variant(emb->record, seg.key, seg.declared);
      if (!found) return std::unexpected(std::move(found.error()));
      if (found->several) return kHandOver;
      if (!found->counted) return std::optional(missing());
      cur = *found->counted;
      continue;
    }
    if (emb->tag == "r") {
      if (emb->record.kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
      const auto value = emb->record.member("v", 0);
      if (!value) return std::unexpected(Error::invalid_eval_cbor());
      if (value->kind() != ucbor::Kind::Map || seg.declared) return std::optional(missing());
      std::optional<Item> member;
      value->for_each_member([&](const Item& k, const Item& v) {
        if (k.kind() == ucbor::Kind::TextString && k.link().eq_str(k.in, seg.key)) {
          member = v;
          return false;
        }
        return true;
      });
      if (!member) return std::optional(missing());
      auto plain = read_value(*member);
      if (!plain) return std::unexpected(std::move(plain.error()));
      return std::optional(walk_plain(std::move(*plain), path.subspan(s + 1)));
    }
    return kHandOver;
  }

  auto emb = embedded_of(cur);
  if (!emb) return std::unexpected(std::move(emb.error()));
  if (emb->tag == "r") {
    if (emb->record.kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
    const auto value = emb->record.member("v", 0);
    if (!value) return std::unexpected(Error::invalid_eval_cbor());
    auto plain = read_value(*value);
    if (!plain) return std::unexpected(std::move(plain.error()));
    return std::optional(EvalValue<Value>(std::move(*plain)));
  }
  auto whole = read_embedded(cur);
  if (!whole) return std::unexpected(std::move(whole.error()));
  auto r = to_zql_result_value(*whole, declared, rule);
  if (!r) return strict_view ? kHandOver : std::optional(missing());
  return std::optional(EvalValue<Value>(std::move(*r)));
}

}  // namespace

std::optional<EvalValue<Value>> slim_root_member(std::span<const std::uint8_t> record,
                                                 std::span<const zql_shared::CrdtPathSegment> path,
                                                 zql_shared::CrdtMapRef declared, zql_shared::OnUnknownType rule) {
  return QuickWalk(record).root_member(path, declared, rule);
}

std::uint64_t slim_first_reads_walked() { return FirstReadHabit::of_this_thread().walked_total(); }

std::expected<std::optional<EvalValue<Value>>, Error> slim_materialize_crdt_path(
    std::span<const std::uint8_t> record, std::span<const zql_shared::CrdtPathSegment> path,
    zql_shared::CrdtMapRef declared, zql_shared::OnUnknownType rule) {
  RecentRecords& recent = RecentRecords::of_this_thread();
  KeptIndex* kept = recent.find(record);
  if (kept == nullptr) {
    // A record read first for one member (a filter or a sort key, which most rows of a scan
    // fail) is neither kept nor indexed: a row that is wanted is read again, and only then
    // made a table of. What this walk does not look at (the members after the map record) is
    // checked by the digest of the rows that are kept.
    FirstReadHabit& habit = FirstReadHabit::of_this_thread();
    if (!habit.read_again(record) && habit.worth_walking()) {
      if (auto quick = slim_root_member(record, path, declared, rule)) {
        habit.walked(record);
        return std::optional(std::move(*quick));
      }
    }
    kept = &recent.to_fill(record);
  }
  RootMembers& members = kept->members;
  if (!members.built) QuickWalk(record).index_root(members);
  if (members.usable) {
    if (auto quick = from_root_members(record, members, path, declared, rule)) return std::optional(std::move(*quick));
  }
  ScratchIndex index;
  auto root_value = index.root_value(record, kept);
  if (!root_value) return std::unexpected(std::move(root_value.error()));

  return walk_from_root(*root_value, path, declared, rule, false);
}

namespace {

// The query-result object written by `write` (a QuickWalk writer, given a walk over `record`)
// onto `out`, and the walk's bound on its nesting; none, with `out` as it was, where the writer
// gives up. (A cursor writer: a row is a few dozen small appends, each a bounds check at a cursor
// rather than a call that grows the vector.)
template <class Write>
std::optional<std::size_t> write_or_leave(std::span<const std::uint8_t> record, std::vector<std::uint8_t>& out,
                                          Write&& write) {
  const std::size_t start = out.size();
  QuickWalk walk(record);
  bool written = false;
  {
    cbor::Writer w(out, cbor::Writer::Cursor{});
    written = write(walk, w);
  }
  if (!written) {
    out.resize(start);
    return std::nullopt;
  }
  return walk.open_bound();
}

template <class Id>
std::optional<std::size_t> write_listed(std::span<const std::uint8_t> record, RootMembers& members,
                                        zql_shared::CrdtMapRef declared, const Id* id, std::vector<std::uint8_t>& out) {
  if (!members.built) QuickWalk(record).index_root(members);
  return write_or_leave(record, out,
                        [&](QuickWalk& walk, cbor::Writer& w) { return walk.write_root(members, declared, id, w); });
}

template <class Id>
std::optional<std::size_t> write_row(std::span<const std::uint8_t> record, zql_shared::CrdtMapRef declared,
                                     const Id* id, std::vector<std::uint8_t>& out) {
  std::optional<std::size_t> open;
  RecentRecords& recent = RecentRecords::of_this_thread();
  KeptIndex* kept = recent.find(record);
  if (kept == nullptr || !kept->members.built) {
    // A record not listed yet is written in one pass over it, and not kept (a row written whole
    // is not read again); what that pass cannot write, the table's writer tries.
    open = write_or_leave(record, out,
                          [&](QuickWalk& walk, cbor::Writer& w) { return walk.write_whole(declared, id, w); });
    if (!open && kept == nullptr) kept = &recent.to_fill(record);
  }
  if (!open) open = write_listed(record, kept->members, declared, id, out);
  return open;
}

}  // namespace

std::optional<std::size_t> slim_write_zql_row(std::span<const std::uint8_t> record, zql_shared::CrdtMapRef declared,
                                              const Value* id, std::vector<std::uint8_t>& out) {
  auto open = write_row(record, declared, id, out);
  // The id is written at the root, inside the object's map.
  if (open && id != nullptr) open = std::max(*open, 1 + document::value_depth(*id));
  return open;
}

std::optional<std::size_t> slim_write_zql_row(std::span<const std::uint8_t> record, zql_shared::CrdtMapRef declared,
                                              std::span<const std::uint8_t> id_cbor, std::vector<std::uint8_t>& out) {
  // (An id in written form nests as a value copied as it is: within the walk's bound.)
  const ZqlIdCbor id{id_cbor};
  return write_row(record, declared, &id, out);
}

bool slim_written_value(std::span<const std::uint8_t> cbor) {
  return !cbor.empty() && QuickWalk(cbor).written_length() == cbor.size();
}

bool slim_write_zql_object(std::span<const std::uint8_t> record, zql_shared::CrdtMapRef declared, const Value* id,
                           std::vector<std::uint8_t>& out) {
  return write_row(record, declared, id, out).has_value();
}

void slim_keep_listed(std::span<const std::uint8_t> record) {
  RecentRecords& recent = RecentRecords::of_this_thread();
  KeptIndex* kept = recent.find(record);
  if (kept == nullptr) kept = &recent.to_fill(record);
  if (!kept->members.built) QuickWalk(record).index_root(kept->members);
}

bool slim_write_zql_object_listed(std::span<const std::uint8_t> record, zql_shared::CrdtMapRef declared,
                                  const Value* id, std::vector<std::uint8_t>& out) {
  RootMembers members;
  return write_listed(record, members, declared, id, out).has_value();
}

namespace {

// The keys read by one pass over the record that indexes nothing: the root members are located,
// the tombstone test is answered where the root entry says it plainly, and each path enters only
// the members it names. None wherever the indexed read must decide.
std::optional<SlimFieldValues> quick_field_values(std::span<const std::uint8_t> record,
                                                  std::span<const zql_shared::CrdtPath> paths) {
  // A reader that reads each record once: a table of the thread's own, so that the records
  // RecentRecords keeps for later reads stay kept.
  thread_local RootMembers members;
  members.reset();
  QuickWalk(record).index_root(members);
  if (!members.usable || !members.plainly_live) return std::nullopt;
  SlimFieldValues out;
  out.values.reserve(paths.size());
  for (const auto& path : paths) {
    auto v = from_root_members(record, members, path, zql_shared::CrdtMapRef::none(),
                               zql_shared::OnUnknownType::LatestVariant, true);
    if (!v) return std::nullopt;
    out.values.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

std::optional<SlimFieldValues> slim_field_values(std::span<const std::uint8_t> record,
                                                 std::span<const zql_shared::CrdtPath> paths) {
  if (auto quick = quick_field_values(record, paths)) return quick;
  return slim_field_values_indexed(record, paths);
}

std::optional<SlimFieldValues> slim_field_values_indexed(std::span<const std::uint8_t> record,
                                                         std::span<const zql_shared::CrdtPath> paths) {
  ScratchIndex index;
  auto doc = index.parse(record);
  if (!doc) return std::nullopt;
  // The tombstone test of the stored member, on the same index.
  auto root = slim_cbor::record_member(*doc, "r", 2);
  if (!root || !*root) return std::nullopt;
  auto tombstone = slim_cbor::root_reads_deleted(**root);
  if (!tombstone) return std::nullopt;
  SlimFieldValues out;
  out.tombstone = *tombstone;
  if (*tombstone) return out;
  const Item top{doc->input(), doc->entries(), doc->index()};
  if (top.kind() != ucbor::Kind::Map) return std::nullopt;
  const auto entry = top.member("r", 2);
  if (!entry || entry->kind() != ucbor::Kind::Map) return std::nullopt;
  // A root without a value: the decoded read says what that gives.
  const auto value = entry->member("v", 2);
  if (!value) return std::nullopt;
  out.values.reserve(paths.size());
  for (const auto& path : paths) {
    auto v = walk_from_root(*value, path, zql_shared::CrdtMapRef::none(), zql_shared::OnUnknownType::LatestVariant, true);
    if (!v || !*v) return std::nullopt;
    out.values.push_back(std::move(**v));
  }
  return out;
}

namespace {

// The older query language on the record's items. Map keys are entered while exactly one variant
// of the key holds a value; register values are read member by member; anything else is decoded
// where the walk meets it (only that value), and projections, flattening and function calls work
// on views of such decoded values. A key with several live variants needs the legacy rule, which
// asks the variants' content: the evaluation hands over to the decoded document then.
class SlimEvalContext {
 public:
  struct Node {
    enum class Kind : std::uint8_t { Root, Crdt, Plain, View };
    Kind kind = Kind::View;
    std::uint32_t item = 0;  // Crdt: an embedded CRDT record; Plain: a plain value
    ValueLike view = ValueLike::null();
  };
  using Error = crdt::Error;
  // Absent fields, indexes and wrong kinds are errors, as on the decoded document (eval_views.h).
  static constexpr bool kRightOverrulesLeftError = true;

  SlimEvalContext(Item root, const Value& overlay) : root_(root), overlay_(overlay) {}

  bool handed_over() const noexcept { return handed_over_; }
  Node root() const { return Node{Node::Kind::Root, root_.i, ValueLike::null()}; }

  std::expected<Node, Error> field(const Node& n, std::string_view name) {
    switch (n.kind) {
      case Node::Kind::Root: {
        if (const Value* m = overlay_.get_field(name)) return view_node(view(*m));
        return field(crdt_node(root_.i), name);
      }
      case Node::Kind::Crdt: {
        auto emb = embedded_of(root_.at(n.item));
        if (!emb) return std::unexpected(std::move(emb.error()));
        if (emb->tag == "m") {
          auto found = find_variant(emb->record, name, std::nullopt);
          if (!found) return std::unexpected(std::move(found.error()));
          if (found->several) return hand_over();
          if (!found->counted) return std::unexpected(Error::invalid_pointer());
          return crdt_node(found->counted->i);
        }
        if (emb->tag == "r") {
          auto v = register_value(*emb);
          if (!v) return std::unexpected(std::move(v.error()));
          return field(*v, name);
        }
        auto v = as_view(n);
        if (!v) return std::unexpected(std::move(v.error()));
        return field(view_node(*v), name);
      }
      case Node::Kind::Plain: {
        const Item it = root_.at(n.item);
        if (it.kind() != ucbor::Kind::Map) return std::unexpected(Error::wrong_type());
        std::optional<Item> member;
        it.for_each_member([&](const Item& k, const Item& v) {
          if (k.kind() == ucbor::Kind::TextString && k.link().eq_str(k.in, name)) member = v;
          return true;  // the last duplicate wins, as when the value is decoded
        });
        if (!member) return std::unexpected(Error::invalid_pointer());
        return plain_node(member->i);
      }
      case Node::Kind::View: {
        auto r = views_.field(n.view, name);
        if (!r) return std::unexpected(std::move(r.error()));
        return view_node(*r);
      }
    }
    return std::unexpected(Error::wrong_type());
  }

  std::expected<Node, Error> index(const Node& n, std::int32_t i) {
    if (n.kind == Node::Kind::Plain) {
      const Item it = root_.at(n.item);
      if (it.kind() != ucbor::Kind::Array) return std::unexpected(Error::wrong_type());
      std::vector<std::uint32_t> elements;
      for (std::uint32_t k = it.i + 1; k < it.link().next; k = it.entries[k].next) elements.push_back(k);
      const std::int64_t at = i < 0 ? static_cast<std::int64_t>(elements.size()) + i : i;
      if (at < 0 || at >= static_cast<std::int64_t>(elements.size())) return std::unexpected(Error::invalid_index());
      return plain_node(elements[static_cast<std::size_t>(at)]);
    }
    if (n.kind == Node::Kind::Crdt) {
      auto emb = embedded_of(root_.at(n.item));
      if (!emb) return std::unexpected(std::move(emb.error()));
      if (emb->tag == "m") return std::unexpected(Error::wrong_type());
      if (emb->tag == "r") {
        auto v = register_value(*emb);
        if (!v) return std::unexpected(std::move(v.error()));
        return index(*v, i);
      }
    }
    if (n.kind == Node::Kind::Root) return std::unexpected(Error::wrong_type());
    auto v = as_view(n);
    if (!v) return std::unexpected(std::move(v.error()));
    auto r = views_.index(*v, i);
    if (!r) return std::unexpected(std::move(r.error()));
    return view_node(*r);
  }

  std::expected<Node, Error> literal(const ql::Ast& a) {
    auto r = views_.literal(a);
    if (!r) return std::unexpected(std::move(r.error()));
    return view_node(*r);
  }
  Node boolean(bool b) { return view_node(ValueLike::boolean(b)); }
  Node null() { return view_node(ValueLike::null()); }

  bool is_truthy(const Node& n) {
    auto v = as_view(n);
    if (!v) {
      failed_ = std::move(v.error());
      return false;
    }
    return old_builder_is_truthy(*v);
  }

  std::expected<std::optional<bool>, Error> compare(ql::Comparator op, const Node& l, const Node& r) {
    auto a = as_view(l);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = as_view(r);
    if (!b) return std::unexpected(std::move(b.error()));
    return views_.compare(op, *a, *b);
  }

  Error unsupported(const ql::Ast& a) { return views_.unsupported(a); }
  Error condition_false(const ql::Ast& a) { return views_.condition_false(a); }

  // Projections, flattening and function calls decode only the value they work on (the array,
  // the arguments) and go on over views of it, as the decoded evaluation does.
  std::expected<std::vector<Node>, Error> elements(const Node& n, const ql::Ast& at) {
    auto v = as_view(n);
    if (!v) return std::unexpected(std::move(v.error()));
    auto items = views_.elements(*v, at);
    if (!items) return std::unexpected(std::move(items.error()));
    return view_nodes(std::move(*items));
  }
  std::optional<std::vector<Node>> as_array(const Node& n) {
    auto v = as_view(n);
    if (!v) {
      failed_ = std::move(v.error());
      return std::nullopt;
    }
    auto items = views_.as_array(*v);
    if (!items) return std::nullopt;
    return view_nodes(std::move(*items));
  }
  Node make_array(std::vector<Node> items) {
    auto views = as_views(items);
    if (!views) {
      failed_ = std::move(views.error());
      return null();
    }
    return view_node(views_.make_array(std::move(*views)));
  }
  std::expected<Node, Error> call(const ql::Ast& fn, std::vector<Node> args) {
    auto views = as_views(args);
    if (!views) return std::unexpected(std::move(views.error()));
    auto r = views_.call(fn, std::move(*views));
    if (!r) return std::unexpected(std::move(r.error()));
    return view_node(*r);
  }

  // The node's value as a view; plain and CRDT values are decoded here (only that value).
  std::expected<ValueLike, Error> as_view(const Node& n) {
    if (failed_) return std::unexpected(*failed_);
    switch (n.kind) {
      case Node::Kind::View:
        return n.view;
      case Node::Kind::Plain: {
        auto v = read_value(root_.at(n.item));
        if (!v) return std::unexpected(std::move(v.error()));
        values_.push_back(std::move(*v));
        return view(values_.back());
      }
      case Node::Kind::Crdt: {
        auto emb = embedded_of(root_.at(n.item));
        if (!emb) return std::unexpected(std::move(emb.error()));
        if (emb->tag == "r") {
          auto v = register_value(*emb);
          if (!v) return std::unexpected(std::move(v.error()));
          return as_view(*v);
        }
        auto c = read_embedded(root_.at(n.item));
        if (!c) return std::unexpected(std::move(c.error()));
        crdts_.push_back(std::move(*c));
        return view(crdts_.back());
      }
      case Node::Kind::Root: {
        auto r = as_view(crdt_node(root_.i));
        if (!r) return std::unexpected(std::move(r.error()));
        return ValueLike::object(static_cast<const ObjectLike*>(&overlays_.emplace_back(overlay_, *r)));
      }
    }
    return ValueLike::null();
  }

  // A failure met where the evaluator has no room for it (truthiness).
  const std::optional<Error>& failed() const noexcept { return failed_; }

 private:
  Node crdt_node(std::uint32_t item) const { return Node{Node::Kind::Crdt, item, ValueLike::null()}; }
  Node plain_node(std::uint32_t item) const { return Node{Node::Kind::Plain, item, ValueLike::null()}; }
  Node view_node(ValueLike v) const { return Node{Node::Kind::View, 0, v}; }

  std::vector<Node> view_nodes(std::vector<ValueLike> views) const {
    std::vector<Node> out;
    out.reserve(views.size());
    for (const auto& v : views) out.push_back(view_node(v));
    return out;
  }
  std::expected<std::vector<ValueLike>, Error> as_views(const std::vector<Node>& nodes) {
    std::vector<ValueLike> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes) {
      auto v = as_view(n);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(*v);
    }
    return out;
  }

  std::unexpected<Error> hand_over() {
    handed_over_ = true;
    return std::unexpected(Error::noop());
  }

  std::expected<Node, Error> register_value(const Embedded& emb) {
    if (emb.record.kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
    const auto v = emb.record.member("v", 0);
    if (!v) return std::unexpected(Error::invalid_eval_cbor());
    return plain_node(v->i);
  }

  Item root_;
  const Value& overlay_;
  ViewEvalContext views_;
  std::deque<Value> values_;
  std::deque<EmbeddedCrdt> crdts_;
  std::deque<OverlayObject> overlays_;
  std::optional<Error> failed_;
  bool handed_over_ = false;
};

static_assert(ql::CollectionContext<SlimEvalContext>);

// The pair's evaluator over the record (the members eval_query_pair asks for).
class SlimEval {
 public:
  explicit SlimEval(SlimEvalContext& ctx) : ctx_(ctx) {}
  std::expected<Value, Error> with_feed_old_builder_query_to(const ql::Ast& expr) const {
    auto r = ql::evaluate(ctx_, expr, ctx_.root());
    if (!r) return std::unexpected(std::move(r.error()));
    if (ctx_.failed()) return std::unexpected(*ctx_.failed());
    auto v = ctx_.as_view(*r);
    if (!v) return std::unexpected(std::move(v.error()));
    return to_value(*v);
  }
  // Never asked: pairs with ZQL expressions are not evaluated here.
  std::expected<EvalValue<Value>, Error> feed_zql_to(const zql_shared::ScalarExpr&) const {
    return std::unexpected(Error::noop());
  }

 private:
  SlimEvalContext& ctx_;
};

}  // namespace

std::expected<std::optional<Value>, Error> slim_eval_with_overlay(std::span<const std::uint8_t> record,
                                                                 const Value& overlay,
                                                                 const zql_shared::QueryExprPair& pair) {
  if (pair.main.is_zql() || (pair.condition && pair.condition->is_zql())) return std::optional<Value>();
  ScratchIndex index;
  auto root = index.root_value(record);
  if (!root) return std::unexpected(std::move(root.error()));
  SlimEvalContext ctx(*root, overlay);
  auto r = eval_query_pair(SlimEval(ctx), pair);
  if (ctx.handed_over()) return std::optional<Value>();
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<Value>(std::move(*r));
}

}  // namespace zelto::crdt::document::detail
