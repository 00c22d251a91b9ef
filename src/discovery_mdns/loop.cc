/*
 * Runs one discovery loop: it browses for peers over TCP and UDP, registers the local services,
 * and hands what it finds to the transports. Each turn first brings the browses and registrations
 * in line with the switches, the gate and the known server addresses, then waits for one input and
 * handles it. Handlers mostly change the wanted state or drop a stream, and the next turn starts
 * whatever is missing. Found TCP peers are kept in a map with the generation of the browse that
 * last reported them, which decides whether a refresh, a withdrawal or a sweep applies. State is
 * touched on the loop's own task, so it needs no lock, apart from the transport manager's guards
 * and the shared verification cells.
 */
#include "discovery_mdns/loop.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <unordered_map>
#include <variant>

#include "configuration/service_names.h"
#include "discovery_mdns/active_peers.h"
#include "discovery_mdns/udp_handoff.h"
#include "logging/log.h"
#include "runtime/children.h"
#include "runtime/notify.h"
#include "time/backend.h"
#include "transport_tcp/services.h"

namespace zelto::discovery_mdns {

namespace {

constexpr std::string_view kLogTarget = "zelto_discovery_mdns";

using boost::asio::ip::tcp;
using mdns_metrics::ServiceType;
using mdns_metrics::StreamType;
using platform::BrowseRequest;
using platform::DnsSdPlatformEvent;
using transports::TransportCondition;

// Paces both tick inputs, and with them the retry of a failed start: a tick ends the wait, and the
// turn that follows tries again.
constexpr auto kPeriod = std::chrono::seconds(5);
constexpr auto kWatchdogPause = std::chrono::seconds(5);
// A failure that keeps coming back (a name another responder holds for good) is not retried
// every 5 seconds for ever: each watchdog pause that follows another within this calm doubles, up
// to this limit, and a failure after a calm starts again at 5 seconds.
constexpr auto kWatchdogPauseLimit = std::chrono::seconds(60);
// Measured from the end of the last watchdog pause to the next failure, not from one failure to
// the next.
constexpr auto kWatchdogCalm = std::chrono::seconds(60);
// How long a TCP browse started by the watchdog has to report again the services found before;
// those it has not reported by then are withdrawn.
constexpr auto kStaleGrace = std::chrono::seconds(10);

// A stream whose next item is always being awaited by a child of the loop, so the loop can wait
// for many streams at once without cancelling a read half-way. Dropping the stream cancels that
// read; the child keeps the stream alive until it has unwound.
template <class Item>
class PolledStream {
 public:
  explicit PolledStream(runtime::Notify notify) : notify_(std::move(notify)) {}

  // Stays true after the stream has ended, until `drop` is called; the pollers therefore drop an
  // ended stream so that the next turn can start a new one.
  bool present() const noexcept { return stream_ != nullptr; }
  void start(SharedStream<Item> stream, const boost::asio::any_io_executor& ex) {
    stream_ = std::move(stream);
    arm(ex);
  }
  // The next item when it has come (an empty one when the stream ended); nothing while it is
  // still awaited or no stream is present.
  std::optional<std::optional<Item>> take() {
    // The outer optional tells whether something came, the inner one whether it was an item or the
    // end. After an item the caller has to call `arm` again, or the stream is never read further.
    if (!stream_) return std::nullopt;
    auto ended = pending_->take_ended();
    if (!ended) return std::nullopt;
    // A read that failed ends the stream like its end does.
    if (!*ended) return std::optional<Item>();
    return std::optional<Item>(std::move(**ended));
  }
  // The child gets its own reference to the stream. A stream must be present, since the read
  // dereferences it.
  void arm(const boost::asio::any_io_executor& ex) { pending_->start(ex, read(stream_)); }
  void drop() {
    // Replacing the child set discards a read that is still awaited as well as a result not yet
    // taken, so an item of the old stream cannot turn up as one of the next stream.
    pending_ = std::make_unique<runtime::ChildSet<std::optional<Item>>>(notify_);
    stream_.reset();
  }

 private:
  static runtime::Task<std::optional<Item>> read(SharedStream<Item> stream) { co_return co_await stream->next(); }

  runtime::Notify notify_;
  SharedStream<Item> stream_;
  std::unique_ptr<runtime::ChildSet<std::optional<Item>>> pending_ =
      std::make_unique<runtime::ChildSet<std::optional<Item>>>(notify_);
};

// A watch as a stream: its current value first, then each change; it ends with its sender. An
// absent watch yields one empty value and ends.
template <class T>
class WatchInput {
 public:
  WatchInput(std::optional<runtime::watch::Receiver<T>> rx, const runtime::Notify& notify) : rx_(std::move(rx)) {
    if (rx_) rx_->notify_on(notify);
  }
  bool disabled() const noexcept { return ended_; }
  std::optional<T> take() {
    if (ended_) return std::nullopt;
    // For a loop without UDP this delivers one empty value, which the handler treats as "no UDP
    // server", and then the input counts as disabled.
    if (!rx_) {
      ended_ = true;
      return T{};
    }
    // `first_` delivers the value that was there before the loop started, even if it never
    // changes. A pending change is tested before closure, so it is handed out first and the input
    // ends on a later call.
    if (first_ || rx_->has_changed()) {
      first_ = false;
      return T(*rx_->borrow_and_update());
    }
    if (rx_->is_closed()) ended_ = true;
    return std::nullopt;
  }

