#pragma once
// The reading steps shared by the direct readers of slim records and the writer of archives from
// them: a cursor over CBOR heads where they lie, the fields of a record map, and the leaves of
// a document record (dots, summaries, dot sets, tombstones, registers and counters).
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "cbor/float.h"
#include "crdt/causal/dotset.h"
#include "crdt/causal/summary.h"
#include "crdt/map/tombstone.h"
#include "crdt/values/counter.h"
#include "crdt/values/register.h"
#include "utils/small_set.h"
#include "crdt/causal/actor_id.h"
#include "crdt/causal/dot.h"
#include "text_utils/utf8.h"
#include "types/value/value.h"
#include "types/value/value_cbor_prefix.h"

namespace zelto::crdt::slim_direct::detail {


// Arrays and maps open at once that this road takes: well within the reader's budget of 127, so
// that nothing taken here could be refused for its depth. Every reader below is given what is
// left of it and spends one unit per container it opens.
constexpr int kDepth = 100;

enum Major : std::uint8_t { kUnsigned = 0, kNegative = 1, kBytes = 2, kText = 3, kArray = 4, kMap = 5 };

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  bool at_end() const { return p_ == end_; }
  std::uint8_t peek() const { return *p_; }
  // The bytes not read yet, and a step over `n` of them (at most room()).
  const std::uint8_t* data() const { return p_; }
  std::size_t room() const { return left(); }
  void advance(std::size_t n) { p_ += n; }
  std::size_t used(std::span<const std::uint8_t> in) const { return static_cast<std::size_t>(p_ - in.data()); }

  bool byte(std::uint8_t b) {
    if (p_ == end_ || *p_ != b) return false;
    ++p_;
    return true;
  }

  // A definite head of `major`, its argument of any width (as the reader takes it). Nothing is
  // consumed when the head is anything else. This and the readers of heads below are inlined:
  // passing over a record reads one head per item.
  [[gnu::always_inline]] bool head(std::uint8_t major, std::uint64_t& arg) {
    if (p_ == end_ || (*p_ >> 5) != major) return false;
    const std::uint8_t info = *p_ & 0x1f;
    if (info < 24) {
      arg = info;
      ++p_;
      return true;
    }
    if (info > 27) return false;
    const std::size_t n = std::size_t{1} << (info - 24);
    if (left() <= n) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 1; i <= n; ++i) v = v << 8 | p_[i];
    p_ += 1 + n;
    arg = v;
    return true;
  }

  // An array or map head whose count the rest of the input can hold, each element taking at
  // least `min_size` bytes: a count is a claim, and storage is reserved from it. Nothing is
  // consumed when the head is anything else.
  [[gnu::always_inline]] bool container(std::uint8_t major, std::size_t min_size, std::uint64_t& n) {
    const std::uint8_t* at = p_;
    if (head(major, n) && n <= left() / min_size) return true;
    p_ = at;
    return false;
  }

  [[gnu::always_inline]] bool string(std::uint8_t major, std::span<const std::uint8_t>& out) {
    const std::uint8_t* at = p_;
    std::uint64_t n = 0;
    if (!head(major, n) || n > left()) {
      p_ = at;
      return false;
    }
    out = {p_, static_cast<std::size_t>(n)};
    p_ += n;
    return true;
  }

  bool text(std::string_view& out) {
    std::span<const std::uint8_t> s;
    if (!string(kText, s)) return false;
    out = {reinterpret_cast<const char*>(s.data()), s.size()};
    return text_utils::is_utf8(out);
  }

  // A one-letter text key, the form every record writer uses.
  bool key(char& c) {
    if (left() < 2 || p_[0] != 0x61) return false;
    c = static_cast<char>(p_[1]);
    p_ += 2;
    return true;
  }

  // Null or undefined, which the readers take as an absent member.
  bool null() { return byte(0xf6) || byte(0xf7); }

  bool boolean(bool& b) {
    if (byte(0xf4)) {
      b = false;
      return true;
    }
    if (byte(0xf5)) {
      b = true;
      return true;
    }
    return false;
  }

  // A float of any width or an integer, as the readers widen them to a double.
  bool number(double& x) {
    std::uint64_t a = 0;
    if (head(kUnsigned, a)) {
      x = static_cast<double>(static_cast<__int128>(a));
      return true;
    }
    if (head(kNegative, a)) {
      x = static_cast<double>(-1 - static_cast<__int128>(a));
      return true;
    }
    if (p_ == end_) return false;
    const std::uint8_t ib = *p_;
    const std::size_t n = ib == 0xf9 ? 2 : ib == 0xfa ? 4 : ib == 0xfb ? 8 : 0;
    if (n == 0 || left() <= n) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 1; i <= n; ++i) v = v << 8 | p_[i];
    p_ += 1 + n;
    if (n == 2) {
      x = cbor::half_to_double(static_cast<std::uint16_t>(v));
    } else if (n == 4) {
      x = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
    } else {
      x = std::bit_cast<double>(v);
    }
    return true;
  }

  bool value(types::Value& out, int depth) {
    auto used = types::decode_cbor_prefix({p_, left()}, depth, out);
    if (!used) return false;
    p_ += *used;
    return true;
  }

  bool actor(ActorId& out) {
    std::span<const std::uint8_t> b;
    if (!string(kBytes, b)) return false;
    auto a = ActorId::from_bytes(b);
    if (!a) return false;
    out = *a;
    return true;
  }

 private:
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Fields of a record map are marked as they come: a field seen twice is left to the item-wise
// reading, which refuses it.
class Seen {
 public:
  bool first(char field) {
    const std::uint32_t bit = std::uint32_t{1} << (static_cast<unsigned char>(field) & 31);
    if (bits_ & bit) return false;
    bits_ |= bit;
    return true;
  }
  bool has(char field) const { return (bits_ & (std::uint32_t{1} << (static_cast<unsigned char>(field) & 31))) != 0; }

