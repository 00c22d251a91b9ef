/*
 * Plays the DNS-SD library for tests: the function table from `api` logs requests, hands out
 * numbered handles and delivers the replies that a test scripts. Scripting a reply queues a
 * function and writes one byte to a socket pair, which makes the request's descriptor readable;
 * the code under test then processes the handle, which takes one byte and runs one function.
 * Everything is kept in one `State` behind a mutex, which is released while a reply runs. The
 * waiting tasks check that state under the lock and sleep on `recorded` between checks.
 */
#include "discovery_mdns/system/scripted_dns_sd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace zelto::discovery_mdns::system::testing {
namespace {

// A reference is just the request's number in pointer form and is never dereferenced. Number 0
// becomes null, so real requests start at 1.
ApiRef to_ref(int id) { return reinterpret_cast<ApiRef>(static_cast<std::uintptr_t>(id)); }
int to_id(ApiRef ref) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(ref)); }

// This host's number for a platform family; one without a counterpart here keeps its number.
int host_family(std::uint8_t platform) {
  switch (platform) {
    case kPlatformUnix:
      return AF_UNIX;
    case kPlatformInet:
      return AF_INET;
    case kPlatformRoute:
      return AF_NETLINK;
    case kPlatformLink:
      return AF_PACKET;
    case kPlatformInet6:
      return AF_INET6;
    case kPlatformVsock:
      return AF_VSOCK;
    default:
      return platform;
  }
}

// Whether `fd` is in the interest list of any epoll instance of this process, as the kernel
// lists them.
bool in_some_epoll_set(int fd) {
  std::error_code ec;
  // With the error code overload, a directory that cannot be opened gives an empty loop and the
  // answer false.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    // Only epoll descriptors have this link text. A descriptor that vanished in the meantime fails
    // to resolve and is skipped.
    if (link_ec || target.string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      std::istringstream words(line);
      std::string key;
      int listed = -1;
      // The kernel prints one "tfd:" line per watched descriptor, so "tfd: 7" matches `fd` 7.
      // Other lines fail on the key or on the number.
      if (words >> key >> listed && key == "tfd:" && listed == fd) return true;
    }
  }
  return false;
}

}  // namespace

// Builds 16 bytes: total length, family, port in network order, the address at offset 4 and zeros.
// Port 8080 is stored as 0x1F, 0x90. Text that is not an IPv4 address fails the test but still
// returns a buffer.
PlatformAddress platform_inet(const char* ip, std::uint16_t port) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, ip, &a), 1) << ip;
  PlatformAddress out(16, 0);
  out[0] = 16;
  out[1] = kPlatformInet;
  out[2] = static_cast<std::uint8_t>(port >> 8);
  out[3] = static_cast<std::uint8_t>(port & 0xff);
  std::memcpy(out.data() + 4, &a, 4);
  return out;
}

// Builds 28 bytes: after the port come four zero bytes of flow information, the address at offset
// 8 and the scope at offset 24, the scope in host byte order.
PlatformAddress platform_inet6(const char* ip, std::uint16_t port, std::uint32_t scope) {
  in6_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET6, ip, &a), 1) << ip;
  PlatformAddress out(28, 0);
  out[0] = 28;
  out[1] = kPlatformInet6;
  out[2] = static_cast<std::uint8_t>(port >> 8);
  out[3] = static_cast<std::uint8_t>(port & 0xff);
  std::memcpy(out.data() + 8, &a, 16);
  std::memcpy(out.data() + 24, &scope, 4);
  return out;
}

PlatformAddress platform_address(std::uint8_t length, std::uint8_t family) {
  // The buffer has at least the two header bytes even for length 0 or 1, while byte 0 keeps the
  // requested length. This lets a test report an address shorter than its header.
  PlatformAddress out(std::max<std::size_t>(length, 2), 0);
  out[0] = length;
  out[1] = family;
  return out;
}

struct ScriptedDnsSd::Handle {
  Call kind = Call::Browse;
  // The end that the code under test polls through `sock_fd`; -1 once closed.
  int fd = -1;
  // The daemon's end, written once per scripted reply.
  int peer = -1;
  // Kept without its type; the reply function that matches the kind of request casts it back
  // before calling it.
  void* reply = nullptr;
  void* context = nullptr;
  // Used by connections only: the index of an entry is the record number that `record_reply`
  // takes.
  std::vector<std::pair<RegisterRecordReply, void*>> records;
  // Holds one function per byte written to `peer`, in the order in which they will run.
  std::deque<std::function<ApiErrorCode()>> replies;
  // Counts repeated releases too, so a test can detect a second one.
  int deallocations = 0;
  bool registered_at_deallocation = false;
  bool alive = true;
};