 private:
  std::optional<runtime::watch::Receiver<T>> rx_;
  bool first_ = true;
  bool ended_ = false;
};

// A parameter switch: read on every pass, and a change wakes the loop.
class SwitchInput {
 public:
  SwitchInput(runtime::watch::Receiver<bool> rx, const runtime::Notify& notify) : rx_(std::move(rx)) {
    rx_.notify_on(notify);
  }
  // Reads without marking the value as seen, so a change that comes after `top` has read the
  // switch is still found by `take` and leads to another turn.
  bool value() const { return *rx_.borrow(); }
  bool disabled() const { return rx_.is_closed(); }
  bool take() {
    if (!rx_.has_changed()) return false;
    (void)rx_.borrow_and_update();
    return true;
  }

 private:
  runtime::watch::Receiver<bool> rx_;
};

// A 5-second interval whose next tick a child awaits.
class TickInput {
 public:
  TickInput(runtime::Notify notify, const boost::asio::any_io_executor& ex)
      : interval_(std::make_shared<time::Interval>(time::interval(kPeriod))), pending_(std::move(notify)) {
    arm(ex);
  }
  bool disabled() const noexcept { return ended_; }
  // A tick that has come, with what holds the virtual clock until it is handled.
  std::optional<time::FrozenTimeControlGuard> take(const boost::asio::any_io_executor& ex) {
    if (ended_) return std::nullopt;
    auto ended = pending_.take_ended();
    if (!ended) return std::nullopt;
    // Two levels are tested: the read itself failed, or it finished without a tick. Either way no
    // new read is armed and the input stays disabled.
    if (!*ended || !**ended) {
      // The clock went away under it.
      ended_ = true;
      return std::nullopt;
    }
    auto guard = std::move(***ended);
    // The next tick is awaited from here on, while the caller still handles this one.
    arm(ex);
    return guard;
  }

 private:
  static runtime::Task<std::optional<time::FrozenTimeControlGuard>> read(std::shared_ptr<time::Interval> interval) {
    co_return co_await interval->tick();
  }
  void arm(const boost::asio::any_io_executor& ex) { pending_.start(ex, read(interval_)); }

  std::shared_ptr<time::Interval> interval_;
  runtime::ChildSet<std::optional<time::FrozenTimeControlGuard>> pending_;
  bool ended_ = false;
};

// What the loop last handed over for one TCP peer. The addresses are sorted and free of
// duplicates, so they can be compared directly. `peer_id` stays the same through refreshes, and
// `verification` is null as long as no verification target was available.
struct DeliveredTcpPeer {
  BrowseOrigin origin;
  std::vector<tcp::endpoint> socket_addrs;
  transports::ConnectionId peer_id;
  SharedVerificationCell verification;
};

// Continue leads to another turn; Defunct ends the run with true, which asks the wrapper for a
// restart; Exhausted ends it with false.
enum class Outcome : std::uint8_t { Continue, Defunct, Exhausted };

std::string endpoints_text(const std::vector<tcp::endpoint>& addresses) {
  std::string out = "[";
  for (const auto& a : addresses) {
    if (out.size() > 1) out += ", ";
    out += socket_address_text(a);
  }
  return out + "]";
}

std::string optional_service_text(const std::optional<platform::ServiceInfo>& info) {
  return info ? "Some(" + info->debug() + ")" : std::string("None");
}

// Owns the streams, the peers found and the state wanted for one run. A single coroutine drives
// it, so between two awaits nothing else changes its members. Handlers are awaited to their end,
// which means that a slow start or a pause holds up the other inputs.
class DiscoveryLoop {
 public:
  DiscoveryLoop(BackendCalls backend, DiscoveryInputs inputs, mdns_metrics::PlatformKind platform,
                const boost::asio::any_io_executor& ex)
      : backend_(std::move(backend)),
        in_(std::move(inputs)),
        platform_(platform),
        interface_type_(in_.is_awdl ? mdns_metrics::InterfaceType::Awdl : mdns_metrics::InterfaceType::Lan),
        ex_(ex),
        params_(in_.registry.get<configuration::ParameterStore>()),
        browse_switch_(params_->watch<bool>(in_.browse_switch), notify_),
        registration_switch_(params_->watch<bool>(in_.registration_switch), notify_),
        reconcile_(notify_, ex),
        refs_(in_.registry),
        address_check_(notify_, ex),
        metrics_(in_.registry, in_.is_awdl),
        tcp_addr_input_(std::optional(in_.tcp_server_addr), notify_),
        udp_info_input_(in_.udp_server_info, notify_),
        rng_(std::random_device{}()) {}

  runtime::Task<bool> run() {
    {
      // The scope releases the read guard before the first turn, because later steps take the
      // write guard of the same manager.
      auto guard = co_await in_.manager->read();
      transport_id_ = (*guard)->transport_id();
    }
    // One input is handled per turn, so `top` sees the effect of each event before the next one is
    // looked at.
    for (;;) {
      co_await top();
      const Outcome outcome = co_await wait_and_handle();
      if (outcome == Outcome::Defunct) {
        co_await end_defunct();
        co_return true;
      }
      if (outcome == Outcome::Exhausted) {
        co_await end_exhausted();
        co_return false;
      }
    }
  }

 private:
  std::uint32_t condition_source() const { return in_.is_awdl ? kAwdlConditionSource : kDnsSdConditionSource; }
  void send_condition(TransportCondition condition) {
    // Without a receiver the condition is dropped; the watchdog acts on it all the same.
    if (in_.conditions) in_.conditions(ConditionEvent{condition, condition_source()});
  }
  std::uint64_t browse_sessions() const { return (tcp_browse_.present() ? 1 : 0) + (udp_browse_.present() ? 1 : 0); }
  void publish_registrations() { metrics_.update_registration_state(tcp_registration_.present(), udp_registration_.present()); }

