#pragma once
// The data-stream vocabulary the link shares with the host: topics, reliability, the status a
// stream's close callbacks and a send handle report, why a connect was refused, and the
// continuation that receives a connect's answer. The C interface maps these one to one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "link2/frame/topic.h"

namespace zelto::link2::host {
class ConcreteStreamCandidate;
}

namespace zelto::link2::streams {

using Bytes = std::vector<std::uint8_t>;

// The topic of the frame layer, the one topic type of the link.
using Topic = frame::Topic;

enum class Reliability : std::uint8_t { Unreliable = 0, Reliable = 1 };

// What a stream's close callbacks are told.
enum class StreamStatus : std::uint8_t { Open = 0, ClosedByRemote = 1, ClosedByLocal = 2 };
std::string_view to_string(StreamStatus status);

// The fate of one sent message.
enum class SendStatus : std::uint8_t { Pending = 1, Sent = 2, Failed = 3 };

// Why a connect was refused (distinct from the link's own connection error).
enum class ConnectionError : std::uint8_t {
  InvalidTarget = 0,
  PeerNotFound = 1,
  ConnectionRejected = 2,
  InvalidTopic = 3,
  HandshakeTimedOut = 4,
  HandshakeFailed = 5,
  InternalError = 6,
  ConnectionCancelled = 7,
};
std::string_view to_string(ConnectionError error);
std::string_view message(ConnectionError error);

// A connect's answer: a candidate to open, or the reason it was refused.
struct Accepted {
  std::shared_ptr<host::ConcreteStreamCandidate> candidate;
};
struct Rejected {
  ConnectionError reason;
};
using ConnectionResult = std::variant<Accepted, Rejected>;

// The host's connect continuation. It is called at most once; one destroyed unanswered answers
// `Rejected(HandshakeFailed)`, so every connect hears exactly one answer whatever path drops it.
class Continuation {
 public:
  using Fn = std::move_only_function<void(ConnectionResult)>;
  Continuation() = default;
  Continuation(Fn fn, std::string name = "continuation") : fn_(std::move(fn)), name_(std::move(name)) {}
  Continuation(Continuation&& o) noexcept : fn_(std::move(o.fn_)), name_(std::move(o.name_)) { o.fn_ = nullptr; }
  Continuation& operator=(Continuation&& o) noexcept {
    if (this != &o) {
      settle_unanswered();
      fn_ = std::move(o.fn_);
      o.fn_ = nullptr;
      name_ = std::move(o.name_);
    }
    return *this;
  }
  ~Continuation() { settle_unanswered(); }

  // Whether it can still be answered.
  bool pending() const { return static_cast<bool>(fn_); }
  explicit operator bool() const { return pending(); }
  // Answers once; later calls do nothing.
  void operator()(ConnectionResult result) {
    if (!fn_) return;
    Fn fn = std::move(fn_);
    fn_ = nullptr;
    fn(std::move(result));
  }
  void reject(ConnectionError reason) { (*this)(Rejected{reason}); }
  const std::string& debug_name() const { return name_; }

 private:
  void settle_unanswered() {
    if (fn_) reject(ConnectionError::HandshakeFailed);
  }
  Fn fn_;
  std::string name_;
};

// The host's receive handler: called once per message on the link's driver task and released
// (destroyed) exactly once when the stream ends or its open fails.
using ReceiveHandler = std::move_only_function<void(Bytes message)>;

}  // namespace zelto::link2::streams

