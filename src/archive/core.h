// Zero-copy archives: the byte-level core shared by every archived type.
//
// Format rules (binding for every writer and reader of this system and its peers):
//  - little-endian integers, IEEE-754 floats stored bit for bit, no alignment, no padding;
//  - references are signed 32-bit offsets counted from a base position (normally the
//    reference's own first byte) to the first byte of the target;
//  - every position lies below 2^32;
//  - targets are written before the records that refer to them, and the root record is the
//    last thing in the buffer: a reader finds it at `size - Archive<Root>::kSize`.
//
// Archives arrive from peers. A buffer is read in place only after `Validator` has walked the
// whole archive from its root and checked every offset, length, count and nesting level
// against the buffer (`access<T>`). Views then read with unaligned-safe loads (memcpy) and
// never leave the buffer. `access_trusted<T>` skips the walk; it is meant only for bytes this
// system wrote itself and protects by other means (hashes), and still refuses a buffer shorter
// than its root.
//
// Extending: a type becomes archivable by specialising `Archive<T>`:
//
//   template <> struct Archive<T> {
//     static constexpr std::uint32_t kSize = ...;       // bytes of the fixed record, > 0
//     using Resolver = ...;                              // what write_children hands to write_record
//     static Resolver write_children(Writer&, const T&); // out-of-line data, appended at the end
//     static void write_record(Writer&, const T&, const Resolver&);  // exactly kSize bytes
//     using View = ...;                                  // in-place accessor
//     static View view(const std::uint8_t* record);      // record points at kSize valid bytes
//     static std::expected<void, Error> validate(Validator&, std::uint32_t pos);
//     // optional: static std::expected<T, Error> to_owned(View);
//     // optional: static constexpr bool kAnyBytesValid = true;  (validate is a no-op)
//   };
//
// `validate` receives the position of a record whose kSize bytes are already known to lie in
// the buffer; it checks everything the record refers to through the Validator's helpers,
// which bound depth and total work. Writing is two-phase because records embed their
// children's records inline: first every child's out-of-line data (write_children), then the
// records, one after another (write_record), so a record's position is the writer's position
// when write_record starts. Writer errors are sticky (see Writer).
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zelto::archive {

using Bytes = std::span<const std::uint8_t>;

enum class Error : std::uint8_t {
  // Reading.
  kTruncated,     // buffer shorter than the root record (or than a nested archive's root)
  kOutOfBounds,   // an offset or length leads outside the buffer
  kOverflow,      // a count times its element size, or a position plus a length, overflows
  kTooDeep,       // references nested deeper than the validator's limit
  kTooMuchWork,   // more references than the validator's work budget for this buffer
  kInvalidValue,  // a tag, flag, order or text that the type does not allow
  kBufferTooLarge,  // a buffer of 2^32 bytes or more cannot hold positions of 32 bits
  // Writing.
  kArchiveTooLarge,  // a position would reach the writer's size limit (at most 2^32 - 1)
  kOffsetTooLarge,   // a relative offset does not fit 32 signed bits
  kTooLong,          // a text, byte string or count too long for its archived form
  kUnsupported,      // the value cannot be archived (the writing type says why in its docs)
};

// Fixed English sentence for an error.
std::string_view message(Error e) noexcept;
// Variant name, for debug text.
std::string_view name(Error e) noexcept;

// ---------------------------------------------------------------------------------------------
// Little-endian loads and stores at any address.

template <class T>
concept LeScalar = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && (sizeof(T) <= 8);

template <LeScalar T>
inline T load_le(const std::uint8_t* p) noexcept {
  if constexpr (std::is_floating_point_v<T>) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    return std::bit_cast<T>(load_le<U>(p));
  } else {
    T v;
    std::memcpy(&v, p, sizeof(T));
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
    return v;
  }
}

template <LeScalar T>
inline void store_le(std::uint8_t* p, T v) noexcept {
  if constexpr (std::is_floating_point_v<T>) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    store_le<U>(p, std::bit_cast<U>(v));
  } else {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
    std::memcpy(p, &v, sizeof(T));
  }
}