  // Brings the four activities in line with what is wanted; every start is awaited here.
  runtime::Task<void> top() {
    // A missing gate counts as open. Unlike the switches, the gate is not connected to the loop's
    // notifier here, so a change in it may go unnoticed until another input, at the latest a
    // periodic tick, brings the next turn.
    const bool gate = in_.registration_gate ? in_.registration_gate() : true;
    const bool browse_wanted = browse_switch_.value() && gate;
    metrics_.set_browse_enabled(browse_wanted);
    // Browsing also needs `service_info_`: until the TCP server's address is known nothing is
    // browsed, and when the address goes away a running browse stops and its peers are withdrawn.
    if (!browse_wanted || !service_info_) {
      if (tcp_browse_.present()) {
        ZLOG_INFO(kLogTarget, "DNS-SD stopping TCP browse by request");
        tcp_browse_.drop();
        co_await withdraw_all_tcp();
      }
    } else if (!tcp_browse_.present()) {
      co_await start_browse(false);
    }
    // UDP follows the same rule with its own service info, so TCP can browse while UDP is still
    // waiting for a server, and the other way round.
    if (browse_wanted && udp_service_info_) {
      if (!udp_browse_.present()) co_await start_browse(true);
    } else if (udp_browse_.present()) {
      ZLOG_INFO(kLogTarget, "DNS-SD stopping UDP browse by request");
      udp_browse_.drop();
      drain_udp_peers(udp_peers_, refs_);
    }
    const bool registration_wanted = registration_switch_.value() && gate;
    metrics_.set_registration_enabled(registration_wanted);
    // Set after both browses have been settled, so a failed start is not counted as a session.
    metrics_.set_active_browse_sessions(browse_sessions());
    co_await reconcile_registration(ServiceType::Tcp, registration_wanted);
    co_await reconcile_registration(ServiceType::Udp, registration_wanted);
    publish_registrations();
  }

  // The TCP browse's verification channel stays with the loop and the peers it finds; UDP
  // services are never reconfirmed, so nobody keeps the UDP browse's sending end.
  runtime::Task<void> start_browse(bool udp) {
    ZLOG_INFO(kLogTarget, udp ? "DNS-SD starting UDP browse" : "DNS-SD starting TCP browse");
    BrowseRequest request = udp ? (in_.is_awdl ? BrowseRequest::new_for_udp_awdl(in_.app_name, in_.service_name)
                                               : BrowseRequest::new_for_udp(in_.app_name, in_.service_name))
                                : (in_.is_awdl ? BrowseRequest::new_for_awdl(in_.app_name, in_.service_name)
                                               : BrowseRequest::new_tcp(in_.app_name, in_.service_name));
    BrowseResult started;
    {
      // Each browse gets a channel of its own. The block ends the life of the local ends, so for
      // UDP the sending end is gone as soon as the start has been awaited.
      auto channel = runtime::mpsc::unbounded_channel<platform::VerifyRequest>();
      // Replaces the sender of the previous TCP browse before the new one reports anything;
      // `hand_off_tcp` copies it into the target of each peer reported from now on.
      if (!udp) verify_sender_.emplace(std::move(channel.first));
      started = co_await backend_.browse(in_.restriction, std::move(request), std::move(channel.second));
    }
    // A failed start leaves the stream absent and the generation unchanged, so the next turn tries
    // again under the same number.
    if (!started) {
      ZLOG_WARN(kLogTarget, udp ? "DNS-SD failed to start UDP browsing." : "DNS-SD failed to start TCP browsing.",
                logging::field("error", started.error()));
      mdns_metrics::count_browse_failure(platform_, udp ? ServiceType::Udp : ServiceType::Tcp, interface_type_);
      co_return;
    }
    if (udp) {
      udp_browse_.start(std::move(*started), ex_);
      ++udp_browse_generation_;
    } else {
      tcp_browse_.start(std::move(*started), ex_);
      ++tcp_browse_generation_;
      // Starts the grace period with the first browse that succeeds after a watchdog pause. Failed
      // attempts do not raise the generation and so do not use up any of the grace time.
      if (stale_before_ && tcp_browse_generation_ == *stale_before_) stale_since_ = time::Instant::now();
    }
  }

  runtime::Task<void> reconcile_registration(ServiceType type, bool wanted) {
    const bool tcp = type == ServiceType::Tcp;
    const std::optional<platform::ServiceInfo>& info = tcp ? service_info_ : udp_service_info_;
    PolledStream<TransportCondition>& registration = tcp ? tcp_registration_ : udp_registration_;
    // Without service info there is nothing to register, and no stream to stop either, because the
    // handlers that clear the info drop the registration as well.
    if (!info) co_return;
    if (wanted && !registration.present()) {
      if (tcp) {
        ZLOG_INFO(kLogTarget, "DNS-SD starting TCP registration", logging::field("service_info", info->debug()));
      } else {
        ZLOG_INFO(kLogTarget, "DNS-SD starting UDP registration", logging::field("udp_service_info", info->debug()));
      }
      // `info` refers to the loop's own member, which later address checks, logs and registrations
      // still need, so the back-end is given a copy.
      auto service = *info;
      auto started = co_await backend_.register_service(in_.restriction, std::move(service));
      if (!started) {
        ZLOG_WARN(kLogTarget, tcp ? "DNS-SD failed to register TCP service." : "DNS-SD failed to register UDP service.",
                  logging::field("error", started.error()));
        mdns_metrics::count_registration_failure(platform_, type, interface_type_);
        co_return;
      }
      registration.start(std::move(*started), ex_);
    } else if (!wanted && registration.present()) {
      ZLOG_INFO(kLogTarget, tcp ? "DNS-SD stopping registration by request" : "DNS-SD stopping UDP registration by request",
                logging::field("ip_addrs", address_list_text(info->ip_addrs)),
                logging::field("port", static_cast<std::uint64_t>(info->port)));
      registration.drop();
    }
  }

