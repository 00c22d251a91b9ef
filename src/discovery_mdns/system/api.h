// The calls this back-end makes into the platform's DNS-SD service, as a table of functions.
//
// The platform's client library hands out opaque request handles, each owning a Unix-domain socket
// to the DNS-SD daemon; replies wait on that socket until `process_result` reads them and runs the
// request's callback on the calling thread. The table lets one build bind the platform's library
// and lets tests play a daemon back. A build without such a daemon gets `unavailable_api()`.
//
// Socket addresses reach the address callback in this host's own layout and family numbers, with
// their length beside them (this host's addresses carry no length byte).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace zelto::discovery_mdns::system {

struct ApiRequest;
struct ApiRecord;
// One request (a browse, resolve, address lookup or connection) of the client library.
using ApiRef = ApiRequest*;
// One record registered over a connection; never kept by this back-end.
using ApiRecordRef = ApiRecord*;
using ApiFlags = std::uint32_t;
using ApiErrorCode = std::int32_t;

inline constexpr ApiErrorCode kNoError = 0;
inline constexpr std::uint32_t kInterfaceIndexAny = 0;

inline constexpr ApiFlags kFlagMoreComing = 0x1;
inline constexpr ApiFlags kFlagAdd = 0x2;
inline constexpr ApiFlags kFlagShared = 0x10;
inline constexpr ApiFlags kFlagUnique = 0x20;
inline constexpr ApiFlags kFlagForceMulticast = 0x400;
inline constexpr ApiFlags kFlagIncludeP2P = 0x20000;
inline constexpr ApiFlags kFlagIncludeAwdl = 0x100000;
// Browsing and registering over AWDL as well.
inline constexpr ApiFlags kAwdlFlags = kFlagIncludeP2P | kFlagIncludeAwdl;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kClassIn = 1;
// Both address families in one lookup.
inline constexpr std::uint32_t kProtocolIpv4AndIpv6 = 3;

using BrowseReply = void (*)(ApiRef ref, ApiFlags flags, std::uint32_t interface_index, ApiErrorCode error,
                             const char* instance_name, const char* service_type, const char* domain, void* context);
// The port arrives in network byte order.
using ResolveReply = void (*)(ApiRef ref, ApiFlags flags, std::uint32_t interface_index, ApiErrorCode error,
                              const char* full_name, const char* host_target, std::uint16_t port,
                              std::uint16_t txt_len, const unsigned char* txt, void* context);
using AddrInfoReply = void (*)(ApiRef ref, ApiFlags flags, std::uint32_t interface_index, ApiErrorCode error,
                               const char* host_name, const sockaddr* address, socklen_t address_len,
                               std::uint32_t ttl, void* context);
using RegisterRecordReply = void (*)(ApiRef connection, ApiRecordRef record, ApiFlags flags, ApiErrorCode error,
                                     void* context);

struct DnsSdApi {
  std::function<ApiErrorCode(ApiRef* out)> create_connection;
  std::function<ApiErrorCode(ApiRef connection, ApiRecordRef* out, ApiFlags flags, std::uint32_t interface_index,
                             const char* full_name, std::uint16_t rrtype, std::uint16_t rrclass,
                             std::uint16_t rdlen, const void* rdata, std::uint32_t ttl, RegisterRecordReply reply,
                             void* context)>
      register_record;
  std::function<ApiErrorCode(ApiRef* out, ApiFlags flags, std::uint32_t interface_index, const char* service_type,
                             const char* domain, BrowseReply reply, void* context)>
      browse;
  std::function<ApiErrorCode(ApiRef* out, ApiFlags flags, std::uint32_t interface_index, const char* name,
                             const char* service_type, const char* domain, ResolveReply reply, void* context)>
      resolve;
  std::function<ApiErrorCode(ApiRef* out, ApiFlags flags, std::uint32_t interface_index, std::uint32_t protocol,
                             const char* host_name, AddrInfoReply reply, void* context)>
      get_addr_info;
  std::function<ApiErrorCode(ApiFlags flags, std::uint32_t interface_index, const char* full_name,
                             std::uint16_t rrtype, std::uint16_t rrclass, std::uint16_t rdlen, const void* rdata)>
      reconfirm_record;
  // Reads the replies waiting on the request's socket and runs their callbacks.
  std::function<ApiErrorCode(ApiRef ref)> process_result;
  std::function<int(ApiRef ref)> sock_fd;
  // Frees the request, closes its socket and ends it at the daemon; for a connection, withdraws
  // every record registered over it.
  std::function<void(ApiRef ref)> deallocate;
};

using ApiPtr = std::shared_ptr<const DnsSdApi>;

// The table of a host without the platform's daemon: every call answers that the service is not
// running, so a back-end built over it fails to start instead of pretending to work.
ApiPtr unavailable_api();

}  // namespace zelto::discovery_mdns::system
