/*
 * Builds whole-buffer transfers out of single reads and writes that may move only part of the
 * data. Both loops shrink the span by what was moved, retry interrupted calls and return other
 * errors at once.
 */
#include "transports/model/async_io.h"

#include <string>

namespace zelto::transports {

namespace {
class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelto.stream"; }
  std::string message(int) const override { return "failed to fill whole buffer"; }
};
// Error codes point to their category and compare it by address, so there is one instance with
// static lifetime.
const StreamCategory kStreamCategory;
}  // namespace

std::error_code unexpected_eof() { return std::error_code(1, kStreamCategory); }

runtime::Task<std::expected<std::size_t, std::error_code>> AsyncIO::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
  for (auto b : bufs) {
    // May write less than the total: for buffers of 0, 3 and 5 bytes, at most 3.
    if (!b.empty()) co_return co_await write(b);
  }
  co_return std::size_t{0};
}

runtime::Task<std::expected<void, std::error_code>> read_exact(AsyncIO& io, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await io.read(buf);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      co_return std::unexpected(n.error());
    }
    if (*n == 0) co_return std::unexpected(unexpected_eof());
    buf = buf.subspan(*n);
  }
  co_return std::expected<void, std::error_code>{};
}

runtime::Task<std::expected<void, std::error_code>> write_all(AsyncIO& io, std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await io.write(buf);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      co_return std::unexpected(n.error());
    }
    // Without this check, a stream that accepts nothing would keep the loop running forever.
    if (*n == 0) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    buf = buf.subspan(*n);
  }
  co_return std::expected<void, std::error_code>{};
}

}  // namespace zelto::transports
