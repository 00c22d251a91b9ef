/*
 * Publishes a service as a set of DNS records over one daemon connection and turns the daemon's
 * later answers into a stream of conditions. Creation checks the names, opens the connection, ties
 * it to the reactor and sends the records one after another. Answers arrive only while the
 * connection is being processed: a callback puts each into a channel, and polling alternates
 * between draining that channel and processing the socket. The stream on top logs and counts
 * failures and decides which of them end it. The connection, the callback's context and the names
 * live together in one heap object, so moving the registration does not move them.
 */
#include "discovery_mdns/system/registrar.h"

#include <boost/asio/ip/address.hpp>

#include <random>
#include <utility>

#include "discovery_mdns/metrics.h"
#include "logging/log.h"

namespace zelto::discovery_mdns::system {

std::string RegistrarError::text() const {
  switch (kind) {
    case Kind::Nul:
      return "nul byte found in provided data at position: " + std::to_string(position);
    case Kind::FromVecWithNul:
      return "data provided contains an interior nul byte at pos " + std::to_string(position);
    case Kind::DnsSd:
      return dns_sd_error_text(dns_sd);
    case Kind::Io:
      return io.message();
    case Kind::Proto:
      return "Failed to serialize a DNS record: `" + proto + "`";
  }
  return {};
}

// Gives the error as variant name and payload, for example "FromVecWithNul(5)"; this form goes
// into trace fields and permission reports, while text() supplies the wording of the other
// warnings.
std::string RegistrarError::debug() const {
  switch (kind) {
    case Kind::Nul:
      return "Nul(" + std::to_string(position) + ")";
    case Kind::FromVecWithNul:
      return "FromVecWithNul(" + std::to_string(position) + ")";
    case Kind::DnsSd:
      return "DnsSd(" + dns_sd.text() + ")";
    case Kind::Io:
      return "Io(" + io.message() + ")";
    case Kind::Proto:
      return "Proto(" + proto + ")";
  }
  return {};
}

namespace {

using Sender = runtime::mpsc::Sender<RecordResult>;

// Runs inside connection.process(), on the thread that is polling. It must not block there, so it
// hands the verdict over with try_send. The context is the Sender owned by Records, which has to
// be alive whenever the connection is processed.
void register_record_callback(ApiRef, ApiRecordRef, ApiFlags, ApiErrorCode error, void* context) {
  RecordResult result;
  if (auto mapped = map_code(error); !mapped) result = std::unexpected(RegistrarError::from_dns_sd(mapped.error()));
  // A registration that is gone has no use for the verdict.
  (void)static_cast<Sender*>(context)->try_send(std::move(result));
}

// A C string of `text`, or where its first NUL byte is.
std::expected<std::string, RegistrarError> c_string(std::string text) {
  // The names reach the daemon through c_str(), where an embedded NUL would silently cut them
  // short. "zelto\0x.local." is refused with position 5.
  if (auto at = text.find('\0'); at != std::string::npos) {
    return std::unexpected(RegistrarError{RegistrarError::Kind::FromVecWithNul, at, {}, {}, {}});
  }
  return text;
}

RegistrarError proto_error(std::string why) { return {RegistrarError::Kind::Proto, 0, {}, {}, std::move(why)}; }

}  // namespace

// What has to stay in place while the daemon may call back. It sits behind a unique_ptr, so a
// ServiceRegistration can be moved while the context address given to the daemon remains valid.
struct ServiceRegistration::Records {
  // Declared first so that it goes last: nothing may point into the fields below once it is gone.
  std::optional<ReactorRef> connection;
  // The context of every record's callback; stays at this address for the registration's life.
  std::unique_ptr<Sender> context;
  std::string full_name;
  std::string type_name;
  std::string host_name;
  std::vector<WireBytes> record_data;
  std::uint32_t interface_index = 0;
  ApiFlags base_flags = 0;

  // Sends one record. Success here means only that the request was accepted; the daemon's verdict
  // comes later through the callback. The record handle is not kept, because records are never
  // withdrawn one by one but together with the connection. The connection must be set before the
  // first call.
  std::expected<void, RegistrarError> add(std::string_view owner, std::uint16_t rrtype, ApiFlags flags,
                                          WireBytes rdata) {
    const DnsSdApi& api = connection->ref().api();
    ApiRecordRef record = nullptr;
    const ApiErrorCode code = api.register_record(
        connection->ref().raw(), &record, base_flags | flags, interface_index, std::string(owner).c_str(), rrtype,
        kClassIn, static_cast<std::uint16_t>(rdata.size()), rdata.data(), 0, &register_record_callback,
        context.get());
    if (auto mapped = map_code(code); !mapped) return std::unexpected(RegistrarError::from_dns_sd(mapped.error()));
    // Moving the vector keeps its heap buffer, so the pointer passed to the call above still
    // refers to the stored bytes.
    record_data.push_back(std::move(rdata));
    return {};
  }

