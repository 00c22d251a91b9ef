/*
 * Turns record letters into one-byte path segments and moves raw single records to and from the
 * metadata table under them.
 */
#include "sync_docs/metadata/database/paths.h"

#include <array>

namespace zelto::sync_docs::metadata::paths {
namespace {
// Each element equals its own index, so a one-byte span into the table spells the letter.
constexpr std::array<std::uint8_t, 128> kAscii = [] {
  std::array<std::uint8_t, 128> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
  return a;
}();
}  // namespace

std::span<const std::uint8_t> letter_segment(char letter) noexcept {
  // The mask keeps the index below 128; 'p' (0x70) selects element 112.
  return std::span<const std::uint8_t>(&kAscii[static_cast<std::uint8_t>(letter) & 0x7F], 1);
}

}  // namespace zelto::sync_docs::metadata::paths

namespace zelto::sync_docs::metadata {

runtime::Task<MetadataResult<std::optional<std::vector<std::uint8_t>>>> get_single_raw(Transaction& txn, char letter) {
  const auto& meta = txn.documents_meta();
  // Without a metadata table, a read reports an absent record, not an error.
  if (!meta) co_return std::optional<std::vector<std::uint8_t>>();
  co_return co_await meta->get_raw(txn.backend(), paths::letter_path(letter));
}

runtime::Task<MetadataResult<void>> put_single_raw(Transaction& txn, char letter, std::span<const std::uint8_t> bytes) {
  const auto& meta = txn.documents_meta_mut();
  co_return co_await meta.put_raw(txn.write_backend(), paths::letter_path(letter), bytes);
}

}  // namespace zelto::sync_docs::metadata
