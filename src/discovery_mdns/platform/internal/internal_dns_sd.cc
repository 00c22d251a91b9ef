/*
 * Turns what a multicast DNS responder reports into the platform's browse and registration
 * streams. InternalDnsSd starts a responder, limits it to one interface if asked to, and moves it
 * with its event channel into the state of a stream. A browse stream passes events through a
 * BrowseTable, which queues peer items that next() hands out one at a time, and it forwards
 * verification requests to the responder in between. A registration stream waits on the
 * responder's monitor for forced renames and withdraws its service when it ends or is dropped.
 */
#include "discovery_mdns/platform/internal/internal_dns_sd.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "discovery_mdns/metrics.h"
#include "logging/log.h"
#include "runtime/select.h"

namespace zelto::discovery_mdns::platform::internal {

namespace {

constexpr std::chrono::milliseconds kVerifyTimeout = std::chrono::seconds(10);

// Joins the parts with dots and adds the final one: "_http-alt", "_tcp" and "local" give
// "_http-alt._tcp.local.".
std::string service_type_text(std::string_view service_name, std::string_view protocol, std::string_view domain) {
  std::string out;
  out.append(service_name).append(".").append(protocol).append(".").append(domain).append(".");
  return out;
}

// Both requests take effect before whatever is sent after them.
std::expected<void, ResponderError> limit(Responder& responder, const std::optional<transports::Interface>& interface) {
  if (!interface) return {};
  // Disabling has to come first: sent the other way round, it would switch the chosen interface
  // off again.
  if (auto r = responder.disable_all_interfaces(); !r) return r;
  return responder.enable_interface(interface->name);
}

}  // namespace

// Finds the interface's name from its index and then asks the kernel for its flags. A step that
// fails gives false, so on_resolved treats an interface it cannot look up as a link and not as
// loopback.
bool is_loopback_interface(std::uint32_t index) {
  ifreq request{};
  // The name is written straight into the request, where the ioctl below expects it; the buffer
  // has the IF_NAMESIZE bytes the call requires. Index 0 belongs to no interface and is turned
  // away without a system call.
  if (index == 0 || ::if_indextoname(index, request.ifr_name) == nullptr) return false;
  // Only a handle for the ioctl; nothing is sent through it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool known = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  ::close(fd);
  // The flags share a union with the request's other fields and mean something only if the ioctl
  // succeeded, so that is tested first.
  return known && (request.ifr_flags & IFF_LOOPBACK) != 0;
}

void BrowseTable::on_event(const BrowseEvent& event, std::deque<DnsSdPlatformEvent>& out) {
  if (const auto* resolved = std::get_if<ResolvedService>(&event)) {
    ZLOG_TRACE(kInternalTarget, "Resolved service", logging::field("service", resolved->debug()));
    on_resolved(*resolved, out);
  } else if (const auto* removed = std::get_if<ServiceRemoved>(&event)) {
    ZLOG_TRACE(kInternalTarget, "Service was removed", logging::field("service_type", removed->service_type),
               logging::field("full_name", removed->full_name));
    on_removed(*removed, out);
  } else {
    // The remaining kinds of event are traced only: they leave both the table and the queue as
    // they were.
    ZLOG_TRACE(kInternalTarget, "Received browse event", logging::field("event", browse_event_debug(event)));
  }
}

// Sorts the addresses by interface index and appends one PeerAppeared for each group. A service
// left without addresses yields nothing, and a repeated resolution yields its items again.
void BrowseTable::on_resolved(const ResolvedService& service, std::deque<DnsSdPlatformEvent>& out) {
  // The instance name comes first in the full name, so the filter can be matched there before the
  // name is split.
  if (!service.full_name.starts_with(prefix_)) return;
  // IPv4 addresses are not tied to one interface: they go under the selected one (or "any").
  // IPv6 addresses go under their scope, and only the selected interface's when there is one.
  std::unordered_map<std::uint32_t, std::vector<boost::asio::ip::address>> groups;
  for (const auto& seen : service.addresses) {
    // One loopback interface among those listed is enough to keep the address, and so is an empty
    // list, where nothing says that it came over a link.
    if (seen.address.is_loopback() && !seen.interfaces.empty() &&
        std::none_of(seen.interfaces.begin(), seen.interfaces.end(),
                     [&](const NetInterface& i) { return loopback_interface_(i.index); })) {
      ZLOG_DEBUG(kInternalTarget, "Ignoring a loopback address that arrived over a non-loopback interface",
                 logging::field("full_name", service.full_name), logging::field("address", seen.address.to_string()),
                 logging::field("interface", seen.interfaces.front().name));
      continue;
    }
    if (seen.address.is_v4()) {
      groups[selected_].push_back(seen.address);
      continue;
    }
    // The first interface listed decides the scope, and an empty list counts as 0. With interface
    // 7 selected, addresses with scope 9 or 0 are both left out.
    const std::uint32_t scope = seen.interfaces.empty() ? 0 : seen.interfaces.front().index;
    if (selected_ != 0 && scope != selected_) continue;
    groups[scope].push_back(seen.address);
  }
  for (auto& [index, addresses] : groups) {
    // Each group gives up its own address list, while the names are copied because the next group
    // needs them too.
    auto info = ServiceInfo::new_from_full_name(service.full_name, service.host_name, std::move(addresses), service.port);
    if (!info) {
      ZLOG_DEBUG(kInternalTarget, "DNS-SD returned an invalid fullname", logging::field("error", info.error()));
      continue;
    }
    // Recorded only once the item is certain to be queued, so that on_removed reports exactly the
    // interfaces that were yielded. The set keeps an index once however often the service is
    // resolved.
    found_[service.full_name].insert(index);
    out.push_back(PeerAppeared{std::move(*info), index});
  }
}

void BrowseTable::on_removed(const ServiceRemoved& removed, std::deque<DnsSdPlatformEvent>& out) {
  if (!removed.full_name.starts_with(prefix_)) return;
  auto it = found_.find(removed.full_name);
  if (it == found_.end()) return;
  // The set is moved out first because erase destroys the entry it lives in. With the entry gone,
  // a second removal of the same service finds nothing and yields nothing.
  const auto interfaces = std::move(it->second);
  found_.erase(it);
  for (const auto index : interfaces) out.push_back(PeerDisappeared{ServiceRef{removed.full_name}, index});
}

runtime::Task<std::optional<DnsSdPlatformEvent>> InternalBrowseStream::next() {
  // Null after the stream was moved from or has ended; both read as the end of the stream.
  State* s = state_.get();
  if (s == nullptr || s->ended) co_return std::nullopt;
  if (!s->started) {
    s->started = true;
    // Both channels signal one shared wake. It lives in the heap-allocated state, so its address
    // stays the same when the stream object is moved.
    s->browse.notify_on(s->wake);
    s->verify.notify_on(s->wake);
    co_return DnsSdPlatformEvent{ConditionChanged{TransportCondition::Ok}};
  }
  for (;;) {
    // One event can queue several items, for example a peer seen on interfaces 0 and 7. They all
    // go out, one per call, before the inputs are looked at again.
    if (!s->ready.empty()) {
      DnsSdPlatformEvent item = std::move(s->ready.front());
      s->ready.pop_front();
      co_return item;
    }
    // Neither input is preferred: the one looked at first is drawn anew each time.
    const bool verify_first = runtime::detail::random_bit();
    bool handled = false;
    // Two turns look at each input once at most, and the pass stops at the first that had
    // something.
    for (int turn = 0; turn < 2 && !handled; ++turn) {
      // With verify_first set, turn 0 takes verification and turn 1 the browse; otherwise the
      // other way round.
      const bool take_verify = (turn == 0) == verify_first;
      if (take_verify) {
        if (!s->verify_open) continue;
        auto request = s->verify.try_recv();
        if (!request) {
          // A closed verification channel leaves the browse running.
          if (request.error() == runtime::Errc::closed) s->verify_open = false;
          continue;
        }
        handled = true;
        ZLOG_TRACE(kInternalTarget, "Received verify request",
                   logging::field("service_ref", request->service_ref.debug()));
        // A request that cannot be passed on is logged and dropped; the browse itself goes on.
        if (auto sent = s->responder->verify(request->service_ref.full_name, kVerifyTimeout); !sent) {
          ZLOG_DEBUG(kInternalTarget, "Failed to request verification, dropping request.",
                     logging::field("error", sent.error().debug()));
        }
      } else {
        auto event = s->browse.try_recv();
        if (!event) {
          // An empty channel just gives the turn to the other input; only a closed one ends the
          // stream.
          if (event.error() != runtime::Errc::closed) continue;
          ZLOG_DEBUG(kInternalTarget, "Daemon hung up, exiting loop");
          s->ended = true;
          // Destroys the state and the responder with it, so s must not be used past this line.
          // Later calls see the null state and return at once.
          state_.reset();
          co_return std::nullopt;
        }
        handled = true;
        s->table.on_event(*event, s->ready);
      }
    }
    // Waits only after a pass that found nothing in either input. An event that was handled but
    // queued no item leads straight to another pass, since more may already be waiting.
    if (!handled) co_await s->wake.wait();
  }
}

void InternalRegistrationStream::State::deregister() {
  // Makes a second call do nothing, as the first one leaves the responder null.
  if (!responder) return;
  if (responder->unregister(full_name)) {
    // The responder handles the withdrawal before the stop its release sends, and the release
    // joins its thread, so the answer has come (or the responder is gone) once the join returns;
    // the join runs on the blocking pool rather than on this thread.
    ZLOG_TRACE(kInternalTarget, "De-registering service");
  }
  // Runs whether or not the withdrawal could be requested, so the responder is released in either
  // case.
  responder.reset();
  full_name.clear();
}

InternalRegistrationStream& InternalRegistrationStream::operator=(InternalRegistrationStream&& o) noexcept {
  if (this != &o) {
    // The old service has to be withdrawn before its state is overwritten. A stream that has ended
    // did this in next() already.
    if (state_ && !state_->ended) state_->deregister();
    state_ = std::move(o.state_);
  }
  return *this;
}

InternalRegistrationStream::~InternalRegistrationStream() {
  if (state_ && !state_->ended) state_->deregister();
}

runtime::Task<std::optional<TransportCondition>> InternalRegistrationStream::next() {
  State* s = state_.get();
  if (s == nullptr || s->ended) co_return std::nullopt;
  if (!s->started) {
    s->started = true;
    co_return TransportCondition::Ok;
  }
  // Leaves the loop only for a forced rename or a closed monitor; other events are passed over and
  // the wait starts again.
  for (;;) {
    auto event = co_await s->monitor.recv();
    if (!event) {
      // The monitor is closed, so the responder is released here; the ended flag then keeps the
      // destructor from withdrawing again.
      s->deregister();
      s->ended = true;
      co_return std::nullopt;
    }
    if (const auto* change = std::get_if<NameChange>(&*event)) {
      ZLOG_DEBUG(kInternalTarget,
                 "The mDNS responder was forced to change its name; other peers will be unable to connect: " +
                     change->debug());
      mdns_metrics::NAME_CONFLICTS_COUNTER.increment(1);
      co_return TransportCondition::MdnsFailure;
    }
    if (const auto* error = std::get_if<ResponderError>(&*event); error && error->kind == ResponderError::Kind::Message) {
      ZLOG_DEBUG(kInternalTarget, "The mDNS responder reported an error", logging::field("error", error->text));
    }
  }
}

runtime::Task<std::expected<InternalBrowseStream, ResponderError>> InternalDnsSd::browse(
    std::optional<transports::Interface> interface, BrowseRequest request, VerifyReceiver verify) {
  auto responder = Responder::create();
  if (!responder) co_return std::unexpected(responder.error());
  // The limit is set before the browse starts, so that its queries go out on the chosen interface
  // alone. An early return destroys the local responder, and nothing is left running.
  if (auto limited = limit(**responder, interface); !limited) co_return std::unexpected(limited.error());
  auto events = (*responder)->browse(service_type_text(request.service_name, request.protocol, request.domain));
  if (!events) co_return std::unexpected(events.error());
  // 0 stands for no restriction, which is how BrowseTable reads it.
  const std::uint32_t selected = interface ? interface->index : 0;
  co_return InternalBrowseStream(std::make_unique<InternalBrowseStream::State>(
      std::move(request.instance_name_prefix_filter), selected, std::move(*responder), std::move(*events),
      std::move(verify)));
}

runtime::Task<std::expected<InternalRegistrationStream, ResponderError>> InternalDnsSd::register_service(
    std::optional<transports::Interface> interface, ServiceInfo service) {
  auto responder = Responder::create();
  if (!responder) co_return std::unexpected(responder.error());
  if (auto limited = limit(**responder, interface); !limited) co_return std::unexpected(limited.error());
  const std::string type = service_type_text(service.service_name, service.protocol, service.domain);
  // Instance name, a dot and the type, for example "PEER._http-alt._tcp.local."; deregister()
  // later names the service to the responder by this text.
  std::string full_name = service.instance_name + "." + type;
  auto description = Responder::describe_service(type, service.instance_name, service.host_name,
                                                 std::move(service.ip_addrs), service.port, {});
  // The service name is a setting that takes any text, and the responder refuses some (one
  // without its leading underscore, an empty or over-long one): the registration fails like any
  // other the responder cannot make, instead of ending the process.
  if (!description) co_return std::unexpected(description.error());
  if (auto registered = (*responder)->register_service(std::move(*description)); !registered) {
    co_return std::unexpected(registered.error());
  }
  auto monitor = (*responder)->monitor();
  if (!monitor) co_return std::unexpected(monitor.error());
  // The two flags are not listed and keep their default of false, so the first next() reports Ok.
  auto state = std::make_unique<InternalRegistrationStream::State>(
      InternalRegistrationStream::State{std::move(full_name), std::move(*responder), std::move(*monitor)});
  co_return InternalRegistrationStream(std::move(state));
}

}  // namespace zelto::discovery_mdns::platform::internal
