/*
 * Builds, copies and releases 40-byte buffer records whose vtable word decides how they are
 * handled: 0 means absent, an odd value means the content sits inside the record, and any other
 * value points to a table of retain and release functions. The factories pair each kind of memory
 * with its table, and clone, upgrade and drop then work through the table without asking which
 * factory made the record. Taking a record out of a wrapper leaves an empty inline one behind, so
 * its reference is released once. Retain and release find their counts at a fixed distance before
 * owner, which ties the header layouts to the factories.
 */
#include "movel_ffi/bytes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "movel_ffi/panic.h"
#include "movel_ffi/slice.h"

namespace zelto::movel_ffi {
namespace {

static_assert(sizeof(Bytes_t) == 40);
static_assert(alignof(BytesTable_t) >= 2, "the inline marker needs the lowest pointer bit");

// Reads the field as an integer, since in an inline record these bytes hold the length marker and
// not a valid pointer.
std::uintptr_t vtable_word(const Bytes_t& b) noexcept {
  std::uintptr_t w;
  std::memcpy(&w, &b.vtable, sizeof w);
  return w;
}

// ---- uniquely owned: owner = block, owner_info = length ----
void unique_release(const void* owner, std::uintptr_t owner_info) {
  // A length of 0 comes with a placeholder pointer that malloc never returned, so it must not
  // reach free.
  if (owner_info > 0) std::free(const_cast<void*>(owner));
}
// The null retain makes clone copy the content, which keeps this block with a single owner.
constinit const BytesTable_t kUniqueTable{nullptr, &unique_release};

// ---- shared block: three header words before the content ----
struct BlockHeader {
  std::atomic<std::uint64_t> strong;
  std::atomic<std::uint64_t> weak;
  std::uint64_t capacity;
};
static_assert(sizeof(BlockHeader) == 24);

// Valid only for an owner that is the first content byte, as copied_from_slice stores it; the
// header is the 24 bytes before it.
BlockHeader* block_header(const void* content) noexcept {
  return reinterpret_cast<BlockHeader*>(const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(content)) -
                                        sizeof(BlockHeader));
}
void block_retain(const void* owner, std::uintptr_t) {
  auto old = block_header(owner)->strong.fetch_add(1, std::memory_order_seq_cst);
  // fetch_add returns the count before the increment. Stopping at half the counter's range leaves
  // a wide margin before a wrap to 0 could free a block still in use.
  if (old >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) panic("reference count overflow");
}
void block_release(const void* owner, std::uintptr_t) {
  BlockHeader* h = block_header(owner);
  if (h->strong.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
  // The strong references together hold one weak count, given up by the last of them. Both counts
  // start at 1 and nothing here raises weak, so that last release frees the block.
  if (h->weak.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
  // The header was built by placement new in malloc memory, so it is destroyed by hand and freed
  // from its own start, not from the content pointer.
  h->~BlockHeader();
  std::free(h);
}
constinit const BytesTable_t kBlockTable{&block_retain, &block_release};

// ---- shared object: the strong count is two words before owner ----
struct SharedObject {
  std::atomic<std::uint64_t> strong;
  std::uint64_t weak;
  std::shared_ptr<const void> keep;  // owner points here
};
SharedObject* shared_object(const void* owner) noexcept {
  return reinterpret_cast<SharedObject*>(const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(owner)) -
                                         2 * sizeof(std::uint64_t));
}
void object_retain(const void* owner, std::uintptr_t) {
  auto old = shared_object(owner)->strong.fetch_add(1, std::memory_order_seq_cst);
  if (old >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) panic("reference count overflow");
}
void object_release(const void* owner, std::uintptr_t) {
  SharedObject* o = shared_object(owner);
  // Deleting the object destroys keep, which gives up the shared_ptr reference to the real owner.
  if (o->strong.fetch_sub(1, std::memory_order_seq_cst) == 1) delete o;
}
constinit const BytesTable_t kObjectTable{&object_retain, &object_release};

std::string list_of_numbers(std::span<const std::uint8_t> data) {
  std::string out = "[";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(data[i]);
  }
  out += "]";
  return out;
}

}  // namespace

