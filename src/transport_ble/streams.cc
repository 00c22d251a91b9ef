#include "transport_ble/streams.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "logging/log.h"

namespace zelto::transport_ble {

namespace {

class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelto_transport_ble"; }
  std::string message(int code) const override {
    return code == 1 ? "failed to read from platform stream" : "failed to write to platform stream";
  }
};

const std::error_category& stream_category() {
  static const StreamCategory category;
  return category;
}

// Waits on the stored flag while the platform has nothing; a wait never outlives its bound.
constexpr int kMaxWakeups = 1 << 30;

}  // namespace

std::error_code platform_read_error() { return {1, stream_category()}; }
std::error_code platform_write_error() { return {2, stream_category()}; }

runtime::Task<std::expected<std::size_t, std::error_code>> GattStream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (position_ < message_.size()) {
    // Lengths only: the message is the connection's own bytes.
    ZLOG_TRACE(link_->target(), fmt::format("reading from reading_chunk, buf remaining = {} reading_chunk = {}",
                                            buf.size(), message_.size() - position_));
  } else {
    // A read of no bytes is the end of the stream to its reader, and an empty message is not that:
    // our sender never makes one, but another peer's assembled fragments may come to nothing. It
    // carries no bytes, so the read goes on to the next message. Each round waits for a message
    // of the link, so the rounds are bounded by what the peer sends.
    do {
      auto next = link_->read();
      auto message = co_await std::move(next);
      if (!message) co_return std::unexpected(platform_read_error());
      message_ = std::move(*message);
      position_ = 0;
    } while (message_.empty());
  }
  const std::size_t n = std::min(buf.size(), message_.size() - position_);
  std::copy_n(message_.begin() + static_cast<std::ptrdiff_t>(position_), n, buf.begin());
  position_ += n;
  ZLOG_TRACE(link_->target(), fmt::format("read len = {}", n));
  co_return n;
}

runtime::Task<std::expected<std::size_t, std::error_code>> GattStream::write(std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  auto op = link_->write(std::vector<std::uint8_t>(buf.begin(), buf.end()));
  auto taken = co_await std::move(op);
  if (!taken) co_return std::unexpected(platform_write_error());
  co_return *taken;
}

runtime::Notify L2capWakers::reader(const DeviceId& device) {
  std::lock_guard lock(mutex_);
  return readers_.insert_or_assign(device, runtime::Notify()).first->second;
}

runtime::Notify L2capWakers::writer(const DeviceId& device) {
  std::lock_guard lock(mutex_);
  return writers_.insert_or_assign(device, runtime::Notify()).first->second;
}

void L2capWakers::wake_reader(const DeviceId& device) {
  std::lock_guard lock(mutex_);
  if (auto node = readers_.extract(device)) node.mapped().notify();
}

void L2capWakers::wake_writer(const DeviceId& device) {
  std::lock_guard lock(mutex_);
  if (auto node = writers_.extract(device)) node.mapped().notify();
}

runtime::Task<std::expected<std::size_t, std::error_code>> L2capStream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  for (int i = 0; i < kMaxWakeups; ++i) {
    const runtime::Notify woken = channel_.wakers->reader(channel_.device);
    const L2capReadResult result = channel_.read(buf);
    if (result.kind == L2capReadResult::Kind::Read) co_return result.count;
    if (result.kind == L2capReadResult::Kind::Failed) co_return std::unexpected(platform_read_error());
    co_await woken.wait();
  }
  co_return std::unexpected(platform_read_error());
}

runtime::Task<std::expected<std::size_t, std::error_code>> L2capStream::write(std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  for (int i = 0; i < kMaxWakeups; ++i) {
    const runtime::Notify woken = channel_.wakers->writer(channel_.device);
    const L2capSendResult result = channel_.send(buf);
    if (result.kind == L2capSendResult::Kind::Sent) co_return result.count;
    if (result.kind == L2capSendResult::Kind::Failed) co_return std::unexpected(platform_write_error());
    co_await woken.wait();
  }
  co_return std::unexpected(platform_write_error());
}

}  // namespace zelto::transport_ble
