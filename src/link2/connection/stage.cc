/*
 * Supplies the parts of the stage loop that do not depend on a stage's types, and the text forms
 * of the errors a stage ends with. In each drive pass `run_stage` sends the waiting packets, reads
 * the QUIC timer, forwards endpoint events and refreshes the datagram size, in that order, before
 * the stage sees any application event. When no source is ready it sleeps in `wait_for_wake`. The
 * helpers work on the state in `ConnectionDriver` and take no lock, so they must run on the task
 * that owns the driver. A false answer from `forward_endpoint_events` ends the stage as a dead
 * endpoint.
 */
#include "link2/connection/stage.h"

#include <fmt/format.h>

#include "runtime/runtime.h"
#include "time/backend.h"
#include "time/generic.h"
#include "time/instant.h"

namespace zelto::link2::connection {

namespace {

// Writes each byte in decimal: the bytes 0x01 0xff become "[1, 255]", and an empty value becomes
// "[]". The length is not capped, so a long payload gives a long message.
std::string bytes_debug(const quic::Bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? ", " : "") + std::to_string(b[i]);
  return out + "]";
}

std::string_view direction_name(quic::Direction d) { return d == quic::Direction::Bidirectional ? "Bi" : "Uni"; }

}  // namespace

// Readable stream 4 gives "Stream(Readable { id: 4 })"; the doubled braces in the formats are
// fmt's escape for single ones. The chain ends in a plain else, so an event alternative added
// without its own branch would still compile and print as "DatagramsUnblocked".
std::string event_debug(const quic::Event& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, quic::Event::HandshakeDataReady>) return "HandshakeDataReady";
        else if constexpr (std::is_same_v<E, quic::Event::Connected>) return "Connected";
        else if constexpr (std::is_same_v<E, quic::Event::ConnectionLost>)
          return fmt::format("ConnectionLost {{ reason: {:?} }}", e.reason);
        else if constexpr (std::is_same_v<E, quic::Event::StreamOpened>)
          return fmt::format("Stream(Opened {{ dir: {} }})", direction_name(e.direction));
        else if constexpr (std::is_same_v<E, quic::Event::StreamReadable>)
          return fmt::format("Stream(Readable {{ id: {} }})", e.id.value);
        else if constexpr (std::is_same_v<E, quic::Event::StreamWritable>)
          return fmt::format("Stream(Writable {{ id: {} }})", e.id.value);
        else if constexpr (std::is_same_v<E, quic::Event::StreamFinished>)
          return fmt::format("Stream(Finished {{ id: {} }})", e.id.value);
        else if constexpr (std::is_same_v<E, quic::Event::StreamStopped>)
          return fmt::format("Stream(Stopped {{ id: {}, error_code: {} }})", e.id.value, e.error_code);
        else if constexpr (std::is_same_v<E, quic::Event::StreamAvailable>)
          return fmt::format("Stream(Available {{ dir: {} }})", direction_name(e.direction));
        else if constexpr (std::is_same_v<E, quic::Event::DatagramReceived>) return "DatagramReceived";
        else return "DatagramsUnblocked";
      },
      event.kind);
}

std::string_view ConnectionError::variant_name() const noexcept {
  // Indexed by the variant's position, so the names must stay in the order of the alternatives in
  // `Kind`: index 2 is `DeadEndpoint`. Adding or moving an alternative means changing this table
  // with it.
  static constexpr std::string_view kNames[] = {"UnexpectedEvent",      "DecodeError",
                                                "DeadEndpoint",         "AuthenticationFailed",
                                                "ControlStreamUnwriteable", "InvalidDatagram"};
  return kNames[kind_.index()];
}

// The sentence meant for people. The last branch takes whatever the earlier ones do not name and
// reads `payload`, so a new alternative without that field fails to compile here.
std::string ConnectionError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, UnexpectedEvent>)
          return "Unexpected QUIC event " + event_debug(e.event) + " at stage " + e.stage;
        else if constexpr (std::is_same_v<E, DecodeError>)
          return "Decode error at stage " + e.stage + ": " + e.error;
        else if constexpr (std::is_same_v<E, DeadEndpoint>)
          return "The endpoint this connection depended on has been destroyed (stage: " + e.stage +
                 "). This is likely due to the Datastreams Endpoint being dropped.";
        else if constexpr (std::is_same_v<E, AuthenticationFailed>)
          return "Couldn't validate the peer's identity (stage: " + e.stage + ").";
        else if constexpr (std::is_same_v<E, ControlStreamUnwriteable>)
          return "Control stream became unwritable (stage: " + e.stage + ").";
        else
          return "Received an invalid datagram: " + bytes_debug(e.payload);
      },
      kind_);
}

