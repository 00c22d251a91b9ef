// The query-result differ: a host that shows a query's results as a list hands every new result
// in and learns which rows were inserted, deleted, updated and moved since the previous one, so
// it can animate the change instead of reloading the list.
//
// A row's identity is the values at its identity key paths (dotted member paths such as `_id`);
// rows with equal identities are the same row, and a row whose identity stays while its content
// hash changes is an update. Without identity key paths a row's identity is its whole value, so
// a changed row is a deletion and an insertion. With paths the differ keeps only each previous
// row's identity values and content hash; without, it keeps the rows themselves.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hashio/siphash13.h"
#include "heckel/heckel.h"
#include "types/value/value.h"
#include "zql_parser/frame/parser_error.h"

namespace zelto::lume_peer_differ {

struct DiffMove {
  std::uint64_t from = 0;  // position in the previous result
  std::uint64_t to = 0;    // position in the new result
  friend bool operator==(const DiffMove&, const DiffMove&) = default;
};

struct Diff {
  std::vector<std::uint64_t> insertions;  // new positions, ascending
  std::vector<std::uint64_t> deletions;   // previous positions, descending: apply one by one
  std::vector<std::uint64_t> updates;     // new positions, ascending
  std::vector<DiffMove> moves;            // ascending by new position

  friend bool operator==(const Diff&, const Diff&) = default;

  // A definite map {"insertions": [..], "deletions": [..], "updates": [..], "moves": [[from, to]..]}
  // in that key order, every length and integer in its shortest form.
  std::vector<std::uint8_t> to_cbor() const;
  // The four lists filled from the steps of a Heckel diff.
  static Diff from_steps(std::span<const heckel::DiffStep> steps);
};

struct IdentityKeyPathError {
  std::string key_path;
  zql_parser::ParserError error;

  // "Error when parsing identity key path <path>: <parser error>".
  std::string message() const;
};

// One identity key path, parsed: its member names, outermost first.
using KeyPath = std::vector<std::string>;

// Each text read as one dotted object name (a backquoted identifier is one member name, dots
// and all; tokens after the name are ignored). The first text that fails stops the parse.
std::expected<std::vector<KeyPath>, IdentityKeyPathError> parse_identity_key_paths(
    std::span<const std::string> texts);

// The value at each path (a copy, of any type); null where a member is missing or a member
// before the last is not an object.
std::vector<types::Value> identity_values(const types::Value::Object& object, std::span<const KeyPath> paths);

// Equality and hashing of identity value lists under the older total order of values, in
// which numbers compare by numeric value.
struct IdentityHash {
  std::size_t operator()(const std::vector<types::Value>& values) const noexcept;
};
struct IdentityEq {
  bool operator()(const std::vector<types::Value>& a, const std::vector<types::Value>& b) const noexcept;
};

struct CompactSnapshot {
  std::vector<types::Value> identity_values;
  std::uint64_t content_hash = 0;
};

// A result item: a shared handle with a hash operation that feeds a streaming hasher.
template <class Item>
concept DiffableItem = std::copyable<Item> && requires(const Item& item, hashio::SipHasher13& h) { item->hash(h); };

// SipHash-1-3 under a zero key over what the item feeds its hasher.
template <DiffableItem Item>
std::uint64_t item_content_hash(const Item& item) {
  hashio::SipHasher13 h;
  item->hash(h);
  return h.finish();
}

template <DiffableItem Item>
class Differ {
 public:
  // An item's value as an object map.
  using Accessor = std::function<types::Value::Object(const Item&)>;

  static std::expected<Differ, IdentityKeyPathError> make(std::vector<std::string> identity_key_paths,
                                                          Accessor accessor) {
    auto parsed = parse_identity_key_paths(identity_key_paths);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return Differ(std::move(identity_key_paths), std::move(*parsed), std::move(accessor));
  }

  Differ(Differ&& o) noexcept
      : texts_(std::move(o.texts_)),
        paths_(std::move(o.paths_)),
        accessor_(std::move(o.accessor_)),
        previous_(o.previous_.exchange(nullptr)) {}
  Differ(const Differ&) = delete;
  Differ& operator=(const Differ&) = delete;
  Differ& operator=(Differ&&) = delete;

  // The changes from the previous result to `items` (in result order), which becomes the
  // previous result. Overlapping calls each diff against the snapshot they read; the last
  // replacement stays.
  Diff diff(std::vector<Item> items) {
    const auto previous = previous_.load();
    if (!paths_.empty()) {
      auto next = std::make_shared<Snapshot>();
      auto& compact = next->template emplace<std::vector<CompactSnapshot>>();
      compact.reserve(items.size());
      for (const auto& item : items) compact.push_back(snapshot(item));
      items.clear();
      static const std::vector<CompactSnapshot> kNothing;
      const auto* before = previous ? std::get_if<std::vector<CompactSnapshot>>(previous.get()) : nullptr;
      const auto& old = before ? *before : kNothing;
      auto steps = heckel::diff_<IdentityHash, IdentityEq>(
          std::span<const CompactSnapshot>(old), std::span<const CompactSnapshot>(compact),
          [](const CompactSnapshot& s) -> const std::vector<types::Value>& { return s.identity_values; },
          [](const CompactSnapshot& s) { return s.content_hash; });
      previous_.store(std::move(next));
      return Diff::from_steps(steps);
    }
    static const std::vector<Item> kNothing;
    const auto* before = previous ? std::get_if<std::vector<Item>>(previous.get()) : nullptr;
    const auto& old = before ? *before : kNothing;
    auto steps = heckel::diff_<IdentityHash, IdentityEq>(
        std::span<const Item>(old), std::span<const Item>(items),
        [this](const Item& item) { return std::vector<types::Value>{types::Value::object(accessor_(item))}; },
        [](const Item& item) { return item_content_hash(item); });
    auto next = std::make_shared<Snapshot>(std::in_place_type<std::vector<Item>>, std::move(items));
    previous_.store(std::move(next));
    return Diff::from_steps(steps);
  }

  CompactSnapshot snapshot(const Item& item) const {
    return CompactSnapshot{identity_values(accessor_(item), paths_), item_content_hash(item)};
  }

  // The path texts exactly as given, in order.
  const std::vector<std::string>& identity_key_paths() const noexcept { return texts_; }
  const std::vector<KeyPath>& parsed_identity_key_paths() const noexcept { return paths_; }

 private:
  using Snapshot = std::variant<std::vector<CompactSnapshot>, std::vector<Item>>;

  Differ(std::vector<std::string> texts, std::vector<KeyPath> paths, Accessor accessor)
      : texts_(std::move(texts)), paths_(std::move(paths)), accessor_(std::move(accessor)) {}

  std::vector<std::string> texts_;
  std::vector<KeyPath> paths_;
  Accessor accessor_;
  std::atomic<std::shared_ptr<const Snapshot>> previous_;
};

}  // namespace zelto::lume_peer_differ
