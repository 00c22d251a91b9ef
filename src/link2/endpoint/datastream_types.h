#pragma once
// The data-stream vocabulary the link shares with the host side: topics, reliability, why a
// connect was rejected, and the result a connect's callback receives. The C interface converts
// its own values into these; nothing here knows of C.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::link2::host {
class ConcreteStreamCandidate;
class CancelableConnectionHandle;
}  // namespace zelto::link2::host

namespace zelto::link2::datastreams {

// 1 to 15 bytes of ASCII letters, digits, spaces and underscores, kept inline.
class Topic {
 public:
  static std::optional<Topic> try_from(std::string_view text);
  std::string_view view() const noexcept { return {bytes_.data(), len_}; }
  std::string to_string() const { return std::string(view()); }
  friend bool operator==(const Topic& a, const Topic& b) noexcept { return a.view() == b.view(); }
  friend auto operator<=>(const Topic& a, const Topic& b) noexcept { return a.view() <=> b.view(); }

 private:
  std::uint8_t len_ = 0;
  std::array<char, 15> bytes_{};
};

enum class Reliability : std::uint8_t { Unreliable = 0, Reliable = 1 };

// Why a connect was rejected; the byte crosses the C boundary.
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
std::string_view connection_error_text(ConnectionError error) noexcept;

enum class BindError : std::uint8_t { TopicAlreadyBound = 0, InvalidTopic = 1, InternalError = 2 };

// Accepted with the stream's candidate, or rejected with a reason.
using ConnectionResult = std::expected<std::shared_ptr<host::ConcreteStreamCandidate>, ConnectionError>;

// A connect's continuation: called at most once; destroying it releases the host's callback.
using ResultCallback = std::move_only_function<void(ConnectionResult)>;

// The host's acceptor of one topic: handed every stream candidate peers open on it.
using AcceptorCallback = std::function<void(std::shared_ptr<host::ConcreteStreamCandidate>)>;

}  // namespace zelto::link2::datastreams

template <>
struct std::hash<zelto::link2::datastreams::Topic> {
  std::size_t operator()(const zelto::link2::datastreams::Topic& t) const noexcept {
    return std::hash<std::string_view>{}(t.view());
  }
};
