#pragma once
// A sorted set of dots (counter first, then actor bytes) without duplicates: the live dots of a
// map entry or set member and the removal dots of a tombstone. One dot is held inline.
//
// union() keeps one dot per actor, the newest, whenever it changes the set; a union that adds
// nothing leaves the set exactly as it was (several dots of one actor included).
//
// Record form: the array of its dots in set order; reading sorts and drops duplicates.
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>

#include "crdt/causal/dot.h"
#include "crdt/causal/summary.h"
#include "utils/small_set.h"

namespace zelto::crdt {

class Dotset {
 public:
  using Set = utils::smallset::SmallSet<Dot, 1>;
  using const_iterator = Set::const_iterator;

  // Below this many dots in both sets together, union() scans a small per-actor table; from it
  // on it inserts and rebuilds through a hash map.
  static constexpr std::size_t kSmallUnionLimit = 100;

  Dotset() = default;
  // Constructors are out of line: inlined into callers, GCC 12 mistakes the move of the inline
  // buffer for an overread (-Wstringop-overread) at -O2.
  Dotset(const Dotset& o);
  Dotset(Dotset&& o) noexcept;
  Dotset& operator=(const Dotset& o);
  Dotset& operator=(Dotset&& o) noexcept;
  ~Dotset();
  Dotset(std::initializer_list<Dot> dots);
  explicit Dotset(Dot d);
  explicit Dotset(Set s) noexcept;
  // Dots in any order, with duplicates.
  static Dotset from_unordered(std::span<const Dot> dots);

  // Merges `other` in; true when this set changed.
  bool union_with(const Dotset& other);
  // The greatest dot; the zero dot for an empty set.
  Dot max_dot() const;
  // The v4 observed-remove merge: keeps own dots that `other` holds or `other_summary` has not
  // seen, adds other's dots that `own_summary` has not seen; true when anything changed.
  bool convergent_merge(const Summary& own_summary, const Dotset& other, const Summary& other_summary);

  bool insert(Dot d) { return set_.insert(std::move(d)); }
  bool contains(const Dot& d) const { return set_.contains(d); }
  void clear() { set_ = Set(); }

  std::size_t size() const noexcept { return set_.size(); }
  bool empty() const noexcept { return set_.empty(); }
  const_iterator begin() const noexcept { return set_.begin(); }
  const_iterator end() const noexcept { return set_.end(); }
  std::span<const Dot> as_span() const noexcept { return set_.as_span(); }
  const Set& set() const noexcept { return set_; }

  friend bool operator==(const Dotset& a, const Dotset& b) { return a.set_ == b.set_; }

  // "Dotset({Dot(E:1 S:5, 7), ...})"
  std::string debug() const;

 private:
  bool union_small(const Dotset& other);
  bool union_large(const Dotset& other);
  Set set_;
};

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const Dotset& s);
std::expected<Dotset, cbor::Error> read_dotset(cbor::Reader& r, const cbor::Item& head);
std::expected<Dotset, cbor::Error> read_dotset(cbor::Reader& r);
std::expected<void, cbor::Error> append_json(std::string& out, const Dotset& s);
std::expected<boost::json::value, cbor::Error> to_json_value(const Dotset& s);
std::expected<Dotset, cbor::Error> read_dotset_json(const types::JsonItem& j);
std::expected<Dotset, cbor::Error> read_dotset_json(const boost::json::value& j);

std::ostream& operator<<(std::ostream& os, const Dotset& s);

}  // namespace zelto::crdt