struct ScriptedDnsSd::State {
  mutable std::mutex mutex;
  int next_id = 1;
  std::map<int, Handle> handles;
  std::vector<Request> log;
  // Runs parallel to `log` and marks the entries that `expect` has returned; both must grow
  // together.
  std::vector<bool> taken;
  // Codes waiting to be returned, used up one per call and separate for each kind of call.
  std::map<Call, std::deque<ApiErrorCode>> failures;
  std::optional<int> next_fd;
  // Counts processing calls on an open request that found no byte or no reply.
  int speculative = 0;
  // Together with `played`, tells `drained` whether a request still has replies to run.
  std::map<int, int> scripted;
  std::map<int, int> played;
  // Told of every call, playback and deallocation.
  runtime::Notify recorded;

  // Under the lock: the code the call returns, and the call recorded.
  ApiErrorCode record(Request request) {
    // A queued code replaces the request's result, and a call failed this way is logged with id 0.
    auto& queue = failures[request.call];
    if (!queue.empty()) {
      request.returned = queue.front();
      queue.pop_front();
      request.id = 0;
    }
    // Read before `request` is moved into the log.
    const ApiErrorCode code = request.returned;
    log.push_back(std::move(request));
    taken.push_back(false);
    recorded.notify();
    return code;
  }