bool bytes_is_absent(const Bytes_t& b) noexcept { return vtable_word(b) == 0; }

Bytes_t bytes_absent() noexcept {
  Bytes_t b;
  std::memset(&b, 0, sizeof b);
  return b;
}

namespace {
Bytes_t inline_record(std::span<const std::uint8_t> bytes) noexcept {
  Bytes_t raw;
  auto* rec = reinterpret_cast<std::uint8_t*>(&raw);
  // Zeroing first gives equal contents byte-identical records, with no stray stack bytes in the
  // unused part.
  std::memset(rec, 0, sizeof raw);
  if (!bytes.empty()) std::memcpy(rec, bytes.data(), bytes.size());
  // The marker is the length doubled plus 1: 5 bytes give 11 and 32 give 65. It is the vtable
  // field's first byte, the lowest one on a little-endian machine, so the odd value is what
  // is_inline tests.
  rec[kBytesInlineCapacity] = static_cast<std::uint8_t>(bytes.size() * 2 + 1);
  return raw;
}
}  // namespace

Bytes::Bytes() noexcept : raw_(inline_record({})) {}

Bytes::Bytes(Bytes&& o) noexcept : raw_(o.raw_) { o.raw_ = inline_record({}); }

Bytes& Bytes::operator=(Bytes&& o) noexcept {
  // On a self-move, drop would release the very buffer that is then kept.
  if (this != &o) {
    drop();
    raw_ = o.raw_;
    o.raw_ = inline_record({});
  }
  return *this;
}

Bytes::~Bytes() { drop(); }

void Bytes::drop() noexcept {
  // Both tests must come before the table is touched: an inline or absent record has no table to
  // read.
  if (is_inline() || bytes_is_absent(raw_)) return;
  if (raw_.vtable->release != nullptr) raw_.vtable->release(raw_.owner, raw_.owner_info);
}

bool Bytes::is_inline() const noexcept { return (vtable_word(raw_) & 1u) != 0; }
bool Bytes::has_retain() const noexcept {
  return !is_inline() && !bytes_is_absent(raw_) && raw_.vtable->retain != nullptr;
}
bool Bytes::has_release() const noexcept {
  return !is_inline() && !bytes_is_absent(raw_) && raw_.vtable->release != nullptr;
}

Bytes Bytes::inline_unchecked(std::span<const std::uint8_t> bytes) noexcept { return Bytes(inline_record(bytes)); }

Bytes Bytes::copied_from_slice(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kBytesInlineCapacity) return inline_unchecked(bytes);
  // Reached from 33 bytes up, where one allocation of 24 + 33 = 57 bytes holds header and content.
  void* mem = std::malloc(sizeof(BlockHeader) + bytes.size());
  if (mem == nullptr) panic("Allocation failed");
  auto* h = new (mem) BlockHeader{{1}, {1}, bytes.size()};
  auto* content = reinterpret_cast<std::uint8_t*>(h + 1);
  std::memcpy(content, bytes.data(), bytes.size());
  return Bytes(Bytes_t{content, bytes.size(), content,
                       reinterpret_cast<std::uintptr_t>(content + bytes.size()), &kBlockTable});
}

Bytes Bytes::borrowed(std::span<const std::uint8_t> bytes) noexcept {
  // With neither function set, drop does nothing and clone and upgrade make a copy.
  static constinit const BytesTable_t kBorrowedTable{nullptr, nullptr};
  return Bytes(Bytes_t{bytes.data(), bytes.size(), nullptr, 0, &kBorrowedTable});
}

