/*
 * Turns a link's connect failure into the text and the error object that the connection manager
 * receives.
 */
#include "transport_ble/connect_error.h"

#include <memory>

namespace zelto::transport_ble {

std::string BleConnectError::message() const {
  return kind_ == Kind::PeerTerminated ? "BLE peer deliberately terminated the connection (GATT status=19)"
                                       : "BLE failed to connect";
}

std::string BleConnectError::debug() const {
  return kind_ == Kind::PeerTerminated ? "PeerTerminated" : "FailedToConnect";
}

// The error is copied into shared ownership, so the result stays valid after this object is gone.
transports::ConnectError BleConnectError::into_connect_error() const {
  return transports::ConnectError::custom(std::make_shared<const BleConnectError>(*this));
}

}  // namespace zelto::transport_ble
