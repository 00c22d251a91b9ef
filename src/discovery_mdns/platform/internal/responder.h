// The in-process DNS-SD responder and querier of the internal back-end: one multicast DNS server
// per responder, owned by a thread of the responder's own that runs the server's poll loop. The
// back-end reaches it only through requests, which the thread handles in the order they were
// sent, and through the channels the requests return.
//
// Several responders of one process share the mDNS port: every server lets other stacks bind it
// too. A responder that only browses publishes nothing (not even address records: the reverse
// records of two hosts on one machine would collide and each would give up its name); one that
// registers publishes its service under the host name the description names.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/channel.h"

namespace zelto::discovery_mdns::platform::internal {

struct ResponderError {
  enum class Kind : std::uint8_t { TryAgain, Shutdown, Message, UnparsableAddress };
  Kind kind = Kind::Message;
  // The message, or the address text that did not parse.
  std::string text;

  std::string debug() const;
  friend bool operator==(const ResponderError&, const ResponderError&) = default;
};

struct NetInterface {
  std::string name;
  std::uint32_t index = 0;
  friend bool operator==(const NetInterface&, const NetInterface&) = default;
};

// An IPv4 address with the interfaces it was seen on, or an IPv6 address with its scope.
struct SeenAddress {
  boost::asio::ip::address address;
  std::vector<NetInterface> interfaces;
  friend bool operator==(const SeenAddress&, const SeenAddress&) = default;
};

struct SearchStarted {
  std::string service_type;
};
struct ServiceFound {
  std::string service_type;
  std::string full_name;
};
struct ResolvedService {
  std::string service_type;
  // Instance, type and domain labels each followed by "."; the instance label is not escaped.
  std::string full_name;
  std::string host_name;
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  std::optional<std::string> sub_type;
  std::vector<SeenAddress> addresses;
  std::string debug() const;
};
struct ServiceRemoved {
  std::string service_type;
  std::string full_name;
};
struct SearchStopped {
  std::string service_type;
};
using BrowseEvent = std::variant<SearchStarted, ServiceFound, ResolvedService, ServiceRemoved, SearchStopped>;
std::string browse_event_debug(const BrowseEvent& event);

// The responder gave up a name another host holds and took `after` instead.
struct NameChange {
  std::string before;
  std::string after;
  // "SRV" for a service instance, "A" for the host name.
  std::string record_type;
  // Empty when the change holds on every interface.
  std::string interface_name;
  std::string debug() const;
};
// A service's records are established on the network.
struct ServiceAnnounced {
  std::string full_name;
};
using ResponderEvent = std::variant<NameChange, ResponderError, ServiceAnnounced>;

// What a registration publishes. Built only by Responder::describe_service.
struct ServiceDescription {
  std::string instance_name;
  // "_x._tcp": the service type text without its domain.
  std::string type;
  std::string domain;
  // The host label and its domain, as the server's own name.
  std::string host_label;
  std::string host_domain;
  std::vector<boost::asio::ip::address> addresses;
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  // Publish the addresses of the interfaces in use; set when `addresses` is empty.
  bool automatic_addresses = false;
};

enum class UnregisterStatus : std::uint8_t { Withdrawn, NotRegistered };

class Responder {
 public:
  // A responder with its thread running and no server yet: the server starts with the first
  // browse or registration, under the interface limits sent before it.
  static std::expected<std::unique_ptr<Responder>, ResponderError> create();
  // Stops the thread after it has handled what was sent before. The thread is joined on the
  // blocking pool of the calling thread's runtime, so no runtime worker waits for it; outside any
  // runtime it is joined here.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  std::expected<void, ResponderError> disable_all_interfaces();
  std::expected<void, ResponderError> enable_interface(std::string name);

  // `service_type` is "_x._tcp.local.". The channel closes when the responder is gone.
  std::expected<runtime::mpsc::Receiver<BrowseEvent>, ResponderError> browse(std::string service_type);
  // Asks the network, without this responder's cache, whether a browsed service still answers;
  // one that does not within `timeout` is reported removed on the browse channel.
  std::expected<void, ResponderError> verify(std::string full_name, std::chrono::milliseconds timeout);

  static std::expected<ServiceDescription, ResponderError> describe_service(
      std::string_view service_type, std::string instance_name, std::string_view host_name,
      std::vector<boost::asio::ip::address> addresses, std::uint16_t port, std::vector<std::string> txt);
  std::expected<void, ResponderError> register_service(ServiceDescription description);
  // The channel closes when the responder is gone.
  std::expected<runtime::mpsc::Receiver<ResponderEvent>, ResponderError> monitor();
  // Withdraws the registration of `full_name` (as registered, or as renamed after a conflict);
  // the answer comes once the goodbyes are queued.
  std::expected<runtime::oneshot::Receiver<UnregisterStatus>, ResponderError> unregister(std::string full_name);

  // Shared with the thread: the request queue and whether the thread still takes requests.
  struct Core;

 private:
  Responder(std::shared_ptr<Core> core, std::jthread thread);
  std::shared_ptr<Core> core_;
  std::jthread thread_;
};

// The alternative a responder takes for an instance name another host holds: "name (2)", then
// "name (3)" and so on, within the 63 bytes of a label.
std::string alternative_instance_name(std::string_view name);

// A host name as the library writes it (labels escaped: "\195\164" for the two bytes of "ä") as
// the text a DNS-SD host target is: its labels' bytes, each label followed by ".". A label that
// holds a dot or a backslash of its own keeps its escaped form, or it would read as two labels.
std::string host_text(const char* escaped);

// The full name of a service: each label followed by "."; the instance label is taken as it is.
std::string join_full_name(std::string_view instance, std::string_view type, std::string_view domain);

}  // namespace zelto::discovery_mdns::platform::internal