  // Waits for the first ready input, polled from a random one on, and handles it.
  runtime::Task<Outcome> wait_and_handle() {
    // Must equal the number of cases below; an input numbered beyond it would never be polled.
    constexpr unsigned kInputs = 10;
    // A pending wake-up is cleared before the inputs are polled, not after. One that arrives
    // during the polling then stays pending and ends the wait below, instead of being lost.
    for (;;) {
      (void)notify_.try_take();
      // A random start keeps an input that is always ready from starving those behind it. With a
      // start of 7 the order is 7, 8, 9, 0 and so on up to 6.
      const unsigned first = static_cast<unsigned>(rng_() % kInputs);
      for (unsigned k = 0; k < kInputs; ++k) {
        std::optional<Outcome> handled;
        switch ((first + k) % kInputs) {
          case 0: handled = co_await poll_browse(false); break;
          case 1: handled = co_await poll_browse(true); break;
          case 2: handled = co_await poll_registration(ServiceType::Tcp); break;
          case 3: handled = co_await poll_registration(ServiceType::Udp); break;
          case 4: {
            auto value = tcp_addr_input_.take();
            if (value) {
              on_tcp_server_addr(*value);
              handled = Outcome::Continue;
            }
            break;
          }
          case 5: {
            auto value = udp_info_input_.take();
            if (value) {
              on_udp_server_info(std::move(*value));
              handled = Outcome::Continue;
            }
            break;
          }
          case 6:
            if (browse_switch_.take()) handled = Outcome::Continue;
            break;
          case 7:
            if (registration_switch_.take()) handled = Outcome::Continue;
            break;
          case 8:
            if (reconcile_.take(ex_)) {
              co_await sweep_stale_tcp();
              handled = Outcome::Continue;
            }
            break;
          case 9:
            // `tick` is named so that the guard it holds lives until the address check has
            // returned.
            if (auto tick = address_check_.take(ex_)) {
              check_addresses();
              handled = Outcome::Continue;
            }
            break;
        }
        if (handled) co_return *handled;
      }
      // Looked at after a full round without a ready input, since a watch marks itself as ended
      // while it is polled. The ticks count too, so a loop whose watches and switches have closed
      // goes on for as long as its clock gives ticks.
      const bool any_enabled = tcp_browse_.present() || udp_browse_.present() || tcp_registration_.present() ||
                               udp_registration_.present() || !tcp_addr_input_.disabled() ||
                               !udp_info_input_.disabled() || !browse_switch_.disabled() ||
                               !registration_switch_.disabled() || !reconcile_.disabled() ||
                               !address_check_.disabled();
      if (!any_enabled) co_return Outcome::Exhausted;
      co_await notify_.wait();
    }
  }

  runtime::Task<std::optional<Outcome>> poll_browse(bool udp) {
    PolledStream<DnsSdPlatformEvent>& stream = udp ? udp_browse_ : tcp_browse_;
    auto item = stream.take();
    if (!item) co_return std::nullopt;
    // The browse ended by itself. Its peers are withdrawn at once, because nobody would report
    // their disappearance, and the next turn starts a new browse if one is still wanted.
    if (!*item) {
      mdns_metrics::count_unexpected_stream_closure(StreamType::Browse, udp ? ServiceType::Udp : ServiceType::Tcp,
                                               interface_type_);
      stream.drop();
      if (udp) {
        drain_udp_peers(udp_peers_, refs_);
      } else {
        co_await withdraw_all_tcp();
      }
      co_return Outcome::Continue;
    }
    // Has to happen before the event is handled: a failure condition makes the handler drop this
    // stream, and arming afterwards would read from a null one. Dropping also cancels the read
    // armed here.
    stream.arm(ex_);
    // The current generation is the right one for this item, because dropping a stream discards
    // its unread items before a successor can raise the number.
    const BrowseOrigin origin{udp, udp ? udp_browse_generation_ : tcp_browse_generation_};
    DnsSdPlatformEvent event = std::move(**item);
    co_return co_await on_browse_event(std::move(event), origin);
  }

  runtime::Task<std::optional<Outcome>> poll_registration(ServiceType type) {
    PolledStream<TransportCondition>& stream = type == ServiceType::Tcp ? tcp_registration_ : udp_registration_;
    auto item = stream.take();
    if (!item) co_return std::nullopt;
    // An ended registration is dropped without the watchdog's pause; the next turn registers again
    // if registration is still wanted.
    if (!*item) {
      mdns_metrics::count_unexpected_stream_closure(StreamType::Register, type, interface_type_);
      stream.drop();
      publish_registrations();
      co_return Outcome::Continue;
    }
    stream.arm(ex_);
    const TransportCondition condition = **item;
    co_await on_condition(condition);
    co_return Outcome::Continue;
  }

  runtime::Task<Outcome> on_browse_event(DnsSdPlatformEvent event, BrowseOrigin origin) {
    if (auto* appeared = std::get_if<platform::PeerAppeared>(&event)) {
      co_await on_appeared(std::move(*appeared), origin);
    } else if (auto* gone = std::get_if<platform::PeerDisappeared>(&event)) {
      co_await on_disappeared(std::move(*gone), origin);
    } else if (auto* changed = std::get_if<platform::ConditionChanged>(&event)) {
      co_await on_condition(changed->condition);
    } else {
      // The event variant's remaining case ends this run; the other three keep it going.
      co_return Outcome::Defunct;
    }
    co_return Outcome::Continue;
  }

