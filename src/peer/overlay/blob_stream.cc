/*
 * Adapts a blob session to the calls of the stream loop: outgoing messages are encoded to bytes,
 * incoming bytes are decoded and handed to the session, and session errors become plain text. The
 * adapter holds only a reference, so the session must outlive it.
 */
#include "peer/overlay/blob_stream.h"

#include <span>

#include "logging/log.h"
#include "peer/metrics/peer_metrics.h"
#include "peer/transfer/message/codec.h"

namespace zelto::peer::overlay {

runtime::Task<bool> BlobStreamSession::becomes_ready() {
  auto waiting = session_.becomes_ready();
  co_await std::move(waiting);
  // Returning at all means the wait is over, so there is no false case.
  co_return true;
}

runtime::Task<std::expected<std::optional<Outgoing>, std::string>> BlobStreamSession::next_message(
    std::size_t max_size) {
  auto asking = session_.get_next_message(max_size);
  auto next = co_await std::move(asking);
  if (!next) co_return std::unexpected(next.error().message());
  // An empty inner value is no error: the session has nothing to send at the moment.
  if (!*next) co_return std::optional<Outgoing>();
  // Encoding has no failure path here, so the error slot of Outgoing stays empty.
  co_return std::optional<Outgoing>(Outgoing{transfer::message::Encoder::encode(**next), std::nullopt});
}

runtime::Task<std::expected<void, std::string>> BlobStreamSession::receive(link2::host::SharedBytes message) {
  // Counted before decoding, so payloads that are dropped below count as received too.
  peer_metrics::record_bytes_received(message->size(), "blob");
  // The decoded message may borrow from `message`, which lives until the session has taken it.
  auto decoded = transfer::message::Decoder::decode_bytes(std::span<const std::uint8_t>(*message));
  if (!decoded) {
    ZLOG_WARN(kOverlayTarget, "failed to decode bytes as a blob message", logging::field("error", decoded.error().message()));
    co_return std::expected<void, std::string>{};
  }
  if (!*decoded) co_return std::expected<void, std::string>{};
  auto taking = session_.receive_message(std::move(**decoded));
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::unexpected(taken.error().message());
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> BlobStreamSession::timer_expired() {
  auto waiting = session_.timer_expired();
  co_await std::move(waiting);
}

runtime::Task<std::expected<void, std::string>> BlobStreamSession::poll_timers() {
  auto polling = session_.poll_timers();
  auto polled = co_await std::move(polling);
  if (!polled) co_return std::unexpected(polled.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace zelto::peer::overlay
