#pragma once
// The stages a connection passes through, and the loop they all share. A stage sees the QUIC
// connection's application events and, for the stages with work of their own, its own poll
// outputs; the loop between them sends what the connection has to send, keeps its timer,
// forwards its endpoint events and samples its metrics.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "link2/connection/driver.h"
#include "link2/quic/quic.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/notify.h"
#include "runtime/task.h"

namespace zelto::link2::connection {

inline constexpr std::string_view kConnectionTarget = "zelto_link2::connection";

// The error of every stage. `stage` is the stage's full name.
class ConnectionError {
 public:
  struct UnexpectedEvent {
    quic::Event event;
    std::string stage;
  };
  struct DecodeError {
    std::string stage;
    std::string error;  // the decode error's display form
  };
  struct DeadEndpoint {
    std::string stage;
  };
  struct AuthenticationFailed {
    std::string stage;
  };
  struct ControlStreamUnwriteable {
    std::string stage;
  };
  struct InvalidDatagram {
    quic::Bytes payload;
  };
  using Kind = std::variant<UnexpectedEvent, DecodeError, DeadEndpoint, AuthenticationFailed,
                            ControlStreamUnwriteable, InvalidDatagram>;

  // NOLINTNEXTLINE: each variant is an error as it stands
  template <class V>
    requires std::is_constructible_v<Kind, V&&>
  ConnectionError(V&& v) : kind_(std::forward<V>(v)) {}

  static ConnectionError unexpected_event(const quic::Event& event, std::string_view stage) {
    return UnexpectedEvent{event, std::string(stage)};
  }
  static ConnectionError decode(std::string_view stage, std::string error) {
    return DecodeError{std::string(stage), std::move(error)};
  }
  static ConnectionError dead_endpoint(std::string_view stage) { return DeadEndpoint{std::string(stage)}; }
  static ConnectionError authentication_failed(std::string_view stage) {
    return AuthenticationFailed{std::string(stage)};
  }
  static ConnectionError control_stream_unwriteable(std::string_view stage) {
    return ControlStreamUnwriteable{std::string(stage)};
  }
  static ConnectionError invalid_datagram(quic::Bytes payload) { return InvalidDatagram{std::move(payload)}; }
  // What an X.509 parser failure becomes.
  static ConnectionError certificate_parse_failed() { return AuthenticationFailed{"TLS Handshake"}; }

  const Kind& kind() const noexcept { return kind_; }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(kind_);
  }
  std::string_view variant_name() const noexcept;
  std::string display() const;
  // The variant name and its named fields.
  std::string debug() const;
  friend bool operator==(const ConnectionError& a, const ConnectionError& b) { return a.debug() == b.debug(); }

 private:
  Kind kind_;
};

// The debug form of a QUIC application event, e.g. "StreamReadable { id: 4 }".
std::string event_debug(const quic::Event& event);
// A copy of an event, for `UnexpectedEvent`.
inline quic::Event clone_event(const quic::Event& event) { return event; }

// A frame decode failure during `stage`: a frame type the decoder does not know whose high bit is
// set is optional and skipped (with a warning); anything else ends the stage.
std::expected<void, ConnectionError> decode_error(std::string_view stage, std::optional<std::uint8_t> unknown_type,
                                                  std::string error_display);

// What a stage answers: stay (asking, with `repoll`, for one more drive pass before the loop
// waits) or done with its output.
template <class Output>
struct StageStep {
  struct Stay {
    bool repoll = false;
  };
  struct Done {
    Output output;
  };
  std::variant<Stay, Done> step;

  static StageStep stay(bool repoll = false) { return StageStep{Stay{repoll}}; }
  static StageStep done(Output output) { return StageStep{Done{std::move(output)}}; }
};
template <class Output>
using StageResult = std::expected<StageStep<Output>, ConnectionError>;

// The poll output of stages without work of their own: never produced.
struct NoPoll {
  NoPoll() = delete;
};

template <class Output, class Poll = NoPoll>
class Stage {
 public:
  using output_type = Output;
  using poll_type = Poll;
  virtual ~Stage() = default;

  // The stage's full name, as errors and logs carry it.
  virtual std::string_view stage_name() const = 0;

  virtual runtime::Task<StageResult<Output>> startup(ConnectionDriver&) { co_return StageStep<Output>::stay(); }
  virtual runtime::Task<StageResult<Output>> handle_norvel(const quic::Event& event, ConnectionDriver& driver) = 0;
  // The stage's own work that is ready now, or nothing. A stage with sources of its own has them
  // tell `wake` whenever something may have become ready (e.g. `Receiver::notify_on(wake)`).
  virtual std::optional<Poll> next_poll(const runtime::Notify& /*wake*/) { return std::nullopt; }
  virtual runtime::Task<StageResult<Output>> on_polled(Poll, ConnectionDriver&) {
    zelto::panic("on_polled was called on a stage that produces no poll output");
  }
};

