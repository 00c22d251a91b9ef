#include "multiplexer/framed_io.h"

#include <algorithm>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

#include "base/uninit_bytes.h"
#include "multiplexer/copies.h"
#include "multiplexer/multiplexer.h"

namespace zelto::multiplexer {

namespace {

class StreamFramed final : public FramedIO {
 public:
  explicit StreamFramed(transports::BoxedAsyncIO io) : io_(std::move(io)), vectored_(io_->is_write_vectored()) {}

  // The stream is read into blocks that chunks' data is left in (each chunk a view into its
  // block), so received data is not copied between the read and the multiplexer. Reads are sized
  // so that no frame of the usual size ever straddles the end of a block: bytes are read past
  // kBlockReserve before a block's end only up to the end of the frame they belong to, so a
  // frame's bytes are moved to a new block only when it is larger than that, or for the few
  // bytes of a header read to learn a frame's length.
  runtime::Task<std::expected<std::optional<PhysicalConnMessage>, Error>> next() override {
    if (failed_) co_return std::optional<PhysicalConnMessage>{};
    for (;;) {
      if (end_ > begin_) {
        const SharedBytes owner(block_, block_->span(), 0, end_);
        const std::span<const std::uint8_t> in = owner.span().subspan(begin_);
        auto m = decode_slice(in, owner);
        if (m) {
          begin_ += m->second;
          co_return std::optional<PhysicalConnMessage>(std::move(m->first));
        }
        if (m.error().kind() != Error::Kind::IncompleteData) {
          failed_ = true;
          co_return std::unexpected(m.error());
        }
      }
      auto room = room_for_next_read();
      auto n = co_await io_->read(room);
      if (!n) {
        failed_ = true;
        co_return std::unexpected(Error::io(n.error()));
      }
      end_ += *n;
      last_read_ = *n;
      if (*n == 0) {
        failed_ = true;
        if (end_ > begin_) co_return std::unexpected(Error::io(transports::unexpected_eof()));
        co_return std::optional<PhysicalConnMessage>{};
      }
    }
  }

  runtime::Task<std::expected<void, Error>> send(const PhysicalConnMessage& m) override {
    const auto* chunk = std::get_if<Chunk>(&m);
    if (chunk && vectored_ && chunk->data_size() >= kWriteByReference) {
      // The frame's head is buffered; its data stays in the message it is a slice of and goes to
      // the stream from there, in one vectored write with the heads around it. Of a chunk cut
      // from several views, the small ones (an encoder's own few bytes between them) are copied.
      append_chunk_frame_head(*chunk, out_);
      hold(chunk->data);
      for (const auto& r : chunk->data_rest) hold(r);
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

  // A view of a chunk's data to be written from where it lies, or copied when it is small.
  void hold(const SharedBytes& data) {
    if (data.size() < kWriteByReference) {
      out_.insert(out_.end(), data.span().begin(), data.span().end());
      count_copied(CopyDirection::Send, data.size());
      return;
    }
    held_.push_back(Held{out_.size(), data});
    held_bytes_ += data.size();
  }

  // Where the next read goes: after what is buffered, in this block or a new one.
  std::span<std::uint8_t> room_for_next_read() {
    // A stream that has gone quiet (everything read is decoded, and the last read did not fill a
    // small block) waits in a small block: an idle connection holds no large ones. The first
    // frame too large for it brings a large block again, moving the few bytes already read.
    if (begin_ == end_ && last_read_ < kReadChunk) {
      spare_.clear();
      if (block_->size() != kReadChunk || block_.use_count() != 1) block_ = new_block(kReadChunk);
      begin_ = end_ = 0;
      return block_->span();
    }
    const std::span<const std::uint8_t> pending(block_->data() + begin_, end_ - begin_);
    auto length = frame_length(pending);
    std::optional<std::size_t> need;
    if (length) need = *length;
    // A block nobody else holds is used again from its start.
    if (begin_ == end_ && block_.use_count() == 1) begin_ = end_ = 0;
    const std::size_t cap = block_->size();
    const std::size_t want = need.value_or(kProbe);
    if (begin_ + want > cap || (begin_ == end_ && cap - begin_ < kBlockReserve)) {
      auto next = take_block(std::max(kBlock, want));
      std::copy(block_->data() + begin_, block_->data() + end_, next->data());
      count_copied(CopyDirection::Receive, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(block_));
      block_ = std::move(next);
    }
    const std::size_t size = block_->size();
    std::size_t limit = size > kBlockReserve ? size - kBlockReserve : 0;
    limit = std::min(size, std::max(limit, begin_ + want));
    if (limit <= end_) limit = std::min(size, end_ + kProbe);
    return block_->span().subspan(end_, limit - end_);
  }

  // A block's bytes are only ever read after the stream wrote them, so it is never zero-filled.
  static std::shared_ptr<base::UninitBytes> new_block(std::size_t size) {
    return std::make_shared<base::UninitBytes>(size);
  }

  // A block of at least `size` bytes: a spare one whose views have all gone, or a new one.
  std::shared_ptr<base::UninitBytes> take_block(std::size_t size) {
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
      if (it->use_count() == 1 && (*it)->size() >= size) {
        auto block = std::move(*it);
        spare_.erase(it);
        return block;
      }
    }
    return new_block(size);
  }

  // A chunk's data written from where it lies, after the buffered bytes before `after`.
  struct Held {
    std::size_t after;
    SharedBytes data;
  };

  // A connection that has received nothing yet holds a small block; the first larger frame
  // brings a block of kBlock bytes.
  static constexpr std::size_t kBlock = 131072;
  // Blocks given up while chunks still held views into them, kept to be used again once those go.
  // A busy stream has about a message's worth of blocks pinned (views wait in reassembly until the
  // message is whole and decoded), a megabyte or more: with fewer spares than that, nearly every
  // block was fresh memory, faulted in page by page as the stream was read into it.
  static constexpr std::size_t kSpareBlocks = 16;
  // Room at a block's end into which only the frame already begun is read.
  static constexpr std::size_t kBlockReserve = kLargeChunk + 128;
  // Bytes read to learn the length of a frame whose header has not arrived.
  static constexpr std::size_t kProbe = 16;

  transports::BoxedAsyncIO io_;
  std::shared_ptr<base::UninitBytes> block_ = new_block(kReadChunk);
  std::vector<std::shared_ptr<base::UninitBytes>> spare_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t last_read_ = 0;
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
