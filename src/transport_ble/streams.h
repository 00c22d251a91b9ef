// The byte streams of a Bluetooth LE connection, which TLS runs over: over GATT, whole messages
// of the link's reliable channel read into the reader's buffer and each write one message; over
// L2CAP, the platform's pipe as it stands, waiting for its ready-to-send and data-available
// events when it has nothing to give.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "runtime/notify.h"
#include "transport_ble/gatt_link.h"
#include "transport_ble/platform.h"
#include "transports/model/async_io.h"

namespace zelto::transport_ble {

// "failed to read from platform stream", "failed to write to platform stream".
std::error_code platform_read_error();
std::error_code platform_write_error();

// One message of the link per write; a read takes what is left of the last message, or waits for
// the next. Reads and writes fail once the connection the stream was made on has ended.
class GattStream final : public transports::AsyncIO {
 public:
  explicit GattStream(std::shared_ptr<GattLink> link) : link_(std::move(link)) {}

  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf) override;
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) override;
  runtime::Task<std::expected<void, std::error_code>> flush() override { co_return std::expected<void, std::error_code>{}; }
  // Ending the link is its role's business.
  runtime::Task<std::expected<void, std::error_code>> shutdown() override {
    co_return std::expected<void, std::error_code>{};
  }

 private:
  std::shared_ptr<GattLink> link_;
  std::vector<std::uint8_t> message_;
  std::size_t position_ = 0;
};

// The wake-ups of a role's L2CAP readers and writers by device: a stream stores its flag before
// it asks the platform, so an event that comes between the answer and the wait is not missed.
class L2capWakers {
 public:
  // The flag a stream of `device` waits on, replacing an earlier one.
  runtime::Notify reader(const DeviceId& device);
  runtime::Notify writer(const DeviceId& device);
  // From the data-available and ready-to-send events: wakes and forgets the stored flag.
  void wake_reader(const DeviceId& device);
  void wake_writer(const DeviceId& device);

 private:
  std::mutex mutex_;
  std::map<DeviceId, runtime::Notify> readers_;
  std::map<DeviceId, runtime::Notify> writers_;
};

// One role's L2CAP channel to one device, through the platform calls of that role.
struct L2capChannel {
  DeviceId device;
  std::function<L2capSendResult(std::span<const std::uint8_t>)> send;
  std::function<L2capReadResult(std::span<std::uint8_t>)> read;
  std::shared_ptr<L2capWakers> wakers;
};

// The channel's bytes as they come; a read of 0 is the end of the stream.
class L2capStream final : public transports::AsyncIO {
 public:
  explicit L2capStream(L2capChannel channel) : channel_(std::move(channel)) {}

  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf) override;
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) override;
  runtime::Task<std::expected<void, std::error_code>> flush() override { co_return std::expected<void, std::error_code>{}; }
  runtime::Task<std::expected<void, std::error_code>> shutdown() override {
    co_return std::expected<void, std::error_code>{};
  }

 private:
  L2capChannel channel_;
};

}  // namespace zelto::transport_ble
