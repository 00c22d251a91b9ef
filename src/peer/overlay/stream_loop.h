#pragma once
// One session on one overlay stream: the loop that moves messages between a pull-based session
// and the stream, with a send worker that sends one message at a time. The loop asks the session
// for its next message only once the previous one has been sent (or dropped), so a slow stream
// holds the session back instead of queueing messages; each message travels as one data-stream
// message with no framing of its own.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "peer/overlay/overlay_sessions.h"
#include "runtime/task.h"

namespace zelto::peer::overlay {

// A session's next message: its bytes, or why it could not be encoded (the message is then
// skipped, and the loop goes on as if it had been sent).
struct Outgoing {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> encode_error;
};

class StreamSession {
 public:
  virtual ~StreamSession() = default;
  // True when the session has something to send; false leaves the branch idle for this pass.
  virtual runtime::Task<bool> becomes_ready() = 0;
  // Nothing to send, a message, or an error that ends the loop.
  virtual runtime::Task<std::expected<std::optional<Outgoing>, std::string>> next_message(std::size_t max_size) = 0;
  // One received message. A message that does not decode is logged and dropped inside (the loop
  // goes on); an error ends the loop.
  virtual runtime::Task<std::expected<void, std::string>> receive(link2::host::SharedBytes message) = 0;
  // While a message is in flight: one of the session's timers is due. Sessions without timers
  // never end it.
  virtual runtime::Task<void> timer_expired();
  virtual runtime::Task<std::expected<void, std::string>> poll_timers();
};

// Why the loop ended.
enum class LoopEnd : std::uint8_t { Shutdown, ShutdownClosed, StreamFailed, SinkFailed, WorkerGone, NextFailed, ReceiveFailed, TimersFailed };
std::string_view to_string(LoopEnd e) noexcept;

// The fixed recommended size: a stream has no send size of its own.
inline constexpr std::size_t kMaxMessageSize = 32768;

// Runs until the stream ends, the stop flag turns true (or loses its sender) or the session fails.
// `worker_name` names the send worker's task and span; a string literal, since a task's name
// outlives its task.
runtime::Task<LoopEnd> run_stream_loop(StreamSession& session, SessionStream& stream, std::string service,
                                       std::string_view worker_name = "ovl_session_send_worker");

}  // namespace zelto::peer::overlay