  int open(Call kind, void* reply, void* context) {
    Handle h;
    h.kind = kind;
    h.reply = reply;
    h.context = context;
    // A descriptor given by the test is used once and has no `peer`, so replies cannot be scripted
    // for that request.
    if (next_fd) {
      h.fd = *std::exchange(next_fd, std::nullopt);
    } else {
      int pair[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      h.fd = pair[0];
      h.peer = pair[1];
    }
    const int id = next_id++;
    handles.emplace(id, std::move(h));
    return id;
  }

  // A call that creates a request when it does not fail.
  ApiErrorCode create(ApiRef* out, Request request, void* reply, void* context) {
    {
      // Only looks at the queue; `record` removes the code later. The caller must hold the lock
      // across both, or the handle and the returned code could disagree.
      auto& queue = failures[request.call];
      if (queue.empty()) request.id = open(request.call, reply, context);
    }
    *out = to_ref(request.id);
    return record(std::move(request));
  }

  void script(int id, std::function<ApiErrorCode()> reply) {
    std::lock_guard lock(mutex);
    auto it = handles.find(id);
    if (it == handles.end() || !it->second.alive || it->second.peer < 0) {
      ADD_FAILURE() << "a reply scripted for request " << id << ", which is not open";
      return;
    }
    // The reply is queued before the byte is written, all under the lock, so whoever is woken by
    // the byte finds the reply there.
    it->second.replies.push_back(std::move(reply));
    ++scripted[id];
    const char byte = 1;
    EXPECT_EQ(::write(it->second.peer, &byte, 1), 1);
  }

  ApiErrorCode process(ApiRef ref) {
    std::function<ApiErrorCode()> reply;
    {
      std::lock_guard lock(mutex);
      auto it = handles.find(to_id(ref));
      if (it == handles.end() || !it->second.alive) return -65541;  // a bad reference
      char byte = 0;
      // Does not block when nothing was sent; the call is counted and succeeds without running a
      // callback.
      if (::recv(it->second.fd, &byte, 1, MSG_DONTWAIT) != 1 || it->second.replies.empty()) {
        ++speculative;
        return kNoError;
      }
      // Moved out of the queue first, because the reply may lead to a deallocation that clears it.
      reply = std::move(it->second.replies.front());
      it->second.replies.pop_front();
    }
    // Runs without the lock: a callback may call the API again, and locking this mutex twice on
    // one thread would deadlock.
    const ApiErrorCode code = reply();
    {
      std::lock_guard lock(mutex);
      // Counted after the reply has returned, so when `drained` ends the callback's effects are
      // already in place.
      ++played[to_id(ref)];
    }
    recorded.notify();
    return code;
  }

  void deallocate(ApiRef ref) {
    std::lock_guard lock(mutex);
    auto it = handles.find(to_id(ref));
    if (it == handles.end()) {
      ADD_FAILURE() << "deallocating request " << to_id(ref) << ", which never existed";
      return;
    }
    Handle& h = it->second;
    // Counted before the test for `alive`, so a repeated release is recorded but closes nothing
    // again.
    ++h.deallocations;
    if (!h.alive) return;
    h.alive = false;
    // Must come before the close, because the kernel drops a closed descriptor from the epoll sets
    // and the check would then find nothing.
    h.registered_at_deallocation = h.fd >= 0 && in_some_epoll_set(h.fd);
    if (h.fd >= 0) ::close(h.fd);
    if (h.peer >= 0) ::close(h.peer);
    h.fd = h.peer = -1;
    // Replies not yet played are dropped, since the context they point to may be freed as soon as
    // this returns.
    h.replies.clear();
    recorded.notify();
  }

  // Gives -1 for an unknown request as well as for a closed one.
  int sock_fd(ApiRef ref) {
    std::lock_guard lock(mutex);
    auto it = handles.find(to_id(ref));
    return it == handles.end() ? -1 : it->second.fd;
  }

  // The request's reply function and its context.
  std::pair<void*, void*> callback(int id) {
    std::lock_guard lock(mutex);
    Handle* h = handle(id);
    return h != nullptr ? std::pair{h->reply, h->context} : std::pair<void*, void*>{nullptr, nullptr};
  }

  // Takes no lock itself, so callers must hold it. The pointer stays valid because entries are
  // never erased from the map, even after deallocation.
  Handle* handle(int id) {
    auto it = handles.find(id);
    return it == handles.end() ? nullptr : &it->second;
  }
};

ScriptedDnsSd::ScriptedDnsSd() : state_(std::make_shared<State>()) {}

ScriptedDnsSd::~ScriptedDnsSd() {
  std::lock_guard lock(state_->mutex);
  // Closes what the tests left open. The table from `api` can outlive this object, so the numbers
  // are reset to -1 to keep a later deallocation from closing a descriptor that has since been
  // reused.
  for (auto& [id, h] : state_->handles) {
    if (h.fd >= 0) ::close(h.fd);
    if (h.peer >= 0) ::close(h.peer);
    h.fd = h.peer = -1;
  }
}

ApiPtr ScriptedDnsSd::api() {
  // Every function in the table holds a share of the state, so the table keeps working for as long
  // as someone has it.
  auto s = state_;
  auto api = std::make_shared<DnsSdApi>();
  api->create_connection = [s](ApiRef* out) {
    std::lock_guard lock(s->mutex);
    // A connection has no reply function of its own; those of its records are kept in `records`.
    return s->create(out, Request{.call = Call::CreateConnection}, nullptr, nullptr);
  };
  api->register_record = [s](ApiRef connection, ApiRecordRef* out, ApiFlags flags, std::uint32_t interface_index,
                             const char* full_name, std::uint16_t rrtype, std::uint16_t rrclass, std::uint16_t rdlen,
                             const void* rdata, std::uint32_t ttl, RegisterRecordReply reply, void* context) {
    std::lock_guard lock(s->mutex);
    Handle* h = s->handle(to_id(connection));
    // A failed expectation does not stop the function, hence the null tests on `h` that follow.
    EXPECT_TRUE(h != nullptr && h->alive && h->kind == Call::CreateConnection);
    const auto* bytes = static_cast<const std::uint8_t*>(rdata);
    Request r{.call = Call::RegisterRecord,
              .id = to_id(connection),
              .record = h != nullptr ? static_cast<int>(h->records.size()) : 0,
              .flags = flags,
              .interface_index = interface_index,
              .names = {full_name},
              .rrtype = rrtype,
              .rrclass = rrclass,
              .ttl = ttl,
              .rdata = std::vector<std::uint8_t>(bytes, bytes + rdlen)};
    const ApiErrorCode code = s->record(std::move(r));
    // Stored only on success, so a failed registration uses up no record number and the next
    // attempt gets the same one.
    if (code == kNoError && h != nullptr) h->records.emplace_back(reply, context);
    *out = nullptr;
    return code;
  };
  api->browse = [s](ApiRef* out, ApiFlags flags, std::uint32_t interface_index, const char* type, const char* domain,
                    BrowseReply reply, void* context) {
    std::lock_guard lock(s->mutex);
    return s->create(out,
                     Request{.call = Call::Browse, .flags = flags, .interface_index = interface_index,
                             .names = {type, domain}},
                     reinterpret_cast<void*>(reply), context);
  };
  api->resolve = [s](ApiRef* out, ApiFlags flags, std::uint32_t interface_index, const char* name, const char* type,
                     const char* domain, ResolveReply reply, void* context) {
    std::lock_guard lock(s->mutex);
    return s->create(out,
                     Request{.call = Call::Resolve, .flags = flags, .interface_index = interface_index,
                             .names = {name, type, domain}},
                     reinterpret_cast<void*>(reply), context);
  };
  api->get_addr_info = [s](ApiRef* out, ApiFlags flags, std::uint32_t interface_index, std::uint32_t protocol,
                           const char* host, AddrInfoReply reply, void* context) {
    std::lock_guard lock(s->mutex);
    return s->create(out,
                     Request{.call = Call::GetAddrInfo, .flags = flags, .interface_index = interface_index,
                             .names = {host}, .protocol = protocol},
                     reinterpret_cast<void*>(reply), context);
  };
  api->reconfirm_record = [s](ApiFlags flags, std::uint32_t interface_index, const char* full_name,
                              std::uint16_t rrtype, std::uint16_t rrclass, std::uint16_t rdlen, const void* rdata) {
    std::lock_guard lock(s->mutex);
    // The record data is copied into the log, since the caller's buffer is only lent for the call.
    const auto* bytes = static_cast<const std::uint8_t*>(rdata);
    return s->record(Request{.call = Call::Reconfirm,
                             .flags = flags,
                             .interface_index = interface_index,
                             .names = {full_name},
                             .rrtype = rrtype,
                             .rrclass = rrclass,
                             .rdata = std::vector<std::uint8_t>(bytes, bytes + rdlen)});
  };
  // These three lock inside `State`, unlike the functions above, which lock here; taking the lock
  // here as well would deadlock.
  api->process_result = [s](ApiRef ref) { return s->process(ref); };
  api->sock_fd = [s](ApiRef ref) { return s->sock_fd(ref); };
  api->deallocate = [s](ApiRef ref) { s->deallocate(ref); };
  return api;
}

void ScriptedDnsSd::fail_next(Call call, ApiErrorCode code) {
  std::lock_guard lock(state_->mutex);
  // Codes add up: two calls for the same kind fail its next two uses in that order.
  state_->failures[call].push_back(code);
}

void ScriptedDnsSd::use_fd_next(int fd) {
  std::lock_guard lock(state_->mutex);
  // Applies to the next request that is opened, whatever its kind. The descriptor then belongs to
  // that request and is closed with it.
  state_->next_fd = fd;
}

runtime::Task<ScriptedDnsSd::Request> ScriptedDnsSd::expect(Call call) {
  auto s = state_;
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      // Searches from the oldest entry and returns each one once, so two waits for a browse give
      // the first and then the second browse. Calls made before the wait count too.
      for (std::size_t i = 0; i < s->log.size(); ++i) {
        if (!s->taken[i] && s->log[i].call == call) {
          s->taken[i] = true;
          co_return s->log[i];
        }
      }
    }
    // The lock's scope has ended by here; holding it while suspended would block the very calls
    // being waited for.
    co_await s->recorded.wait();
  }
}

