#pragma once
// A DNS-SD daemon of the test's own, the outside party that DNS-SD discovery is checked against:
// `avahi-daemon` with a message bus of its own (never the machine's), in the far namespace of a
// veth link. It runs as root inside the test's user namespace, where only root is mapped, so it
// sees a password file in which its user is root, and a /run of its own; both live in a mount
// namespace that only the daemon has. Its clients (`avahi-browse`, `avahi-publish-service`) reach
// it through the bus's socket in the test's directory. The link must outlive the daemon.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/netns.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::test_support {

class AvahiDaemon {
 public:
  // Serves `interface` of the far end of `link`, under the host name `host_name`; up (or failed)
  // within `limit`.
  AvahiDaemon(const VethLink& link, std::string_view interface, std::string_view host_name,
              std::chrono::milliseconds limit = std::chrono::seconds(20));
  ~AvahiDaemon();
  AvahiDaemon(const AvahiDaemon&) = delete;
  AvahiDaemon& operator=(const AvahiDaemon&) = delete;

  // Empty when the daemon is up, else why not (the tools missing, or what the daemon said).
  const std::string& error() const noexcept { return error_; }
  // A shell command line that runs `command` (a shell text) as a client of this daemon, in its
  // namespace (where the interface names it reports are known).
  std::string client(std::string_view command) const;

  // One service as `avahi-browse -rpt` resolves it, the escapes of its names undone.
  struct Resolved {
    std::string interface, protocol, instance, type, domain, host, address, port;
  };
  // What the daemon has resolved of `type` (such as "_http-alt._tcp") by now.
  std::vector<Resolved> resolved(std::string_view type) const;
  // The first service of `type` that `wanted` holds for, asking again (a resolution takes the
  // daemon a second or two, longer on a loaded machine) until one comes or `limit` passes.
  std::optional<Resolved> resolved_one(std::string_view type, const std::function<bool(const Resolved&)>& wanted,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  const VethLink& link_;
  TempDir dir_{"zelto-avahi"};
  std::optional<BackgroundCommand> bus_;
  std::optional<BackgroundCommand> daemon_;
  std::string error_;
};

}  // namespace zelto::test_support
