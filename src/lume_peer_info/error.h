// The one error of the device-information build and of its publisher.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "store/error.h"
#include "system_info/system_info.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_info::publish {

class Error {
 public:
  struct PeerIdToDocId {
    types::document_id::Error error;
  };
  struct Store {
    store::error::Error error;
  };
  struct SystemInfo {
    system_info::Error error;
  };
  using Variant = std::variant<PeerIdToDocId, Store, SystemInfo>;

  explicit Error(Variant v) : v_(std::move(v)) {}
  const Variant& get() const noexcept { return v_; }

  // "could not convert peer ID string to document ID: …", "store error: …" or
  // "error getting system info: …", the cause's own text after the prefix.
  std::string message() const;
  // The variant's name with its cause in parentheses.
  std::string debug() const;
  std::string_view name() const;

 private:
  Variant v_;
};

template <class T>
using Result = std::expected<T, Error>;

inline Error system_info_error(system_info::Error e) { return Error(Error::SystemInfo{std::move(e)}); }

}  // namespace zelto::lume_peer_info::publish
