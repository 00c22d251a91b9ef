// Snappy-framed streams from outside: the whole-buffer and the streaming readers agree on the
// content and on the verdict, and the content framed again reads back unchanged.
#include <algorithm>

#include "harness.h"
#include "snappy_frame/frame.h"

namespace {
using namespace zelto;

// Hands out its input in pieces of at most step bytes and returns 0 once nothing is left.
class SliceReader {
 public:
  SliceReader(std::span<const std::uint8_t> d, std::size_t step) : d_(d), step_(step) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) {
    std::size_t n = std::min({buf.size(), d_.size(), step_});
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(buf.data(), d_.data(), n);
    d_ = d_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t step_;
};

// 4 MiB, 4194304 bytes.
constexpr std::size_t kMaxOutput = std::size_t{4} << 20;
}  // namespace

ZELTO_FUZZ_TARGET(snappy_frame) {
  if (size < 1) return 0;
  // From 1 (byte 0) to 24736 (byte 255: 255 * 97 + 1); a step of 0 would look like the end of the
  // input at once.
  std::size_t step = (std::size_t{data[0]} * 97) % 70000 + 1;
  auto in = fuzz::bytes(data + 1, size - 1);
  auto whole = snappy_frame::decompress(in, kMaxOutput);

  snappy_frame::Reader<SliceReader> reader(SliceReader(in, step));
  std::vector<std::uint8_t> streamed;
  std::vector<std::uint8_t> buf(4096);
  std::optional<std::error_code> error;
  while (true) {
    auto n = reader.read(buf);
    if (!n) {
      error = n.error();
      break;
    }
    if (*n == 0) break;
    streamed.insert(streamed.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    // Checked after appending, so streamed can pass the cap by up to one buffer.
    if (streamed.size() > kMaxOutput) break;
  }
  if (whole) {
    FUZZ_CHECK_MSG(!error.has_value(), error->message());
    FUZZ_CHECK(streamed == *whole);
    auto again = snappy_frame::decompress(snappy_frame::compress(*whole), kMaxOutput);
    FUZZ_CHECK(again.has_value() && *again == *whole);
  } else if (whole.error() != snappy_frame::make_error_code(snappy_frame::Errc::kOutputTooLarge)) {
    // The loop may have stopped at the cap before reaching the bad bytes, so exceeding it without
    // an error is accepted too.
    FUZZ_CHECK_MSG(error.has_value() || streamed.size() > kMaxOutput, whole.error().message());
  }
  return 0;
}