  // The watchdog: a failing back-end gets its streams rebuilt after a pause. The TCP peers stay;
  // the new browse refreshes them with its newer origin.
  runtime::Task<void> on_condition(TransportCondition condition) {
    send_condition(condition);
    // Other conditions are passed on to the receiver and change nothing in the loop.
    if (condition != TransportCondition::MdnsFailure) co_return;
    mdns_metrics::WATCHDOG_RESTARTS_COUNTER.increment(1);
    tcp_browse_.drop();
    tcp_registration_.drop();
    udp_browse_.drop();
    udp_registration_.drop();
    metrics_.set_active_browse_sessions(0);
    metrics_.update_registration_state(false, false);
    // UDP peers go at once, unlike the TCP peers, which wait for the stale sweep.
    drain_udp_peers(udp_peers_, refs_);
    const time::Instant now = time::Instant::now();
    // With failures that each come within 60 seconds of the previous pause's end, the pauses are
    // 5, 10, 20, 40 and then 60 seconds, because 80 is cut to the limit. A failure after a longer
    // calm starts again at 5.
    if (watchdog_ended_ && now.duration_since(*watchdog_ended_) < kWatchdogCalm) {
      watchdog_pause_ = std::min<time::Duration>(watchdog_pause_ * 2, kWatchdogPauseLimit);
    } else {
      watchdog_pause_ = kWatchdogPause;
    }
    // The pause is awaited inside the handler, so the loop handles no other input until it is
    // over; changed switches and addresses are picked up afterwards.
    auto pause = time::delay_for(watchdog_pause_);
    (void)co_await pause.wait();
    watchdog_ended_ = time::Instant::now();
    // The entries the browse just dropped had found stay until the next one has had its chance.
    stale_since_.reset();
    // If generation 3 was running, the limit becomes 4: entries still marked 3 are stale unless
    // browse 4 or a later one reports them. A second failure before any browse has started
    // computes the same limit again.
    if (!tcp_peers_.empty()) stale_before_ = tcp_browse_generation_ + 1;
  }

  // Withdraws the TCP peers that no browse since the watchdog has reported, once the first such
  // browse has run for the grace period.
  runtime::Task<void> sweep_stale_tcp() {
    // Does nothing until a browse of the awaited generation has started and run for 10 seconds.
    // While browsing stays off or its starts keep failing, the old entries therefore remain.
    if (!stale_before_ || !stale_since_ || time::Instant::now().duration_since(*stale_since_) < kStaleGrace) co_return;
    const std::uint64_t before = *stale_before_;
    // Both are cleared before the first await, so one restart leads to one sweep.
    stale_before_.reset();
    stale_since_.reset();
    // Keys and ids are copied out first. The map is then not erased from while it is being walked,
    // and the write guard is taken only if something is stale.
    std::vector<std::pair<PeerKey, transports::ConnectionId>> stale;
    for (const auto& [key, entry] : tcp_peers_) {
      if (entry.origin.generation < before) stale.emplace_back(key, entry.peer_id);
    }
    if (stale.empty()) co_return;
    {
      auto guard = co_await in_.manager->write();
      for (const auto& gone : stale) {
        tcp_peers_.erase(gone.first);
        (*guard)->peer_disappeared(gone.second);
      }
    }
    // Logging and counting come after the write guard has been released, to keep the time it is
    // held short.
    for (const auto& gone : stale) {
      ZLOG_DEBUG(kLogTarget, "DNS-SD withdrawing a peer the browse did not report again after a restart",
                 logging::field("interface_index", gone.first.interface_index),
                 logging::field("remote_announce", gone.first.announce.raw));
      refs_.remove_service(gone.first.announce);
      mdns_metrics::record_service_withdrawal(interface_type_, ServiceType::Tcp);
    }
  }

  runtime::Task<void> on_appeared(platform::PeerAppeared event, BrowseOrigin origin) {
    // Refers into `event`, which is a by-value parameter and so lives in this coroutine's frame
    // across the awaits below.
    const platform::ServiceInfo& service = event.service;
    const std::uint32_t interface_index = event.interface_index;
    auto parsed = service.remote_announce(in_.app_name);
    // A parse error and a service without an announce for this app are treated alike: counted as
    // invalid and ignored.
    if (!parsed || !*parsed) {
      mdns_metrics::count_invalid_announce(interface_type_);
      co_return;
    }
    transports::RemoteDiscoveryAnnounce announce = std::move(**parsed);
    // The loop's own registration can come back through its browse and is recognised by the
    // network id. An announce without a network id cannot be compared and goes on as a peer.
    if (announce.network_id && *announce.network_id == in_.local_announce.network_id) {
      ZLOG_DEBUG(kLogTarget, "Ignoring self-discovery (`" + announce.debug() + "`)");
      mdns_metrics::count_self_discovery(interface_type_);
      co_return;
    }
    if (service.ip_addrs.empty()) {
      ZLOG_DEBUG(kLogTarget, "A discovered service has no connectable address(es). This should not happen. ");
      mdns_metrics::count_service_without_addresses(interface_type_);
      co_return;
    }
    auto addresses = connectable_addresses(service, interface_index, announce);
    // Sorting and removing duplicates gives one form for the same set of addresses: B, A, B
    // becomes A, B. `hand_off_tcp` can then compare lists with `==`, and a mere change of order
    // does not look like new addresses.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    // The service did list addresses, but none was left as connectable; this is counted apart from
    // a service that listed none.
    if (addresses.empty()) {
      ZLOG_WARN(kLogTarget, "A discovered peer `" + announce.raw +
                             "` only has link-local IP address(es). Zelto cannot connect to this peer: " +
                             service.debug());
      mdns_metrics::count_link_local_only_peer(interface_type_);
      co_return;
    }
    ZLOG_TRACE(kLogTarget, "DNS-SD Discovered peer", logging::field("interface_index", interface_index),
               logging::field("remote_announce", announce.raw), logging::field("socket_addrs", endpoints_text(addresses)));
    // Moves the announce, so from here on it has to be read through `key`.
    PeerKey key{interface_index, std::move(announce)};
    if (service.protocol == "_udp") {
      co_await on_udp_appeared(std::move(key), origin, addresses);
      co_return;
    }
    if (service.protocol != "_tcp") {
      ZLOG_WARN(kLogTarget, "Ignoring mDNS-discovered service with unexpected protocol",
                logging::field("protocol", service.protocol), logging::field("remote_announce", key.announce.raw));
      co_return;
    }
    co_await hand_off_tcp(std::move(key), origin, service, std::move(addresses));
  }

