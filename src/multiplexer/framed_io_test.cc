#include "multiplexer/framed_io.h"

#include <gtest/gtest.h>

#include <deque>

#include "multiplexer/copies.h"
#include "multiplexer/multiplexer.h"
#include "runtime/test_util.h"
#include "transports/model/test_io.h"

namespace zelto::multiplexer {
namespace {

using transports::testing::MemoryIO;

Chunk chunk_of(std::uint64_t index, Bytes data) {
  Chunk c;
  c.message_index = index;
  c.is_end_of_message = true;
  c.data = SharedBytes(std::move(data));
  return c;
}

class Pipe final : public transports::MessagePipe {
 public:
  explicit Pipe(std::deque<Bytes>* in, std::vector<Bytes>* out) : in_(in), out_(out) {}
  runtime::Task<std::expected<std::optional<Bytes>, std::error_code>> receive() override {
    if (in_->empty()) co_return std::optional<Bytes>{};
    Bytes b = std::move(in_->front());
    in_->pop_front();
    co_return std::optional<Bytes>(std::move(b));
  }
  runtime::Task<std::expected<void, std::error_code>> send(Bytes message) override {
    out_->push_back(std::move(message));
    co_return std::expected<void, std::error_code>{};
  }

 private:
  std::deque<Bytes>* in_;
  std::vector<Bytes>* out_;
};

class FramedTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_ = runtime::testing::make_runtime(1);

