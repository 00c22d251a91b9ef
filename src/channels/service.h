#pragma once
// A local service that remote peers reach over channels under a 64-bit service id.
#include <cstdint>

#include "channels/channel.h"

namespace zelto::channels {

// The service ids this system registers.
inline constexpr std::uint64_t kReplicationServiceId = 0;
inline constexpr std::uint64_t kBlobServiceId = 4;
inline constexpr std::uint64_t kRemoteQueryServiceId = 5;
inline constexpr std::uint64_t kRevocationServiceId = 6;
inline constexpr std::uint64_t kLinkServiceId = 63;

class Service {
 public:
  virtual ~Service() = default;
  // Takes over a newly opened channel to a remote peer. Called synchronously from the channel
  // layer of the virtual connection: an implementation hands the channel to its own task and
  // returns at once.
  virtual void channel_opened(Channel channel) = 0;
};

}  // namespace zelto::channels