// Equality of two errors compares this text, so each field left out here would also stop counting
// in `operator==`. The stage is printed quoted, while the decode error's own text goes in as it
// is.
std::string ConnectionError::debug() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, UnexpectedEvent>)
          return fmt::format("UnexpectedEvent {{ event: {}, stage: {:?} }}", event_debug(e.event), e.stage);
        else if constexpr (std::is_same_v<E, DecodeError>)
          return fmt::format("DecodeError {{ stage: {:?}, error: {} }}", e.stage, e.error);
        else if constexpr (std::is_same_v<E, DeadEndpoint>)
          return fmt::format("DeadEndpoint {{ stage: {:?} }}", e.stage);
        else if constexpr (std::is_same_v<E, AuthenticationFailed>)
          return fmt::format("AuthenticationFailed {{ stage: {:?} }}", e.stage);
        else if constexpr (std::is_same_v<E, ControlStreamUnwriteable>)
          return fmt::format("ControlStreamUnwriteable {{ stage: {:?} }}", e.stage);
        else
          return fmt::format("InvalidDatagram {{ payload: {} }}", bytes_debug(e.payload));
      },
      kind_);
}

std::expected<void, ConnectionError> decode_error(std::string_view stage, std::optional<std::uint8_t> unknown_type,
                                                  std::string error_display) {
  // Type 0x81 has the high bit and is passed over with a warning; type 0x01 does not and fails. A
  // failure that comes without an unknown type always ends the stage, since there is no optional
  // frame to skip.
  if (unknown_type && (*unknown_type & 0x80) != 0) {
    ZLOG_WARN(kConnectionTarget, "Recovered from recoverable protocol error", logging::field("error", error_display));
    return {};
  }
  return std::unexpected(ConnectionError::decode(stage, std::move(error_display)));
}

namespace detail {

quic::Instant quic_now() { return time::Instant::now().to_time_point(); }

// Polls until the connection has nothing more to send. A full batch is 16 transmits of up to 16
// packets each, so at most 256 packets are held before the sink must take them.
runtime::Task<void> flush_transmits(ConnectionDriver& driver) {
  // Each poll writes up to this many packets into one buffer, handed on as one batch of segments.
  constexpr std::size_t kPacketsPerTransmit = 16;
  for (;;) {
    auto t = driver.connection.poll_transmit(quic_now(), kPacketsPerTransmit);
    if (!t) break;
    driver.outgoing.push_back(std::move(*t));
    // Hand over in batches so a slow sink holds the task instead of an unbounded buffer.
    if (driver.outgoing.size() >= 16) co_await driver.send_transmits(driver.outgoing);
  }
  // Sends the rest that did not fill a batch. `send_transmits` empties the list, so the next pass
  // starts with none left over.
  co_await driver.send_transmits(driver.outgoing);
}

bool forward_endpoint_events(ConnectionDriver& driver) {
  // An event is taken out of the connection before it is offered to the endpoint, so one that
  // cannot be sent is lost; the caller gives up the connection's stage then and does not retry.
  while (auto e = driver.connection.poll_endpoint_events()) {
    auto sent = driver.endpoint_commands.try_send(endpoint::EndpointCommand(
        std::in_place_type<endpoint::ForwardEndpointEvent>, endpoint::ForwardEndpointEvent{driver.handle, std::move(*e)}));
    if (!sent) return false;
  }
  return true;
}

void update_datagram_size(ConnectionDriver& driver) {
  // Zero stands for a connection that cannot send datagrams at present.
  const std::size_t size = driver.connection.max_datagram_size().value_or(0);
  // Written only on a change, which spares the readers' cache line on the many passes where the
  // size stays the same. Relaxed order is enough, as no other data is published through this
  // number.
  if (driver.max_datagram_size->load(std::memory_order_relaxed) != size) {
    driver.max_datagram_size->store(size, std::memory_order_relaxed);
  }
}

runtime::Task<void> wait_for_wake(const runtime::Notify& wake, std::optional<quic::Instant> until) {
  if (!until) {
    co_await wake.wait();
    co_return;
  }
  const auto now = quic_now();
  // A deadline already reached returns without suspending, which also keeps the subtraction below
  // from giving a negative timeout. The caller rechecks all its sources after any return, so it
  // need not know whether the wake or the timeout came first.
  if (*until <= now) co_return;
  (void)co_await time::timeout(std::chrono::duration_cast<time::Duration>(*until - now), wake.wait());
}

}  // namespace detail

}  // namespace zelto::link2::connection
