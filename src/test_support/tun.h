// A TUN device for tests that let the kernel's own tools (ping, sockets) talk to a router in this
// process: the kernel routes packets into the device and this side reads them from its descriptor,
// and what this side writes the kernel receives as if it came in on the device.
#pragma once

#include <string>

namespace zelto::test_support {

class TunDevice {
 public:
  // Creates the device `name` (IPv6 packets without the packet-information prefix). It is down and
  // has no address: the test sets it up with `ip`.
  explicit TunDevice(const std::string& name);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // Empty when the device exists, else why it could not be made (a reason to skip the test).
  const std::string& error() const noexcept { return error_; }
  // The device's descriptor, -1 when it could not be made; owned by this object.
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace zelto::test_support
