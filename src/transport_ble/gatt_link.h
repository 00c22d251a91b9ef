// One GATT link's reliable channel with its driver: the sender and receiver of the link, the
// acknowledgement timer, the queue of whole messages received and the wake-ups of the stream's
// reader and writer. Both roles run their GATT links through it; they differ only in how a
// fragment reaches the radio (a write to the peripheral or a notification to the central), in
// the timer's task name and in the words of their protocol-error warnings.
//
// Every step (a load, a write result, an acknowledgement, a ready-to-send, a timer expiry, a
// received fragment) runs under the link's lock, the radio write included; the radio answers
// only through host events, never by calling back into the link.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/notify.h"
#include "runtime/task.h"
#include "time/instant.h"
#include "transport_ble/platform.h"
#include "transport_ble/reliable.h"
#include "utils/task_executor.h"

namespace zelto::transport_ble {

// How long a sender waits for an acknowledgement before sending the message again.
inline constexpr time::Duration kRetransmitDelay = std::chrono::milliseconds(2000);

// The radio side of one link for one role.
class GattRadio {
 public:
  virtual ~GattRadio() = default;
  // One write without response (central) or notification (peripheral).
  virtual GattSendResult write(SendType type, std::span<const std::uint8_t> bytes) = 0;
  // Asks the platform to end the link; its end arrives later as a host event.
  virtual void disconnect() = 0;
};

struct GattLinkConfig {
  // Static texts: the timer task's name, the warnings of a sender's and a receiver's protocol
  // error, the log target.
  std::string_view timer_task_name;
  std::string_view sender_error;
  std::string_view receiver_error;
  std::string_view target;
  // Whether the warnings are logged (topology tracing).
  bool tracing = false;
};

class GattLink : public std::enable_shared_from_this<GattLink> {
 public:
  static std::shared_ptr<GattLink> create(GattLinkConfig config, std::shared_ptr<GattRadio> radio,
                                          utils::TaskExecutor executor);

  // A new connection: it counts, and the stream may use the link.
  void connected();
  // The connection ended: fresh machines (message ids from 0, the fragment length of the last
  // MTU), the timer stopped, messages not yet read dropped, reader and writer woken.
  void disconnected();
  // The negotiated MTU, kept within 20 … 512 as the fragment length.
  void mtu_updated(std::uint32_t mtu);
  // A fragment (data) or an acknowledgement (control) from the other side.
  void received(SendType type, std::span<const std::uint8_t> bytes);
  // The platform can take writes again.
  void ready_to_send();

  // Loads one message without waiting: the bytes accepted (the message may be cut to the largest
  // one the fragment length allows), 0 while another is in flight or the link is down.
  std::size_t try_send(std::span<const std::uint8_t> bytes);
  // The oldest whole message received and not yet taken.
  std::optional<std::vector<std::uint8_t>> try_receive();

  // Waits until the message is taken: the bytes accepted, or none once the connection this call
  // started on has ended. A write of nothing takes nothing and returns 0 at once.
  runtime::Task<std::optional<std::size_t>> write(std::vector<std::uint8_t> bytes);
  // Waits for the next whole message, or none once the connection has ended.
  runtime::Task<std::optional<std::vector<std::uint8_t>>> read();

  bool is_connected() const;
  std::uint64_t connection_count() const;
  // The log target of the role the link serves.
  std::string_view target() const noexcept { return config_.target; }
  ReliableSender::State sender_state() const;
  ReliableReceiver::State receiver_state() const;

 private:
  GattLink(GattLinkConfig config, std::shared_ptr<GattRadio> radio, utils::TaskExecutor executor)
      : config_(config), radio_(std::move(radio)), executor_(std::move(executor)) {}

  void run_sender_locked();
  void run_receiver_locked();
  void start_timer_locked(std::uint64_t timer_id);
  void fail_locked(std::string_view warning);
  static runtime::Task<void> retransmit_after_delay(std::weak_ptr<GattLink> link, std::uint64_t connection,
                                                    std::uint64_t timer_id);

  const GattLinkConfig config_;
  const std::shared_ptr<GattRadio> radio_;
  const utils::TaskExecutor executor_;

  mutable std::mutex mutex_;
  ReliableSender sender_;
  ReliableReceiver receiver_;
  std::uint32_t mtu_ = 0;
  bool connected_ = false;
  std::uint64_t connection_count_ = 0;
  std::deque<std::vector<std::uint8_t>> inbound_;
  // The running acknowledgement timer and the timer id it serves.
  struct Timer {
    std::uint64_t timer_id;
    utils::KronTaskHandle<void> handle;
  };
  std::optional<Timer> timer_;
  runtime::Notify writer_;
  runtime::Notify reader_;
};

}  // namespace zelto::transport_ble
