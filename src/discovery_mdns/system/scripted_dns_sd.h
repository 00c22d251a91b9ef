// A scripted stand-in for the platform's DNS-SD daemon and client library, for tests: it records
// every call made through its table and plays back the replies a test scripts, each on the
// request's own socket, so the back-end is driven by the runtime's reactor as it would be by the
// daemon. Addresses are scripted in the platform's layout (a length byte, then a family byte in
// the platform's numbering) and reach the back-end translated to this host's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery_mdns/system/api.h"
#include "runtime/notify.h"
#include "runtime/task.h"

namespace zelto::discovery_mdns::system::testing {

// The platform's family numbers.
inline constexpr std::uint8_t kPlatformUnix = 1;
inline constexpr std::uint8_t kPlatformInet = 2;
inline constexpr std::uint8_t kPlatformRoute = 17;
inline constexpr std::uint8_t kPlatformLink = 18;
inline constexpr std::uint8_t kPlatformInet6 = 30;
inline constexpr std::uint8_t kPlatformVsock = 40;

// A socket address as the platform lays it out: length, family, then the family's fields.
using PlatformAddress = std::vector<std::uint8_t>;
PlatformAddress platform_inet(const char* ip, std::uint16_t port = 0);
PlatformAddress platform_inet6(const char* ip, std::uint16_t port = 0, std::uint32_t scope = 0);
// `length` bytes in all (at least 2) of `family`, zero after the family byte.
PlatformAddress platform_address(std::uint8_t length, std::uint8_t family);

class ScriptedDnsSd {
 public:
  enum class Call : std::uint8_t { CreateConnection, RegisterRecord, Browse, Resolve, GetAddrInfo, Reconfirm };

  struct Request {
    Call call = Call::Browse;
    // The request handle the call created (the connection, for a record); 0 when none.
    int id = 0;
    // A record's index among its connection's records.
    int record = 0;
    ApiFlags flags = 0;
    std::uint32_t interface_index = 0;
    // Browse: type, domain. Resolve: name, type, domain. Address lookup: host. Record, reconfirm:
    // the owner name.
    std::vector<std::string> names{};
    std::uint32_t protocol = 0;
    std::uint16_t rrtype = 0;
    std::uint16_t rrclass = 0;
    std::uint32_t ttl = 0;
    std::vector<std::uint8_t> rdata{};
    ApiErrorCode returned = 0;
  };

  ScriptedDnsSd();
  ~ScriptedDnsSd();
  ScriptedDnsSd(const ScriptedDnsSd&) = delete;
  ScriptedDnsSd& operator=(const ScriptedDnsSd&) = delete;

  // The table bound to this daemon; it must not outlive it.
  ApiPtr api();

  // The next call of that kind returns `code` instead of succeeding (and creates no request).
  void fail_next(Call call, ApiErrorCode code);
  // The next request created gets `fd` as its socket instead of a fresh socket pair; the fake
  // owns and closes it.
  void use_fd_next(int fd);

  // The next call of that kind not taken yet, waiting for it.
  runtime::Task<Request> expect(Call call);
  std::vector<Request> requests() const;
  std::size_t count(Call call) const;

  // Replies, each played back by one processing of the request's socket.
  void browse_reply(int id, ApiFlags flags, std::uint32_t interface_index, ApiErrorCode error, std::string name,
                    std::string type = "_http-alt._tcp.", std::string domain = "local.");
  // `port` in host order; it travels in network order.
  void resolve_reply(int id, std::uint32_t interface_index, ApiErrorCode error, std::string host,
                     std::uint16_t port);
  void addr_reply(int id, ApiFlags flags, std::uint32_t interface_index, ApiErrorCode error,
                  PlatformAddress address);
  // An address reply without any socket address.
  void addr_reply_without_address(int id, std::uint32_t interface_index);
  void record_reply(int connection, int record, ApiErrorCode error);
  // The processing of the next reply slot returns `code` and runs no callback.
  void process_fails(int id, ApiErrorCode code);

  // Waits until every reply scripted so far for the request has been played back.
  runtime::Task<void> drained(int id);
  // Waits until the request's handle has been deallocated.
  runtime::Task<void> deallocated(int id);

  // Processing calls made while nothing was waiting on the socket.
  int speculative_processing() const;
  int deallocations(int id) const;
  // Whether the socket was still registered with a reactor when the handle was deallocated.
  bool registered_at_deallocation(int id) const;
  bool alive(int id) const;
  // Whether the request's socket is registered with a reactor now.
  bool registered_now(int id) const;

 private:
  struct Handle;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zelto::discovery_mdns::system::testing
