// The transport's own connect error, through which the connection manager learns that the peer
// itself ended a connection attempt.
#pragma once

#include <cstdint>
#include <string>

#include "transport_ble/platform.h"
#include "transports/connect/connect_error.h"

namespace zelto::transport_ble {

class BleConnectError final : public transports::CustomConnectionError {
 public:
  enum class Kind : std::uint8_t { FailedToConnect, PeerTerminated };

  explicit BleConnectError(Kind kind) : kind_(kind) {}
  // The error of a link that ended before it was established: status 19 says the peer ended it.
  static BleConnectError from_status(GattStatus status) {
    return BleConnectError(status == kGattStatusPeerTerminated ? Kind::PeerTerminated : Kind::FailedToConnect);
  }

  Kind kind() const noexcept { return kind_; }
  std::string message() const override;
  // The variant name.
  std::string debug() const override;
  bool is_peer_terminated() const override { return kind_ == Kind::PeerTerminated; }
  bool is_permanent_failure() const override { return false; }

  transports::ConnectError into_connect_error() const;

 private:
  Kind kind_;
};

}  // namespace zelto::transport_ble