  // Every message the stream yields until it ends or fails (then the error).
  std::pair<std::vector<PhysicalConnMessage>, std::optional<Error>> read_all(FramedIO& f) {
    return rt_.block_on([](FramedIO& f) -> runtime::Task<std::pair<std::vector<PhysicalConnMessage>, std::optional<Error>>> {
      std::vector<PhysicalConnMessage> got;
      for (int i = 0; i < 1000; ++i) {
        auto m = co_await f.next();
        if (!m) co_return std::pair{got, std::optional<Error>(m.error())};
        if (!*m) break;
        got.push_back(std::move(**m));
      }
      co_return std::pair{got, std::optional<Error>{}};
    }(f));
  }
};

TEST_F(FramedTest, ByteStreamCutsFramesAtAnyBoundary) {
  Bytes wire;
  const std::vector<PhysicalConnMessage> sent = {KeepAlive{}, chunk_of(3, Bytes(5000, 9)), Status{7, {}},
                                                 RejectionReason::CredentialsPremature};
  for (const auto& m : sent) {
    Bytes f = encode_frame(m);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  for (std::size_t chunk : {1u, 3u, 4096u}) {
    auto io = std::make_unique<MemoryIO>(wire, chunk);
    auto framed = framed_stream(std::move(io));
    auto [got, err] = read_all(*framed);
    EXPECT_FALSE(err.has_value()) << chunk;
    EXPECT_EQ(got, sent) << chunk;
  }
}

// The data of a chunk of 4096 bytes or more comes out as a view of the bytes the stream was read
// into, whatever the read sizes and wherever frames fall in the reader's blocks: what is copied is
// only the data of smaller chunks, a frame larger than a block's reserve, and the few header bytes
// read ahead to learn a frame's length.
TEST_F(FramedTest, ByteStreamLeavesLargeChunkDataWhereItWasRead) {
  std::vector<PhysicalConnMessage> sent = {Status{1, {}}, chunk_of(0, Bytes(1024, 1)), KeepAlive{}};
  std::uint64_t small = 1024, oversized = 0;
  for (std::uint64_t i = 1; i <= 12; ++i) {
    Bytes data(i % 4 == 0 ? 5000 : kLargeChunk);
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>(i * 31 + j);
    sent.push_back(chunk_of(i, std::move(data)));
    if (i == 6) sent.push_back(KeepAlive{});
  }
  sent.push_back(chunk_of(13, Bytes(40000, 7)));  // larger than a block's reserve: it is moved
  oversized += 40000;
  sent.push_back(chunk_of(14, Bytes(4095, 8)));
  small += 4095;
  Bytes wire;
  for (const auto& m : sent) {
    Bytes f = encode_frame(m);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  for (std::size_t read : {7u, 4096u, 16384u, 1000000u}) {
    auto framed = framed_stream(std::make_unique<MemoryIO>(wire, read));
    const auto before = copied_bytes(CopyDirection::Receive);
    auto [got, err] = read_all(*framed);
    const auto copied = copied_bytes(CopyDirection::Receive) - before;
    EXPECT_FALSE(err.has_value()) << read;
    EXPECT_EQ(got, sent) << read;
    EXPECT_LE(copied, small + oversized + 16 * sent.size()) << read;
  }
}

TEST_F(FramedTest, ByteStreamErrors) {
  // The stream ends inside a frame.
  Bytes cut = encode_frame(chunk_of(1, Bytes(10, 1)));
  cut.pop_back();
  auto [got, err] = read_all(*framed_stream(std::make_unique<MemoryIO>(cut)));
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), Error::Kind::IoError);

  // A header announcing more than 1 MiB fails at once, after one read.
  Bytes huge;
  tlv::encode_to_writer(tlv::Header(std::nullopt, {tlv::TypeTag::CBOR}, kMaxFrameValue + 1), huge);
  huge.resize(huge.size() + 100, 0);
  auto io = std::make_unique<MemoryIO>(huge);
  MemoryIO* raw = io.get();
  auto framed = framed_stream(std::move(io));
  auto r2 = read_all(*framed);
  ASSERT_TRUE(r2.second);
  EXPECT_EQ(r2.second->kind(), Error::Kind::DecodingError);
  EXPECT_EQ(raw->reads, 1u);
  // After a failure the stream yields nothing more.
  auto again = read_all(*framed);
  EXPECT_TRUE(again.first.empty());
  EXPECT_FALSE(again.second.has_value());

  // A transport error.
  auto failing = std::make_unique<MemoryIO>();
  failing->read_error = std::make_error_code(std::errc::connection_reset);
  auto r3 = read_all(*framed_stream(std::move(failing)));
  ASSERT_TRUE(r3.second);
  EXPECT_EQ(r3.second->message(), std::make_error_code(std::errc::connection_reset).message());
}

TEST_F(FramedTest, ByteStreamSinkBuffersUntilFlushed) {
  auto io = std::make_unique<MemoryIO>();
  MemoryIO* raw = io.get();
  auto framed = framed_stream(std::move(io));
  rt_.block_on([](FramedIO& f) -> runtime::Task<void> {
    EXPECT_TRUE(co_await f.send(KeepAlive{}));
    const PhysicalConnMessage small = chunk_of(0, Bytes(3, 1));
    EXPECT_TRUE(co_await f.send(small));
  }(*framed));
  EXPECT_TRUE(raw->output.empty());
  rt_.block_on([](FramedIO& f) -> runtime::Task<void> { EXPECT_TRUE(co_await f.flush()); }(*framed));
  Bytes want = encode_frame(KeepAlive{});
  Bytes second = encode_frame(chunk_of(0, Bytes(3, 1)));
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(raw->output, want);
  EXPECT_EQ(raw->flushes, 1u);
  rt_.block_on([](FramedIO& f) -> runtime::Task<void> { EXPECT_TRUE(co_await f.close()); }(*framed));
  EXPECT_TRUE(raw->closed);
}

// A stream that writes from several buffers at once, at most `most` bytes a call, so that a call
// may end inside any of them.
class GatherIO final : public transports::AsyncIO {
 public:
  explicit GatherIO(std::size_t most) : most_(most) {}
  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t>) override { co_return 0; }
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), most_);
    output.insert(output.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  runtime::Task<std::expected<std::size_t, std::error_code>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs) override {
    ++vectored_writes;
    std::size_t n = 0;
    for (auto b : bufs) {
      const std::size_t take = std::min(b.size(), most_ - n);
      output.insert(output.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
      n += take;
      if (n == most_) break;
    }
    co_return n;
  }
  runtime::Task<std::expected<void, std::error_code>> flush() override { co_return std::expected<void, std::error_code>{}; }
  runtime::Task<std::expected<void, std::error_code>> shutdown() override { co_return std::expected<void, std::error_code>{}; }
  bool is_write_vectored() const override { return true; }

  Bytes output;
  std::size_t vectored_writes = 0;

 private:
  std::size_t most_;
};

