#pragma once
// The messages of a connection's command channel. The endpoint (connect, snapshot) and the host's
// stream objects (open, send, close, cancel) post them; the connection's authenticated stage
// executes them on the connection's task. Commands posted while the connection is still in its
// entry stages wait in the channel, in order.
//
// Dropping a command settles what it carries: a send's handle is failed by whoever drops it
// (the stage or the channel), an open's stream is closed, a connect's continuation answers
// `HandshakeFailed` by itself.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/peer_pubkey.h"
#include "link2/streams/datastream.h"
#include "runtime/channel.h"

namespace zelto::link2::host {
class ConcreteStream;
class ConcreteSendHandle;
class CancelableConnectionHandle;
}  // namespace zelto::link2::host

namespace zelto::link2::connection {

// One compression scheme a connect asks for: its id and arguments as they travel.
struct RequestedScheme {
  streams::Bytes scheme_id;
  streams::Bytes arguments;
  friend bool operator==(const RequestedScheme&, const RequestedScheme&) = default;
};

// What a connection reports of itself for the endpoint's snapshot rows.
struct LinkSnapshot {
  base::PeerPubkey peer;
  boost::asio::ip::udp::endpoint local_address;
  boost::asio::ip::udp::endpoint remote_address;
  std::string layer;  // "l3" (overlay), "l2" (link-local) or "unknown"
  std::uint64_t max_mtu = 1452;
  std::chrono::milliseconds max_idle_timeout{15000};
  std::chrono::milliseconds keep_alive_interval{5000};
  bool is_client = false;  // this end is the QUIC client of the connection
};

// Which step an open of a candidate is: on a reliable stream the acceptor's accept, the opener's
// open after the answer, or the opener's open before it (optimistic); on an unreliable stream the
// opener's or the acceptor's open.
enum class OpenStep : std::uint8_t {
  ReliableAccept,
  ReliableAfterAnswer,
  ReliableOptimistic,
  UnreliableOpener,
  UnreliableAccepting,
};
inline bool is_reliable(OpenStep step) { return step <= OpenStep::ReliableOptimistic; }

struct ConnectionCommand {
  // Open a stream on a topic.
  struct Connect {
    streams::Topic topic;
    streams::Reliability reliability = streams::Reliability::Reliable;
    bool optimistic = false;
    std::vector<RequestedScheme> requested_compressions;
    std::optional<streams::Bytes> arguments;
    std::uint64_t timeout_ms = 0;  // 0: the default of 10 s
    streams::Continuation then;
    std::shared_ptr<host::CancelableConnectionHandle> cancelling_handle;
  };
  // The host opened a candidate.
  struct Open {
    OpenStep step = OpenStep::ReliableAccept;
    std::shared_ptr<host::ConcreteStream> stream;
    std::optional<streams::ReceiveHandler> on_datagram;  // absent: write-only
    std::optional<streams::Bytes> arguments;
  };
  // The host closed a stream.
  struct Close {
    std::uint64_t id = 0;
    bool reliable = true;
  };
  // The host dropped a connection handle of a pending connect.
  struct Cancel {
    std::uint64_t id = 0;
    bool reliable = true;
  };
  // One message.
  struct Send {
    std::uint64_t stream_id = 0;
    bool reliable = true;
    streams::Bytes payload;
    std::weak_ptr<host::ConcreteSendHandle> handle;
  };
  // Report the connection; a closed reply channel is ignored.
  struct Snapshot {
    runtime::oneshot::Sender<LinkSnapshot> reply;
  };

  std::variant<Connect, Open, Close, Cancel, Send, Snapshot> kind;
};

using CommandSender = runtime::mpsc::Sender<ConnectionCommand>;
using CommandReceiver = runtime::mpsc::Receiver<ConnectionCommand>;

}  // namespace zelto::link2::connection
