/*
 * Sends browse, resolve and address requests to DNS-SD through a table of API functions and turns
 * the C callbacks into values on channels. A `start` puts the callback's context on the heap,
 * makes the call and pairs the new handle with the reactor; `run` then takes the operation over
 * and waits on the handle's socket, processing it whenever it is readable. Answers, good or bad,
 * travel through the channel, while `run` returns only waiting and processing failures. Resolve
 * and address answers also carry the presence revision they were started with. Reconfirming is a
 * single call without handle or callback.
 */
#include "discovery_mdns/system/requests.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <span>
#include <utility>

#include "discovery_mdns/system/dns_name.h"
#include "logging/log.h"
#include "text_utils/utf8.h"
#include "types/debug_text.h"

namespace zelto::discovery_mdns::system {
namespace {

// A C string ends at its first NUL, so text with one inside would reach the daemon cut short. The
// error's value is the zero-based index of the byte: a NUL after "ab" gives 2.
std::expected<std::string, RequestError> request_c_string(std::string text) {
  if (auto at = text.find('\0'); at != std::string::npos) {
    return std::unexpected(RequestError{RequestError::Kind::Nul, {}, {}, static_cast<int>(at)});
  }
  return text;
}

// Any kind but Io falls to the DNS-SD text, so this is only meant for the two kinds that `text`
// passes in.
std::string dns_sd_or_io_text(const RequestError& e) {
  return e.kind == RequestError::Kind::Io ? e.io.message() : dns_sd_error_text(e.dns_sd);
}

// Registers a new handle's socket with the reactor; a refusal deallocates the handle.
std::expected<ReactorRef, RequestError> registered(ApiPtr api, ApiRef raw) {
  // The wrapper takes the raw handle before registration is tried, so no path out of here leaves
  // it without an owner.
  auto ref = ReactorRef::register_ref(DnsSdRef::wrap(std::move(api), raw));
  if (!ref) return std::unexpected(RequestError::from_io(ref.error()));
  return std::move(*ref);
}

// The driving cycle: wait until readable, process, until processing fails or `done` holds.
template <class Done>
runtime::Task<std::expected<void, RequestError>> drive(ReactorRef& ref, Done done) {
  // `ref` is a reference held across suspensions, so the caller must keep the operation alive
  // until this task ends. The `run` functions do so by holding it in their own coroutine frame.
  for (;;) {
    if (auto ec = co_await ref.readable(); ec) co_return std::unexpected(RequestError::from_io(ec));
    // DNS-SD processing blocks until a reply arrives, which is why it only follows a successful
    // wait for readability.
    if (auto processed = ref.process(); !processed) {
      co_return std::unexpected(RequestError::from_dns_sd(processed.error()));
    }
    // Asked after processing because the callbacks run inside it and may have just changed the
    // answer. With a predicate that is always false, the loop can end only through an error.
    if (done()) co_return std::expected<void, RequestError>();
  }
}

// "_http-alt" and "_tcp" give "_http-alt._tcp", without the final dot that the callback's
// `reg_type` carries.
std::string service_type_of(const platform::BrowseRequest& request) {
  return request.service_name + "." + request.protocol;
}

}  // namespace

std::string lossy_text(std::string_view text) {
  return text_utils::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string Service::full_name() const {
  // Only one dot is added, because `reg_type` already ends in one: "Printer", "_http-alt._tcp."
  // and "local." give "Printer._http-alt._tcp.local.".
  return lossy_text(service_name) + "." + lossy_text(reg_type) + lossy_text(reply_domain);
}

std::string Service::debug() const {
  return "Service { browse_interface_index: " + std::to_string(browse_interface_index) +
         ", service_name: " + types::debug_quote(service_name) + ", reg_type: " + types::debug_quote(reg_type) +
         ", reply_domain: " + types::debug_quote(reply_domain) + " }";
}

// `read_address` also uses the presence of a name to choose between two error kinds, so adding a
// family here changes which error is reported and not just its text.
std::optional<std::string_view> socket_family_name(int family) noexcept {
  switch (family) {
    case AF_UNIX:
      return "Unix";
    case AF_INET:
      return "Inet";
    case AF_NETLINK:
      return "Route";
    case AF_PACKET:
      return "Link";
    case AF_INET6:
      return "Inet6";
    case AF_VSOCK:
      return "Vsock";
    default:
      return std::nullopt;
  }
}

std::string RequestError::text() const {
  switch (kind) {
    case Kind::Nul:
      return "nul byte found in provided data at position: " + std::to_string(value);
    case Kind::DnsSd:
    case Kind::Io:
      return dns_sd_or_io_text(*this);
    case Kind::UnexpectedSocketFamily:
      // The "?" stands for a family without a name; `read_address` never builds this kind for one,
      // so it shows up only if the error is made elsewhere.
      return "Socket has a non IPv4/IPv6 family: `" + std::string(socket_family_name(value).value_or("?")) + "`";
    case Kind::BadSocketAddr:
      return "Socket address is not valid";
  }
  // Reached only when `kind` holds none of the enumerators. As the switch has no default, a
  // compiler can point out a kind that was added but not handled.
  return {};
}

std::string RequestError::debug() const {
  switch (kind) {
    case Kind::Nul:
      return "Nul(" + std::to_string(value) + ")";
    case Kind::DnsSd:
      return "DnsSd(" + dns_sd.text() + ")";
    case Kind::Io:
      return "Io(" + io.message() + ")";
    case Kind::UnexpectedSocketFamily:
      return "UnexpectedSocketFamily(" + std::string(socket_family_name(value).value_or("?")) + ")";
    case Kind::BadSocketAddr:
      return "BadSocketAddr";
  }
  return {};
}

std::string ResolveResponse::debug() const {
  return "ResolveResponse { service: " + service.debug() + ", presence_revision: " +
         std::to_string(presence_revision) + ", resolve_interface_index: " + std::to_string(resolve_interface_index) +
         ", hostname: " + types::debug_quote(hostname) + ", port: " + std::to_string(port) + " }";
}

std::string PresenceFailure::debug() const {
  return "PresenceFailure { service: " + service.debug() + ", presence_revision: " + std::to_string(presence_revision) +
         ", error: " + error.debug() + " }";
}

std::string AddrInfoResponse::debug() const {
  std::string changes;
  for (const auto& c : ip_changes) {
    // A separator goes before every entry but the first, so an empty batch prints as "[]".
    if (!changes.empty()) changes += ", ";
    changes += (c.added ? "Added(" : "Removed(") + c.ip.to_string() + ")";
  }
  // Dereferenced without a test: `resolve_response` must be set, as it is in the responses built
  // by `addr_info_callback`.
  return "AddrInfoResponse { resolve_response: " + resolve_response->debug() +
         ", presence_revision: " + std::to_string(presence_revision) +
         ", addr_info_interface_index: " + std::to_string(addr_info_interface_index) + ", ip_changes: [" + changes +
         "] }";
}

// ---- browse

namespace {
void browse_callback(ApiRef, ApiFlags flags, std::uint32_t interface_index, ApiErrorCode error,
                     const char* instance_name, const char* service_type, const char* domain, void* context) {
  auto& results = *static_cast<runtime::mpsc::Sender<BrowseItem>*>(context);
  // The error is tested before the strings are touched, since DNS-SD leaves the other arguments
  // undefined when it reports one.
  if (auto mapped = map_code(error); !mapped) {
    (void)results.try_send(std::unexpected(RequestError::from_dns_sd(mapped.error())));
    return;
  }
  // A clear add flag means that the instance went away. The texts are copied into the `Service`,
  // because the pointers are good only during the callback.
  BrowseResult result{(flags & kFlagAdd) != 0, Service{interface_index, instance_name, service_type, domain}};
  (void)results.try_send(std::move(result));
}
}  // namespace

// Moving an operation leaves its context at the same heap address, so the raw pointer held by
// DNS-SD stays valid when the operation goes from `start` to `run`.
BrowseOp::BrowseOp(BrowseOp&&) noexcept = default;
BrowseOp& BrowseOp::operator=(BrowseOp&&) noexcept = default;
BrowseOp::~BrowseOp() {
  // The handle goes before the context its callback was given.
  ref_.reset();
}

std::expected<BrowseOp, RequestError> BrowseOp::start(ApiPtr api, std::uint32_t interface_index,
                                                      const runtime::mpsc::Sender<BrowseItem>& results,
                                                      const platform::BrowseRequest& request, ApiFlags flags) {
  ZLOG_TRACE(kBrowserTarget, "Calling DNSServiceBrowse", logging::field("interface_index", std::uint64_t{interface_index}),
             logging::field("req", request.debug()));
  // Both texts are checked before anything is allocated or called, so a request with a NUL never
  // reaches the daemon.
  auto type = request_c_string(service_type_of(request));
  if (!type) return std::unexpected(type.error());
  auto domain = request_c_string(request.domain);
  if (!domain) return std::unexpected(domain.error());
  BrowseOp op;
  // This is a copy of the caller's sender, owned by the operation; the caller's own may go away
  // after `start`.
  op.context_ = std::make_unique<runtime::mpsc::Sender<BrowseItem>>(results);
  ApiRef raw = nullptr;
  const ApiErrorCode code =
      api->browse(&raw, flags, interface_index, type->c_str(), domain->c_str(), &browse_callback, op.context_.get());
  // A failed call yields no handle, so `raw` is left alone and only the context is freed.
  if (auto mapped = map_code(code); !mapped) return std::unexpected(RequestError::from_dns_sd(mapped.error()));
  auto ref = registered(std::move(api), raw);
  // `registered` has already released the handle by now, so the context, destroyed on return, is
  // not freed under a live request.
  if (!ref) return std::unexpected(ref.error());
  op.ref_.emplace(std::move(*ref));
  return op;
}

runtime::Task<RequestError> BrowseOp::run(BrowseOp op) {
  // The predicate never holds, so `drive` cannot return success and reading `error()` below is
  // valid.
  auto ended = co_await drive(*op.ref_, [] { return false; });
  co_return ended.error();
}

// ---- resolve

struct ResolveOp::Context {
  // Goes back with the answer, and also holds the strings that `start` passes to the resolve call.
  Service service;
  // Not interpreted here; it is returned with the answer so that the receiver can tell whether
  // that answer still matters.
  std::uint64_t presence_revision = 0;
  runtime::mpsc::Sender<ResolveItem> results;
  // Written by the callback and read by `drive` once the processing call has returned.
  bool done = false;
};

namespace {
void resolve_callback(ApiRef, ApiFlags, std::uint32_t interface_index, ApiErrorCode error, const char*,
                      const char* host_target, std::uint16_t port, std::uint16_t, const unsigned char*, void* context) {
  auto& ctx = *static_cast<ResolveOp::Context*>(context);
  // A reported error also counts as the answer: it is sent as a `PresenceFailure`, `done` is set
  // and `run` ends with success. The port arrives in network byte order, so 8080 (0x1F90) would
  // read as 0x901F on a little-endian host without `ntohs`.
  if (auto mapped = map_code(error); !mapped) {
    (void)ctx.results.try_send(
        PresenceFailure{ctx.service, ctx.presence_revision, RequestError::from_dns_sd(mapped.error())});
  } else {
    (void)ctx.results.try_send(
        ResolveResponse{ctx.service, ctx.presence_revision, interface_index, host_target, ntohs(port)});
  }
  // Only the first answer of a resolve is ever used, delivered or not.
  ctx.done = true;
}
}  // namespace

// Defined here and not in the header because `unique_ptr` needs the complete `Context` to destroy
// it.
ResolveOp::ResolveOp(ResolveOp&&) noexcept = default;
ResolveOp& ResolveOp::operator=(ResolveOp&&) noexcept = default;
// The handle goes first, as with a browse, since DNS-SD holds the context's address for as long as
// the handle lives.
ResolveOp::~ResolveOp() { ref_.reset(); }

std::expected<ResolveOp, RequestError> ResolveOp::start(ApiPtr api, Service service, std::uint64_t presence_revision,
                                                        const runtime::mpsc::Sender<ResolveItem>& results) {
  ZLOG_TRACE(kBrowserTarget, "Calling DNSServiceResolve", logging::field("service", service.debug()));
  ResolveOp op;
  op.context_ = std::make_unique<Context>(Context{std::move(service), presence_revision, results, false});
  // `service` has been moved from, so the call must read its arguments from the context.
  const Service& s = op.context_->service;
  ApiRef raw = nullptr;
  // Asks on the interface where the browse saw the instance; the answer brings its own interface
  // index, which the later address lookup uses.
  const ApiErrorCode code = api->resolve(&raw, 0, s.browse_interface_index, s.service_name.c_str(), s.reg_type.c_str(),
                                         s.reply_domain.c_str(), &resolve_callback, op.context_.get());
  if (auto mapped = map_code(code); !mapped) return std::unexpected(RequestError::from_dns_sd(mapped.error()));
  auto ref = registered(std::move(api), raw);
  if (!ref) return std::unexpected(ref.error());
  op.ref_.emplace(std::move(*ref));
  return op;
}

runtime::Task<std::expected<void, RequestError>> ResolveOp::run(ResolveOp op) {
  // The pointer stays good for the whole coroutine: `op` lives in its frame and the context does
  // not move.
  Context* ctx = op.context_.get();
  co_return co_await drive(*op.ref_, [ctx] { return ctx->done; });
}

// ---- address lookup

struct AddrInfoOp::Context {
  // Changes received while the daemon said that more were coming, in order of arrival.
  std::vector<IpChange> pending;
  // Shared, so that every batch can refer to the same response without copying it.
  std::shared_ptr<const ResolveResponse> response;
  runtime::mpsc::Sender<AddrInfoItem> results;
};

namespace {

// The address of a reply in this host's layout, or why there is none.
std::expected<boost::asio::ip::address, RequestError> read_address(const sockaddr* address, socklen_t length) {
  // The family may be read only if the length covers it, so a null or shorter address is refused
  // first.
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) {
    return std::unexpected(RequestError{RequestError::Kind::BadSocketAddr, {}, {}, 0});
  }
  const int family = address->sa_family;
  if (family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    // Copying into a local structure avoids relying on the alignment of the callback's pointer,
    // and the length test above keeps the copy within the reply.
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof(in));
    boost::asio::ip::address_v4::bytes_type bytes;
    // Both sides hold the address in network byte order, so the bytes are copied without swapping.
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    return boost::asio::ip::address_v4(bytes);
  }
  if (family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof(in6));
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    // Scope and port are not part of a found service's addresses.
    return boost::asio::ip::address_v6(bytes);
  }
  if (socket_family_name(family)) {
    return std::unexpected(RequestError{RequestError::Kind::UnexpectedSocketFamily, {}, {}, family});
  }
  return std::unexpected(RequestError{RequestError::Kind::BadSocketAddr, {}, {}, 0});
}