  // The owner is the service type and the data is the instance, which is how browsing for the type
  // finds the instance. The record is shared because other peers publish PTR records under the
  // same type name.
  std::expected<void, RegistrarError> add_ptr() {
    ZLOG_TRACE(kRegistrarTarget, "Registering PTR record", logging::field("full_name", type_name),
               logging::field("data", full_name));
    auto rdata = encode_dns_name(full_name);
    if (!rdata) return std::unexpected(proto_error(rdata.error()));
    return add(type_name, kTypePtr, kFlagShared | kFlagForceMulticast, std::move(*rdata));
  }

  // Priority and weight are zero because a single target leaves nothing to rank. The record is
  // unique: the instance name is meant to belong to one peer, and a clash comes back as a name
  // conflict.
  std::expected<void, RegistrarError> add_srv(std::uint16_t port) {
    ZLOG_TRACE(kRegistrarTarget, "Registering SRV record", logging::field("full_name", full_name),
               logging::field("data", host_name));
    auto rdata = encode_srv(0, 0, port, host_name);
    if (!rdata) return std::unexpected(proto_error(rdata.error()));
    return add(full_name, kTypeSrv, kFlagUnique | kFlagForceMulticast, std::move(*rdata));
  }

  std::expected<void, RegistrarError> add_txt() {
    ZLOG_TRACE(kRegistrarTarget, "Registering TXT record");
    // No keys: one empty string. A TXT record holds at least one string, so zero bytes of record
    // data are not a TXT record a peer can read.
    return add(full_name, kTypeTxt, kFlagUnique | kFlagForceMulticast, WireBytes{0});
  }