// ---------------------------------------------------------------------------------------------

template <class T>
struct Archive;  // specialised per archivable type

struct NoResolver {};

// Optional interner for object and map keys, installed on a writer by the serialisers that
// intern (see arkv_interned_str). Lookup and insertion always come in pairs: a missed lookup
// is followed by exactly one insertion of the same key once its bytes are written.
class KeyInterner {
 public:
  virtual std::optional<std::uint32_t> lookup(std::string_view key) = 0;
  virtual void insert(std::string_view key, std::uint32_t pos) = 0;

 protected:
  ~KeyInterner() = default;
};

// Appends an archive front to back. The first failure sticks: later writes still run (they
// write placeholders) but `finish` returns the first error, and the partial output is
// discarded. Callers that do expensive work may check `ok()` to stop early.
class Writer {
 public:
  // Largest buffer a writer produces: every position stays below 2^32.
  static constexpr std::uint64_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

  Writer() = default;
  // Reuses `buffer`'s capacity (its content is cleared). `max_size` lowers the size limit.
  explicit Writer(std::vector<std::uint8_t> buffer, std::uint64_t max_size = kMaxSize);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = default;
  virtual ~Writer() = default;

  // Current end of the output: the position of the next byte written.
  std::uint32_t pos() const noexcept { return static_cast<std::uint32_t>(buf_.size()); }
  bool ok() const noexcept { return !failed_; }
  Error error() const noexcept { return error_; }
  // Records `e` unless an earlier error is already recorded.
  void fail(Error e) noexcept;

