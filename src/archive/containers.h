// Archived containers.
//
//   vector / span   8 bytes: offset (from the offset field) to the first element, u32 count.
//                   Elements are consecutive records with no gaps. The offset of an empty
//                   vector is never followed (writers point it at the current end).
//   optional<T>     1 + T bytes: 01 then T's record, or 00 then zeros.
//   unique_ptr<T>   4 bytes: nullable offset to a T record written before it; 1 means none
//                   (a real target never starts one byte after its offset).
//   pair<A, B>      A's record then B's record.
//   map<K, V>       a vector of (K, V) pairs in strictly ascending key order; the order is
//                   checked when an archive is validated, so `find` can search it.
//   Nested<T>       a byte vector that holds a complete archive of T (root at its end).
//   Ref<T>          4 bytes: offset to a T record written earlier (shared or interned).
//   SeqRef<T>       a vector record for elements written earlier.
#pragma once

#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "archive/core.h"
#include "archive/text.h"

namespace zelto::archive {

// In-place view of a sequence of T records.
template <Archivable T>
class VectorView {
 public:
  using Elem = typename Archive<T>::View;
  VectorView() = default;
  VectorView(const std::uint8_t* first, std::uint32_t count) noexcept : first_(first), count_(count) {}
  // From the 8-byte vector record.
  static VectorView from_record(const std::uint8_t* p) noexcept {
    const std::uint32_t count = load_le<std::uint32_t>(p + 4);
    if (count == 0) return {};
    return {p + load_le<std::int32_t>(p), count};
  }

  std::uint32_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  Elem operator[](std::uint32_t i) const noexcept {
    return Archive<T>::view(first_ + static_cast<std::size_t>(i) * Archive<T>::kSize);
  }
  // Raw bytes of the elements.
  Bytes bytes() const noexcept {
    if (count_ == 0) return {};
    return {first_, static_cast<std::size_t>(count_) * Archive<T>::kSize};
  }

  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Elem;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const std::uint8_t* first, std::uint32_t i) : first_(first), i_(i) {}
    Elem operator*() const { return (*this)[0]; }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { auto t = *this; ++i_; return t; }
    iterator& operator--() { --i_; return *this; }
    iterator& operator+=(difference_type d) { i_ = static_cast<std::uint32_t>(i_ + d); return *this; }
    iterator operator+(difference_type d) const { auto t = *this; t += d; return t; }
    difference_type operator-(const iterator& o) const { return difference_type(i_) - difference_type(o.i_); }
    Elem operator[](difference_type d) const {
      return Archive<T>::view(first_ + static_cast<std::size_t>(i_ + d) * Archive<T>::kSize);
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }
    auto operator<=>(const iterator& o) const { return i_ <=> o.i_; }

   private:
    const std::uint8_t* first_ = nullptr;
    std::uint32_t i_ = 0;
  };
  // Iterators point into the archive, not into the view: they outlive a temporary view.
  iterator begin() const { return {first_, 0}; }
  iterator end() const { return {first_, count_}; }

 private:
  const std::uint8_t* first_ = nullptr;
  std::uint32_t count_ = 0;
};

struct SeqResolver {
  std::uint32_t pos = 0;
  std::uint32_t count = 0;
};

namespace detail {

// Writes the elements of a contiguous or forward range of T and returns where they begin.
template <Archivable T, class Range>
SeqResolver write_elements(Writer& w, const Range& elems) {
  const auto n = static_cast<std::uint64_t>(std::size(elems));
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    w.fail(Error::kTooLong);
    return {w.pos(), 0};
  }
  const auto count = static_cast<std::uint32_t>(n);
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    // Bytes are their own records.
    std::uint32_t at = w.pos();
    if (count != 0) w.append(Bytes(reinterpret_cast<const std::uint8_t*>(std::data(elems)), count));
    return {at, count};
  } else if constexpr (std::is_same_v<typename Archive<T>::Resolver, NoResolver>) {
    std::uint32_t at = w.pos();
    for (const auto& e : elems) Archive<T>::write_record(w, e, NoResolver{});
    return {at, count};
  } else {
    std::vector<typename Archive<T>::Resolver> resolvers;
    resolvers.reserve(count);
    for (const auto& e : elems) resolvers.push_back(Archive<T>::write_children(w, e));
    std::uint32_t at = w.pos();
    std::size_t i = 0;
    for (const auto& e : elems) Archive<T>::write_record(w, e, resolvers[i++]);
    return {at, count};
  }
}

