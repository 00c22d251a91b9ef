#include "discovery_mdns/system/browser.h"

#include <algorithm>
#include <limits>
#include <random>

#include "discovery_mdns/metrics.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "types/debug_text.h"

namespace zelto::discovery_mdns::system {
namespace {

using platform::ConditionChanged;
using platform::Defunct;
using platform::DnsSdPlatformEvent;
using platform::PeerAppeared;
using platform::PeerDisappeared;
using platform::ServiceRef;
using platform::TransportCondition;

constexpr std::string_view kTaskName = "discovery_mdns_system_request";

// The platform reserves the indexes -5 to -1 (read as signed) for local-only, peer-to-peer and
// the like; no interface of this host has them.
bool is_special_index(std::uint32_t index) {
  const auto signed_index = static_cast<std::int32_t>(index);
  return signed_index >= -5 && signed_index <= -1;
}

PresenceKey key_of(const Service& service) { return {service.browse_interface_index, service.full_name()}; }

std::string browse_item_debug(const BrowseItem& item) {
  if (!item) return "Err(" + item.error().debug() + ")";
  return std::string("Ok(") + (item->added ? "Added(" : "Removed(") + item->service.debug() + "))";
}

template <class Response>
std::string item_debug(const std::variant<Response, PresenceFailure>& item) {
  return std::visit([](const auto& v) { return v.debug(); }, item);
}

}  // namespace

std::string BrowserError::text() const {
  switch (source) {
    case Source::Browse:
      return "Failure while browsing: " + error.text();
    case Source::Resolve:
      return "Failed to resolve service: " + error.text();
    case Source::AddrInfo:
      return "Failed to find service socket address: " + error.text();
  }
  return {};
}

std::string BrowserError::debug() const {
  switch (source) {
    case Source::Browse:
      return "Browse(" + error.debug() + ")";
    case Source::Resolve:
      return "Resolve(" + error.debug() + ")";
    case Source::AddrInfo:
      return "AddrInfo(" + error.debug() + ")";
  }
  return {};
}

Browser::Browser(ApiPtr api, const platform::BrowseRequest& request, platform::VerifyReceiver verify,
                 runtime::mpsc::Receiver<BrowseItem> browse_rx)
    : api_(std::move(api)),
      prefix_(request.instance_name_prefix_filter),
      service_type_(request.service_name + "." + request.protocol + "." + request.domain + "."),
      browse_rx_(std::move(browse_rx)),
      verify_rx_(std::move(verify)),
      tasks_(runtime::Handle::current(), std::string(kTaskName)) {
  browse_rx_.notify_on(notify_);
  resolve_.second.notify_on(notify_);
  addr_info_.second.notify_on(notify_);
  verify_rx_.notify_on(notify_);
  tasks_.on_finished([notify = notify_] { notify.notify(); });
}

Browser::~Browser() = default;

std::expected<std::unique_ptr<Browser>, RequestError> Browser::create(ApiPtr api, std::uint32_t interface_index,
                                                                      const platform::BrowseRequest& request,
                                                                      platform::VerifyReceiver verify) {
  auto [browse_tx, browse_rx] = runtime::mpsc::unbounded_channel<BrowseItem>();
  // The browse's callback context holds the only sender from here on, so the channel closes
  // when the browse ends.
  auto op = BrowseOp::start(api, interface_index, browse_tx, request, request.is_awdl ? kAwdlFlags : 0);
  if (!op) return std::unexpected(op.error());
  std::unique_ptr<Browser> browser(new Browser(std::move(api), request, std::move(verify), std::move(browse_rx)));
  auto run = [](BrowseOp op) -> runtime::Task<TaskOutcome> {
    auto task = BrowseOp::run(std::move(op));
    RequestError error = co_await std::move(task);
    co_return TaskFailure{true, {}, BrowserError{BrowserError::Source::Browse, std::move(error)}, 0};
  };
  browser->tasks_.spawn(run(std::move(*op)));
  return browser;
}

runtime::Task<std::expected<DnsSdPlatformEvent, BrowserError>> Browser::poll() {
  thread_local std::minstd_rand random(std::random_device{}());
  for (;;) {
    Step step;
    bool progressed = false;
    // No input is preferred: the first one looked at is drawn each time.
    const unsigned start = static_cast<unsigned>(random() % 5);
    for (unsigned i = 0; i < 5 && !progressed; ++i) {
      switch ((start + i) % 5) {
        case 0:
          if (auto result = tasks_.try_join_next()) {
            progressed = true;
            step = process_task_result(std::move(*result));
          }
          break;
        case 1:
          if (!browse_closed_) {
            if (auto item = browse_rx_.try_recv()) {
              progressed = true;
              step = on_browse(std::move(*item));
            } else if (item.error() == runtime::Errc::closed) {
              browse_closed_ = true;
            }
          }
          break;
        case 2:
          if (auto item = resolve_.second.try_recv()) {
            progressed = true;
            step = on_resolve(std::move(*item));
          }
          break;
        case 3:
          if (auto item = addr_info_.second.try_recv()) {
            progressed = true;
            step = on_addr_info(std::move(*item));
          }
          break;
        case 4:
          if (!verify_closed_) {
            if (auto request = verify_rx_.try_recv()) {
              progressed = true;
              on_verify(*request);
            } else if (request.error() == runtime::Errc::closed) {
              verify_closed_ = true;
            }
          }
          break;
      }
    }
    if (step) co_return std::move(*step);
    if (!progressed) co_await notify_.wait();
  }
}

Browser::Step Browser::on_browse(BrowseItem item) {
  ZLOG_TRACE(kBrowserTarget, "Processing browse result", logging::field("browse_res", browse_item_debug(item)));
  if (!item) return std::unexpected(BrowserError{BrowserError::Source::Browse, std::move(item.error())});
  if (!item->added) return remove_presence(item->service);
  if (!lossy_text(item->service.service_name).starts_with(prefix_)) return std::nullopt;
  auto [key, revision] = begin_presence(item->service);
  auto op = ResolveOp::start(api_, std::move(item->service), revision, resolve_.first);
  // The new revision stays current with no task: only a new sighting or a removal moves it on.
  if (!op) return std::unexpected(BrowserError{BrowserError::Source::Resolve, std::move(op.error())});
  auto run = [](ResolveOp op, PresenceKey key, std::uint64_t revision) -> runtime::Task<TaskOutcome> {
    auto task = ResolveOp::run(std::move(op));
    auto result = co_await std::move(task);
    if (result) co_return std::nullopt;
    co_return TaskFailure{false, std::move(key), BrowserError{BrowserError::Source::Resolve, std::move(result.error())},
                          revision};
  };
  replace_presence_task(key, run(std::move(*op), key, revision));
  return std::nullopt;
}

Browser::Step Browser::on_resolve(ResolveItem item) {
  ZLOG_TRACE(kBrowserTarget, "Processing resolve result", logging::field("resolve_res", item_debug(item)));
  if (auto* failure = std::get_if<PresenceFailure>(&item)) {
    if (is_current_presence(key_of(failure->service), failure->presence_revision)) {
      return std::unexpected(BrowserError{BrowserError::Source::Resolve, std::move(failure->error)});
    }
    ZLOG_TRACE(kBrowserTarget, "Ignoring resolve failure from an obsolete browse generation",
               logging::field("presence_revision", failure->presence_revision));
    return std::nullopt;
  }
  auto& response = std::get<ResolveResponse>(item);
  const PresenceKey key = key_of(response.service);
  const std::uint64_t revision = response.presence_revision;
  if (!is_current_presence(key, revision)) {
    ZLOG_TRACE(kBrowserTarget, "Ignoring resolve response from an obsolete browse generation",
               logging::field("presence_revision", revision));
    return std::nullopt;
  }
  auto op = AddrInfoOp::start(api_, std::move(response), addr_info_.first);
  if (!op) return std::unexpected(BrowserError{BrowserError::Source::AddrInfo, std::move(op.error())});
  auto run = [](AddrInfoOp op, PresenceKey key, std::uint64_t revision) -> runtime::Task<TaskOutcome> {
    auto task = AddrInfoOp::run(std::move(op));
    RequestError error = co_await std::move(task);
    co_return TaskFailure{false, std::move(key), BrowserError{BrowserError::Source::AddrInfo, std::move(error)},
                          revision};
  };
  // Ends the resolve, if it still runs.
  replace_presence_task(key, run(std::move(*op), key, revision));
  return std::nullopt;
}

Browser::Step Browser::on_addr_info(AddrInfoItem item) {
  ZLOG_TRACE(kBrowserTarget, "Processing addr_info result", logging::field("addr_info_res", item_debug(item)));
  if (auto* failure = std::get_if<PresenceFailure>(&item)) {
    if (is_current_presence(key_of(failure->service), failure->presence_revision)) {
      return std::unexpected(BrowserError{BrowserError::Source::AddrInfo, std::move(failure->error)});
    }
    ZLOG_TRACE(kBrowserTarget, "Ignoring address failure from an obsolete browse generation",
               logging::field("presence_revision", failure->presence_revision));
    return std::nullopt;
  }
  if (auto event = process_addr_info(std::move(std::get<AddrInfoResponse>(item)))) return std::move(*event);
  return std::nullopt;
}

void Browser::on_verify(const platform::VerifyRequest& request) {
  if (auto done = reconfirm(*api_, service_type_, request.interface_index, request.service_ref.full_name); !done) {
    ZLOG_DEBUG(kBrowserTarget, "Failed to reconfirm service, dropping request.",
               logging::field("error", done.error().debug()));
  }
}

Browser::Step Browser::process_task_result(std::expected<TaskOutcome, runtime::JoinError> result) {
  // Aborted, or finished.
  if (!result || !result->has_value()) return std::nullopt;
  TaskFailure& failure = **result;
  // After the browse's end its channel closes; resolves, lookups and reconfirmations go on.
  if (failure.browse) return std::unexpected(std::move(failure.error));
  if (is_current_presence(failure.key, failure.presence_revision)) return std::unexpected(std::move(failure.error));
  ZLOG_TRACE(kBrowserTarget, "Ignoring task failure from an obsolete browse generation",
             logging::field("presence_revision", failure.presence_revision));
  return std::nullopt;
}

std::pair<PresenceKey, std::uint64_t> Browser::begin_presence(const Service& service) {
  if (last_presence_revision_ == std::numeric_limits<std::uint64_t>::max()) {
    zelto::panic("DNS-SD presence revision exhausted");
  }
  const std::uint64_t revision = ++last_presence_revision_;
  PresenceKey key = key_of(service);
  if (auto it = presence_tasks_.find(key); it != presence_tasks_.end()) {
    it->second.abort();
    presence_tasks_.erase(it);
  }
  // A stale active service is replaced at the next address answer.
  presences_[key] = revision;
  return {std::move(key), revision};
}

void Browser::replace_presence_task(const PresenceKey& key, runtime::Task<TaskOutcome> run) {
  if (auto it = presence_tasks_.find(key); it != presence_tasks_.end()) it->second.abort();
  presence_tasks_[key] = tasks_.spawn(std::move(run));
}

bool Browser::is_current_presence(const PresenceKey& key, std::uint64_t revision) const {
  auto it = presences_.find(key);
  return it != presences_.end() && it->second == revision;
}

DnsSdPlatformEvent Browser::remove_presence(const Service& service) {
  PresenceKey key = key_of(service);
  if (is_special_index(key.browse_interface_index)) {
    ZLOG_DEBUG(kBrowserTarget, "Service removed on special interface",
               logging::field("interface_index", std::uint64_t{key.browse_interface_index}));
  }
  presences_.erase(key);
  if (auto it = presence_tasks_.find(key); it != presence_tasks_.end()) {
    it->second.abort();
    presence_tasks_.erase(it);
  }
  active_services_.erase(key);
  // Whether or not the instance was ever resolved or reported.
  return PeerDisappeared{ServiceRef{std::move(key.full_name)}, key.browse_interface_index};
}

std::optional<DnsSdPlatformEvent> Browser::process_addr_info(AddrInfoResponse response) {
  const ResolveResponse& resolved = *response.resolve_response;
  const PresenceKey key = key_of(resolved.service);
  const std::uint64_t revision = response.presence_revision;
  if (revision != resolved.presence_revision || !is_current_presence(key, revision)) {
    ZLOG_TRACE(kBrowserTarget, "Ignoring address response from an obsolete browse generation",
               logging::field("presence_revision", revision));
    return std::nullopt;
  }
  std::uint32_t index = response.addr_info_interface_index;
  if (is_special_index(index)) {
    ZLOG_DEBUG(kBrowserTarget, "Address added on special interface, setting it to kDNSServiceInterfaceIndexAny",
               logging::field("interface_index", std::uint64_t{index}));
    index = kInterfaceIndexAny;
  }
  auto active = active_services_.find(key);
  if (active != active_services_.end() && active->second.presence_revision != revision) {
    active_services_.erase(active);
    active = active_services_.end();
  }
  if (active != active_services_.end()) {
    auto& addrs = active->second.info.ip_addrs;
    bool changed = false;
    for (const auto& change : response.ip_changes) {
      if (change.added) {
        if (std::find(addrs.begin(), addrs.end(), change.ip) == addrs.end()) {
          addrs.push_back(change.ip);
          changed = true;
        }
      } else {
        changed |= std::erase(addrs, change.ip) > 0;
      }
    }
    if (!changed) return std::nullopt;
    if (!addrs.empty()) return PeerAppeared{active->second.info, index};
    // The presence and its lookup stay: an address added later makes the instance appear again.
    active_services_.erase(active);
    return PeerDisappeared{ServiceRef{key.full_name}, index};
  }
  std::vector<boost::asio::ip::address> addrs;
  for (const auto& change : response.ip_changes) {
    if (change.added) addrs.push_back(change.ip);
  }
  if (addrs.empty()) {
    ZLOG_TRACE(kBrowserTarget, "Ignoring addr_info with only Removed IPs for unknown service",
               logging::field("full_name", key.full_name), logging::field("interface_index", std::uint64_t{index}));
    return std::nullopt;
  }
  auto info = platform::ServiceInfo::new_from_full_name(key.full_name, lossy_text(resolved.hostname), std::move(addrs),
                                                        resolved.port);
  if (!info) {
    ZLOG_DEBUG(kBrowserTarget, "Skipping invalid service info entry.",
               logging::field("error", types::debug_quote(info.error())));
    return std::nullopt;
  }
  active_services_[key] = ActiveService{*info, revision};
  return PeerAppeared{std::move(*info), index};
}

runtime::Task<std::optional<DnsSdPlatformEvent>> BrowseStream::next() {
  if (!browser_) co_return std::nullopt;
  if (!started_) {
    started_ = true;
    co_return ConditionChanged{TransportCondition::Ok};
  }
  auto polled = co_await browser_->poll();
  if (polled) co_return std::move(*polled);
  const BrowserError& error = polled.error();
  const DnsSdError* dns_sd = error.error.dns_sd_error();
  if (dns_sd != nullptr && error.source == BrowserError::Source::Browse) {
    if (auto message = permission_message(*dns_sd, is_awdl_)) {
      report_permission_failure(*message, error.debug());
      co_return ConditionChanged{TransportCondition::MdnsFailure};
    }
  }
  if (dns_sd != nullptr && dns_sd->kind == DnsSdErrorKind::DefunctConnection) {
    ZLOG_WARN(kSystemTarget, kDefunctMessage, logging::field("error", error.text()));
    mdns_metrics::MDNS_DEFUNCT_CONNECTION_COUNTER.increment(1);
    // Defunct is the last item: every request goes with the browser.
    browser_.reset();
    co_return Defunct{};
  }
  ZLOG_WARN(kSystemTarget, "Encountered error while browsing", logging::field("error", error.text()));
  co_return ConditionChanged{TransportCondition::MdnsFailure};
}

}  // namespace zelto::discovery_mdns::system
