#pragma once
// The data-stream interfaces a host (through the C interface) and the library's own services hold:
// an endpoint that binds topics and connects, the acceptor of a bound topic, stream candidates,
// open streams, the send handle of one message and the handle of a pending connect. They are
// reference counted (shared pointers here; the C interface turns each reference into one
// retain/release pair) and safe to call from any thread.
//
// Host callbacks are `HostCallback`s: move-only, called any number of times, and given back
// (their release run) exactly once, when the last owner drops them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/peer_pubkey.h"
#include "link2/streams/datastream.h"
#include "shutdown/shutdown.h"
#include "transports/model/ids.h"

namespace zelto::link2::host {

using Payload = std::vector<std::uint8_t>;
// An immutable buffer shared between the link and whoever reads it (arguments, received
// messages).
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The link's data-stream vocabulary, shared with its stages.
using streams::ConnectionError;
using streams::Reliability;
using streams::StreamStatus;
using streams::Topic;
using TopicHash = std::hash<streams::Topic>;

// The 16-byte C form of a topic: byte 0 the length, bytes 1 to 15 the text.
std::array<std::uint8_t, 16> topic_raw(const Topic& topic);

// The status of a send handle: 1 pending; then exactly one final status. 0 is never produced.
// (The host can cancel a pending send, which the link's own vocabulary has no word for.)
enum class SendStatus : std::uint8_t { Pending = 1, Sent = 2, Failed = 3, Cancelled = 4 };

enum class BindError : std::uint8_t { TopicAlreadyBound = 0, InvalidTopic = 1, InternalError = 2 };
std::string_view variant_name(BindError e);
std::string_view variant_name(ConnectionError e);
// The display text the host sees.
std::string_view message(ConnectionError e);

// A host callback: `call` may run many times; `release` runs exactly once, when the callback is
// dropped (an empty callback releases nothing).
template <class... Args>
class HostCallback {
 public:
  HostCallback() = default;
  explicit HostCallback(std::function<void(Args...)> call, std::function<void()> release = {})
      : call_(std::move(call)), release_(std::move(release)) {}
  HostCallback(HostCallback&& o) noexcept : call_(std::move(o.call_)), release_(std::exchange(o.release_, {})) {
    o.call_ = {};
  }
  HostCallback& operator=(HostCallback&& o) noexcept {
    if (this != &o) {
      HostCallback old(std::move(*this));
      call_ = std::exchange(o.call_, {});
      release_ = std::exchange(o.release_, {});
    }
    return *this;
  }
  HostCallback(const HostCallback&) = delete;
  HostCallback& operator=(const HostCallback&) = delete;
  ~HostCallback() {
    if (release_) std::exchange(release_, {})();
  }

  explicit operator bool() const noexcept { return static_cast<bool>(call_); }
  void operator()(Args... args) const {
    if (call_) call_(std::forward<Args>(args)...);
  }

