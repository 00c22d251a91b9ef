// The browse side of the system back-end: one browse request, a resolve and then an address
// lookup chained behind every instance it reports, and the events the discovery loop sees.
//
// Every time the browse reports an instance added, the browser opens a new presence for it with
// a fresh revision, and every answer of its resolve or address lookup carries that revision. An
// answer whose revision is no longer its instance's current one belongs to an obsolete sighting
// and is dropped, so a service that goes and comes back, or is reported twice, never mixes
// answers of two sightings.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "discovery_mdns/platform/platform.h"
#include "discovery_mdns/system/requests.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"

namespace zelto::discovery_mdns::system {

// The error of setting up or running the browse side: which request failed, and how.
struct BrowserError {
  enum class Source : std::uint8_t { Browse, Resolve, AddrInfo };
  Source source = Source::Browse;
  RequestError error;

  // "Failure while browsing: …", "Failed to resolve service: …",
  // "Failed to find service socket address: …".
  std::string text() const;
  std::string debug() const;
};

// An instance on one interface: seen on two, it has two presences.
struct PresenceKey {
  std::uint32_t browse_interface_index = 0;
  std::string full_name;
  auto operator<=>(const PresenceKey&) const = default;
};

class Browser {
 public:
  static std::expected<std::unique_ptr<Browser>, RequestError> create(ApiPtr api, std::uint32_t interface_index,
                                                                      const platform::BrowseRequest& request,
                                                                      platform::VerifyReceiver verify);
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  // Aborts every request task; each ends its request at the daemon as it unwinds.
  ~Browser();

  // The next event, or a failure to classify. Cancel-safe: a cancelled poll loses no input.
  runtime::Task<std::expected<platform::DnsSdPlatformEvent, BrowserError>> poll();

 private:
  struct TaskFailure {
    bool browse = false;
    PresenceKey key;
    BrowserError error;
    std::uint64_t presence_revision = 0;
  };
  // Nothing when the task finished.
  using TaskOutcome = std::optional<TaskFailure>;
  struct ActiveService {
    platform::ServiceInfo info;
    std::uint64_t presence_revision = 0;
  };
  using Step = std::optional<std::expected<platform::DnsSdPlatformEvent, BrowserError>>;

  Browser(ApiPtr api, const platform::BrowseRequest& request, platform::VerifyReceiver verify,
          runtime::mpsc::Receiver<BrowseItem> browse_rx);

  Step on_browse(BrowseItem item);
  Step on_resolve(ResolveItem item);
  Step on_addr_info(AddrInfoItem item);
  void on_verify(const platform::VerifyRequest& request);
  Step process_task_result(std::expected<TaskOutcome, runtime::JoinError> result);

  std::pair<PresenceKey, std::uint64_t> begin_presence(const Service& service);
  // The task carries its key and revision into its failure.
  void replace_presence_task(const PresenceKey& key, runtime::Task<TaskOutcome> run);
  bool is_current_presence(const PresenceKey& key, std::uint64_t revision) const;
  platform::DnsSdPlatformEvent remove_presence(const Service& service);
  std::optional<platform::DnsSdPlatformEvent> process_addr_info(AddrInfoResponse response);

  ApiPtr api_;
  std::string prefix_;
  std::string service_type_;
  // Tells poll of every input: the channels' new values and finished tasks.
  runtime::Notify notify_;
  runtime::mpsc::Receiver<BrowseItem> browse_rx_;
  // Both ends: every resolve and address lookup gets a clone of the sender.
  std::pair<runtime::mpsc::Sender<ResolveItem>, runtime::mpsc::Receiver<ResolveItem>> resolve_ =
      runtime::mpsc::unbounded_channel<ResolveItem>();
  std::pair<runtime::mpsc::Sender<AddrInfoItem>, runtime::mpsc::Receiver<AddrInfoItem>> addr_info_ =
      runtime::mpsc::unbounded_channel<AddrInfoItem>();
  platform::VerifyReceiver verify_rx_;
  bool browse_closed_ = false;
  bool verify_closed_ = false;
  runtime::TaskSet<TaskOutcome> tasks_;
  // Ordered maps: the keys are names other hosts choose.
  std::map<PresenceKey, std::uint64_t> presences_;
  std::map<PresenceKey, runtime::AbortHandle> presence_tasks_;
  std::map<PresenceKey, ActiveService> active_services_;
  std::uint64_t last_presence_revision_ = 0;

  friend struct BrowserTestAccess;
};

// The stream `browse` yields: ConditionChanged(Ok) first, then the browser's events; failures
// become ConditionChanged(MdnsFailure), and a defunct connection the last item, Defunct.
class BrowseStream {
 public:
  BrowseStream(std::unique_ptr<Browser> browser, bool is_awdl) : browser_(std::move(browser)), is_awdl_(is_awdl) {}
  BrowseStream(BrowseStream&&) noexcept = default;
  BrowseStream& operator=(BrowseStream&&) noexcept = default;

  runtime::Task<std::optional<platform::DnsSdPlatformEvent>> next();

 private:
  std::unique_ptr<Browser> browser_;
  bool is_awdl_ = false;
  bool started_ = false;
};

}  // namespace zelto::discovery_mdns::system
