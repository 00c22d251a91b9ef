// The peer metadata block: a small, extensible byte block in which a peer announces facts
// about itself to the peers it links with. Entries are laid end to end: a one-byte key, the
// value length as BEV64 (minimal when written, any form when read) and the value bytes.
// Readers skip keys they do not know, and an unreadable tail is never interpreted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace zelto::types {

// One typed field of the block:
//   static constexpr std::uint8_t kKey;
//   std::expected<void, Error> encode(std::vector<std::uint8_t>& out) const;   // appends
//   static std::expected<F, Error> decode(std::span<const std::uint8_t> value);
template <class F>
concept ZeltoMetadataField = requires(const F& f, std::vector<std::uint8_t>& out, std::span<const std::uint8_t> in) {
  { F::kKey } -> std::convertible_to<std::uint8_t>;
  typename F::Error;
  { f.encode(out) } -> std::same_as<std::expected<void, typename F::Error>>;
  { F::decode(in) } -> std::same_as<std::expected<F, typename F::Error>>;
};

struct ZeltoMetadataEntryHeader {
  std::uint8_t key;
  std::size_t header_len;  // key byte and length bytes
  std::size_t entry_len;   // header and value
};

class ZeltoMetadata;

// A cursor on one entry of a block being edited; offsets are absolute within the block.
class ZeltoMetadataEntry {
 public:
  // The entry at the front of `bytes`; nothing when they do not hold a whole entry.
  static std::optional<ZeltoMetadataEntryHeader> read_header(std::span<const std::uint8_t> bytes);

  std::uint8_t key() const { return key_; }
  std::size_t start() const { return start_; }
  std::size_t value_offset() const { return start_ + header_len_; }
  std::size_t end() const { return end_; }
  std::span<const std::uint8_t> value() const;

  // The entry that starts at this one's end.
  std::optional<ZeltoMetadataEntry> next() &&;
  // Cuts this entry out (later bytes move up); the entry now at the same offset.
  std::optional<ZeltoMetadataEntry> remove() &&;

 private:
  friend class ZeltoMetadata;
  ZeltoMetadataEntry(std::vector<std::uint8_t>& block, std::size_t start, const ZeltoMetadataEntryHeader& h)
      : block_(&block), start_(start), header_len_(h.header_len), end_(start + h.entry_len), key_(h.key) {}
  static std::optional<ZeltoMetadataEntry> at(std::vector<std::uint8_t>& block, std::size_t offset);

  std::vector<std::uint8_t>* block_;
  std::size_t start_;
  std::size_t header_len_;
  std::size_t end_;
  std::uint8_t key_;
};

class ZeltoMetadata {
 public:
  ZeltoMetadata() = default;
  explicit ZeltoMetadata(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  // The value bytes of the first entry with `key`, nothing when no readable entry has it.
  std::optional<std::span<const std::uint8_t>> get_raw(std::uint8_t key) const;

  // Absent, or the field decoded from the first entry with its key (a decode error is
  // returned as it is; later entries with the same key are not consulted).
  template <ZeltoMetadataField F>
  std::optional<std::expected<F, typename F::Error>> get() const {
    auto raw = get_raw(F::kKey);
    if (!raw) return std::nullopt;
    return F::decode(*raw);
  }

  // Replaces the field's entry by a new one at the end of the block. On an encode error
  // nothing of the new entry remains (the old entry stays removed).
  template <ZeltoMetadataField F>
  std::expected<void, typename F::Error> set(const F& field) {
    remove_first(F::kKey);
    std::size_t s = bytes_.size();
    bytes_.push_back(F::kKey);
    bytes_.push_back(0x00);  // placeholder for the length
    auto r = field.encode(bytes_);
    if (!r) {
      bytes_.resize(s);
      return r;
    }
    patch_length(s + 1, bytes_.size() - (s + 2));
    return {};
  }

  std::optional<ZeltoMetadataEntry> entries_mut();

 private:
  void remove_first(std::uint8_t key);
  // Replaces the one-byte placeholder at `at` by the minimal BEV64 form of n.
  void patch_length(std::size_t at, std::uint64_t n);

  std::vector<std::uint8_t> bytes_;
};

}  // namespace zelto::types