runtime::Task<void> ScriptedDnsSd::drained(int id) {
  auto s = state_;
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      // A request without scripted replies passes at once, as missing entries read as 0. Replies
      // dropped by a deallocation are never counted as played, so this is for requests that stay
      // open.
      if (s->played[id] >= s->scripted[id]) co_return;
    }
    co_await s->recorded.wait();
  }
}

runtime::Task<void> ScriptedDnsSd::deallocated(int id) {
  auto s = state_;
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      // An unknown id does not count as deallocated, and the wait goes on.
      if (Handle* h = s->handle(id); h != nullptr && !h->alive) co_return;
    }
    co_await s->recorded.wait();
  }
}

std::vector<ScriptedDnsSd::Request> ScriptedDnsSd::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::size_t ScriptedDnsSd::count(Call call) const {
  std::lock_guard lock(state_->mutex);
  // Includes failed calls and those already returned by `expect`.
  return static_cast<std::size_t>(
      std::count_if(state_->log.begin(), state_->log.end(), [&](const Request& r) { return r.call == call; }));
}

void ScriptedDnsSd::browse_reply(int id, ApiFlags flags, std::uint32_t interface_index, ApiErrorCode error,
                                 std::string name, std::string type, std::string domain) {
  // The function and context are looked up when the reply is scripted. For an unknown id both are
  // null, but `script` then fails the test and never queues the call.
  const auto callback = state_->callback(id);
  void* reply = callback.first;
  void* context = callback.second;
  // The strings move into the queued function, so the pointers given to the callback last until it
  // returns.
  state_->script(id, [=, name = std::move(name), type = std::move(type), domain = std::move(domain)] {
    reinterpret_cast<BrowseReply>(reply)(to_ref(id), flags, interface_index, error, name.c_str(), type.c_str(),
                                         domain.c_str(), context);
    return kNoError;
  });
}

