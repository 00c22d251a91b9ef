/*
 * Hands received bytes out front first. push, take and advance change total_ together with
 * chunks_, and push drops empty chunks, so a non-zero total_ means that the front chunk exists and
 * holds bytes. peek copies without changing either, so a caller can look at a header before
 * removing it.
 */
#include "link2/frame/defrag_read.h"

#include <algorithm>
#include <cstring>

#include "logging/panic.h"

namespace zelto::link2::frame {

void DefragRead::push(SharedBytes chunk) {
  if (chunk.empty()) return;
  total_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

SharedBytes DefragRead::take(std::size_t n) {
  n = std::min(n, total_);
  if (n == 0) return {};
  SharedBytes& front = chunks_.front();
  if (n <= front.size()) {
    SharedBytes out;
    // A used-up chunk is popped, so no empty one stays in front.
    if (n == front.size()) {
      out = std::move(front);
      chunks_.pop_front();
    } else {
      out = front.slice(0, n);
      front.advance(n);
    }
    total_ -= n;
    return out;
  }
  std::vector<std::uint8_t> gathered;
  gathered.reserve(n);
  std::size_t left = n;
  while (left > 0) {
    SharedBytes& c = chunks_.front();
    // With chunks of 3 and 2 bytes and n = 4, k is 3 and the first chunk is popped, then 1 and the
    // second is shortened.
    std::size_t k = std::min(left, c.size());
    auto s = c.span().first(k);
    gathered.insert(gathered.end(), s.begin(), s.end());
    if (k == c.size()) {
      chunks_.pop_front();
    } else {
      c.advance(k);
    }
    left -= k;
  }
  total_ -= n;
  return SharedBytes(std::move(gathered));
}

void DefragRead::advance(std::size_t n) {
  if (n > total_) zelto::panic("Advanced a receive queue past the bytes it holds.");
  total_ -= n;
  while (n > 0) {
    SharedBytes& c = chunks_.front();
    if (n >= c.size()) {
      n -= c.size();
      chunks_.pop_front();
    } else {
      c.advance(n);
      n = 0;
    }
  }
}

std::size_t DefragRead::peek(std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  for (const auto& c : chunks_) {
    if (done == out.size()) break;
    std::size_t k = std::min(out.size() - done, c.size());
    std::memcpy(out.data() + done, c.data(), k);
    done += k;
  }
  return done;
}

}  // namespace zelto::link2::frame