 private:
  std::function<void(Args...)> call_;
  std::function<void()> release_;
};

// One received message.
struct Inbound {
  SharedBytes payload;
};

class ISendHandle;
class IStream;
class IStreamCandidate;
class IConnectionHandle;
class IAcceptor;

using ReceiveCallback = HostCallback<Inbound>;
using CloseCallback = HostCallback<StreamStatus>;
using SendStatusCallback = HostCallback<SendStatus>;
using CandidateCallback = HostCallback<std::shared_ptr<IStreamCandidate>>;

// What a connect's result callback receives: the accepted candidate or the reason.
using ConnectionResult = std::expected<std::shared_ptr<IStreamCandidate>, ConnectionError>;
using ResultCallback = HostCallback<ConnectionResult>;
using BindResult = std::expected<std::shared_ptr<IAcceptor>, BindError>;

// "Could not downcast <type> into its private API. ..." - a foreign object where the link needs
// its own.
std::string downcast_failure_message(std::string_view type_name);

// A 64-bit identity of a concrete type: the hash of a per-type constant.
std::uint64_t type_id_of(std::string_view type_constant);

class ISendHandle {
 public:
  virtual ~ISendHandle() = default;
  virtual SendStatus poll() const = 0;
  // True when the send was pending and is now cancelled.
  virtual bool cancel() = 0;
  virtual void set_on_change(SendStatusCallback callback, bool keep_previous) = 0;
};

// What the link verified of the peer at the other end of its streams: the key its link certificate
// proved, the metadata block it announced in the link's field sync and, on a link between two
// interfaces' link-local addresses, that address pair as the handshake left it. Shared by every
// stream of one link.
struct LinkPeer {
  base::PeerPubkey key;
  std::vector<std::uint8_t> zelto_metadata;
  std::optional<transports::InterfaceAddressPair> link_addresses;
};

class IStream {
 public:
  virtual ~IStream() = default;
  virtual base::PeerPubkey peer_pubkey() const = 0;
  // The verified peer of the stream's link; null for a stream that no verified link carries.
  virtual std::shared_ptr<const LinkPeer> link_peer() const { return nullptr; }
  virtual Topic topic() const = 0;
  virtual std::shared_ptr<ISendHandle> send(Payload payload) = 0;
  virtual StreamStatus current_status() const = 0;
  virtual void add_on_close(CloseCallback callback) = 0;
  virtual std::uint64_t max_send_size() const = 0;
  virtual std::uint64_t type_id() const = 0;
};

class IStreamCandidate {
 public:
  virtual ~IStreamCandidate() = default;
  virtual base::PeerPubkey peer_pubkey() const = 0;
  // The verified peer of the candidate's link; null for one that no verified link carries.
  virtual std::shared_ptr<const LinkPeer> link_peer() const { return nullptr; }
  virtual Topic topic() const = 0;
  virtual SharedBytes arguments() const = 0;  // null when absent
  // Nothing when the candidate was opened before; the arguments are then dropped. Without a
  // receive callback the stream is write-only.
  virtual std::shared_ptr<IStream> open(std::optional<ReceiveCallback> on_receive,
                                        std::optional<Payload> reply_arguments) = 0;
  virtual std::uint64_t type_id() const = 0;
};

class IConnectionHandle {
 public:
  virtual ~IConnectionHandle() = default;
  virtual void cancel() = 0;
};

// A handle that does nothing (failed-at-once connects).
std::shared_ptr<IConnectionHandle> noop_connection_handle();

class IAcceptor {
 public:
  virtual ~IAcceptor() = default;  // the last reference unbinds the topic
  virtual Topic topic() const = 0;
  virtual Reliability reliability() const = 0;
};

// Whom a connect targets: a peer key, or the two link-local ends of a link.
using ConnectTarget = std::variant<base::PeerPubkey, transports::InterfaceAddressPair>;

class IEndpoint {
 public:
  virtual ~IEndpoint() = default;
  virtual BindResult bind_topic(std::string_view topic, Reliability reliability, CandidateCallback on_candidate) = 0;
  // `on_result` is called exactly once. `compress` and `value` go to the link unchanged.
  virtual std::shared_ptr<IConnectionHandle> connect(ConnectTarget target, std::string_view topic,
                                                     Reliability reliability, bool compress, std::uint32_t value,
                                                     ResultCallback on_result, std::optional<Payload> arguments) = 0;
  virtual std::uint64_t type_id() const = 0;
};

// How an instance's data-stream endpoint is found in its service registry; the network service
// registers it while the overlay runs, and owns its shutdown.
struct DatastreamsService {
  static constexpr std::string_view kServiceName = "zelto_link2::host::DatastreamsService";
  std::shared_ptr<IEndpoint> endpoint;
};

// Debug texts, as the C interface shows results.
std::string debug_acceptor(const IAcceptor& acceptor);
std::string debug_candidate(const IStreamCandidate& candidate);

}  // namespace zelto::link2::host

template <>
struct zelto::shutdown::IsPlain<zelto::link2::host::DatastreamsService> : std::true_type {};
