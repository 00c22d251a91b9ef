// For tests: a link of a router whose far end is the kernel, through a TUN device's descriptor.
// What the router hands the link is written to the device; what the kernel routes into the device
// goes to the router's sink, read on a thread of the link's own.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "ip_router/interface.h"

namespace zelto::ip_router::testing {

class TunLink final : public Interface {
 public:
  // `fd` stays the caller's and must outlive the link; `address` names the link in the router.
  TunLink(int fd, Ipv6Addr address) : fd_(fd), address_(address) {}
  ~TunLink() override { stop(); }
  Ipv6Addr address() const override { return address_; }
  std::uint32_t mtu() const override { return 1500; }
  runtime::Task<void> enqueue_traffic(Packet packet, std::optional<Ipv6Addr>) override {
    (void)::write(fd_, packet->data(), packet->size());
    co_return;
  }
  void register_inbound_traffic_sink(DataSink sink) override {
    reader_ = std::thread([this, sink = std::move(sink)] {
      std::vector<std::uint8_t> buf(65536);
      while (!stopping_.load()) {
        // Polled in short turns so that stop() ends the reader soon.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        auto n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) (void)sink.send(make_packet(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)));
      }
    });
  }
  // Ends the reader; the router's sink is not fed afterwards.
  void stop() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  int fd_;
  Ipv6Addr address_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace zelto::ip_router::testing