  // Appends bytes and returns the position of the first one.
  std::uint32_t append(Bytes bytes);
  std::uint32_t append(std::string_view text) {
    return append(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void put_zeros(std::size_t n);
  void put_u8(std::uint8_t v) { put(v); }
  void put_bool(bool v) { put(static_cast<std::uint8_t>(v ? 1 : 0)); }
  template <LeScalar T>
  void put(T v) {
    std::uint8_t b[sizeof(T)];
    store_le(b, v);
    append(Bytes(b, sizeof(T)));
  }
  // Writes the signed 32-bit offset from `base` to `target`. `base` is normally the offset's
  // own position, which is `pos()` when the offset is appended now.
  void put_offset(std::uint32_t target, std::uint32_t base);
  void put_offset(std::uint32_t target) { put_offset(target, pos()); }

  // Interner for keys of 9 to 23 bytes (none by default: keys are written anew each time).
  KeyInterner* key_interner() const noexcept { return key_interner_; }
  void set_key_interner(KeyInterner* interner) noexcept { key_interner_ = interner; }

  const std::vector<std::uint8_t>& data() const noexcept { return buf_; }
  // The archive, or the first error.
  std::expected<std::vector<std::uint8_t>, Error> finish() &&;

 private:
  bool reserve_room(std::size_t n);

  std::vector<std::uint8_t> buf_;
  std::uint64_t max_size_ = kMaxSize;
  KeyInterner* key_interner_ = nullptr;
  bool failed_ = false;
  Error error_ = Error::kArchiveTooLarge;
};

struct Limits {
  // References followed from the root to the deepest target.
  std::uint32_t max_depth = 256;
  // Work budget: references followed plus elements visited, at most
  // `work_per_byte * size + work_base`. A tree-shaped archive needs at most about one unit per
  // byte (every reference and element occupies bytes of its own); shared targets (interned
  // ids, dots, keys) cost a few units more per reference. The budget keeps hostile archives
  // whose references overlap from costing more than linear time.
  std::uint32_t work_per_byte = 8;
  std::uint32_t work_base = 4096;
};

class Validator;

template <class T>
concept Archivable = requires {
  { Archive<T>::kSize } -> std::convertible_to<std::uint32_t>;
  typename Archive<T>::View;
  typename Archive<T>::Resolver;
};

template <class T>
constexpr bool any_bytes_valid() {
  if constexpr (requires { Archive<T>::kAnyBytesValid; }) {
    return Archive<T>::kAnyBytesValid;
  } else {
    return false;
  }
}

// Walks an archive and checks it against its buffer before anything is read in place.
class Validator {
 public:
  explicit Validator(Bytes buffer, Limits limits = {});

  Bytes buffer() const noexcept { return buf_; }
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(buf_.size()); }
  const std::uint8_t* at(std::uint32_t pos) const noexcept { return buf_.data() + pos; }

  // [pos, pos + len) lies inside the buffer.
  std::expected<void, Error> check_range(std::uint64_t pos, std::uint64_t len) const noexcept;

  // Loads a scalar at `pos` (range checked).
  template <LeScalar T>
  std::expected<T, Error> load(std::uint32_t pos) const noexcept {
    if (auto r = check_range(pos, sizeof(T)); !r) return std::unexpected(r.error());
    return load_le<T>(at(pos));
  }

  // Reads the signed 32-bit offset stored at `offset_pos`, adds it to `base` and checks that
  // `len` bytes starting there lie inside the buffer. Returns the target position. Counts one
  // unit of work.
  std::expected<std::uint32_t, Error> follow(std::uint32_t offset_pos, std::uint32_t base,
                                             std::uint64_t len) noexcept;
  // As `follow` for `count` elements of `elem_size` bytes, without overflow.
  std::expected<std::uint32_t, Error> follow_array(std::uint32_t offset_pos, std::uint32_t base,
                                                   std::uint64_t count,
                                                   std::uint64_t elem_size) noexcept;

  // Validates a T record at `pos` (range checked here). No depth is added: records embedded in
  // records only nest as deep as their types do.
  template <Archivable T>
  std::expected<void, Error> check(std::uint32_t pos) {
    if (auto r = check_range(pos, Archive<T>::kSize); !r) return r;
    if constexpr (any_bytes_valid<T>()) {
      return {};
    } else {
      return Archive<T>::validate(*this, pos);
    }
  }

  // Follows the offset at `offset_pos` (measured from `base`) to a T record and validates it
  // one level deeper.
  template <Archivable T>
  std::expected<std::uint32_t, Error> check_target(std::uint32_t offset_pos, std::uint32_t base) {
    auto target = follow(offset_pos, base, Archive<T>::kSize);
    if (!target) return target;
    if constexpr (!any_bytes_valid<T>()) {
      auto d = descend();
      if (!d) return std::unexpected(d.error());
      auto r = Archive<T>::validate(*this, *target);
      ascend();
      if (!r) return std::unexpected(r.error());
    }
    return target;
  }

  // Follows the offset at `offset_pos` (from `base`) to `count` consecutive T records and
  // validates each one level deeper. `count == 0` follows nothing (the offset of an empty
  // sequence is never used). Returns the position of the first element (0 when empty).
  template <Archivable T>
  std::expected<std::uint32_t, Error> check_elements(std::uint32_t offset_pos, std::uint32_t base,
                                                     std::uint64_t count) {
    if (count == 0) return 0u;
    auto first = follow_array(offset_pos, base, count, Archive<T>::kSize);
    if (!first) return first;
    if constexpr (!any_bytes_valid<T>()) {
      if (auto w = charge(count); !w) return std::unexpected(w.error());
      auto d = descend();
      if (!d) return std::unexpected(d.error());
      for (std::uint64_t i = 0; i < count; ++i) {
        auto r = Archive<T>::validate(*this, *first + static_cast<std::uint32_t>(i * Archive<T>::kSize));
        if (!r) {
          ascend();
          return std::unexpected(r.error());
        }
      }
      ascend();
    }
    return first;
  }

  // Enters one more level of references; fails beyond the depth limit. Pair with `ascend`.
  std::expected<void, Error> descend() noexcept;
  void ascend() noexcept { --depth_; }
  std::uint32_t depth() const noexcept { return depth_; }
  const Limits& limits() const noexcept { return limits_; }
  // Spends `units` of the work budget.
  std::expected<void, Error> charge(std::uint64_t units) noexcept;

 private:
  Bytes buf_;
  Limits limits_;
  std::uint32_t depth_ = 0;
  std::uint64_t work_left_;
};

// ---------------------------------------------------------------------------------------------
// Writing and reading whole archives.

// Writes `value`'s out-of-line data and then its record; returns the record's position.
template <Archivable T>
std::uint32_t write(Writer& w, const T& value) {
  auto resolver = Archive<T>::write_children(w, value);
  std::uint32_t at = w.pos();
  Archive<T>::write_record(w, value, resolver);
  return at;
}

// A complete archive whose root is `value`.
template <Archivable T>
std::expected<std::vector<std::uint8_t>, Error> to_archive(const T& value) {
  Writer w;
  write(w, value);
  return std::move(w).finish();
}

// Position of the root record of type T in `buffer`.
template <Archivable T>
std::expected<std::uint32_t, Error> root_pos(Bytes buffer) noexcept {
  if (buffer.size() > Writer::kMaxSize) return std::unexpected(Error::kBufferTooLarge);
  if (buffer.size() < Archive<T>::kSize) return std::unexpected(Error::kTruncated);
  return static_cast<std::uint32_t>(buffer.size() - Archive<T>::kSize);
}

// Checks the whole archive rooted at the end of `buffer` as a T.
template <Archivable T>
std::expected<void, Error> validate(Bytes buffer, Limits limits = {}) {
  auto root = root_pos<T>(buffer);
  if (!root) return std::unexpected(root.error());
  Validator v(buffer, limits);
  return v.check<T>(*root);
}

// The validated root view of an archive from outside.
template <Archivable T>
std::expected<typename Archive<T>::View, Error> access(Bytes buffer, Limits limits = {}) {
  auto root = root_pos<T>(buffer);
  if (!root) return std::unexpected(root.error());
  Validator v(buffer, limits);
  if (auto r = v.check<T>(*root); !r) return std::unexpected(r.error());
  return Archive<T>::view(buffer.data() + *root);
}

// The root view without walking the archive. Only for archives this system wrote itself and
// whose integrity is established otherwise (for instance by a digest): a corrupt buffer read
// this way can lead views outside it.
template <Archivable T>
std::expected<typename Archive<T>::View, Error> access_trusted(Bytes buffer) noexcept {
  auto root = root_pos<T>(buffer);
  if (!root) return std::unexpected(root.error());
  return Archive<T>::view(buffer.data() + *root);
}

// Validates and converts the archive's root into an owned T.
template <Archivable T>
  requires requires(typename Archive<T>::View v) { Archive<T>::to_owned(v); }
std::expected<T, Error> from_archive(Bytes buffer, Limits limits = {}) {
  auto view = access<T>(buffer, limits);
  if (!view) return std::unexpected(view.error());
  return Archive<T>::to_owned(*view);
}

// ---------------------------------------------------------------------------------------------
// Scalars: stored little-endian in sizeof(T) bytes; bool as one byte 00 or 01.

template <LeScalar T>
struct Archive<T> {
  static constexpr std::uint32_t kSize = sizeof(T);
  static constexpr bool kAnyBytesValid = true;
  using Resolver = NoResolver;
  using View = T;
  static Resolver write_children(Writer&, const T&) { return {}; }
  static void write_record(Writer& w, const T& v, const Resolver&) { w.put(v); }
  static View view(const std::uint8_t* p) noexcept { return load_le<T>(p); }
  static std::expected<void, Error> validate(Validator&, std::uint32_t) { return {}; }
  static std::expected<T, Error> to_owned(View v) { return v; }
};

template <>
struct Archive<bool> {
  static constexpr std::uint32_t kSize = 1;
  using Resolver = NoResolver;
  using View = bool;
  static Resolver write_children(Writer&, const bool&) { return {}; }
  static void write_record(Writer& w, const bool& v, const Resolver&) { w.put_bool(v); }
  static View view(const std::uint8_t* p) noexcept { return *p != 0; }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos) {
    if (*v.at(pos) > 1) return std::unexpected(Error::kInvalidValue);
    return {};
  }
  static std::expected<bool, Error> to_owned(View v) { return v; }
};

}  // namespace zelto::archive