Bytes Bytes::from_vector(std::vector<std::uint8_t>&& bytes) {
  std::size_t n = bytes.size();
  // The content moves to a malloc block because unique_release hands it to free, which must not be
  // given a vector's own storage.
  auto* block = static_cast<std::uint8_t*>(n ? std::malloc(n) : nullptr);
  if (n && block == nullptr) throw std::bad_alloc();
  if (n) std::memcpy(block, bytes.data(), n);
  bytes = {};
  // An empty vector owns nothing: owner_info 0 tells release to free nothing.
  const std::uint8_t* start = n ? block : dangling<std::uint8_t>();
  return Bytes(Bytes_t{start, n, start, n, &kUniqueTable});
}

Bytes Bytes::from_shared(std::shared_ptr<const void> owner, std::span<const std::uint8_t> content) {
  auto* o = new SharedObject{{1}, 1, std::move(owner)};
  // owner is the address of keep, not of the object, because shared_object counts back from there.
  return Bytes(Bytes_t{content.data(), content.size(), &o->keep, 0, &kObjectTable});
}

Bytes_t Bytes::into_raw() && noexcept {
  Bytes_t r = raw_;
  raw_ = inline_record({});
  return r;
}

std::span<const std::uint8_t> Bytes::as_slice() const noexcept {
  if (is_inline()) {
    auto* rec = reinterpret_cast<const std::uint8_t*>(&raw_);
    // The shift drops the marker bit: 65 >> 1 is 32.
    return {rec, static_cast<std::size_t>(rec[kBytesInlineCapacity] >> 1)};
  }
  return {raw_.start, raw_.len};
}

Bytes Bytes::clone() const {
  if (is_inline()) return Bytes(raw_);
  if (has_retain()) {
    // The count goes up before the second record exists, so each record has a reference of its own
    // to release.
    raw_.vtable->retain(raw_.owner, raw_.owner_info);
    return Bytes(raw_);
  }
  return copied_from_slice(as_slice());
}

Bytes Bytes::upgrade() && {
  // A release function is what tells an owning buffer from a view here, so uniquely owned blocks
  // pass through uncopied.
  if (is_inline() || has_release()) return std::move(*this);
  return copied_from_slice(as_slice());
}

std::string Bytes::debug(bool alternate) const {
  auto data = as_slice();
  if (!alternate) return list_of_numbers(data);
  // Below 40 bytes both flags print as true whatever the form; from 40 on they follow the table.
  bool small = data.size() < 40;
  bool owned = is_inline() || has_release() || small;
  bool shared = is_inline() || has_retain() || small;
  return "Bytes { data: " + list_of_numbers(data) + ", owned: " + (owned ? "true" : "false") +
         ", shared: " + (shared ? "true" : "false") + " }";
}

void drop_optional_bytes(const Bytes_t& raw) noexcept {
  if (bytes_is_absent(raw)) return;
  // The temporary wrapper dies at the end of this statement, and its destructor releases the
  // reference.
  Bytes::adopt(raw);
}

std::uint64_t bytes_strong_count_for_testing(const Bytes& b) noexcept {
  const Bytes_t& r = b.raw();
  if (b.is_inline() || bytes_is_absent(r)) return 0;
  // The count is read only behind a table defined here, since the memory before any other owner
  // has an unknown layout.
  if (r.vtable == &kBlockTable) return block_header(r.owner)->strong.load();
  if (r.vtable == &kObjectTable) return shared_object(r.owner)->strong.load();
  return 0;
}

CVec<slice_boxed_uint8_t> copy_byte_slices(std::span<const slice_ref_uint8_t> slices) {
  std::vector<slice_boxed_uint8_t> out;
  // With the room reserved, push_back cannot throw after into_c has given up ownership of a slice.
  // If a later copy throws, the guard frees those already in the vector.
  out.reserve(slices.size());
  struct Guard {
    std::vector<slice_boxed_uint8_t>& v;
    ~Guard() {
      for (auto s : v) free_slice_boxed(s);
    }
  } guard{out};
  for (const auto& s : slices) out.push_back(into_c(ByteSlice::copy_of({s.ptr, s.len})));
  return CVec<slice_boxed_uint8_t>::from_elements(std::move(out));
}

}  // namespace zelto::movel_ffi