// Chunks whose data is one view, several views (small ones between large ones, as an encoder's
// block headers sit between stored blocks) or few bytes reach a stream that writes from several
// buffers as the frames encode_frame makes, in order, however the stream cuts its writes.
TEST_F(FramedTest, ByteStreamWritesChunksOfSeveralViewsAsTheirFrames) {
  auto bytes = [](std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
    return b;
  };
  std::vector<Chunk> chunks;
  {
    Chunk c = chunk_of(1, bytes(30, 1));
    c.data_rest = {SharedBytes(bytes(20'000, 2)), SharedBytes(bytes(4, 3)), SharedBytes(bytes(12'000, 4))};
    chunks.push_back(c);
    Chunk small_views = chunk_of(2, bytes(4, 5));
    small_views.data_rest = {SharedBytes(bytes(3, 6))};
    chunks.push_back(small_views);
    chunks.push_back(chunk_of(3, bytes(32'768, 7)));
    Chunk ending_small = chunk_of(4, bytes(9'000, 8));
    ending_small.data_rest = {SharedBytes(bytes(2, 9))};
    chunks.push_back(ending_small);
  }
  Bytes want;
  for (const auto& c : chunks) {
    Bytes f = encode_frame(c);
    want.insert(want.end(), f.begin(), f.end());
  }
  for (std::size_t most : {std::size_t{7}, std::size_t{4'096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(most);
    auto io = std::make_unique<GatherIO>(most);
    GatherIO* raw = io.get();
    auto framed = framed_stream(std::move(io));
    rt_.block_on([](FramedIO& f, const std::vector<Chunk>& chunks) -> runtime::Task<void> {
      for (const auto& c : chunks) {
        const PhysicalConnMessage m = c;
        EXPECT_TRUE(co_await f.send(m));
      }
      EXPECT_TRUE(co_await f.flush());
    }(*framed, chunks));
    EXPECT_EQ(raw->output, want);
    EXPECT_GT(raw->vectored_writes, 0u);
  }
  // Read back, each chunk is its data in one view, equal to the one sent.
  auto reader = framed_stream(std::make_unique<MemoryIO>(want));
  auto [got, error] = read_all(*reader);
  ASSERT_FALSE(error);
  ASSERT_EQ(got.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(std::get<Chunk>(got[i]), chunks[i]);
}

TEST_F(FramedTest, MessagePipeCarriesOneFramePerMessage) {
  std::deque<Bytes> in;
  std::vector<Bytes> out;
  in.push_back(encode_frame(KeepAlive{}));
  Bytes half = encode_frame(chunk_of(2, Bytes(40, 4)));
  half.resize(half.size() / 2);
  in.push_back(half);
  auto framed = into_framed(transports::TransportIO(std::make_unique<Pipe>(&in, &out)));
  auto [got, err] = read_all(*framed);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<KeepAlive>(got[0]));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), Error::Kind::IncompleteData);
  const PhysicalConnMessage status = Status{1, {}};
  rt_.block_on([](FramedIO& f, const PhysicalConnMessage& m) -> runtime::Task<void> {
    EXPECT_TRUE(co_await f.send(m));
  }(*framed, status));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], encode_frame(Status{1, {}}));
}

}  // namespace
}  // namespace zelto::multiplexer