  // The record data is the bare address in network byte order, 16 bytes for IPv6 and 4 for IPv4;
  // an IPv6 scope id is not part of it. Repeated addresses are not filtered and give one record
  // each.
  std::expected<void, RegistrarError> add_address(const boost::asio::ip::address& ip) {
    if (ip.is_v6()) {
      ZLOG_TRACE(kRegistrarTarget, "Registering AAAA record", logging::field("ip_addr", ip.to_string()));
      const auto bytes = ip.to_v6().to_bytes();
      return add(host_name, kTypeAaaa, kFlagShared | kFlagForceMulticast, WireBytes(bytes.begin(), bytes.end()));
    }
    ZLOG_TRACE(kRegistrarTarget, "Registering A record", logging::field("ip_addr", ip.to_string()));
    const auto bytes = ip.to_v4().to_bytes();
    return add(host_name, kTypeA, kFlagShared | kFlagForceMulticast, WireBytes(bytes.begin(), bytes.end()));
  }
};

// Defined here, where Records is complete, because destroying a unique_ptr needs the full type.
ServiceRegistration::ServiceRegistration(ServiceRegistration&&) noexcept = default;
ServiceRegistration& ServiceRegistration::operator=(ServiceRegistration&&) noexcept = default;
ServiceRegistration::~ServiceRegistration() = default;

ServiceRegistration::ServiceRegistration(std::unique_ptr<Records> records,
                                         runtime::mpsc::Receiver<RecordResult> results)
    : records_(std::move(records)), results_(std::move(results)) {}

std::expected<ServiceRegistration, RegistrarError> ServiceRegistration::create(ApiPtr api,
                                                                               std::uint32_t interface_index,
                                                                               platform::ServiceInfo info,
                                                                               bool is_awdl) {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<RecordResult>();
  auto records = std::make_unique<Records>();
  records->context = std::make_unique<Sender>(std::move(tx));
  records->interface_index = interface_index;
  records->base_flags = is_awdl ? kAwdlFlags : 0;
  // With "_http-alt", "_tcp" and "local" this gives "_http-alt._tcp.local.", and the instance name
  // goes in front of it for the full name. The host name is used as given, so no domain or dot is
  // added to it.
  const std::string type_tail = info.service_name + "." + info.protocol + "." + info.domain + ".";
  auto full_name = c_string(info.instance_name + "." + type_tail);
  if (!full_name) return std::unexpected(full_name.error());
  auto type_name = c_string(type_tail);
  if (!type_name) return std::unexpected(type_name.error());
  auto host_name = c_string(info.host_name);
  if (!host_name) return std::unexpected(host_name.error());
  records->full_name = std::move(*full_name);
  records->type_name = std::move(*type_name);
  records->host_name = std::move(*host_name);

  ApiRef raw = nullptr;
  // The names have passed their NUL checks by now, so a bad name is reported without contacting
  // the daemon. Names that are too long show up later, when the first record using them is
  // encoded.
  if (auto mapped = map_code(api->create_connection(&raw)); !mapped) {
    return std::unexpected(RegistrarError::from_dns_sd(mapped.error()));
  }
  auto registered = ReactorRef::register_ref(DnsSdRef::wrap(std::move(api), raw));
  if (!registered) return std::unexpected(RegistrarError{RegistrarError::Kind::Io, 0, {}, registered.error(), {}});
  records->connection.emplace(std::move(*registered));

  // A failure drops `records`, whose connection takes every record sent so far with it.
  if (auto r = records->add_ptr(); !r) return std::unexpected(r.error());
  if (auto r = records->add_srv(info.port); !r) return std::unexpected(r.error());
  if (auto r = records->add_txt(); !r) return std::unexpected(r.error());
  // With no addresses the loop sends nothing, and the registration consists of the PTR, SRV and
  // TXT records.
  for (const auto& ip : info.ip_addrs) {
    if (auto r = records->add_address(ip); !r) return std::unexpected(r.error());
  }
  return ServiceRegistration(std::move(records), std::move(rx));
}

runtime::Task<RecordResult> ServiceRegistration::poll() {
  thread_local std::minstd_rand random(std::random_device{}());
  ReactorRef& connection = *records_->connection;
  for (;;) {
    // Neither the delivered results nor the socket is preferred.
    const bool results_first = (random() & 1) != 0;
    // When the coin favours the socket and it is readable, processing goes first and queued
    // results wait for a later round. When the socket is not readable, the queue is checked on
    // either branch before suspending; otherwise a result already delivered could sit there until
    // the next socket event.
    if (results_first) {
      if (auto result = take_result()) co_return std::move(*result);
    }
    if (!connection.readable_now()) {
      if (!results_first) {
        if (auto result = take_result()) co_return std::move(*result);
      }
      if (auto ec = co_await connection.readable(); ec) {
        co_return std::unexpected(RegistrarError{RegistrarError::Kind::Io, 0, {}, ec, {}});
      }
    }
    // Runs the record callbacks, which fill the results.
    if (auto processed = connection.process(); !processed) {
      co_return std::unexpected(RegistrarError::from_dns_sd(processed.error()));
    }
  }
}

std::optional<RecordResult> ServiceRegistration::take_result() {
  auto result = results_.try_recv();
  if (!result) return std::nullopt;
  ZLOG_TRACE(kRegistrarTarget, "Processing register record result",
             logging::field("register_res",
                            result->has_value() ? std::string("Ok(())") : "Err(" + result->error().debug() + ")"));
  return std::move(*result);
}

RegistrationStream::RegistrationStream(platform::ServiceInfo info, ServiceRegistration registration, bool is_awdl)
    : info_(std::move(info)), registration_(std::move(registration)), is_awdl_(is_awdl) {}

runtime::Task<std::optional<platform::TransportCondition>> RegistrationStream::next() {
  // The failure that set the flag has already been handed out. This later poll frees the
  // connection and reports the end, and further polls take the same branch again.
  if (ending_) {
    registration_.reset();
    co_return std::nullopt;
  }
  if (!registration_) co_return std::nullopt;
  auto result = co_await registration_->poll();
  if (result) co_return platform::TransportCondition::Ok;
  const RegistrarError& error = result.error();
  const DnsSdError* dns_sd = error.dns_sd_error();
  if (dns_sd != nullptr) {
    // Permission is tested before the general handling because it has its own message and report,
    // which depend on whether the registration is for AWDL.
    if (auto message = permission_message(*dns_sd, is_awdl_)) {
      report_permission_failure(*message, error.debug());
      ending_ = true;
      co_return platform::TransportCondition::MdnsFailure;
    }
    if (dns_sd->kind == DnsSdErrorKind::DefunctConnection) {
      ZLOG_WARN(kSystemTarget, kDefunctMessage, logging::field("error", error.text()),
                logging::field("service_info", info_.debug()));
      mdns_metrics::MDNS_DEFUNCT_CONNECTION_COUNTER.increment(1);
      ending_ = true;
      co_return platform::TransportCondition::MdnsFailure;
    }
  }
  // Socket errors, encoding errors and the remaining DNS-SD errors end up here. The flag stays
  // unset, so the next poll goes on with the results of the other records.
  ZLOG_WARN(kSystemTarget, "Encountered error in registration", logging::field("error", error.text()),
            logging::field("service_info", info_.debug()));
  if (dns_sd != nullptr && dns_sd->kind == DnsSdErrorKind::NameConflict) mdns_metrics::NAME_CONFLICTS_COUNTER.increment(1);
  co_return platform::TransportCondition::MdnsFailure;
}

}  // namespace zelto::discovery_mdns::system