  // Decides between three results for a reported peer. One not in the map gets a new id and is
  // announced as appeared. One the manager still knows, with the same addresses from the same
  // browse, is ignored. Any other is refreshed under the id it already has.
  runtime::Task<void> hand_off_tcp(PeerKey key, BrowseOrigin origin, const platform::ServiceInfo& service,
                                   std::vector<tcp::endpoint> addresses) {
    std::optional<MdnsVerificationTarget> target;
    if (verify_sender_) {
      target.emplace(MdnsVerificationTarget{*verify_sender_, platform::ServiceRef::from_service_info(service),
                                            key.interface_index});
    }
    auto found = tcp_peers_.find(key);
    bool known = false;
    // Asks the manager whether it still has the peer. If it has dropped it, `known` stays false
    // and even an unchanged report is handed over again. The read guard ends with this block,
    // before the write guard is requested below.
    if (found != tcp_peers_.end()) {
      const transports::ConnectionId id = found->second.peer_id;
      auto guard = co_await in_.manager->read();
      known = (*guard)->is_peer_discovered(id);
    }
    // The lookup above may have waited; the map is the loop's alone, so the entry is still there.
    found = tcp_peers_.find(key);
    bool fresh = false;
    if (found == tcp_peers_.end()) {
      // The id lasts as long as the map entry, so a peer that was withdrawn and is found again
      // comes back under a new one.
      const transports::ConnectionId id{static_cast<std::int64_t>(transport_tcp::next_transport_id(in_.registry))};
      SharedVerificationCell cell;
      if (target) cell = std::make_shared<VerificationCell>(std::move(*target));
      found = tcp_peers_.emplace(key, DeliveredTcpPeer{origin, addresses, id, std::move(cell)}).first;
      fresh = true;
    } else {
      DeliveredTcpPeer& entry = found->second;
      // Compared before the assignments below overwrite the entry; otherwise each report would
      // look unchanged.
      const bool same_addresses = entry.socket_addrs == addresses;
      const bool same_origin = entry.origin == origin;
      if (target) {
        if (entry.verification) {
          // The cell is shared with the peers handed over earlier. Replacing its target in place,
          // under its lock, points them to the current browse's channel as well, which a new cell
          // would not do.
          std::unique_lock lock(entry.verification->mutex);
          entry.verification->target = std::move(*target);
        } else {
          entry.verification = std::make_shared<VerificationCell>(std::move(*target));
        }
      }
      entry.socket_addrs = addresses;
      entry.origin = origin;
      // The origin matters after a restart: a peer last seen by browse 3 and reported by browse 4
      // with equal addresses is still refreshed, once. Further equal reports from browse 4 are
      // ignored.
      if (known && same_addresses && same_origin) {
        ZLOG_TRACE(kLogTarget, "Ignoring unchanged DNS-SD peer refresh", logging::field("interface_index", key.interface_index),
                   logging::field("remote_announce", key.announce.raw));
        co_return;
      }
    }
    const DeliveredTcpPeer& entry = found->second;
    // Taken now because the list is moved into the peer before the metric is recorded.
    const std::size_t count = addresses.size();
    auto peer = make_mdns_tcp_peer(in_.peer_constructor, entry.peer_id, transport_id_, key.announce, key.interface_index,
                                   std::move(addresses), in_.service_name, entry.verification);
    auto guard = co_await in_.manager->write();
    if (fresh) {
      (*guard)->peer_appeared(std::move(peer));
      // Counted when the entry is new and not on a refresh, so each map entry stands for one
      // count. The withdrawals give back one count per entry to match.
      refs_.add_service(key.announce);
    } else {
      (*guard)->peer_refreshed(std::move(peer));
    }
    mdns_metrics::record_service_handoff(interface_type_, ServiceType::Tcp);
    mdns_metrics::record_addresses_per_service(interface_type_, count);
  }

  runtime::Task<void> on_udp_appeared(PeerKey key, BrowseOrigin origin, const std::vector<tcp::endpoint>& addresses) {
    // Without a notifier there is nowhere to send the candidate, and nothing is stored, so a later
    // report of the same service is handled as new.
    if (!udp_notifier_) {
      ZLOG_DEBUG(kLogTarget, "Discovered a UDP service but no UDP candidate notifier is active; ignoring",
                 logging::field("interface_index", key.interface_index),
                 logging::field("remote_announce", key.announce.raw));
      co_return;
    }
    std::vector<UdpSocketAddr> udp_addresses;
    udp_addresses.reserve(addresses.size());
    // The address steps are shared with TCP and produce TCP endpoints; the address and port are
    // carried over unchanged.
    for (const auto& a : addresses) udp_addresses.emplace_back(a.address(), a.port());
    const UdpHandoffContext context{in_.registry, *udp_notifier_, interface_type_};
    co_await hand_off_udp_service(context, udp_peers_, refs_, std::move(key), origin, std::move(udp_addresses));
  }