void addr_info_callback(ApiRef, ApiFlags flags, std::uint32_t interface_index, ApiErrorCode error, const char*,
                        const sockaddr* address, socklen_t address_len, std::uint32_t, void* context) {
  auto& ctx = *static_cast<AddrInfoOp::Context*>(context);
  const auto fail = [&](RequestError e) {
    (void)ctx.results.try_send(PresenceFailure{ctx.response->service, ctx.response->presence_revision, std::move(e)});
  };
  // A failure is sent at once and leaves `pending` as it is; changes collected so far go out with
  // the next complete batch.
  if (auto mapped = map_code(error); !mapped) return fail(RequestError::from_dns_sd(mapped.error()));
  auto ip = read_address(address, address_len);
  if (!ip) return fail(ip.error());
  IpChange change{(flags & kFlagAdd) != 0, *ip};
  // Three changes flagged more, more and none produce a single response with three entries, sent
  // at the third.
  if ((flags & kFlagMoreComing) != 0) {
    ctx.pending.push_back(change);
    return;
  }
  // Taking the list leaves `pending` empty, so the next batch does not repeat these changes.
  std::vector<IpChange> changes = std::exchange(ctx.pending, {});
  changes.push_back(change);
  (void)ctx.results.try_send(
      AddrInfoResponse{ctx.response, ctx.response->presence_revision, interface_index, std::move(changes)});
}

}  // namespace