inline void write_seq_record(Writer& w, const SeqResolver& r) {
  w.put_offset(r.pos);
  w.put(r.count);
}

template <Archivable T>
std::expected<void, Error> validate_seq(Validator& v, std::uint32_t pos) {
  const auto count = load_le<std::uint32_t>(v.at(pos + 4));
  auto r = v.check_elements<T>(pos, pos, count);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace detail

template <Archivable T>
struct SeqArchive {
  static constexpr std::uint32_t kSize = 8;
  using Resolver = SeqResolver;
  using View = VectorView<T>;
  static void write_record(Writer& w, const auto&, const Resolver& r) { detail::write_seq_record(w, r); }
  static View view(const std::uint8_t* p) noexcept { return View::from_record(p); }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos) { return detail::validate_seq<T>(v, pos); }
};

template <Archivable T>
struct Archive<std::vector<T>> : SeqArchive<T> {
  static SeqResolver write_children(Writer& w, const std::vector<T>& v) { return detail::write_elements<T>(w, v); }
  static std::expected<std::vector<T>, Error> to_owned(VectorView<T> v)
    requires requires(typename Archive<T>::View e) { Archive<T>::to_owned(e); }
  {
    std::vector<T> out;
    out.reserve(v.size());
    for (auto e : v) {
      auto owned = Archive<T>::to_owned(e);
      if (!owned) return std::unexpected(owned.error());
      out.push_back(std::move(*owned));
    }
    return out;
  }
};

// Borrowed sequences archive like vectors (for writing without copying).
template <Archivable T>
struct Archive<std::span<const T>> : SeqArchive<T> {
  static SeqResolver write_children(Writer& w, std::span<const T> v) { return detail::write_elements<T>(w, v); }
};

// ---------------------------------------------------------------------------------------------

// References to records written earlier (shared or interned targets): the caller writes the
// target first and archives its position.

// A non-null 4-byte offset to a T record at `pos`.
template <Archivable T>
struct Ref {
  std::uint32_t pos = 0;
};

template <Archivable T>
class RefView {
 public:
  explicit RefView(const std::uint8_t* p) noexcept : p_(p) {}
  typename Archive<T>::View get() const noexcept { return Archive<T>::view(p_ + load_le<std::int32_t>(p_)); }

 private:
  const std::uint8_t* p_;
};

template <Archivable T>
struct Archive<Ref<T>> {
  static constexpr std::uint32_t kSize = 4;
  using Resolver = NoResolver;
  using View = RefView<T>;
  static Resolver write_children(Writer&, const Ref<T>&) { return {}; }
  static void write_record(Writer& w, const Ref<T>& r, const Resolver&) { w.put_offset(r.pos); }
  static View view(const std::uint8_t* p) noexcept { return View(p); }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos) {
    auto r = v.check_target<T>(pos, pos);
    if (!r) return std::unexpected(r.error());
    return {};
  }
};

// An 8-byte vector record for `count` T records already written at `pos` (for instance the
// interned bytes of an id).
template <Archivable T>
struct SeqRef {
  std::uint32_t pos = 0;
  std::uint32_t count = 0;
};

template <Archivable T>
struct Archive<SeqRef<T>> : SeqArchive<T> {
  static SeqResolver write_children(Writer&, const SeqRef<T>& r) { return {r.pos, r.count}; }
};

// ---------------------------------------------------------------------------------------------

template <Archivable T>
class OptionalView {
 public:
  explicit OptionalView(const std::uint8_t* p) noexcept : p_(p) {}
  bool has_value() const noexcept { return p_[0] != 0; }
  explicit operator bool() const noexcept { return has_value(); }
  // Only when has_value().
  typename Archive<T>::View value() const noexcept { return Archive<T>::view(p_ + 1); }

 private:
  const std::uint8_t* p_;
};

