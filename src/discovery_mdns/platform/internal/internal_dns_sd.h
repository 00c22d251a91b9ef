// The back-end that does its own multicast DNS: every browse and every registration starts a
// responder of its own (responder.h), owned by the stream the call returns and stopped when that
// stream ends or is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "discovery_mdns/platform/internal/responder.h"
#include "discovery_mdns/platform/platform.h"
#include "runtime/notify.h"

namespace zelto::discovery_mdns::platform::internal {

inline constexpr std::string_view kInternalTarget = "zelto_discovery_mdns::platform::internal";

// Whether the interface with this index is a loopback one (false for an index no interface has).
bool is_loopback_interface(std::uint32_t index);
using LoopbackInterfaceTest = std::function<bool(std::uint32_t)>;

// What one browse has reported: for every service it yielded PeerAppeared for, the interfaces it
// yielded it on. It turns the responder's browse events into the items of the browse stream.
//
// Every host advertises its loopback addresses beside its link's, so a resolution from across a
// link may carry the far host's 127.0.0.1 or ::1, which lead back to ourselves. Those are dropped
// unless they arrived over a loopback interface, where they do name the host that sent them.
class BrowseTable {
 public:
  // `selected_interface` is the restriction interface's index, 0 without one.
  BrowseTable(std::string instance_name_prefix_filter, std::uint32_t selected_interface,
              LoopbackInterfaceTest loopback_interface = &is_loopback_interface)
      : prefix_(std::move(instance_name_prefix_filter)),
        selected_(selected_interface),
        loopback_interface_(std::move(loopback_interface)) {}

  // Appends what `event` yields to `out`.
  void on_event(const BrowseEvent& event, std::deque<DnsSdPlatformEvent>& out);

  const std::unordered_map<std::string, std::set<std::uint32_t>>& found() const noexcept { return found_; }

 private:
  void on_resolved(const ResolvedService& service, std::deque<DnsSdPlatformEvent>& out);
  void on_removed(const ServiceRemoved& removed, std::deque<DnsSdPlatformEvent>& out);

  std::string prefix_;
  std::uint32_t selected_;
  LoopbackInterfaceTest loopback_interface_;
  std::unordered_map<std::string, std::set<std::uint32_t>> found_;
};

class InternalBrowseStream {
 public:
  InternalBrowseStream(InternalBrowseStream&&) noexcept = default;
  InternalBrowseStream& operator=(InternalBrowseStream&&) noexcept = default;
  ~InternalBrowseStream() = default;

  // ConditionChanged(Ok) first; nothing once the responder has hung up.
  runtime::Task<std::optional<DnsSdPlatformEvent>> next();

 private:
  friend class InternalDnsSd;
  struct State {
    State(std::string prefix, std::uint32_t selected, std::unique_ptr<Responder> r,
          runtime::mpsc::Receiver<BrowseEvent> b, VerifyReceiver v)
        : table(std::move(prefix), selected), responder(std::move(r)), browse(std::move(b)), verify(std::move(v)) {}
    BrowseTable table;
    std::unique_ptr<Responder> responder;
    runtime::mpsc::Receiver<BrowseEvent> browse;
    VerifyReceiver verify;
    bool verify_open = true;
    runtime::Notify wake;
    std::deque<DnsSdPlatformEvent> ready;
    bool started = false;
    bool ended = false;
  };
  explicit InternalBrowseStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
  std::unique_ptr<State> state_;
};

class InternalRegistrationStream {
 public:
  InternalRegistrationStream(InternalRegistrationStream&&) noexcept = default;
  // The replaced stream withdraws its service as a dropped one would.
  InternalRegistrationStream& operator=(InternalRegistrationStream&& o) noexcept;
  // A stream that has not ended withdraws its service first.
  ~InternalRegistrationStream();

  // Ok first, then MdnsFailure on each forced rename; nothing once the responder is gone.
  runtime::Task<std::optional<TransportCondition>> next();

 private:
  friend class InternalDnsSd;
  struct State {
    std::string full_name;
    std::unique_ptr<Responder> responder;
    runtime::mpsc::Receiver<ResponderEvent> monitor;
    bool started = false;
    bool ended = false;
    // Withdraws the service once; then the responder is released.
    void deregister();
  };
  explicit InternalRegistrationStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
  std::unique_ptr<State> state_;
};

class InternalDnsSd {
 public:
  using Error = ResponderError;
  using BrowseStream = InternalBrowseStream;
  using RegistrationStream = InternalRegistrationStream;

  // Of `interface`, only the name and the index are read; the request's `is_awdl` is not.
  runtime::Task<std::expected<BrowseStream, Error>> browse(std::optional<transports::Interface> interface,
                                                           BrowseRequest request, VerifyReceiver verify);
  // The service's `is_awdl` is not read.
  runtime::Task<std::expected<RegistrationStream, Error>> register_service(
      std::optional<transports::Interface> interface, ServiceInfo service);
};

static_assert(DnsSdPlatform<InternalDnsSd>);

}  // namespace zelto::discovery_mdns::platform::internal
