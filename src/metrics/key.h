#pragma once
// Metric keys: a dotted name ("zelto.peer.bytes_sent") and an ordered list of
// labels. Keys are hashed once (the 64-bit hash is cached in the key) and
// compared by content.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "metrics/arc_ptr.h"

namespace zelto::metrics {

// One label. Both members are always fresh shared texts.
class Label {
 public:
  template <class K, class V>
  Label(K&& key, V&& value) : key_(into_arcstr(std::forward<K>(key))), value_(into_arcstr(std::forward<V>(value))) {}

  const ArcStr& key() const noexcept { return key_; }
  const ArcStr& value() const noexcept { return value_; }
  friend bool operator==(const Label&, const Label&) = default;

 private:
  ArcStr key_;
  ArcStr value_;
};

using KeyName = ArcStr;

// The label list: the static empty list or one shared array.
class KeyLabels {
 public:
  constexpr KeyLabels() noexcept = default;
  explicit KeyLabels(std::vector<Label> labels)
      : owner_(std::make_shared<const std::vector<Label>>(std::move(labels))) {}

  std::span<const Label> span() const noexcept {
    return owner_ ? std::span<const Label>(*owner_) : std::span<const Label>();
  }
  std::size_t size() const noexcept { return span().size(); }
  bool empty() const noexcept { return span().empty(); }
  bool is_static() const noexcept { return !owner_; }

  friend bool operator==(const KeyLabels& a, const KeyLabels& b) noexcept;

 private:
  std::shared_ptr<const std::vector<Label>> owner_;
};

// The key's hash, from the name and the labels in order. Only used inside
// the process.
struct KeyHash {
  static std::uint64_t compute(std::string_view name, std::span<const Label> labels) noexcept;
};

class Key {
 public:
  constexpr Key(static_tag_t, std::string_view name) noexcept : name_(kStatic, name) {}
  explicit Key(KeyName name, KeyLabels labels = {}) : name_(std::move(name)), labels_(std::move(labels)) {}
  Key(const Key& o) noexcept
      : name_(o.name_), labels_(o.labels_), hash_(o.hash_.load(std::memory_order_relaxed)) {}
  Key(Key&& o) noexcept
      : name_(std::move(o.name_)), labels_(std::move(o.labels_)), hash_(o.hash_.load(std::memory_order_relaxed)) {}
  Key& operator=(const Key& o) noexcept {
    name_ = o.name_;
    labels_ = o.labels_;
    hash_.store(o.hash_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    name_ = std::move(o.name_);
    labels_ = std::move(o.labels_);
    hash_.store(o.hash_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  const KeyName& name() const noexcept { return name_; }
  const KeyLabels& labels() const noexcept { return labels_; }

  // This key's labels followed by `more`, under the same (shared, not
  // copied) name; the new key's hash is not computed yet.
  Key with_labels(std::vector<Label> more) const;
  Key with_labels(std::initializer_list<Label> more) const { return with_labels(std::vector<Label>(more)); }

  // Computes the hash on first use and caches it; racing threads compute
  // the same value.
  std::uint64_t hash() const noexcept {
    std::uint64_t h = hash_.load(std::memory_order_acquire);
    return h != 0 ? h : compute_hash();
  }
  bool hash_cached() const noexcept { return hash_.load(std::memory_order_relaxed) != 0; }

  // name, or name{k="v", k2="v2"}; nothing is escaped.
  std::string to_string() const;

  friend bool operator==(const Key& a, const Key& b) noexcept {
    return a.name_ == b.name_ && a.labels_ == b.labels_;
  }
  friend std::ostream& operator<<(std::ostream& os, const Key& k) { return os << k.to_string(); }

 private:
  std::uint64_t compute_hash() const noexcept;

  KeyName name_;
  KeyLabels labels_;
  // 0 = not computed yet (a computed 0 is stored as another constant).
  mutable std::atomic<std::uint64_t> hash_{0};
};

// For hash maps keyed by Key: only the cached word is hashed.
struct KeyHasher {
  std::size_t operator()(const Key& k) const noexcept { return static_cast<std::size_t>(k.hash()); }
};

// The labels alone: k="v", k2="v2".
std::string labels_to_string(const KeyLabels& labels);

}  // namespace zelto::metrics

template <>
struct fmt::formatter<zelto::metrics::Key> : fmt::formatter<std::string_view> {
  auto format(const zelto::metrics::Key& k, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.to_string(), ctx);
  }
};