template <Archivable T>
struct Archive<std::optional<T>> {
  static constexpr std::uint32_t kSize = 1 + Archive<T>::kSize;
  using Resolver = std::optional<typename Archive<T>::Resolver>;
  using View = OptionalView<T>;
  static Resolver write_children(Writer& w, const std::optional<T>& v) {
    if (!v) return std::nullopt;
    return Archive<T>::write_children(w, *v);
  }
  static void write_record(Writer& w, const std::optional<T>& v, const Resolver& r) {
    if (v && r) {
      w.put_u8(1);
      Archive<T>::write_record(w, *v, *r);
    } else {
      w.put_u8(0);
      w.put_zeros(Archive<T>::kSize);
    }
  }
  static View view(const std::uint8_t* p) noexcept { return View(p); }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos) {
    const std::uint8_t flag = *v.at(pos);
    if (flag > 1) return std::unexpected(Error::kInvalidValue);
    if (flag == 1) return v.check<T>(pos + 1);
    return {};
  }
  static std::expected<std::optional<T>, Error> to_owned(View v)
    requires requires(typename Archive<T>::View e) { Archive<T>::to_owned(e); }
  {
    if (!v.has_value()) return std::optional<T>{};
    auto owned = Archive<T>::to_owned(v.value());
    if (!owned) return std::unexpected(owned.error());
    return std::optional<T>(std::move(*owned));
  }
};

// ---------------------------------------------------------------------------------------------

inline constexpr std::int32_t kNullOffset = 1;

template <Archivable T>
class NullablePtrView {
 public:
  explicit NullablePtrView(const std::uint8_t* p) noexcept : p_(p) {}
  bool has_value() const noexcept { return load_le<std::int32_t>(p_) != kNullOffset; }
  explicit operator bool() const noexcept { return has_value(); }
  typename Archive<T>::View value() const noexcept { return Archive<T>::view(p_ + load_le<std::int32_t>(p_)); }

 private:
  const std::uint8_t* p_;
};

// Validates a nullable offset at `pos` that leads to a T record.
template <Archivable T>
std::expected<void, Error> validate_nullable_ptr(Validator& v, std::uint32_t pos) {
  if (load_le<std::int32_t>(v.at(pos)) == kNullOffset) return {};
  auto r = v.check_target<T>(pos, pos);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Appends a nullable offset to `target` (none when absent).
inline void write_nullable_ptr(Writer& w, std::optional<std::uint32_t> target) {
  if (target) {
    w.put_offset(*target);
  } else {
    w.put(kNullOffset);
  }
}

template <Archivable T>
struct Archive<std::unique_ptr<T>> {
  static constexpr std::uint32_t kSize = 4;
  using Resolver = std::optional<std::uint32_t>;
  using View = NullablePtrView<T>;
  static Resolver write_children(Writer& w, const std::unique_ptr<T>& v) {
    if (!v) return std::nullopt;
    return write(w, *v);
  }
  static void write_record(Writer& w, const std::unique_ptr<T>&, const Resolver& r) { write_nullable_ptr(w, r); }
  static View view(const std::uint8_t* p) noexcept { return View(p); }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos) { return validate_nullable_ptr<T>(v, pos); }
  static std::expected<std::unique_ptr<T>, Error> to_owned(View v)
    requires requires(typename Archive<T>::View e) { Archive<T>::to_owned(e); }
  {
    if (!v.has_value()) return std::unique_ptr<T>{};
    auto owned = Archive<T>::to_owned(v.value());
    if (!owned) return std::unexpected(owned.error());
    return std::make_unique<T>(std::move(*owned));
  }
};

// ---------------------------------------------------------------------------------------------

template <Archivable A, Archivable B>
class PairView {
 public:
  explicit PairView(const std::uint8_t* p) noexcept : p_(p) {}
  typename Archive<A>::View first() const noexcept { return Archive<A>::view(p_); }
  typename Archive<B>::View second() const noexcept { return Archive<B>::view(p_ + Archive<A>::kSize); }

 private:
  const std::uint8_t* p_;
};

