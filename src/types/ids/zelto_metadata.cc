/*
 * Walks and edits a flat byte block of key, length and value entries. Every step goes through
 * read_header, which accepts an entry only when it lies wholly within the bytes given, so a walk
 * stops at the end of the block or at the first unreadable entry. The cursor holds offsets and a
 * pointer to the vector, so the block must outlive it, and after an edit only the cursor that the
 * edit returns fits the block.
 */
#include "types/ids/zelto_metadata.h"

#include <bit>

#include "bev64/bev64.h"

namespace zelto::types {

std::optional<ZeltoMetadataEntryHeader> ZeltoMetadataEntry::read_header(std::span<const std::uint8_t> b) {
  std::size_t r = b.size();
  if (r < 2) return std::nullopt;
  std::uint8_t first = b[1];
  // Trailing zero bits in the first length byte count the length bytes that follow it: 0x07 has
  // none, 0x02 has one, and 0x00 stands for eight.
  std::size_t extra = first == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(first));
  if (extra + 2 > r) return std::nullopt;
  auto len = bev64::decode_slice(b.subspan(1, extra + 1));
  if (!len) return std::nullopt;
  std::size_t header = extra + 2;
  // Compare without forming header + n, which may not fit.
  if (len->first > r - header) return std::nullopt;
  return ZeltoMetadataEntryHeader{b[0], header, header + static_cast<std::size_t>(len->first)};
}

std::span<const std::uint8_t> ZeltoMetadataEntry::value() const {
  return std::span<const std::uint8_t>(*block_).subspan(value_offset(), end_ - value_offset());
}

std::optional<ZeltoMetadataEntry> ZeltoMetadataEntry::at(std::vector<std::uint8_t>& block, std::size_t offset) {
  if (offset > block.size()) return std::nullopt;
  auto h = read_header(std::span<const std::uint8_t>(block).subspan(offset));
  if (!h) return std::nullopt;
  return ZeltoMetadataEntry(block, offset, *h);
}

std::optional<ZeltoMetadataEntry> ZeltoMetadataEntry::next() && { return at(*block_, end_); }

std::optional<ZeltoMetadataEntry> ZeltoMetadataEntry::remove() && {
  block_->erase(block_->begin() + static_cast<std::ptrdiff_t>(start_), block_->begin() + static_cast<std::ptrdiff_t>(end_));
  return at(*block_, start_);
}

std::optional<ZeltoMetadataEntry> ZeltoMetadata::entries_mut() { return ZeltoMetadataEntry::at(bytes_, 0); }

std::optional<std::span<const std::uint8_t>> ZeltoMetadata::get_raw(std::uint8_t key) const {
  std::span<const std::uint8_t> all(bytes_);
  std::size_t p = 0;
  while (auto h = ZeltoMetadataEntry::read_header(all.subspan(p))) {
    if (h->key == key) return all.subspan(p + h->header_len, h->entry_len - h->header_len);
    // An entry is at least two bytes and ends within the block, so p grows on each turn and never
    // passes the end.
    p += h->entry_len;
  }
  return std::nullopt;
}

void ZeltoMetadata::remove_first(std::uint8_t key) {
  for (auto e = entries_mut(); e; e = std::move(*e).next()) {
    if (e->key() == key) {
      (void)std::move(*e).remove();
      return;
    }
  }
}

void ZeltoMetadata::patch_length(std::size_t at, std::uint64_t n) {
  std::uint8_t tmp[bev64::kMaxLen];
  std::size_t len = bev64::encode(n, tmp);
  bytes_[at] = tmp[0];
  // Moves the value up to make room. For n = 128 the placeholder becomes 0x02 and 0x80 is inserted
  // after it.
  if (len > 1) bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(at) + 1, tmp + 1, tmp + len);
}

}  // namespace zelto::types
