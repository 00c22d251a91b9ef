#include "multiplexer/framed_io.h"

#include <algorithm>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

namespace zelto::multiplexer {

namespace {

class StreamFramed final : public FramedIO {
 public:
  explicit StreamFramed(transports::BoxedAsyncIO io) : io_(std::move(io)), vectored_(io_->is_write_vectored()) {}

  runtime::Task<std::expected<std::optional<PhysicalConnMessage>, Error>> next() override {
    if (failed_) co_return std::optional<PhysicalConnMessage>{};
    for (;;) {
      if (!buf_.empty()) {
        auto m = decode_slice(buf_.data());
        if (m) {
          buf_.consume(m->second);
          co_return std::optional<PhysicalConnMessage>(std::move(m->first));
        }
        if (m.error().kind() != Error::Kind::IncompleteData) {
          failed_ = true;
          co_return std::unexpected(m.error());
        }
      }
      auto room = buf_.prepare(kReadChunk);
      auto n = co_await io_->read(room);
      if (!n) {
        buf_.commit(0);
        failed_ = true;
        co_return std::unexpected(Error::io(n.error()));
      }
      buf_.commit(*n);
      if (*n == 0) {
        failed_ = true;
        if (!buf_.empty()) co_return std::unexpected(Error::io(transports::unexpected_eof()));
        co_return std::optional<PhysicalConnMessage>{};
      }
    }
  }

  runtime::Task<std::expected<void, Error>> send(const PhysicalConnMessage& m) override {
    const auto* chunk = std::get_if<Chunk>(&m);
    if (chunk && vectored_ && chunk->data.size() >= kWriteByReference) {
      // The frame's head is buffered; its data stays in the message it is a slice of and goes to
      // the stream from there, in one vectored write with the heads around it.
      append_chunk_frame_head(*chunk, out_);
      held_.push_back(Held{out_.size(), chunk->data});
      held_bytes_ += chunk->data.size();
    } else if (auto e = encode_to_writer(m, out_); !e) {
      co_return std::unexpected(e.error());
    }
    if (out_.size() + held_bytes_ >= kWriteHighWater) co_return co_await write_out();
    co_return std::expected<void, Error>{};
  }

  runtime::Task<std::expected<void, Error>> flush() override {
    if (auto w = co_await write_out(); !w) co_return w;
    auto f = co_await io_->flush();
    if (!f) co_return std::unexpected(Error::io(f.error()));
    co_return std::expected<void, Error>{};
  }

  runtime::Task<std::expected<void, Error>> close() override {
    if (auto f = co_await flush(); !f) co_return f;
    auto s = co_await io_->shutdown();
    if (!s) co_return std::unexpected(Error::io(s.error()));
    co_return std::expected<void, Error>{};
  }

 private:
  runtime::Task<std::expected<void, Error>> write_out() {
    if (out_.empty() && held_.empty()) co_return std::expected<void, Error>{};
    Bytes pending = std::move(out_);
    out_.clear();
    std::vector<Held> held = std::move(held_);
    held_.clear();
    held_bytes_ = 0;
    if (held.empty()) {
      auto w = co_await transports::write_all(*io_, pending);
      if (!w) co_return std::unexpected(Error::io(w.error()));
      co_return std::expected<void, Error>{};
    }
    // The buffered bytes up to each held slice, the slice, and what follows the last one.
    std::vector<std::span<const std::uint8_t>> parts;
    parts.reserve(2 * held.size() + 1);
    std::size_t from = 0;
    const std::span<const std::uint8_t> buffered(pending);
    for (const auto& h : held) {
      parts.push_back(buffered.subspan(from, h.after - from));
      parts.push_back(h.data.span());
      from = h.after;
    }
    parts.push_back(buffered.subspan(from));
    std::span<std::span<const std::uint8_t>> left(parts);
    while (!left.empty()) {
      if (left.front().empty()) {
        left = left.subspan(1);
        continue;
      }
      auto n = co_await io_->write_vectored(left);
      if (!n) {
        if (n.error() == std::errc::interrupted) continue;
        co_return std::unexpected(Error::io(n.error()));
      }
      if (*n == 0) co_return std::unexpected(Error::io(std::make_error_code(std::errc::broken_pipe)));
      for (std::size_t done = *n; done > 0;) {
        const std::size_t step = std::min(done, left.front().size());
        left.front() = left.front().subspan(step);
        done -= step;
        if (left.front().empty()) left = left.subspan(1);
      }
    }
    co_return std::expected<void, Error>{};
  }

  // A chunk's data written from where it lies, after the buffered bytes before `after`.
  struct Held {
    std::size_t after;
    SharedBytes data;
  };

  transports::BoxedAsyncIO io_;
  tlv::codec::RecvBuffer buf_;
  Bytes out_;
  std::vector<Held> held_;
  std::size_t held_bytes_ = 0;
  bool vectored_;
  bool failed_ = false;
};

class PipeFramed final : public FramedIO {
 public:
  explicit PipeFramed(transports::BoxedMessagePipe pipe) : pipe_(std::move(pipe)) {}

  runtime::Task<std::expected<std::optional<PhysicalConnMessage>, Error>> next() override {
    auto r = co_await pipe_->receive();
    if (!r) co_return std::unexpected(Error::io(r.error()));
    if (!*r) co_return std::optional<PhysicalConnMessage>{};
    // A transport message carries one whole frame: a part of one is an error too.
    auto m = decode_slice(**r);
    if (!m) co_return std::unexpected(m.error());
    co_return std::optional<PhysicalConnMessage>(std::move(m->first));
  }

  runtime::Task<std::expected<void, Error>> send(const PhysicalConnMessage& m) override {
    auto s = co_await pipe_->send(encode_frame(m));
    if (!s) co_return std::unexpected(Error::io(s.error()));
    co_return std::expected<void, Error>{};
  }

  runtime::Task<std::expected<void, Error>> flush() override { co_return std::expected<void, Error>{}; }
  runtime::Task<std::expected<void, Error>> close() override { co_return std::expected<void, Error>{}; }

 private:
  transports::BoxedMessagePipe pipe_;
};

}  // namespace

BoxedFramedIO framed_stream(transports::BoxedAsyncIO stream) { return std::make_unique<StreamFramed>(std::move(stream)); }
BoxedFramedIO framed_pipe(transports::BoxedMessagePipe pipe) { return std::make_unique<PipeFramed>(std::move(pipe)); }

BoxedFramedIO into_framed(transports::TransportIO io) {
  if (auto* s = std::get_if<transports::BoxedAsyncIO>(&io)) return framed_stream(std::move(*s));
  return framed_pipe(std::get<transports::BoxedMessagePipe>(std::move(io)));
}

}  // namespace zelto::multiplexer