template <Archivable A, Archivable B>
struct Archive<std::pair<A, B>> {
  static constexpr std::uint32_t kSize = Archive<A>::kSize + Archive<B>::kSize;
  using Resolver = std::pair<typename Archive<A>::Resolver, typename Archive<B>::Resolver>;
  using View = PairView<A, B>;
  static Resolver write_children(Writer& w, const std::pair<A, B>& v) {
    auto a = Archive<A>::write_children(w, v.first);
    auto b = Archive<B>::write_children(w, v.second);
    return {std::move(a), std::move(b)};
  }
  static void write_record(Writer& w, const std::pair<A, B>& v, const Resolver& r) {
    Archive<A>::write_record(w, v.first, r.first);
    Archive<B>::write_record(w, v.second, r.second);
  }
  static View view(const std::uint8_t* p) noexcept { return View(p); }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos) {
    if (auto r = v.check<A>(pos); !r) return r;
    return v.check<B>(pos + Archive<A>::kSize);
  }
  static std::expected<std::pair<A, B>, Error> to_owned(View v)
    requires requires(typename Archive<A>::View a, typename Archive<B>::View b) {
      Archive<A>::to_owned(a);
      Archive<B>::to_owned(b);
    }
  {
    auto a = Archive<A>::to_owned(v.first());
    if (!a) return std::unexpected(a.error());
    auto b = Archive<B>::to_owned(v.second());
    if (!b) return std::unexpected(b.error());
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }
};

// ---------------------------------------------------------------------------------------------

// Map keys: texts are written as interned keys; other key types as themselves.
template <class K>
using MapKeyArchive = std::conditional_t<std::is_same_v<K, std::string>, Archive<KeyText>, Archive<K>>;

template <Archivable K, Archivable V>
class MapView {
 public:
  using KeyView = typename Archive<K>::View;
  using ValueView = typename Archive<V>::View;
  static constexpr std::uint32_t kEntry = Archive<K>::kSize + Archive<V>::kSize;

  MapView() = default;
  explicit MapView(const std::uint8_t* p) noexcept {
    count_ = load_le<std::uint32_t>(p + 4);
    if (count_ != 0) first_ = p + load_le<std::int32_t>(p);
  }
  std::uint32_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  KeyView key(std::uint32_t i) const noexcept { return Archive<K>::view(entry(i)); }
  ValueView value(std::uint32_t i) const noexcept { return Archive<V>::view(entry(i) + Archive<K>::kSize); }
  // Binary search over the (validated, strictly ascending) keys.
  template <class Q>
  std::optional<ValueView> find(const Q& q) const {
    std::uint32_t lo = 0, hi = count_;
    while (lo < hi) {
      std::uint32_t mid = lo + (hi - lo) / 2;
      auto c = key(mid) <=> q;
      if (c == 0) return value(mid);
      if (c < 0) lo = mid + 1;
      else hi = mid;
    }
    return std::nullopt;
  }

 private:
  const std::uint8_t* entry(std::uint32_t i) const noexcept { return first_ + static_cast<std::size_t>(i) * kEntry; }
  const std::uint8_t* first_ = nullptr;
  std::uint32_t count_ = 0;
};

template <Archivable K, Archivable V>
  requires std::three_way_comparable<typename Archive<K>::View>
struct Archive<std::map<K, V>> {
  static constexpr std::uint32_t kSize = 8;
  using Resolver = SeqResolver;
  using View = MapView<K, V>;
  using KeyArchive = MapKeyArchive<K>;
  static constexpr std::uint32_t kEntry = View::kEntry;

