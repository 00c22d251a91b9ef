/*
 * Runs the control-stream framing against a scripted QUIC stream held in memory. Bytes placed in
 * `incoming` reach a ControlReader through read(), and what a ControlWriter hands to write()
 * gathers in `written`, limited by `write_room`. The tests check that encoded frames decode with
 * the general frame codec, that the reader joins split frames without taking the bytes behind
 * them, that an ended stream differs from one that merely has to wait, and that the writer queues
 * what is refused and keeps order.
 */
#include "link2/handshake/stages.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "link2/frame/frame.h"
#include "test_support/hex.h"

namespace zelto::link2::handshake {
namespace {

using test_support::hex;
using test_support::unhex;

// One QUIC stream as a script: what the peer has sent so far, and how much QUIC takes on write.
struct ScriptedStream {
  quic::Bytes incoming;   // bytes QUIC holds for us, not yet read
  bool fin = false;       // the peer finished after `incoming`
  std::optional<quic::ReadError> read_error;
  std::vector<std::size_t> asked;  // max_length of every read

  // A budget over all writes together, not per call: write() subtracts what it took, and at zero
  // it reports Blocked until a test raises it again.
  std::size_t write_room = std::numeric_limits<std::size_t>::max();
  std::optional<quic::WriteError> write_error;
  quic::Bytes written;

  std::expected<quic::Chunk, quic::ReadError> read(quic::StreamId, std::size_t max_length) {
    asked.push_back(max_length);
    // An injected error wins over buffered bytes, so the "reset" case fails although `incoming`
    // still holds 09.
    if (read_error) return std::unexpected(*read_error);
    if (incoming.empty()) {
      if (fin) return quic::Chunk{{}, true};
      return std::unexpected(quic::ReadError::Blocked);
    }
    std::size_t n = std::min(max_length, incoming.size());
    quic::Chunk c{quic::Bytes(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(n)), false};
    incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(n));
    // The end of the stream travels with the last bytes; a read that leaves something behind
    // reports no end yet.
    c.fin = fin && incoming.empty();
    return c;
  }
  std::expected<std::size_t, quic::WriteError> write(quic::StreamId, std::span<const std::uint8_t> data) {
    if (write_error) return std::unexpected(*write_error);
    if (write_room == 0) return std::unexpected(quic::WriteError::Blocked);
    std::size_t n = std::min(write_room, data.size());
    written.insert(written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    write_room -= n;
    return n;
  }
};

const quic::StreamId kControl{0};

TEST(LinkControlFrames, EncodedFramesDecodeWithTheFrameCodec) {
  // The sizes need more than one width of the length field: 2 is written as 05, that is 2*2+1,
  // while 200 would give 401 and no longer fits one byte.
  const RawFrame cases[] = {
      {kHelloType, {}},
      {kIhuType, unhex("0000")},
      {kFieldUpdateType, std::vector<std::uint8_t>(200, 0x41)},
      {kFieldUpdateType, std::vector<std::uint8_t>(20000, 0x42)},
  };
  for (const RawFrame& c : cases) {
    SCOPED_TRACE(c.payload.size());
    auto wire = encode_frame(c);
    frame::SharedBytes buffer(wire);
    auto decoded = frame::tlv_decode(buffer);
    ASSERT_TRUE(decoded);
    const auto* f = std::get_if<frame::Frame>(&*decoded);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ty.value, c.ty);
    EXPECT_EQ(hex(f->payload.span()), hex(c.payload));
    EXPECT_EQ(buffer.size(), 0u);
  }
  EXPECT_EQ(hex(encode_frame({kIhuType, unhex("0000")})), "09050000");
}

TEST(LinkControlReader, ReadsWholeFramesAndNothingPastThem) {
  // Two field-sync frames, then bytes meant for whoever reads the stream next.
  auto wire = encode_frame({kIhuType, unhex("000100")});
  auto second = encode_frame({kFieldUpdateType, std::vector<std::uint8_t>(300, 0x61)});
  wire.insert(wire.end(), second.begin(), second.end());
  // 0b announces five bytes (2*5+1), so the tail has the form of a complete third frame, which a
  // reader going too far would take.
  const auto tail = unhex("01 0b 74 6f 70 69 63");
  // Every split of the two frames into what QUIC has delivered at first and the rest later.
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    SCOPED_TRACE(split);
    ScriptedStream s;
    s.incoming.assign(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(split));
    // One reader serves both drains of a split, since the bytes of a cut frame have already left
    // `incoming` and are held only by it.
    ControlReader reader(EntryState::kMaxHandshakeFrame);
    std::vector<RawFrame> got;
    auto drain = [&] {
      for (int i = 0; i < 4; ++i) {
        auto f = reader.next(s, kControl);
        ASSERT_TRUE(f);
        if (!*f) return;
        got.push_back(std::move(**f));
        if (got.size() == 2) return;  // the sync needs no more
      }
    };
    drain();
    s.incoming.insert(s.incoming.end(), wire.begin() + static_cast<std::ptrdiff_t>(split), wire.end());
    s.incoming.insert(s.incoming.end(), tail.begin(), tail.end());
    if (got.size() < 2) drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (RawFrame{kIhuType, unhex("000100")}));
    EXPECT_EQ(got[1].payload.size(), 300u);
    EXPECT_EQ(hex(s.incoming), hex(tail));
  }
}

