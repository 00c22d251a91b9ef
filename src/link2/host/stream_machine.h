#pragma once
// The buffered writer and reader of one QUIC stream (the control stream and every reliable
// stream). Frames are written straight to QUIC while nothing is queued; what QUIC cannot take at
// once is queued, in order, with the send handle of its message, and flushed when the stream is
// writable again. Received chunks are queued as they arrive, without copying. One owner (the
// connection's task), no lock.
//
// The operations take the QUIC connection as a template parameter: anything with the stream
// calls of `quic::Connection` (`write`, `read`) will do, which lets tests drive a machine over a
// scripted connection.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "link2/host/send_handle.h"
#include "link2/quic/quic.h"

namespace zelto::link2::host {

struct ReadOutcome {
  std::size_t bytes_read = 0;
  bool ended = false;          // finished, reset or unknown to QUIC
  bool needs_transmit = false;  // reading freed flow-control credit the peer must learn of
};

struct Written {
  std::size_t bytes;
};
struct Queued {};
struct WriteClosed {};
using WriteOutcome = std::variant<Written, Queued, WriteClosed, quic::WriteError>;

enum class FlushOutcome : std::uint8_t { AllWritten, Blocked, Closed };

class StreamMachine {
 public:
  explicit StreamMachine(quic::StreamId id) : id_(id) {}

  quic::StreamId id() const { return id_; }
  std::deque<quic::Bytes>& read_buf() { return read_buf_; }
  const std::deque<quic::Bytes>& read_buf() const { return read_buf_; }
  bool is_write_closed() const { return !write_buf_.has_value(); }
  // Stops writing: later writes answer closed; queued entries are dropped and their handles fail.
  void close_write();
  std::size_t queued_entries() const { return write_buf_ ? write_buf_->size() : 0; }
  // "StreamMachine { id: .., read_buf: .., write_buf: .. }" (lengths, not contents).
  std::string debug() const;

  template <class Conn>
  ReadOutcome read(Conn& connection);

  // Hands one encoded frame (the caller's reusable scratch buffer) to the stream. When the frame
  // has to be queued its bytes move into the queue and `scratch` is left empty for reuse.
  template <class Conn>
  WriteOutcome write(Conn& connection, quic::Bytes& scratch, std::weak_ptr<ConcreteSendHandle> handle);

  // Writes queued entries in order; `byte_counter`, when given, grows by each whole entry written.
  template <class Conn>
  FlushOutcome flush(Conn& connection, std::uint64_t* byte_counter = nullptr);

 private:
  struct Entry {
    quic::Bytes bytes;
    std::size_t offset = 0;  // bytes already written
    std::weak_ptr<ConcreteSendHandle> handle;
  };

  quic::StreamId id_;
  std::deque<quic::Bytes> read_buf_;
  std::optional<std::deque<Entry>> write_buf_{std::in_place};
};

template <class Conn>
ReadOutcome StreamMachine::read(Conn& connection) {
  ReadOutcome out;
  for (;;) {
    auto chunk = connection.read(id_, std::numeric_limits<std::size_t>::max());
    if (!chunk) {
      if (chunk.error() != quic::ReadError::Blocked) out.ended = true;
      break;
    }
    const std::size_t size = chunk->data.size();
    out.bytes_read += size;
    if (size > 0) read_buf_.push_back(std::move(chunk->data));
    if (chunk->fin) {
      out.ended = true;
      break;
    }
    if (size == 0) break;  // an empty chunk that is not the end: nothing more for now
  }
  out.needs_transmit = out.bytes_read > 0;
  return out;
}

template <class Conn>
WriteOutcome StreamMachine::write(Conn& connection, quic::Bytes& scratch, std::weak_ptr<ConcreteSendHandle> handle) {
  if (!write_buf_) {
    ConcreteSendHandle::fail(handle);
    return WriteClosed{};
  }
  if (!write_buf_->empty()) {
    write_buf_->push_back(Entry{std::exchange(scratch, {}), 0, std::move(handle)});
    return Queued{};
  }
  auto n = connection.write(id_, std::span<const std::uint8_t>(scratch));
  if (!n) {
    if (n.error() == quic::WriteError::Blocked) {
      write_buf_->push_back(Entry{std::exchange(scratch, {}), 0, std::move(handle)});
      return Queued{};
    }
    ConcreteSendHandle::fail(handle);
    return n.error();
  }
  if (*n >= scratch.size()) {
    if (auto h = handle.lock()) h->set_status(SendStatus::Sent);
    return Written{*n};
  }
  write_buf_->push_back(Entry{std::exchange(scratch, {}), *n, std::move(handle)});
  return Queued{};
}

template <class Conn>
FlushOutcome StreamMachine::flush(Conn& connection, std::uint64_t* byte_counter) {
  if (!write_buf_) return FlushOutcome::Closed;
  std::size_t done = 0;
  bool closed = false;
  for (auto& entry : *write_buf_) {
    auto rest = std::span<const std::uint8_t>(entry.bytes).subspan(entry.offset);
    auto n = connection.write(id_, rest);
    if (!n) {
      if (n.error() != quic::WriteError::Blocked) closed = true;
      break;
    }
    if (*n < rest.size()) {
      entry.offset += *n;
      break;
    }
    if (byte_counter) *byte_counter += entry.bytes.size();
    ++done;
  }
  // Settle the written entries after the loop: a handle's callback may not reach into the queue.
  std::vector<std::weak_ptr<ConcreteSendHandle>> sent;
  sent.reserve(done);
  for (std::size_t i = 0; i < done; ++i) {
    sent.push_back(std::move(write_buf_->front().handle));
    write_buf_->pop_front();
  }
  if (closed) close_write();
  for (auto& w : sent)
    if (auto h = w.lock()) h->set_status(SendStatus::Sent);
  if (closed) return FlushOutcome::Closed;
  return write_buf_->empty() ? FlushOutcome::AllWritten : FlushOutcome::Blocked;
}

}  // namespace zelto::link2::host
