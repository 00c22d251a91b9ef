#pragma once
// The version vector of the CRDT layer: for each actor the highest counter seen. An actor
// without an entry has seen nothing; an entry with counter 0 is still an actor seen, so {A: 0}
// is greater than {}. Summaries form a partial order (partial_cmp); merge is the pointwise
// maximum.
//
// Record form: an array of dots [actor, counter] in actor order (CBOR and JSON). Reading takes
// any order; a repeated actor keeps its last counter. The clock mode is not written.
#include <compare>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>

#include "crdt/causal/actor_id.h"
#include "crdt/causal/dot.h"

namespace zelto::crdt {

// How inc() counts: from the process's hybrid logical clock, or by one per actor (only while a
// default-data document is built, so that every peer derives the same dots).
enum class ClockMode : std::uint8_t { Hybrid, Logical };

// Less, Equal, Greater, or nothing when the two are concurrent.
using PartialOrdering = std::optional<std::weak_ordering>;

class Summary {
 public:
  // One actor in place: most documents are written on one peer, and a sync decodes, merges and
  // copies the summaries of every document it touches; a heap block each would be made and freed
  // for every one of them.
  using Map = boost::container::small_flat_map<ActorId, std::uint64_t, 1>;
  using const_iterator = Map::const_iterator;

  Summary() = default;
  Summary(std::initializer_list<std::pair<const ActorId, std::uint64_t>> entries);

  std::optional<std::uint64_t> get(const ActorId& actor) const;
  // True when the actor has an entry whose counter is at least the dot's counter.
  bool contains(const Dot& dot) const;
  // A new counter for `actor`: with Hybrid, first feeds the largest counter held into the
  // process clock, then takes the clock's next timestamp, so the result is above every counter
  // held; with Logical, the actor's counter plus one.
  std::uint64_t inc(const ActorId& actor);
  // Feeds the largest counter held into the process clock (nothing when empty).
  void observe() const;
  // Pointwise maximum; true when anything changed.
  bool merge(const Summary& other);
  PartialOrdering partial_cmp(const Summary& other) const;
  // Every actor of `other` is here with a counter at least as high.
  bool descends(const Summary& other) const;

  // Sets an entry outright (readers, tests, the archive).
  void set(const ActorId& actor, std::uint64_t counter) { entries_.insert_or_assign(actor, counter); }
  // Raises the actor's entry to at least `counter`; true when it changed.
  bool raise(const ActorId& actor, std::uint64_t counter);
  std::optional<std::uint64_t> max_counter() const;

  ClockMode clock_mode() const noexcept { return mode_; }
  void set_clock_mode(ClockMode m) noexcept { mode_ = m; }

  const Map& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  // The entries only; the mode takes no part.
  friend bool operator==(const Summary& a, const Summary& b) { return a.entries_ == b.entries_; }

  // "Summary({E:1 S:5: 7}, Hybrid)"
  std::string debug() const;

 private:
  Map entries_;
  ClockMode mode_ = ClockMode::Hybrid;
};

std::string_view clock_mode_name(ClockMode m) noexcept;
// "Less", "Equal", "Greater", "None"
std::string partial_ordering_name(PartialOrdering o);

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const Summary& s);
std::expected<Summary, cbor::Error> read_summary(cbor::Reader& r, const cbor::Item& head);
std::expected<Summary, cbor::Error> read_summary(cbor::Reader& r);
std::expected<void, cbor::Error> append_json(std::string& out, const Summary& s);
std::expected<boost::json::value, cbor::Error> to_json_value(const Summary& s);
std::expected<Summary, cbor::Error> read_summary_json(const types::JsonItem& j);
std::expected<Summary, cbor::Error> read_summary_json(const boost::json::value& j);

std::ostream& operator<<(std::ostream& os, const Summary& s);

}  // namespace zelto::crdt
