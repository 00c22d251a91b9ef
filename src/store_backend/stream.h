#pragma once
// Stream<T>: the asynchronous, ordered result of a backend read that can be long (range scans,
// multi-key reads, change scans, index scans).
//
// Items are std::expected<T, BackendError>. A failure while the stream is being produced is
// never swallowed: it reaches the consumer as the stream's last item, after every value the
// producer delivered before it, so a consumer can always tell a complete result from a cut one.
//
// Producers implement StreamSource<T>, which hands over values in batches (a backend that
// produces rows on another thread sends whole batches; an in-memory scan fills a batch from its
// snapshot). Consumers read one item at a time with next(), a batch at a time with
// next_batch(), or everything with collect(). Dropping a stream drops its source, which tells
// the producer that nobody reads any more.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "store_backend/error.h"

namespace zelto::store_backend {

// E is the error type of the items: BackendError for every backend stream; components that
// map a backend stream (the metadata folders) carry their own.
template <class T, class E = BackendError>
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Appends the next values to `out` (at least one) and returns true; returns false at the end;
  // returns the error that ends the stream. After false or an error it is not called again.
  // Values appended before an error are delivered before it.
  virtual runtime::Task<std::expected<bool, E>> fill(std::vector<T>& out) = 0;
};

template <class T, class E = BackendError>
class Stream {
 public:
  using Error = E;
  using Item = std::expected<T, E>;
  using Batch = std::expected<std::vector<T>, E>;

  // An empty stream.
  Stream() = default;
  explicit Stream(std::unique_ptr<StreamSource<T, E>> source) : source_(std::move(source)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // A stream of the given values, then `last_error` (if any) as its last item.
  static Stream from_values(std::vector<T> values, std::optional<E> last_error = std::nullopt) {
    Stream s;
    s.buf_ = std::move(values);
    s.error_ = std::move(last_error);
    return s;
  }
  // A stream whose only item is `error`.
  static Stream failed(E error) { return from_values({}, std::move(error)); }

  // The next item: a value, or an error (which is the last item); std::nullopt once the stream
  // has ended.
  //
  // Every so many items it first gives the runtime's other tasks a turn: a producer reads ahead,
  // so a walk over a long result seldom waits, and what a consumer does per item (decoding a
  // document, judging it against subscriptions) would otherwise hold its worker for the whole
  // walk, with a connection's keep-alives waiting behind it.
  runtime::Task<std::optional<Item>> next() {
    if (++items_since_turn_ == kItemsPerTurn) {
      items_since_turn_ = 0;
      co_await runtime::yield();
    }
    for (;;) {
      if (auto v = try_next_buffered()) co_return Item(std::move(*v));
      if (error_) {
        auto e = std::move(*error_);
        error_.reset();
        co_return Item(std::unexpect, std::move(e));
      }
      if (!source_) co_return std::nullopt;
      co_await refill();
    }
  }

  // The next values as one batch (what is buffered, else the producer's next batch), or the
  // error that ends the stream; std::nullopt once the stream has ended. Never an empty batch.
  runtime::Task<std::optional<Batch>> next_batch() {
    for (;;) {
      if (pos_ < buf_.size()) {
        std::vector<T> out;
        if (pos_ == 0) {
          out = std::move(buf_);
        } else {
          out.assign(std::make_move_iterator(buf_.begin() + static_cast<std::ptrdiff_t>(pos_)),
                     std::make_move_iterator(buf_.end()));
        }
        buf_.clear();
        pos_ = 0;
        co_return Batch(std::move(out));
      }
      if (error_) {
        auto e = std::move(*error_);
        error_.reset();
        co_return Batch(std::unexpect, std::move(e));
      }
      if (!source_) co_return std::nullopt;
      co_await refill();
    }
  }

  // Every remaining value in order, or the error that ended the stream.
  runtime::Task<std::expected<std::vector<T>, E>> collect() {
    std::vector<T> all;
    while (auto b = co_await next_batch()) {
      if (!*b) co_return std::unexpected(std::move(b->error()));
      if (all.empty()) {
        all = std::move(**b);
      } else {
        all.insert(all.end(), std::make_move_iterator((*b)->begin()), std::make_move_iterator((*b)->end()));
      }
    }
    co_return all;
  }

  // A value that is already buffered, without waiting; std::nullopt when none is (the stream
  // may still have more: call next()).
  std::optional<T> try_next_buffered() {
    if (pos_ < buf_.size()) {
      std::optional<T> v(std::move(buf_[pos_++]));
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return v;
    }
    return std::nullopt;
  }

  // Whether the stream has delivered its last item.
  bool is_finished() const noexcept { return pos_ >= buf_.size() && !error_ && !source_; }

 private:
  runtime::Task<void> refill() {
    buf_.clear();
    pos_ = 0;
    auto r = co_await source_->fill(buf_);
    if (!r) {
      error_ = std::move(r.error());
      source_.reset();
    } else if (!*r) {
      source_.reset();
    }
  }

  std::unique_ptr<StreamSource<T, E>> source_;
  std::vector<T> buf_;
  std::size_t pos_ = 0;
  std::optional<E> error_;  // delivered after the buffered values

  // Items handed out between two turns: a few milliseconds of a consumer's work at most.
  static constexpr std::size_t kItemsPerTurn = 64;
  std::size_t items_since_turn_ = 0;
};

}  // namespace zelto::store_backend
