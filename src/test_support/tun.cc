/*
 * Opens the TUN clone device and attaches the descriptor to a named interface, leaving either a
 * usable descriptor or an error text.
 */
#include "test_support/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelto::test_support {

TunDevice::TunDevice(const std::string& name) {
  fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = std::string("/dev/net/tun: ") + std::strerror(errno);
    return;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The zeroed struct and the limit of IFNAMSIZ - 1 keep the name terminated; a longer one is cut.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd_, TUNSETIFF, &ifr) < 0) {
    error_ = "creating the TUN device " + name + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zelto::test_support