void ScriptedDnsSd::resolve_reply(int id, std::uint32_t interface_index, ApiErrorCode error, std::string host,
                                  std::uint16_t port) {
  const auto callback = state_->callback(id);
  void* reply = callback.first;
  void* context = callback.second;
  state_->script(id, [=, host = std::move(host)] {
    // The port is passed in network byte order, as DNS-SD does; `resolve_callback` converts it
    // back.
    reinterpret_cast<ResolveReply>(reply)(to_ref(id), 0, interface_index, error, "ignored.full.name.", host.c_str(),
                                          htons(port), 0, nullptr, context);
    return kNoError;
  });
}

void ScriptedDnsSd::addr_reply(int id, ApiFlags flags, std::uint32_t interface_index, ApiErrorCode error,
                               PlatformAddress address) {
  const auto callback = state_->callback(id);
  void* reply = callback.first;
  void* context = callback.second;
  state_->script(id, [=, address = std::move(address)] {
    sockaddr_storage storage{};
    storage.ss_family = static_cast<sa_family_t>(host_family(address[1]));
    // The platform's length and family bytes take the same two bytes as this host's family field,
    // so everything from offset 2 lines up. For a 16-byte IPv4 address, 14 bytes are copied. The
    // buffer must hold at least two bytes, or the subtraction wraps around.
    const std::size_t fields = std::min(address.size(), sizeof(storage)) - 2;
    std::memcpy(reinterpret_cast<std::uint8_t*>(&storage) + sizeof(sa_family_t), address.data() + 2, fields);
    // The reported length is the address's own byte 0 and not the buffer's size, so length 1
    // reaches `read_address` as 1 and is refused there.
    reinterpret_cast<AddrInfoReply>(reply)(to_ref(id), flags, interface_index, error, "ignored.host.",
                                           reinterpret_cast<const sockaddr*>(&storage),
                                           static_cast<socklen_t>(address[0]), 120, context);
    return kNoError;
  });
}

void ScriptedDnsSd::addr_reply_without_address(int id, std::uint32_t interface_index) {
  const auto callback = state_->callback(id);
  void* reply = callback.first;
  void* context = callback.second;
  state_->script(id, [=] {
    // A successful reply with a null address and length 0, which `read_address` turns into
    // `BadSocketAddr`.
    reinterpret_cast<AddrInfoReply>(reply)(to_ref(id), kFlagAdd, interface_index, kNoError, "ignored.host.", nullptr,
                                           0, 120, context);
    return kNoError;
  });
}

void ScriptedDnsSd::record_reply(int connection, int record, ApiErrorCode error) {
  std::pair<RegisterRecordReply, void*> target{nullptr, nullptr};
  {
    std::lock_guard lock(state_->mutex);
    Handle* h = state_->handle(connection);
    if (h == nullptr || record < 0 || static_cast<std::size_t>(record) >= h->records.size()) {
      ADD_FAILURE() << "no record " << record << " on connection " << connection;
      return;
    }
    // Copied out under the lock, which must be released before `script` takes it again.
    target = h->records[static_cast<std::size_t>(record)];
  }
  state_->script(connection, [=] {
    target.first(to_ref(connection), nullptr, 0, error, target.second);
    return kNoError;
  });
}

void ScriptedDnsSd::process_fails(int id, ApiErrorCode code) {
  // No callback runs; the code becomes the result of the processing call itself, the kind of
  // failure that ends a `run`.
  state_->script(id, [code] { return code; });
}

int ScriptedDnsSd::speculative_processing() const {
  std::lock_guard lock(state_->mutex);
  return state_->speculative;
}

int ScriptedDnsSd::deallocations(int id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->handles.find(id);
  // Gives 0 for an unknown request, 1 for a proper release and more if it was released repeatedly.
  return it == state_->handles.end() ? 0 : it->second.deallocations;
}

bool ScriptedDnsSd::registered_at_deallocation(int id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->handles.find(id);
  // Tells whether the socket was still watched by an epoll instance at the first deallocation.
  return it != state_->handles.end() && it->second.registered_at_deallocation;
}

bool ScriptedDnsSd::alive(int id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->handles.find(id);
  return it != state_->handles.end() && it->second.alive;
}

bool ScriptedDnsSd::registered_now(int id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->handles.find(id);
  // A closed request has descriptor -1 and answers false without searching the epoll sets.
  return it != state_->handles.end() && it->second.fd >= 0 && in_some_epoll_set(it->second.fd);
}

}  // namespace zelto::discovery_mdns::system::testing