  static Resolver write_children(Writer& w, const std::map<K, V>& m) {
    if (m.size() > std::numeric_limits<std::uint32_t>::max()) {
      w.fail(Error::kTooLong);
      return {w.pos(), 0};
    }
    std::vector<std::pair<typename KeyArchive::Resolver, typename Archive<V>::Resolver>> rs;
    rs.reserve(m.size());
    for (const auto& [k, v] : m) {
      auto kr = KeyArchive::write_children(w, as_key(k));
      auto vr = Archive<V>::write_children(w, v);
      rs.emplace_back(std::move(kr), std::move(vr));
    }
    std::uint32_t at = w.pos();
    std::size_t i = 0;
    for (const auto& [k, v] : m) {
      KeyArchive::write_record(w, as_key(k), rs[i].first);
      Archive<V>::write_record(w, v, rs[i].second);
      ++i;
    }
    return {at, static_cast<std::uint32_t>(m.size())};
  }
  static void write_record(Writer& w, const std::map<K, V>&, const Resolver& r) { detail::write_seq_record(w, r); }
  static View view(const std::uint8_t* p) noexcept { return View(p); }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos) {
    if (auto r = detail::validate_seq<std::pair<K, V>>(v, pos); !r) return r;
    View m(v.at(pos));
    for (std::uint32_t i = 1; i < m.size(); ++i)
      if (!(m.key(i - 1) < m.key(i))) return std::unexpected(Error::kInvalidValue);
    return {};
  }
  static std::expected<std::map<K, V>, Error> to_owned(View v)
    requires requires(typename Archive<K>::View k, typename Archive<V>::View x) {
      Archive<K>::to_owned(k);
      Archive<V>::to_owned(x);
    }
  {
    std::map<K, V> out;
    for (std::uint32_t i = 0; i < v.size(); ++i) {
      auto k = Archive<K>::to_owned(v.key(i));
      if (!k) return std::unexpected(k.error());
      auto x = Archive<V>::to_owned(v.value(i));
      if (!x) return std::unexpected(x.error());
      out.emplace_hint(out.end(), std::move(*k), std::move(*x));
    }
    return out;
  }

 private:
  static decltype(auto) as_key(const K& k) {
    if constexpr (std::is_same_v<K, std::string>) {
      return KeyText{k};
    } else {
      return (k);
    }
  }
};

// ---------------------------------------------------------------------------------------------

// A complete archive of T carried inside another archive as a byte vector.
template <Archivable T>
struct Nested {
  std::vector<std::uint8_t> bytes;
};

template <Archivable T>
class NestedView {
 public:
  explicit NestedView(const std::uint8_t* p) noexcept : bytes_(VectorView<std::uint8_t>::from_record(p).bytes()) {}
  // The nested archive's bytes.
  Bytes bytes() const noexcept { return bytes_; }
  // The nested root; an error when the nested bytes are shorter than the root record.
  std::expected<typename Archive<T>::View, Error> root() const noexcept { return access_trusted<T>(bytes_); }

 private:
  Bytes bytes_;
};

template <Archivable T>
struct Archive<Nested<T>> {
  static constexpr std::uint32_t kSize = 8;
  using Resolver = SeqResolver;
  using View = NestedView<T>;
  static Resolver write_children(Writer& w, const Nested<T>& n) { return detail::write_elements<std::uint8_t>(w, n.bytes); }
  static void write_record(Writer& w, const Nested<T>&, const Resolver& r) { detail::write_seq_record(w, r); }
  static View view(const std::uint8_t* p) noexcept { return View(p); }
  // The nested bytes must lie in the buffer and form a valid archive of T on their own: its
  // references stay inside the nested range. Depth carries over; the nested walk gets its own
  // work budget and the outer one pays one unit per nested byte, so shared nested ranges
  // cannot multiply the work.
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos) {
    const auto count = load_le<std::uint32_t>(v.at(pos + 4));
    std::uint32_t first = 0;
    if (count != 0) {
      auto f = v.follow_array(pos, pos, count, 1);
      if (!f) return std::unexpected(f.error());
      first = *f;
    }
    if (auto c = v.charge(count); !c) return c;
    Bytes inner = count == 0 ? Bytes{} : v.buffer().subspan(first, count);
    auto root = root_pos<T>(inner);
    if (!root) return std::unexpected(root.error());
    if (auto d = v.descend(); !d) return d;
    Limits inner_limits = v.limits();
    inner_limits.max_depth -= v.depth();
    Validator nested(inner, inner_limits);
    auto r = nested.check<T>(*root);
    v.ascend();
    return r;
  }
  static std::expected<Nested<T>, Error> to_owned(View v) {
    return Nested<T>{std::vector<std::uint8_t>(v.bytes().begin(), v.bytes().end())};
  }
};

}  // namespace zelto::archive
