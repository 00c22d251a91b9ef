// The fragment protocol of the GATT data characteristic: a message of up to 256 fragments, each
// with a one-byte header (its index) or, for the first, three bytes (0, last index, message id).
// There is no length, checksum or end marker: a message is complete when all of its fragments
// are held.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zelto::transport_ble {

enum class FragmentationError : std::uint8_t {
  // A splitter with a maximum fragment length below 2.
  FragmentsTooSmall,
  // A message longer than the splitter's largest.
  DataTooLarge,
  // An empty fragment, or a first fragment shorter than its header.
  ParseError,
  // An assembler in an ordered mode got a fragment out of order.
  SkippedFragment,
};
// The variant name.
std::string_view fragmentation_error_name(FragmentationError e) noexcept;

// One fragment as read: the last index and message id come with a first fragment only.
struct ParsedFragment {
  std::optional<std::uint32_t> last_index;
  std::optional<std::uint32_t> message_id;
  std::span<const std::uint8_t> payload;
  std::uint32_t index = 0;
};

// The only header of the data characteristic.
struct SmallHeader {
  // Three bytes when the low byte of `index` is 0, else the index's low byte alone.
  static std::vector<std::uint8_t> header_for_fragment(std::uint32_t index, std::uint32_t last_index,
                                                       std::uint32_t message_id);
  static std::expected<ParsedFragment, FragmentationError> parse_fragment(std::span<const std::uint8_t> bytes);
  // 256·m − 258: m − 3 bytes in the first fragment and m − 1 in each of 255 more. Lengths below 3
  // leave no room in a first fragment and carry nothing.
  static std::size_t max_total_data_len(std::size_t max_fragment_length) noexcept;
  // 1 up to m − 3 bytes, then one more per m − 1 bytes begun.
  static std::uint32_t fragments_required(std::size_t len, std::size_t max_fragment_length) noexcept;
};

// Cuts one message into fragments of at most `max_fragment_length` bytes.
class Splitter {
 public:
  static std::expected<Splitter, FragmentationError> new_small(std::size_t max_fragment_length,
                                                               std::uint32_t message_id);

  // Replaces the message; one longer than `max_data_len()` is refused and the old one stays.
  std::expected<void, FragmentationError> load_data(std::vector<std::uint8_t> bytes);
  // Header then payload; none once the whole message was handed out (so never for an empty one).
  std::optional<std::vector<std::uint8_t>> next_fragment();
  // Starts the loaded message again from its first fragment, cut at a new length.
  void reset(std::size_t max_fragment_length);
  std::size_t max_data_len() const noexcept { return SmallHeader::max_total_data_len(max_fragment_length_); }
  // Whether bytes of the message are still to be cut.
  bool has_more() const noexcept { return offset_ < data_.size(); }
  std::uint32_t total() const noexcept { return total_; }

 private:
  Splitter(std::size_t max_fragment_length, std::uint32_t message_id)
      : max_fragment_length_(max_fragment_length), message_id_(message_id) {}
  std::vector<std::uint8_t> data_;
  std::size_t max_fragment_length_;
  std::size_t offset_ = 0;
  std::uint32_t message_id_;
  std::uint32_t index_ = 0;
  std::uint32_t total_ = 0;
};

// How an assembler treats a fragment that is not the next in order.
enum class Ordering : std::uint8_t {
  // Refused unless it is the next one (the first when nothing is held).
  Strict = 0,
  // As strict, but a first fragment starts the message again.
  StrictRestart = 1,
  // Taken in any order; what the transport uses.
  Unchecked = 2,
};

// Puts one message together from its fragments.
class Assembler {
 public:
  static Assembler new_small(Ordering ordering) { return Assembler(ordering); }

  // Takes one fragment; whether the message is now complete. A malformed fragment changes nothing.
  std::expected<bool, FragmentationError> parse_fragment(std::span<const std::uint8_t> bytes);
  // The payloads of a complete message in index order; none while incomplete. Keeps the fragments.
  std::optional<std::vector<std::uint8_t>> data() const;
  std::optional<std::uint32_t> message_id() const noexcept { return message_id_; }
  bool is_complete() const noexcept;

 private:
  explicit Assembler(Ordering ordering) : ordering_(ordering) {}
  std::optional<std::uint32_t> total_;
  std::optional<std::uint32_t> message_id_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> fragments_;
  Ordering ordering_;
};

}  // namespace zelto::transport_ble