  runtime::Task<void> on_disappeared(platform::PeerDisappeared event, BrowseOrigin origin) {
    auto parsed = event.service.remote_announce(in_.app_name);
    if (!parsed || !*parsed) co_return;
    PeerKey key{event.interface_index, std::move(**parsed)};
    const auto protocol = event.service.protocol();
    if (protocol == "_tcp") {
      auto found = tcp_peers_.find(key);
      // Acts on an entry last reported by the browse this event came from. If browse 4 reports the
      // loss of a peer still marked with browse 3, the entry stays and is left to the stale sweep.
      if (found == tcp_peers_.end() || !(found->second.origin == origin)) co_return;
      // Copied because erasing makes `found` invalid. The entry leaves the map before the write
      // guard is awaited.
      const transports::ConnectionId id = found->second.peer_id;
      tcp_peers_.erase(found);
      {
        auto guard = co_await in_.manager->write();
        (*guard)->peer_disappeared(id);
      }
      refs_.remove_service(key.announce);
      mdns_metrics::record_service_withdrawal(interface_type_, ServiceType::Tcp);
    } else if (protocol == "_udp") {
      const auto withdrawn = withdraw_udp_route(udp_peers_, refs_, key, origin);
      if (withdrawn && *withdrawn) mdns_metrics::record_service_withdrawal(interface_type_, ServiceType::Udp);
    } else {
      ZLOG_WARN(kLogTarget, "Ignoring mDNS PeerDisappeared with unexpected protocol",
                logging::field("protocol", std::string(protocol.value_or(""))),
                logging::field("remote_announce", key.announce.raw));
    }
  }

  runtime::Task<void> withdraw_all_tcp() {
    // Spares the manager a write lock when there is nothing to withdraw.
    if (tcp_peers_.empty()) co_return;
    auto guard = co_await in_.manager->write();
    while (!tcp_peers_.empty()) {
      // Extracting takes the entry out of the map but keeps its key and id readable for the two
      // calls below. One guard covers the whole batch, so others do not see the manager with half
      // of the peers withdrawn.
      auto node = tcp_peers_.extract(tcp_peers_.begin());
      (*guard)->peer_disappeared(node.mapped().peer_id);
      refs_.remove_service(node.key().announce);
    }
  }

  std::vector<boost::asio::ip::address> collect(std::optional<IpFilter> filter, ServiceType protocol) {
    return collect_advertise_ips(*params_, filter, in_.is_awdl, protocol, metrics_, in_.list_interfaces);
  }

  // Records the new wanted state and drops the old registration; the turn that follows registers
  // the new info. An empty value also clears `service_info_`, which makes that turn stop the TCP
  // browse and withdraw its peers.
  void on_tcp_server_addr(const TcpServerAddress& value) {
    if (!value) {
      ZLOG_DEBUG(kLogTarget, "DNS-SD stopping previous registration.",
                 logging::field("prev_service_info", optional_service_text(service_info_)));
      tcp_server_addr_.reset();
      tcp_registration_.drop();
      service_info_.reset();
    } else {
      const IpFilter filter = ip_filter_for(*value);
      ZLOG_DEBUG(kLogTarget, "TCP server listening address detected, filtering IPs accordingly",
                 logging::field("addr", socket_address_text(*value)),
                 logging::field("ip_filter", std::string(ip_filter_text(filter))));
      auto ips = collect(filter, ServiceType::Tcp);
      auto info = create_tcp_service_info(in_.app_name, in_.local_announce, in_.is_awdl, value->port(), in_.service_name,
                                          std::move(ips));
      tcp_server_addr_ = *value;
      // Every address re-registers, even the one registered already.
      tcp_registration_.drop();
      // Replaced after the old registration has been dropped. The TCP browse keeps running, since
      // it depends on the info being present and not on its contents.
      service_info_ = std::move(info);
    }
    publish_registrations();
  }

  void on_udp_server_info(UdpServerInfoValue value) {
    ZLOG_TRACE(kLogTarget, "DNS-SD received UDP server info update.");
    // Unlike a new TCP address, a UDP update stops the browse too: peers found so far were handed
    // to the old notifier, and a new browse has to report them again for the new one.
    udp_browse_.drop();
    udp_registration_.drop();
    metrics_.set_active_browse_sessions(tcp_browse_.present() ? 1 : 0);
    metrics_.update_registration_state(tcp_registration_.present(), false);
    // Nothing handed over through the old notifier survives it.
    drain_udp_peers(udp_peers_, refs_);
    // Comes after the drain, so the old routes are withdrawn while their notifier is still there.
    udp_notifier_.reset();
    udp_server_info_ = std::move(value);
    if (!udp_server_info_) {
      ZLOG_DEBUG(kLogTarget, "DNS-SD stopping previous UDP registration.",
                 logging::field("prev_udp_service_info", optional_service_text(udp_service_info_)));
      udp_service_info_.reset();
      return;
    }
    udp_notifier_.emplace(udp_server_info_->interface_senders, udp_server_info_->sli_state, in_.udp_route_lookup);
    auto ips = collect(std::nullopt, ServiceType::Udp);
    udp_service_info_ = create_udp_service_info(in_.app_name, in_.local_announce, in_.is_awdl,
                                                udp_server_info_->address.port(), in_.service_name, std::move(ips));
  }