TEST(LinkControlReader, EndedStreamsAndOversizedFramesFail) {
  struct Case {
    const char* name;
    const char* incoming;
    bool fin;
    std::optional<quic::ReadError> error;
    std::optional<ControlReader::Failure::Kind> failure;
  };
  // 09 07 00 announces three payload bytes (07 = 2*3+1) and delivers one. In the oversized case a
  // zero length byte is followed by eight big-endian bytes; 10 in the second of them is 16 * 2^48
  // = 2^52. 81 02 stops inside the length, so the reader waits instead of failing.
  const Case cases[] = {
      {"finished inside a frame", "09 07 00", true, std::nullopt, ControlReader::Failure::Kind::Ended},
      {"finished between frames", "", true, std::nullopt, ControlReader::Failure::Kind::Ended},
      {"reset", "09", false, quic::ReadError::Reset, ControlReader::Failure::Kind::Ended},
      {"length beyond the bound", "81 00 00 10 00 00 00 00 00 00", false, std::nullopt,
       ControlReader::Failure::Kind::TooBig},
      {"waiting", "81 02", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    s.incoming = unhex(c.incoming);
    s.fin = c.fin;
    s.read_error = c.error;
    ControlReader reader(EntryState::kMaxHandshakeFrame);
    auto r = reader.next(s, kControl);
    if (!c.failure) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.failure);
    if (*c.failure == ControlReader::Failure::Kind::TooBig) {
      EXPECT_EQ(r.error().length, std::uint64_t{1} << 52);
    }
  }
}

TEST(LinkControlWriter, QueuesWhatQuicCannotTakeAndKeepsOrder) {
  ScriptedStream s;
  ControlWriter w;
  s.write_room = 3;
  EXPECT_TRUE(w.write(s, kControl, {kIhuType, unhex("00 00 01 02")}));
  EXPECT_FALSE(w.idle());
  EXPECT_TRUE(w.write(s, kControl, {kFieldUpdateType, unhex("02 aa")}));
  // Three of the first frame's six bytes went out and three are queued. The second frame has to
  // wait behind them, or its bytes would land inside the first.
  EXPECT_EQ(hex(s.written), "090900");
  s.write_room = 100;
  EXPECT_TRUE(w.flush(s, kControl));
  EXPECT_TRUE(w.idle());
  EXPECT_EQ(hex(s.written), hex(unhex("09 09 00 00 01 02 81 05 02 aa")));

  s.write_room = 0;
  EXPECT_TRUE(w.write(s, kControl, {kFieldUpdateType, unhex("01")}));
  // write() looks at the error before the room, so this flush meets Stopped rather than Blocked,
  // and the writer stays closed for later writes.
  s.write_error = quic::WriteError::Stopped;
  EXPECT_FALSE(w.flush(s, kControl));
  EXPECT_TRUE(w.closed());
  EXPECT_FALSE(w.write(s, kControl, {kFieldUpdateType, unhex("01")}));
}

}  // namespace
}  // namespace zelto::link2::handshake