AddrInfoOp::AddrInfoOp(AddrInfoOp&&) noexcept = default;
AddrInfoOp& AddrInfoOp::operator=(AddrInfoOp&&) noexcept = default;
AddrInfoOp::~AddrInfoOp() { ref_.reset(); }

std::expected<AddrInfoOp, RequestError> AddrInfoOp::start(ApiPtr api, ResolveResponse response,
                                                          const runtime::mpsc::Sender<AddrInfoItem>& results) {
  // Logged before `response` is moved into the context below.
  ZLOG_TRACE(kBrowserTarget, "Calling DNSServiceGetAddrInfo", logging::field("resolve_response", response.debug()));
  AddrInfoOp op;
  op.context_ = std::make_unique<Context>(
      Context{{}, std::make_shared<const ResolveResponse>(std::move(response)), results});
  const ResolveResponse& r = *op.context_->response;
  ApiRef raw = nullptr;
  // Both address families are requested in one call, so IPv4 and IPv6 changes can share a batch.
  const ApiErrorCode code = api->get_addr_info(&raw, 0, r.resolve_interface_index, kProtocolIpv4AndIpv6,
                                               r.hostname.c_str(), &addr_info_callback, op.context_.get());
  if (auto mapped = map_code(code); !mapped) return std::unexpected(RequestError::from_dns_sd(mapped.error()));
  auto ref = registered(std::move(api), raw);
  if (!ref) return std::unexpected(ref.error());
  op.ref_.emplace(std::move(*ref));
  return op;
}

