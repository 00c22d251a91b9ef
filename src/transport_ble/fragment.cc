/*
 * Cuts a message into numbered fragments of a limited length and joins such fragments again.
 * Splitter takes the bytes in load_data and gives out one fragment per next_fragment call until it
 * returns nothing. Assembler stores each received payload under its index until every index below
 * the announced total is held. Both use SmallHeader for the layout: the first fragment starts with
 * zero, the last index and the message id, a later one with just its index.
 */
#include "transport_ble/fragment.h"

#include <iterator>

namespace zelto::transport_ble {

std::string_view fragmentation_error_name(FragmentationError e) noexcept {
  switch (e) {
    case FragmentationError::FragmentsTooSmall:
      return "FragmentsTooSmall";
    case FragmentationError::DataTooLarge:
      return "DataTooLarge";
    case FragmentationError::ParseError:
      return "ParseError";
    case FragmentationError::SkippedFragment:
      return "SkippedFragment";
  }
  return "ParseError";
}

std::vector<std::uint8_t> SmallHeader::header_for_fragment(std::uint32_t index, std::uint32_t last_index,
                                                           std::uint32_t message_id) {
  if ((index & 0xFFU) == 0) {
    return {0x00, static_cast<std::uint8_t>(last_index), static_cast<std::uint8_t>(message_id)};
  }
  return {static_cast<std::uint8_t>(index)};
}

// The payload is a view into `bytes`, which must outlive the result. A lone nonzero byte parses as
// a fragment with an empty payload.
std::expected<ParsedFragment, FragmentationError> SmallHeader::parse_fragment(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(FragmentationError::ParseError);
  if (bytes[0] == 0) {
    if (bytes.size() < 3) return std::unexpected(FragmentationError::ParseError);
    return ParsedFragment{bytes[1], bytes[2], bytes.subspan(3), 0};
  }
  return ParsedFragment{std::nullopt, std::nullopt, bytes.subspan(1), bytes[0]};
}

// The last index travels in one byte, so 256 fragments are the limit: m - 3 bytes in the first and
// m - 1 in each of the other 255. For m = 20 that is 17 + 255 * 19 = 4862.
std::size_t SmallHeader::max_total_data_len(std::size_t m) noexcept { return m < 3 ? 0 : 256 * m - 258; }

std::uint32_t SmallHeader::fragments_required(std::size_t len, std::size_t m) noexcept {
  if (m < 3) return len == 0 ? 1 : 0;
  if (len <= m - 3) return 1;
  // The rest is divided by m - 1, rounding up: 50 bytes at m = 20 leave 33 after the first 17, so
  // 1 + (33 + 18) / 19 = 3 fragments.
  const std::size_t rest = len - (m - 3);
  return static_cast<std::uint32_t>(1 + (rest + (m - 2)) / (m - 1));
}

std::expected<Splitter, FragmentationError> Splitter::new_small(std::size_t max_fragment_length,
                                                                std::uint32_t message_id) {
  if (max_fragment_length < 2) return std::unexpected(FragmentationError::FragmentsTooSmall);
  return Splitter(max_fragment_length, message_id);
}

std::expected<void, FragmentationError> Splitter::load_data(std::vector<std::uint8_t> bytes) {
  if (bytes.size() > max_data_len()) return std::unexpected(FragmentationError::DataTooLarge);
  data_ = std::move(bytes);
  reset(max_fragment_length_);
  return {};
}

// Starts the loaded message again from its first byte, cut at the new length; the message id stays
// the same.
void Splitter::reset(std::size_t max_fragment_length) {
  max_fragment_length_ = max_fragment_length;
  offset_ = 0;
  index_ = 0;
  total_ = SmallHeader::fragments_required(data_.size(), max_fragment_length_);
}

std::optional<std::vector<std::uint8_t>> Splitter::next_fragment() {
  if (offset_ >= data_.size()) return std::nullopt;
  std::vector<std::uint8_t> fragment = SmallHeader::header_for_fragment(index_, total_ - 1, message_id_);
  // A length that leaves no room for payload could never finish the message: stop instead.
  if (fragment.size() >= max_fragment_length_) return std::nullopt;
  const std::size_t room = max_fragment_length_ - fragment.size();
  const std::size_t take = std::min(room, data_.size() - offset_);
  fragment.insert(fragment.end(), data_.begin() + static_cast<std::ptrdiff_t>(offset_),
                  data_.begin() + static_cast<std::ptrdiff_t>(offset_ + take));
  // Advancing by `room` may pass the end after a short last fragment, which the check at the top
  // treats as finished.
  offset_ += room;
  ++index_;
  return fragment;
}

std::expected<bool, FragmentationError> Assembler::parse_fragment(std::span<const std::uint8_t> bytes) {
  auto parsed = SmallHeader::parse_fragment(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const bool first = parsed->index == 0;
  if (ordering_ == Ordering::StrictRestart && first) fragments_.clear();
  if (ordering_ != Ordering::Unchecked) {
    // A checked order accepts index 0 when nothing is held, then exactly one more than the highest
    // index held, so a repeated fragment is refused too.
    const bool in_order =
        fragments_.empty() ? first : parsed->index == std::prev(fragments_.end())->first + 1;
    if (!in_order) return std::unexpected(FragmentationError::SkippedFragment);
  }
  if (first) {
    const std::uint32_t total = *parsed->last_index + 1;
    // Another message id, or the same message cut at another length (a retransmission after the
    // MTU changed): what is held belongs to another cut and would mix into this one.
    if ((message_id_ && parsed->message_id && *message_id_ != *parsed->message_id) ||
        (total_ && *total_ != total)) {
      fragments_.clear();
    }
    total_ = total;
    message_id_ = parsed->message_id;
  }
  // The payload is copied out of the caller's buffer; a repeated index that gets this far replaces
  // the earlier bytes.
  fragments_[parsed->index].assign(parsed->payload.begin(), parsed->payload.end());
  return is_complete();
}

bool Assembler::is_complete() const noexcept {
  if (!total_) return false;
  // Every index below the total; a stray index beyond it is no part of the message.
  const auto end = fragments_.lower_bound(*total_);
  // Keys are distinct, so an equal count means no gap: with a total of 3, indexes 0, 1, 2 and 7
  // count as 3 and complete the message.
  return static_cast<std::uint32_t>(std::distance(fragments_.begin(), end)) == *total_;
}

std::optional<std::vector<std::uint8_t>> Assembler::data() const {
  if (!is_complete()) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (auto it = fragments_.begin(); it != fragments_.lower_bound(*total_); ++it) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

}  // namespace zelto::transport_ble