 private:
  std::uint32_t bits_ = 0;
};

// The `n` fields of a record map: each one-letter key is read and marked, then `field(key)`
// reads its value. False at the first field that cannot be read.
template <class F>
bool read_fields(Cursor& c, std::uint64_t n, Seen& seen, F&& field) {
  for (std::uint64_t i = 0; i < n; ++i) {
    char k = 0;
    if (!c.key(k) || !seen.first(k) || !field(k)) return false;
  }
  return true;
}

inline bool read_dot(Cursor& c, int depth, Dot& d) {
  if (depth < 1 || !c.byte(0x82)) return false;  // exactly two items
  std::uint64_t n = 0;
  if (!c.actor(d.actor) || !c.head(kUnsigned, n)) return false;
  d.counter = n;
  return true;
}

// The smallest dot record: 82 40 00.
constexpr std::size_t kMinDot = 3;

// The key of an entry of a map's values form: a text for a register, or [text, type code] for
// another type, which `type` then takes (a register's is left as it was given).
inline bool read_values_key(Cursor& c, int depth, std::string_view& key, CrdtType& type) {
  if (!c.byte(0x82)) return c.text(key);
  std::uint64_t code = 0;
  if (depth < 2 || !c.text(key) || !c.head(kUnsigned, code) || code > static_cast<std::uint64_t>(CrdtType::Set))
    return false;
  type = static_cast<CrdtType>(code);
  return true;
}

inline bool read_summary(Cursor& c, int depth, Summary& out) {
  std::uint64_t n = 0;
  if (depth < 1 || !c.container(kArray, kMinDot, n)) return false;
  for (std::uint64_t i = 0; i < n; ++i) {
    Dot d;
    if (!read_dot(c, depth - 1, d) || d.actor.empty()) return false;
    out.set(d.actor, d.counter);
  }
  return true;
}

inline bool read_dotset(Cursor& c, int depth, Dotset& out) {
  std::uint64_t n = 0;
  if (depth < 1 || !c.container(kArray, kMinDot, n)) return false;
  Dotset::Set::Storage items;
  if (std::size_t hint = utils::smallset::reserve_hint(static_cast<std::size_t>(n)); hint != 0) items.reserve(hint);
  for (std::uint64_t i = 0; i < n; ++i) {
    Dot d;
    if (!read_dot(c, depth - 1, d) || !dot_writable(d)) return false;
    items.push_back(std::move(d));
  }
  out = Dotset(Dotset::Set::from_unordered(std::move(items)));
  return true;
}

inline bool read_add_wins(Cursor& c, int depth, AddWinsTombstone& t) {
  std::uint64_t n = 0;
  if (depth < 1 || !c.container(kMap, 2, n)) return false;
  Seen seen;
  return read_fields(c, n, seen, [&](char k) {
    if (k == 'd') return read_dotset(c, depth - 1, t.dots());
    if (k == 't') return read_summary(c, depth - 1, t.summary());
    return false;
  });
}

inline bool read_tombstone(Cursor& c, int depth, Tombstone& t) {
  std::uint64_t n = 0;
  if (depth < 1 || !c.container(kMap, 2, n)) return false;
  Seen seen;
  const bool read = read_fields(c, n, seen, [&](char k) {
    if (k != 'a' && k != 'r') return false;
    if (c.null()) return true;
    return k == 'a' ? read_add_wins(c, depth - 1, t.add_wins.emplace())
                    : read_dotset(c, depth - 1, t.remove_wins.emplace());
  });
  if (!read) return false;
  // Parts read empty are absent, as the item-wise reading leaves them.
  if (t.remove_wins && t.remove_wins->empty()) t.remove_wins.reset();
  if (t.add_wins && t.add_wins->empty()) t.add_wins.reset();
  return true;
}

inline bool read_register(Cursor& c, int depth, ValueRegister& reg) {
  std::uint64_t n = 0;
  if (depth < 1 || !c.container(kMap, 2, n)) return false;
  Seen seen;
  const bool read = read_fields(c, n, seen, [&](char k) {
    if (k == 'v') return c.value(reg.value, depth - 1);
    if (k == 'd') return read_dot(c, depth - 1, reg.dot) && dot_writable(reg.dot);
    if (k == 'b') return c.boolean(reg.is_bottom);
    return false;
  });
  return read && seen.has('v') && seen.has('d');
}

inline bool read_counter(Cursor& c, int depth, Counter::Elements& elements) {
  std::uint64_t n = 0;
  if (depth < 2 || !c.container(kMap, 2, n)) return false;
  elements.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    ActorId actor;
    std::uint64_t fields = 0;
    if (!c.actor(actor) || !c.container(kMap, 2, fields)) return false;
    Counter::Element e;
    Seen seen;
    const bool read = read_fields(c, fields, seen, [&](char k) {
      if (k == 't') return c.head(kUnsigned, e.timestamp);
      if (k == 'v') return c.number(e.amount) && std::isfinite(e.amount);
      return false;
    });
    if (!read || !seen.has('t') || !seen.has('v')) return false;
    // A repeated actor keeps its last element, as the item-wise reading does.
    elements.insert_or_assign(actor, e);
  }
  return true;
}

}  // namespace zelto::crdt::slim_direct::detail