runtime::Task<RequestError> AddrInfoOp::run(AddrInfoOp op) {
  // As with a browse, only an error ends the loop; a failure reported by the callback does not.
  auto ended = co_await drive(*op.ref_, [] { return false; });
  co_return ended.error();
}

// ---- reconfirm

std::string ReconfirmError::debug() const {
  switch (kind) {
    case Kind::Nul:
      return "Nul(" + detail + ")";
    case Kind::DnsSd:
      return "DnsSd(" + dns_sd.text() + ")";
    case Kind::Proto:
      return "Proto(" + detail + ")";
  }
  return {};
}

std::expected<void, ReconfirmError> reconfirm(const DnsSdApi& api, std::string_view service_type,
                                              std::uint32_t interface_index, std::string_view full_name) {
  auto type = request_c_string(std::string(service_type));
  // The detail is the full message with the position, since this error type has no numeric field
  // for it.
  if (!type) return std::unexpected(ReconfirmError{ReconfirmError::Kind::Nul, {}, type.error().text()});
  // The data of a PTR record is a name in DNS wire form and not plain text, so the instance name
  // has to be encoded first.
  auto rdata = encode_dns_name(full_name);
  if (!rdata) return std::unexpected(ReconfirmError{ReconfirmError::Kind::Proto, {}, rdata.error()});
  // The service type is the record's owner and the encoded instance name its data. Success only
  // means that the request was accepted; a removal shows up later through the browse.
  const ApiErrorCode code = api.reconfirm_record(0, interface_index, type->c_str(), kTypePtr, kClassIn,
                                                 static_cast<std::uint16_t>(rdata->size()), rdata->data());
  if (auto mapped = map_code(code); !mapped) {
    return std::unexpected(ReconfirmError{ReconfirmError::Kind::DnsSd, mapped.error(), {}});
  }
  return {};
}

}  // namespace zelto::discovery_mdns::system