namespace detail {

// One drive pass: everything the connection has to send, its timer, its endpoint events, its
// datagram size, and its application events handed to the stage. The outcome: nothing more to
// do, `repoll`, the stage's output, or an error.
template <class Output>
struct DriveOutcome {
  bool repoll = false;
  std::optional<Output> done;
};

// The parts of the loop that do not depend on the stage's types.
runtime::Task<void> flush_transmits(ConnectionDriver& driver);
// Forwards the connection's endpoint events; false when the endpoint is gone.
bool forward_endpoint_events(ConnectionDriver& driver);
void update_datagram_size(ConnectionDriver& driver);
// Waits until `wake` is told or the earlier of the QUIC timer and the metrics sample is due.
runtime::Task<void> wait_for_wake(const runtime::Notify& wake, std::optional<quic::Instant> until);
quic::Instant quic_now();

template <class Output>
bool absorb(StageResult<Output>& r, DriveOutcome<Output>& out) {
  if (!r) return false;
  if (auto* stay = std::get_if<typename StageStep<Output>::Stay>(&r->step)) {
    out.repoll = out.repoll || stay->repoll;
    return true;
  }
  out.done = std::move(std::get<typename StageStep<Output>::Done>(r->step).output);
  return true;
}

}  // namespace detail

// Runs `stage` on `driver` until it is done (its output) or fails. Every wait is a cancellation
// point: dropping the connection task ends the loop wherever it waits.
template <class Output, class Poll>
runtime::Task<std::expected<Output, ConnectionError>> run_stage(Stage<Output, Poll>& stage, ConnectionDriver& driver) {
  ZLOG_DEBUG(kConnectionTarget, "Entering stage", logging::field("stage", stage.stage_name()));
  runtime::Notify wake;
  driver.events.notify_on(wake);
  constexpr auto kMetricsPeriod = std::chrono::seconds(5);
  auto next_metrics = detail::quic_now() + kMetricsPeriod;

  detail::DriveOutcome<Output> outcome;
  {
    auto r = co_await stage.startup(driver);
    if (!r) co_return std::unexpected(std::move(r.error()));
    detail::absorb(r, outcome);
    if (outcome.done) co_return std::move(*outcome.done);
  }
  for (std::size_t passes = 0;; ++passes) {
    // Drive.
    outcome.repoll = false;
    co_await detail::flush_transmits(driver);
    driver.timer = driver.connection.poll_timeout();
    if (!detail::forward_endpoint_events(driver)) {
      co_return std::unexpected(ConnectionError::dead_endpoint(stage.stage_name()));
    }
    detail::update_datagram_size(driver);
    while (auto event = driver.connection.poll()) {
      auto r = co_await stage.handle_norvel(*event, driver);
      if (!r) co_return std::unexpected(std::move(r.error()));
      detail::absorb(r, outcome);
      if (outcome.done) co_return std::move(*outcome.done);
    }
    if (outcome.repoll) {
      if (passes % 64 == 63) co_await runtime::yield();
      continue;
    }
    // Wait for the first source that is ready, in a fixed order.
    for (;;) {
      wake.try_take();
      auto message = driver.events.try_recv();
      if (message) {
        // The datagrams already queued are all read before the next flush, so that one write
        // acknowledges them together instead of one acknowledgement each.
        constexpr std::size_t kDatagramsPerPass = 64;
        for (std::size_t read = 0; message && read < kDatagramsPerPass; ++read) {
          if (message->remote_ip) driver.remote_ip = message->remote_ip;
          driver.connection.handle_event(message->event);
          if (read + 1 < kDatagramsPerPass) message = driver.events.try_recv();
        }
        break;
      }
      if (message.error() == runtime::Errc::closed) {
        co_return std::unexpected(ConnectionError::dead_endpoint(stage.stage_name()));
      }
      if (auto polled = stage.next_poll(wake)) {
        auto r = co_await stage.on_polled(std::move(*polled), driver);
        if (!r) co_return std::unexpected(std::move(r.error()));
        detail::absorb(r, outcome);
        if (outcome.done) co_return std::move(*outcome.done);
        break;
      }
      auto now = detail::quic_now();
      if (driver.timer && *driver.timer <= now) {
        driver.timer.reset();
        driver.connection.handle_timeout(now);
        break;
      }
      if (next_metrics <= now) {
        driver.collect_metrics();
        while (next_metrics <= now) next_metrics += kMetricsPeriod;
        continue;
      }
      auto until = driver.timer ? std::min(*driver.timer, next_metrics) : next_metrics;
      co_await detail::wait_for_wake(wake, until);
    }
  }
}

}  // namespace zelto::link2::connection
