// Registration of the local peer's service record by record over one connection of its own: the
// PTR record of the service type, the SRV and TXT (one empty string) records of the instance, and one A or
// AAAA record per advertised address under the peer's host name. The daemon's verdict on each
// record comes later through the callback and becomes a stream of conditions. Dropping the
// stream deallocates the connection, which withdraws every record at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "discovery_mdns/platform/platform.h"
#include "discovery_mdns/system/dns_name.h"
#include "discovery_mdns/system/sys.h"
#include "runtime/channel.h"

namespace zelto::discovery_mdns::system {

inline constexpr std::string_view kRegistrarTarget = "zelto_discovery_mdns::system::registrar";

struct RegistrarError {
  enum class Kind : std::uint8_t { Nul, FromVecWithNul, DnsSd, Io, Proto };
  Kind kind = Kind::DnsSd;
  // Nul, FromVecWithNul: where the NUL byte is.
  std::size_t position = 0;
  DnsSdError dns_sd;
  std::error_code io;
  // Proto: why the name or record data cannot be encoded.
  std::string proto;

  static RegistrarError from_dns_sd(DnsSdError e) { return {Kind::DnsSd, 0, e, {}, {}}; }
  const DnsSdError* dns_sd_error() const noexcept { return kind == Kind::DnsSd ? &dns_sd : nullptr; }
  std::string text() const;
  std::string debug() const;
};

// One record's outcome as the daemon reported it.
using RecordResult = std::expected<void, RegistrarError>;

// The records of one registration and the connection they were registered over.
class ServiceRegistration {
 public:
  // Sends every record without waiting for the daemon; no record of a failed attempt stays
  // registered. Runs on a task of the runtime, whose reactor takes the connection's socket.
  static std::expected<ServiceRegistration, RegistrarError> create(ApiPtr api, std::uint32_t interface_index,
                                                                   platform::ServiceInfo info, bool is_awdl);
  ServiceRegistration(ServiceRegistration&&) noexcept;
  ServiceRegistration& operator=(ServiceRegistration&&) noexcept;
  ~ServiceRegistration();

  // The next record result: one the callbacks delivered, or a failure of the socket side.
  runtime::Task<RecordResult> poll();

 private:
  struct Records;
  ServiceRegistration(std::unique_ptr<Records> records, runtime::mpsc::Receiver<RecordResult> results);
  std::optional<RecordResult> take_result();

  std::unique_ptr<Records> records_;
  runtime::mpsc::Receiver<RecordResult> results_;
};

// The stream the discovery loop holds: `Ok` for each accepted record, `MdnsFailure` for each
// failure. Only missing permission and a defunct connection end it.
class RegistrationStream {
 public:
  RegistrationStream(platform::ServiceInfo info, ServiceRegistration registration, bool is_awdl);
  RegistrationStream(RegistrationStream&&) noexcept = default;
  RegistrationStream& operator=(RegistrationStream&&) noexcept = default;

  runtime::Task<std::optional<platform::TransportCondition>> next();

 private:
  platform::ServiceInfo info_;
  // Released by the poll after the last item, before the end is reported.
  std::optional<ServiceRegistration> registration_;
  bool is_awdl_ = false;
  bool ending_ = false;
};

}  // namespace zelto::discovery_mdns::system
