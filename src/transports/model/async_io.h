// The byte stream of one connection: TCP sockets, platform pipes and TLS sessions over another
// stream all take this form. Owned by whoever holds it; one task uses it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include "runtime/task.h"

namespace zelto::transports {

class AsyncIO {
 public:
  virtual ~AsyncIO() = default;
  // Fills a prefix of `buf` and yields its length; 0 is the end of the stream.
  virtual runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf) = 0;
  // Writes a prefix of `buf` and yields its length.
  virtual runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) = 0;
  virtual runtime::Task<std::expected<void, std::error_code>> flush() = 0;
  // Closes the write direction.
  virtual runtime::Task<std::expected<void, std::error_code>> shutdown() = 0;
  // Writes from several buffers in order; by default the first non-empty one alone.
  virtual runtime::Task<std::expected<std::size_t, std::error_code>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs);
  // Whether write_vectored writes more than one buffer at a time.
  virtual bool is_write_vectored() const { return false; }
};

using BoxedAsyncIO = std::unique_ptr<AsyncIO>;

// The error of a stream that ended before a whole buffer was read or written.
std::error_code unexpected_eof();

// Reads until `buf` is full; a stream that ends first gives unexpected_eof().
runtime::Task<std::expected<void, std::error_code>> read_exact(AsyncIO& io, std::span<std::uint8_t> buf);
// Writes the whole buffer; a write that takes nothing gives std::errc::broken_pipe.
runtime::Task<std::expected<void, std::error_code>> write_all(AsyncIO& io, std::span<const std::uint8_t> buf);

}  // namespace zelto::transports
