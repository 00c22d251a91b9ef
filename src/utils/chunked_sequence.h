// A sequence kept in shared chunks, so that a copy shares every chunk (it costs one pointer per
// chunk, not one per element) and a sequence made from another by a few edits copies only the
// elements of the chunks the edits fall in: the unchanged runs are appended with `append_range`,
// which shares the chunks they cover whole, and the new elements with `push_back`.
//
//   ChunkedSequence<int> next;
//   next.append_range(previous, 0, 10);                 // shares previous's chunks inside [0, 10)
//   next.push_back(42);                                 // element 10 replaced
//   next.append_range(previous, 11, previous.size());
//
// A chunk is never written once another sequence holds it: a sequence writes only into a last
// chunk it holds alone, and copies a shared last chunk before it adds to it. Reading one sequence
// from several threads is safe; writing one is the business of its one owner. Element i is found
// by halving over the chunks' ends.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace zelto::utils {

template <class T, std::size_t kChunk = 512>
class ChunkedSequence {
  static_assert(kChunk >= 2, "a chunk holds at least two elements");

 public:
  using value_type = T;
  using Chunk = std::vector<T>;
  using SharedChunk = std::shared_ptr<const Chunk>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return (*s_->chunks_[c_])[o_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++o_ == s_->chunks_[c_]->size()) {
        ++c_;
        o_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.c_ == b.c_ && a.o_ == b.o_;
    }

   private:
    friend class ChunkedSequence;
    const_iterator(const ChunkedSequence* s, std::size_t c) : s_(s), c_(c) {}
    const ChunkedSequence* s_ = nullptr;
    std::size_t c_ = 0;
    std::size_t o_ = 0;
  };
  using iterator = const_iterator;

  ChunkedSequence() = default;
  explicit ChunkedSequence(std::vector<T> items) {
    reserve(items.size());
    for (auto& item : items) push_back(std::move(item));
  }
  ChunkedSequence(std::initializer_list<T> items) {
    reserve(items.size());
    for (const auto& item : items) push_back(item);
  }

  std::size_t size() const noexcept { return ends_.empty() ? 0 : ends_.back(); }
  bool empty() const noexcept { return size() == 0; }
  const T& operator[](std::size_t i) const noexcept {
    const std::size_t c = chunk_of(i);
    return (*chunks_[c])[i - chunk_begin(c)];
  }
  const T& front() const noexcept { return chunks_.front()->front(); }
  const T& back() const noexcept { return chunks_.back()->back(); }
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, chunks_.size()); }

  // Room for `n` elements in all: the chunks' list, and the first chunk up to its full size.
  void reserve(std::size_t n) {
    chunks_.reserve(n / kChunk + 1);
    ends_.reserve(n / kChunk + 1);
    first_capacity_ = std::min(n, kChunk);
  }

  void push_back(T value) {
    Chunk* tail = writable_tail();
    if (tail == nullptr) {
      auto fresh = std::make_shared<Chunk>();
      if (chunks_.empty()) fresh->reserve(first_capacity_);
      tail = fresh.get();
      chunks_.push_back(std::move(fresh));
      ends_.push_back(size());
    }
    tail->push_back(std::move(value));
    ++ends_.back();
  }

  // Elements [begin, end) of `other` (within its size): the chunks that lie wholly inside are
  // shared, unless this sequence's last chunk and the next one together fit in one chunk (then
  // the next one's elements are copied, so that edits never leave a trail of small chunks); the
  // elements of the chunks the range cuts are copied.
  void append_range(const ChunkedSequence& other, std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    std::size_t c = other.chunk_of(begin);
    while (begin < end) {
      const std::size_t first = other.chunk_begin(c);
      const std::size_t last = other.ends_[c];
      const std::size_t to = std::min(end, last);
      const Chunk& chunk = *other.chunks_[c];
      const bool whole = begin == first && to == last;
      if (whole && (chunks_.empty() || tail_size() + chunk.size() > kChunk)) {
        share(other.chunks_[c]);
      } else {
        for (std::size_t i = begin; i < to; ++i) push_back(chunk[i - first]);
      }
      begin = to;
      ++c;
    }
  }

  // Appends `chunk` as a chunk of its own, as it is, whatever the last chunk holds: for a
  // sequence kept chunk for chunk beside another. An empty chunk is left out.
  void append_chunk(SharedChunk chunk) {
    if (chunk && !chunk->empty()) share(std::move(chunk));
  }

  // The chunks, in order; none is empty.
  std::size_t chunk_count() const noexcept { return chunks_.size(); }
  const SharedChunk& chunk(std::size_t c) const noexcept { return chunks_[c]; }
  // The index of chunk c's first element.
  std::size_t chunk_begin(std::size_t c) const noexcept { return c == 0 ? 0 : ends_[c - 1]; }
  // The chunk that holds element i.
  std::size_t chunk_of(std::size_t i) const noexcept {
    return static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), i) - ends_.begin());
  }

 private:
  std::size_t tail_size() const noexcept { return chunks_.empty() ? 0 : chunks_.back()->size(); }

  void share(SharedChunk chunk) {
    const std::size_t n = chunk->size();
    chunks_.push_back(std::move(chunk));
    ends_.push_back(size() + n);
  }

  // The last chunk when more fits in it, made this sequence's own first if another holds it too.
  Chunk* writable_tail() {
    if (chunks_.empty() || chunks_.back()->size() >= kChunk) return nullptr;
    SharedChunk& tail = chunks_.back();
    if (tail.use_count() == 1) {
      // Whoever held it before has let go: its last reads of the chunk come before this write.
      std::atomic_thread_fence(std::memory_order_acquire);
      return const_cast<Chunk*>(tail.get());
    }
    auto own = std::make_shared<Chunk>();
    own->reserve(std::min(kChunk, 2 * tail->size()));
    own->assign(tail->begin(), tail->end());
    Chunk* out = own.get();
    tail = std::move(own);
    return out;
  }

  // Room for one chunk in place: most sequences (a statement's rows) fit in one, and then the
  // lists cost no allocation of their own.
  boost::container::small_vector<SharedChunk, 1> chunks_;
  // The index one past each chunk's last element.
  boost::container::small_vector<std::size_t, 1> ends_;
  std::size_t first_capacity_ = 0;
};

}  // namespace zelto::utils
