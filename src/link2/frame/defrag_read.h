#pragma once
// A stream's receive queue: the chunks QUIC delivered, in order, read as one byte sequence.
// Taking bytes that lie in the front chunk shares that chunk; only bytes spread over several
// chunks are gathered, once, into a new buffer.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "link2/frame/shared_bytes.h"

namespace zelto::link2::frame {

class DefragRead {
 public:
  void push(SharedBytes chunk);
  std::size_t size() const { return total_; }
  bool empty() const { return total_ == 0; }
  // Drops every queued byte.
  void clear() {
    chunks_.clear();
    total_ = 0;
  }

  // The first n bytes (at most what is queued) as one buffer, removed from the queue.
  SharedBytes take(std::size_t n);
  // Drops n bytes from the front; n beyond what is queued is a programming error.
  void advance(std::size_t n);
  // Copies up to out.size() bytes from the front without removing them; how many were copied.
  std::size_t peek(std::span<std::uint8_t> out) const;

 private:
  std::deque<SharedBytes> chunks_;
  std::size_t total_ = 0;
};

}  // namespace zelto::link2::frame