  // Compares the addresses a registration would advertise now with those it was made from, and on
  // a difference drops it so that the next turn registers the new set. Browses and found peers are
  // left alone. Before a server address is known there is nothing to compare.
  void check_addresses() {
    if (tcp_server_addr_ && service_info_) {
      auto ips = collect(ip_filter_for(*tcp_server_addr_), ServiceType::Tcp);
      // Tested first so that an unchanged host keeps its registration; without the test each
      // 5-second tick would withdraw and repeat it.
      if (advertised_ips_changed(ips, service_info_->ip_addrs)) {
        ZLOG_INFO(kLogTarget, "DNS-SD detected interface address change, triggering TCP re-registration",
                  logging::field("old_ips", address_list_text(service_info_->ip_addrs)),
                  logging::field("new_ips", address_list_text(ips)));
        mdns_metrics::count_interface_change_reregistration(ServiceType::Tcp, interface_type_);
        auto info = create_tcp_service_info(in_.app_name, in_.local_announce, in_.is_awdl, service_info_->port,
                                            in_.service_name, std::move(ips));
        tcp_registration_.drop();
        service_info_ = std::move(info);
      }
    }
    // Done separately from TCP and without an address filter, so a change may re-register one
    // service and leave the other as it is.
    if (udp_server_info_ && udp_service_info_) {
      auto ips = collect(std::nullopt, ServiceType::Udp);
      if (advertised_ips_changed(ips, udp_service_info_->ip_addrs)) {
        ZLOG_INFO(kLogTarget, "DNS-SD detected interface address change, triggering UDP re-registration",
                  logging::field("old_ips", address_list_text(udp_service_info_->ip_addrs)),
                  logging::field("new_ips", address_list_text(ips)));
        mdns_metrics::count_interface_change_reregistration(ServiceType::Udp, interface_type_);
        auto info = create_udp_service_info(in_.app_name, in_.local_announce, in_.is_awdl,
                                            udp_server_info_->address.port(), in_.service_name, std::move(ips));
        udp_registration_.drop();
        udp_service_info_ = std::move(info);
      }
    }
    publish_registrations();
  }

  void stop_streams() {
    tcp_browse_.drop();
    udp_browse_.drop();
    tcp_registration_.drop();
    udp_registration_.drop();
  }

  // Withdraws the TCP peers as well, unlike the watchdog, which keeps them: this loop ends here,
  // and the next run starts with an empty map that could not refresh or sweep them.
  runtime::Task<void> end_defunct() {
    ZLOG_WARN(kLogTarget, "DNS-SD subsystem restart required due to defunct connection");
    metrics_.set_active_browse_sessions(0);
    metrics_.update_registration_state(false, false);
    co_await withdraw_all_tcp();
    drain_udp_peers(udp_peers_, refs_);
    send_condition(TransportCondition::MdnsFailure);
    stop_streams();
  }

  // The same cleanup for a run that is not followed by another; no failure condition is sent,
  // because no connection was found defunct.
  runtime::Task<void> end_exhausted() {
    metrics_.set_active_browse_sessions(0);
    metrics_.update_registration_state(false, false);
    co_await withdraw_all_tcp();
    drain_udp_peers(udp_peers_, refs_);
    stop_streams();
  }

  BackendCalls backend_;
  DiscoveryInputs in_;
  mdns_metrics::PlatformKind platform_;
  mdns_metrics::InterfaceType interface_type_;
  boost::asio::any_io_executor ex_;
  // Members are initialised in the order of declaration, so this has to stand before the inputs
  // and streams that are built with it.
  runtime::Notify notify_;
  std::shared_ptr<configuration::ParameterStore> params_;
  transports::TransportId transport_id_{};
  SwitchInput browse_switch_;
  SwitchInput registration_switch_;
  TickInput reconcile_;
  // Keyed by interface index and announce: a peer seen on two interfaces has two entries with an
  // id each. Its announce is then counted twice in `refs_`, yet it is one active peer on the
  // gauge.
  std::unordered_map<PeerKey, DeliveredTcpPeer, PeerKeyHash> tcp_peers_;
  // Raised with each browse that starts successfully, so 0 means that none has run yet.
  std::uint64_t tcp_browse_generation_ = 0;
  // The watchdog's pacing: its last pause and when that pause ended.
  time::Duration watchdog_pause_ = kWatchdogPause;
  std::optional<time::Instant> watchdog_ended_;
  // After a watchdog pause: entries older than this TCP browse generation are stale unless that
  // browse reports them again, and since when that browse runs.
  std::optional<std::uint64_t> stale_before_;
  // Empty while the browse named by `stale_before_` has not started yet; the sweep waits for both
  // values.
  std::optional<time::Instant> stale_since_;
  ActivePeerRefs refs_;
  // After the counts: a route dropped with the loop takes its candidates back, then the counts go.
  UdpPeers udp_peers_;
  std::uint64_t udp_browse_generation_ = 0;
  // Set when a TCP browse is started and kept until the next start replaces it, so it can outlast
  // the browse it was made for.
  std::optional<platform::VerifySender> verify_sender_;
  PolledStream<DnsSdPlatformEvent> tcp_browse_{notify_};
  PolledStream<DnsSdPlatformEvent> udp_browse_{notify_};
  PolledStream<TransportCondition> tcp_registration_{notify_};
  PolledStream<TransportCondition> udp_registration_{notify_};
  // Present while the TCP server has an address. It holds what is or will be registered, and its
  // presence is also a condition for browsing.
  std::optional<platform::ServiceInfo> service_info_;
  std::optional<platform::ServiceInfo> udp_service_info_;
  TcpServerAddress tcp_server_addr_;
  UdpServerInfoValue udp_server_info_;
  // Present exactly while `udp_server_info_` holds a value; both are replaced together.
  std::optional<transport_udp::UdpCandidateNotifier> udp_notifier_;
  TickInput address_check_;
  mdns_metrics::MdnsLoopMetrics metrics_;
  WatchInput<TcpServerAddress> tcp_addr_input_;
  WatchInput<UdpServerInfoValue> udp_info_input_;
  // Picks the first input to poll and nothing else, so a small and fast generator will do.
  std::minstd_rand rng_;
};

}  // namespace

// The loop object lives in this coroutine's frame, so cancelling the task destroys it, cancels its
// reads and gives back its peer counts. Its reads are started on the executor this coroutine runs
// on.
runtime::Task<bool> run_discovery_loop(BackendCalls backend, DiscoveryInputs inputs, mdns_metrics::PlatformKind platform) {
  auto ex = co_await boost::asio::this_coro::executor;
  DiscoveryLoop loop(std::move(backend), std::move(inputs), platform, ex);
  co_return co_await loop.run();
}

}  // namespace zelto::discovery_mdns
