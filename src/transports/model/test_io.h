// In-memory byte streams for tests: one whose reads come from a byte vector (in chunks of at most
// `chunk` bytes) and whose writes land in another, either side able to fail; and a silent peer.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/channel.h"
#include "transports/model/async_io.h"

namespace zelto::transports::testing {

class MemoryIO final : public AsyncIO {
 public:
  explicit MemoryIO(std::vector<std::uint8_t> input = {}, std::size_t chunk = 4096)
      : input(std::move(input)), chunk(chunk) {}

  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf) override {
    ++reads;
    if (read_error) co_return std::unexpected(read_error);
    std::size_t n = std::min({buf.size(), input.size() - pos, chunk});
    if (n != 0) std::memcpy(buf.data(), input.data() + pos, n);
    pos += n;
    co_return n;
  }
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) override {
    if (write_error) co_return std::unexpected(write_error);
    std::size_t n = std::min(buf.size(), chunk);
    output.insert(output.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  runtime::Task<std::expected<void, std::error_code>> flush() override {
    ++flushes;
    if (flush_error) co_return std::unexpected(flush_error);
    co_return std::expected<void, std::error_code>{};
  }
  runtime::Task<std::expected<void, std::error_code>> shutdown() override {
    closed = true;
    co_return std::expected<void, std::error_code>{};
  }

  std::vector<std::uint8_t> input;
  std::size_t chunk;
  std::size_t pos = 0;
  std::vector<std::uint8_t> output;
  std::size_t reads = 0;
  std::size_t flushes = 0;
  bool closed = false;
  std::error_code read_error;
  std::error_code write_error;
  std::error_code flush_error;
};

// A peer that accepts every byte and never answers: a read waits forever.
class SilentIO final : public AsyncIO {
 public:
  SilentIO() {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<int>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t>) override {
    (void)co_await rx_->recv();
    co_return 0;
  }
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) override {
    co_return buf.size();
  }
  runtime::Task<std::expected<void, std::error_code>> flush() override { co_return std::expected<void, std::error_code>{}; }
  runtime::Task<std::expected<void, std::error_code>> shutdown() override {
    co_return std::expected<void, std::error_code>{};
  }

 private:
  std::optional<runtime::mpsc::Sender<int>> tx_;
  std::optional<runtime::mpsc::Receiver<int>> rx_;
};

}  // namespace zelto::transports::testing
