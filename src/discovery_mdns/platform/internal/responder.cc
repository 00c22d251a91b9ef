/*
 * Runs mDNS browsing, publishing and verification on one thread around an Avahi simple poll. The
 * Responder methods that act on the network queue Request values in Core under its mutex and wake
 * the poll; Engine::run then takes the queue in batches and handles them in order. Avahi's
 * callbacks arrive on that same thread, update the browses, registrations and verifications, and
 * answer through channels, while work that must wait until a callback has returned goes to
 * deferred_. The shared Avahi server starts with the first browse or registration, so interface
 * choices have to be queued before it. Stopping and failing both end in Engine::shutdown.
 */
#include "discovery_mdns/platform/internal/responder.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "text_utils/utf8.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "types/debug_text.h"

namespace zelto::discovery_mdns::platform::internal {

namespace {

constexpr std::string_view kResponderTarget = "zelto_discovery_mdns::platform::internal";
// A host's addresses of one family heard on one interface: more than a host holds, few enough that
// a flood of records cannot grow a resolution without end.
constexpr std::size_t kMaxHeardAddresses = 32;

using runtime::mpsc::Sender;

// Puts an empty allow list in place, which also discards names that earlier Enable requests added.
struct DisableAll {};
// Adds one name to the allow list. If no list exists yet this starts one, so a lone Enable already
// narrows the server from every interface to this one.
struct Enable {
  std::string name;
};
struct BrowseCall {
  std::string service_type;
  Sender<BrowseEvent> events;
};
// The name is looked up among the services browsed now, so it has to be spelled as join_full_name
// builds it. A name that no browse has seen is dropped without an event.
struct VerifyCall {
  std::string full_name;
  std::chrono::milliseconds timeout;
};
struct RegisterCall {
  ServiceDescription description;
};
struct MonitorCall {
  Sender<ResponderEvent> events;
};
struct UnregisterCall {
  std::string full_name;
  // Engine::unregister sends one result here. A request still queued when the thread stops is
  // discarded together with this sender, without a result.
  runtime::oneshot::Sender<UnregisterStatus> answer;
};
struct StopCall {};
using Request = std::variant<DisableAll, Enable, BrowseCall, VerifyCall, RegisterCall, MonitorCall,
                             UnregisterCall, StopCall>;

// The library's own lines go to our log instead of standard error; most are routine (groups
// joined and left, packets from interfaces not in use), so only its errors are warnings.
void log_from_library(AvahiLogLevel level, const char* text) {
  // A string_view must not be built from a null pointer, so a null line is logged as empty text.
  const std::string_view line = text != nullptr ? text : "";
  switch (level) {
    case AVAHI_LOG_ERROR:
      ZLOG_WARN(kResponderTarget, "mDNS library error", logging::field("message", line));
      break;
    case AVAHI_LOG_WARN:
    case AVAHI_LOG_NOTICE:
      ZLOG_DEBUG(kResponderTarget, "mDNS library notice", logging::field("message", line));
      break;
    default:
      ZLOG_TRACE(kResponderTarget, "mDNS library detail", logging::field("message", line));
      break;
  }
}

ResponderError gone() { return ResponderError{ResponderError::Kind::Shutdown, "responder shut down"}; }
ResponderError avahi_error(int code) { return ResponderError{ResponderError::Kind::Message, avahi_strerror(code)}; }

// Gives an empty name for an unspecified (negative) index and for an interface that has gone since
// the event, so callers need no error path.
std::string interface_name(AvahiIfIndex index) {
  char buf[IF_NAMESIZE] = {};
  if (index < 0 || if_indextoname(static_cast<unsigned>(index), buf) == nullptr) return {};
  return buf;
}

// Avahi keeps IPv4 addresses in network byte order while Asio's integer constructor takes host
// order, hence the swap. IPv6 is a plain byte array in both and is copied as it is.
boost::asio::ip::address to_ip(const AvahiAddress& a) {
  if (a.proto == AVAHI_PROTO_INET) return boost::asio::ip::address_v4(ntohl(a.data.ipv4.address));
  boost::asio::ip::address_v6::bytes_type bytes;
  std::copy(std::begin(a.data.ipv6.address), std::end(a.data.ipv6.address), bytes.begin());
  return boost::asio::ip::address_v6(bytes);
}

// The inverse of to_ip, with the same byte order swap for IPv4. The value starts zeroed so that
// the unused part of the union holds no stray bytes.
AvahiAddress to_avahi(const boost::asio::ip::address& ip) {
  AvahiAddress a{};
  if (ip.is_v4()) {
    a.proto = AVAHI_PROTO_INET;
    a.data.ipv4.address = htonl(ip.to_v4().to_uint());
  } else {
    a.proto = AVAHI_PROTO_INET6;
    const auto bytes = ip.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), a.data.ipv6.address);
  }
  return a;
}

// Takes each string by pointer and length, because a TXT string may contain zero bytes and would
// be cut short if read as a C string.
std::vector<std::string> txt_strings(AvahiStringList* list) {
  std::vector<std::string> out;
  for (auto* l = list; l != nullptr; l = avahi_string_list_get_next(l)) {
    out.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)), avahi_string_list_get_size(l));
  }
  return out;
}

// "_x._tcp.local." as its type ("_x._tcp") and domain ("local").
std::optional<std::pair<std::string, std::string>> split_service_type(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  // The type is the first two labels and the domain is everything after them:
  // "_ipp._tcp.example.org." gives "_ipp._tcp" and "example.org". With fewer than two dots left
  // after trimming, as in "_ipp._tcp.", there is no domain and the result is empty.
  const auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, second)), std::string(text.substr(second + 1))};
}

// Everything of one responder's poll loop; touched only by its thread.
class Engine {
 public:
  Engine(std::shared_ptr<Responder::Core> core, AvahiSimplePoll* poll);
  void run();

 private:
  struct Browse;
  struct Service;
  // One (interface, protocol) on which a browsed service was seen, and its resolution there.
  struct Resolution {
    Engine* engine = nullptr;
    // Points at a heap object that stays in browses_ until shutdown, which frees the resolvers
    // first, so the pointer holds for the whole life of the resolution.
    Browse* browse = nullptr;
    std::string full_name;
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
    AvahiSServiceResolver* resolver = nullptr;
    // True from an answer of the resolver until it reports a failure or a verification goes
    // unanswered. Unresolved entries stay in the map but contribute no addresses to reports.
    bool resolved = false;
    // Set once the resolution has left the map and waits to be freed. Callbacks that still arrive
    // must return at once when they see it.
    bool dead = false;
    // The resolver settles on one address of the host; every one the host advertises in the
    // resolution's family on its interface comes from a watch of the host's address records, and
    // the resolution is reported once that watch has read the cache.
    std::vector<boost::asio::ip::address> addresses;
    AvahiSRecordBrowser* address_watch = nullptr;
    // True just while the watch is being created. Events delivered in that span carry a watch
    // pointer that address_watch does not hold yet, and this flag lets them through.
    bool starting_watch = false;
    // The host as Avahi spelled it, still escaped, unlike host_name. Comparing it with the next
    // answer shows whether the host has changed and a new watch is needed.
    std::string watched_host;
    // Holds reports back until the watch has delivered what the cache knows, so that listeners get
    // one full address list instead of a growing series.
    bool reading_cache = false;
    std::string host_name;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
  };
  struct Service {
    std::string instance;
    std::string type;
    std::string domain;
    // A service is reported removed once this map runs empty. The resolutions are held by pointer
    // because Avahi keeps their addresses as callback data.
    std::map<std::pair<AvahiIfIndex, AvahiProtocol>, std::unique_ptr<Resolution>> seen;
  };
  struct Browse {
    Engine* engine = nullptr;
    std::string service_type;
    std::string type;
    std::string domain;
    AvahiSServiceBrowser* browser = nullptr;
    Sender<BrowseEvent> events;
    // Keyed by the result of join_full_name, the same spelling that the events carry and that
    // verify expects.
    std::map<std::string, Service> services;
  };
  struct Registration {
    Engine* engine = nullptr;
    ServiceDescription description;
    std::string instance;  // as published now: renamed after conflicts
    // Null until the first publish; afterwards the same group is reset and filled again.
    AvahiSEntryGroup* group = nullptr;
  };
  // A probe of one service on a server with an empty cache.
  struct Verification {
    Engine* engine = nullptr;
    Browse* browse = nullptr;
    std::string full_name;
    AvahiServer* server = nullptr;
    AvahiSServiceResolver* resolver = nullptr;
    AvahiTimeout* timeout = nullptr;
    // Marks the verification for release by run_deferred. It also makes a late answer or a late
    // timeout harmless, since finish_verification acts once.
    bool done = false;
  };

  void handle(Request& request);
  bool ensure_server(const ServiceDescription* host);
  AvahiServer* new_server(const ServiceDescription* host, AvahiServerCallback callback, void* data, int* error);
  void start_browse(BrowseCall& request);
  void start_verify(VerifyCall& request);
  void add_registration(ServiceDescription description);
  void publish(Registration& r);
  void unregister(UnregisterCall& request);
  void report(ResponderEvent event);
  void fail(std::string why);
  // Postpones work until no Avahi callback is on the stack. What f captures must still be valid
  // then, or f has to check it first, as the republish in on_group does.
  void later(std::function<void()> f) { deferred_.push_back(std::move(f)); }
  void run_deferred();
  void shutdown();
  void emit_resolved(Browse& b, const std::string& full_name, const Resolution& latest);
  void forget_resolution(Browse& b, const std::string& full_name, std::pair<AvahiIfIndex, AvahiProtocol> key);
  void watch_host_addresses(Resolution& res, const char* host_name, AvahiProtocol family);
  void drop_address_watch(Resolution& res);
  void finish_verification(Verification& v, bool answered);

  static void on_server(AvahiServer* s, AvahiServerState state, void* data);
  // The probing server's state is ignored: either the resolver reports something or the timeout
  // ends the wait.
  static void on_verify_server(AvahiServer*, AvahiServerState, void*) {}
  static void on_group(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* data);
  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data);
  static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                         const char* host_name, const AvahiAddress* a, uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* data);
  static void on_address_record(AvahiSRecordBrowser* watch, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                                AvahiRecord* record, AvahiLookupResultFlags, void* data);
  static void on_verify_resolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                const char*, const char*, const char*, const char*, const AvahiAddress*, uint16_t,
                                AvahiStringList*, AvahiLookupResultFlags, void* data);
  static void on_verify_timeout(AvahiTimeout*, void* data);

  std::shared_ptr<Responder::Core> core_;
  AvahiSimplePoll* poll_;
  const AvahiPoll* api_;
  // Nothing: every interface; otherwise only these names.
  std::optional<std::set<std::string>> allowed_;
  // Null until ensure_server succeeds. During start-up on_server may fill it in early, because
  // callbacks run before the constructor function returns.
  AvahiServer* server_ = nullptr;
  // Set by fail and not cleared again. The loop ends at its next check, and later requests get a
  // Shutdown error.
  bool failed_ = false;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Browse>> browses_;
  std::vector<std::unique_ptr<Registration>> registrations_;
  std::vector<std::unique_ptr<Verification>> verifications_;
  std::vector<Sender<ResponderEvent>> monitors_;
  std::vector<std::function<void()>> deferred_;
};

}  // namespace

struct Responder::Core {
  std::mutex mu;
  std::deque<Request> requests;
  // False once the thread has stopped taking requests; `poll` is gone then.
  bool accepting = true;
  // Owned by the engine once its thread runs and freed at the end of shutdown. Other threads may
  // touch it just under mu while accepting is true.
  AvahiSimplePoll* poll = nullptr;

  // The lock is held across the wakeup on purpose: shutdown clears accepting under the same lock
  // before it frees the poll, so the poll cannot vanish between the check and the call. Success
  // means that the request was queued, not that it was carried out.
  std::expected<void, ResponderError> send(Request request) {
    std::lock_guard lk(mu);
    if (!accepting) return std::unexpected(gone());
    requests.push_back(std::move(request));
    avahi_simple_poll_wakeup(poll);
    return {};
  }
};

namespace {

Engine::Engine(std::shared_ptr<Responder::Core> core, AvahiSimplePoll* poll)
    : core_(std::move(core)), poll_(poll), api_(avahi_simple_poll_get(poll)) {}

// Each round handles the waiting requests, runs deferred work, and then blocks in the poll. The
// queue is swapped out under the lock and handled without it, so callers are not held up while
// Avahi works.
void Engine::run() {
  while (!failed_ && !stopping_) {
    std::deque<Request> batch;
    {
      std::lock_guard lk(core_->mu);
      batch.swap(core_->requests);
    }
    for (auto& r : batch) {
      handle(r);
      // After a failure the rest of the batch is dropped, since the server it would use may not
      // exist. A stop request does not break the batch; the loop ends after it.
      if (failed_) break;
    }
    run_deferred();
    if (failed_ || stopping_) break;
    // The timeout of -1 blocks until a socket, a timer or a wakeup is due. A request queued after
    // the swap above is not lost, because its wakeup makes this call return.
    if (avahi_simple_poll_iterate(poll_, -1) != 0) {
      fail("the poll loop failed");
      break;
    }
    // Callbacks have just run inside the poll, and the objects they retired are freed here, before
    // new requests are handled.
    run_deferred();
  }
  shutdown();
}

void Engine::handle(Request& request) {
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, DisableAll>) {
          allowed_.emplace();
        } else if constexpr (std::is_same_v<R, Enable>) {
          if (!allowed_) allowed_.emplace();
          allowed_->insert(std::move(r.name));
        } else if constexpr (std::is_same_v<R, BrowseCall>) {
          start_browse(r);
        } else if constexpr (std::is_same_v<R, VerifyCall>) {
          start_verify(r);
        } else if constexpr (std::is_same_v<R, RegisterCall>) {
          add_registration(std::move(r.description));
        } else if constexpr (std::is_same_v<R, MonitorCall>) {
          // Nothing is replayed: a monitor hears what is reported after this point.
          monitors_.push_back(std::move(r.events));
        } else if constexpr (std::is_same_v<R, UnregisterCall>) {
          unregister(r);
        } else {
          stopping_ = true;
        }
      },
      request);
}

// Builds both the shared server and the short-lived ones used for verification. The allow list is
// read at this moment, so later changes to it do not reach a server that already runs. A null host
// leaves Avahi's default host name and publishes no addresses.
AvahiServer* Engine::new_server(const ServiceDescription* host, AvahiServerCallback callback, void* data,
                                int* error) {
  AvahiServerConfig c;
  avahi_server_config_init(&c);
  c.use_ipv4 = 1;
  c.use_ipv6 = 1;
  c.disallow_other_stacks = 0;
  c.publish_hinfo = 0;
  c.publish_workstation = 0;
  c.publish_domain = 0;
  c.enable_wide_area = 0;
  c.add_service_cookie = 0;
  // Avahi announces the machine's own addresses just for a description that names none. Explicit
  // addresses are added one by one in publish instead.
  c.publish_addresses = host != nullptr && host->automatic_addresses ? 1 : 0;
  if (host != nullptr) {
    // The configuration owns its strings and frees them with avahi_free, so it needs copies from
    // Avahi's own allocator.
    c.host_name = avahi_strdup(host->host_label.c_str());
    c.domain_name = avahi_strdup(host->host_domain.c_str());
  }
  if (allowed_) {
    // An allow list that names no interface at all still has to exclude every one.
    if (allowed_->empty()) c.allow_interfaces = avahi_string_list_add(c.allow_interfaces, "");
    for (const auto& name : *allowed_) c.allow_interfaces = avahi_string_list_add(c.allow_interfaces, name.c_str());
  }
  // The server keeps its own copy of the configuration, so ours is freed whether or not the start
  // succeeded.
  AvahiServer* s = avahi_server_new(api_, &c, callback, data, error);
  avahi_server_config_free(&c);
  return s;
}

// The server is created once, with the settings of the request that first needs it; when one
// already runs, host is not looked at. Returning false means that fail has been called and the
// loop is about to end.
bool Engine::ensure_server(const ServiceDescription* host) {
  if (server_ != nullptr) return true;
  int error = 0;
  AvahiServer* s = new_server(host, &Engine::on_server, this, &error);
  if (s == nullptr) {
    // The state callback may have seen the server before its start failed.
    server_ = nullptr;
    fail(std::string("the mDNS server did not start: ") + avahi_strerror(error));
    return false;
  }
  server_ = s;
  return true;
}

void Engine::start_browse(BrowseCall& request) {
  auto parts = split_service_type(request.service_type);
  if (!parts) {
    // Nothing to browse for: the channel closes at once.
    return;
  }
  if (!ensure_server(nullptr)) return;
  // Allocated on the heap before the browser starts, because Avahi receives the address as
  // callback data and it must not move when browses_ grows.
  auto b = std::make_unique<Browse>(Browse{this, std::move(request.service_type), std::move(parts->first),
                                           std::move(parts->second), nullptr, std::move(request.events), {}});
  b->browser = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, b->type.c_str(),
                                           b->domain.c_str(), AvahiLookupFlags(0), &Engine::on_browse, b.get());
  if (b->browser == nullptr) {
    ZLOG_WARN(kResponderTarget, "mDNS browse could not start",
              logging::field("error", avahi_strerror(avahi_server_errno(server_))));
    return;
  }
  (void)b->events.try_send(SearchStarted{b->service_type});
  browses_.push_back(std::move(b));
}

// Asks for the service again on a fresh server, so that an answer has to come from the network and
// not from a cached record. The first browse that knows the name is used, and the outcome reaches
// its listener: silence yields ServiceRemoved, an answer yields no event.
void Engine::start_verify(VerifyCall& request) {
  for (auto& b : browses_) {
    auto it = b->services.find(request.full_name);
    if (it == b->services.end()) continue;
    for (auto& v : verifications_) {
      // One probe per browse and name at a time; a repeated request joins the one under way and
      // its own timeout is not used.
      if (!v->done && v->browse == b.get() && v->full_name == request.full_name) return;
    }
    auto v = std::make_unique<Verification>();
    v->engine = this;
    v->browse = b.get();
    v->full_name = request.full_name;
    int error = 0;
    v->server = new_server(nullptr, &Engine::on_verify_server, v.get(), &error);
    if (v->server == nullptr) {
      ZLOG_DEBUG(kResponderTarget, "mDNS verification could not start", logging::field("error", avahi_strerror(error)));
      return;
    }
    // No TXT data is requested, since the question is just whether the service answers. Interface
    // and protocol are left open, so an answer on one of them is enough.
    v->resolver = avahi_s_service_resolver_new(v->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                               it->second.instance.c_str(), it->second.type.c_str(),
                                               it->second.domain.c_str(), AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_TXT,
                                               &Engine::on_verify_resolve, v.get());
    if (v->resolver == nullptr) {
      // No question was asked, so silence proves nothing.
      ZLOG_DEBUG(kResponderTarget, "mDNS verification could not start",
                 logging::field("error", avahi_strerror(avahi_server_errno(v->server))));
      avahi_server_free(v->server);
      return;
    }
    struct timeval tv;
    // Turns the wait into a point in time, now plus the given milliseconds, with no random jitter
    // added.
    avahi_elapse_time(&tv, static_cast<unsigned>(request.timeout.count()), 0);
    v->timeout = api_->timeout_new(api_, &tv, &Engine::on_verify_timeout, v.get());
    verifications_.push_back(std::move(v));
    return;
  }
}

void Engine::add_registration(ServiceDescription description) {
  // The description is still needed here for the host name and address settings, so it is moved
  // into the registration afterwards.
  if (!ensure_server(&description)) return;
  auto r = std::make_unique<Registration>();
  r->engine = this;
  r->instance = description.instance_name;
  r->description = std::move(description);
  Registration& ref = *r;
  registrations_.push_back(std::move(r));
  // If the server is still claiming its host name, nothing is published yet; the RUNNING branch of
  // on_server later picks up registrations without a filled group.
  if (avahi_server_get_state(server_) == AVAHI_SERVER_RUNNING) publish(ref);
}

// Fills the registration's group and commits it, which starts Avahi's probing for the name. It
// serves the first publication, the one after a rename and the one after the host name was
// registered again. Errors go to the monitors, and the registration stays listed.
void Engine::publish(Registration& r) {
  if (server_ == nullptr || avahi_server_get_state(server_) != AVAHI_SERVER_RUNNING) return;
  if (r.group == nullptr) {
    r.group = avahi_s_entry_group_new(server_, &Engine::on_group, &r);
    if (r.group == nullptr) {
      report(avahi_error(avahi_server_errno(server_)));
      return;
    }
  } else {
    // A group cannot take a changed set of records while the old ones are in it, so it is emptied
    // before the new name goes in.
    avahi_s_entry_group_reset(r.group);
  }
  const auto& d = r.description;
  AvahiStringList* txt = nullptr;
  for (const auto& t : d.txt) txt = avahi_string_list_add(txt, t.c_str());
  // The null host makes the service point at this server's own host name, the same one the
  // addresses below are attached to.
  int rc = avahi_server_add_service_strlst(server_, r.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           AvahiPublishFlags(0), r.instance.c_str(), d.type.c_str(),
                                           d.domain.c_str(), nullptr, d.port, txt);
  avahi_string_list_free(txt);
  const char* host = avahi_server_get_host_name_fqdn(server_);
  for (const auto& ip : d.addresses) {
    if (rc < 0) break;
    AvahiAddress a = to_avahi(ip);
    // Without the reverse record: every peer advertises the loopback addresses too, and two
    // reverse records for one address under different host names collide, which would rename
    // both services for good. Peers resolve the host by its name, never an address back.
    rc = avahi_server_add_address(server_, r.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                  host, &a);
  }
  // Reached with rc below zero if one of the additions failed. The group then stays uncommitted,
  // so a partial service is not announced.
  if (rc >= 0) rc = avahi_s_entry_group_commit(r.group);
  if (rc < 0) report(avahi_error(rc));
}

// Withdraws the first registration that matches and answers the caller after its group is freed.
void Engine::unregister(UnregisterCall& request) {
  for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
    auto& r = **it;
    // Both names count: a caller that registered "Printer" can still withdraw it by that name
    // after a conflict turned it into "Printer (2)", and the announced name works as well.
    if (join_full_name(r.description.instance_name, r.description.type, r.description.domain) != request.full_name &&
        join_full_name(r.instance, r.description.type, r.description.domain) != request.full_name) {
      continue;
    }
    // Freeing the group sends its goodbyes.
    if (r.group != nullptr) avahi_s_entry_group_free(r.group);
    registrations_.erase(it);
    (void)std::move(request.answer).send(UnregisterStatus::Withdrawn);
    return;
  }
  (void)std::move(request.answer).send(UnregisterStatus::NotRegistered);
}

// A monitor that no longer takes events is passed over and does not stop the others from being
// told.
void Engine::report(ResponderEvent event) {
  for (const auto& m : monitors_) (void)m.try_send(event);
}

// Frees nothing and just sets the flag, so it can be called from inside a callback. Of several
// failures the first one is logged.
void Engine::fail(std::string why) {
  if (failed_) return;
  failed_ = true;
  ZLOG_WARN(kResponderTarget, "mDNS responder stopped", logging::field("error", why));
}

void Engine::run_deferred() {
  while (!deferred_.empty()) {
    // The list is moved out before it runs, because a deferred job may add further jobs and
    // growing the vector would invalidate the loop. The outer loop then takes those additions too.
    auto batch = std::move(deferred_);
    deferred_.clear();
    for (auto& f : batch) f();
  }
  // Finished verifications are released here, outside the callbacks of their own server. The timer
  // and the resolver go first, since the resolver belongs to the server freed last.
  std::erase_if(verifications_, [](const std::unique_ptr<Verification>& v) {
    if (!v->done) return false;
    if (v->timeout != nullptr) v->engine->api_->timeout_free(v->timeout);
    if (v->resolver != nullptr) avahi_s_service_resolver_free(v->resolver);
    avahi_server_free(v->server);
    return true;
  });
}

// Takes everything down from the leaves to the root: verifications and deferred frees, then
// resolvers and address watches, then browsers, then entry groups, then the server, and the poll
// last. An object freed after its server or poll would reach into released memory.
void Engine::shutdown() {
  {
    // Once this block is left, send refuses new requests and no longer touches the poll, which is
    // what allows freeing it below. Requests still queued are discarded with their senders.
    std::lock_guard lk(core_->mu);
    core_->accepting = false;
    core_->requests.clear();
  }
  // Marking the verifications as done lets run_deferred free them through the usual path, together
  // with resolvers already taken out of their maps.
  for (auto& v : verifications_) v->done = true;
  run_deferred();
  for (auto& b : browses_) {
    for (auto& [name, svc] : b->services) {
      for (auto& [key, res] : svc.seen) {
        if (res->resolver != nullptr) avahi_s_service_resolver_free(res->resolver);
        if (res->address_watch != nullptr) avahi_s_record_browser_free(res->address_watch);
      }
    }
    if (b->browser != nullptr) avahi_s_service_browser_free(b->browser);
  }
  browses_.clear();
  for (auto& r : registrations_) {
    if (r->group != nullptr) avahi_s_entry_group_free(r->group);
  }
  registrations_.clear();
  // The server's end sends the goodbyes still due.
  if (server_ != nullptr) avahi_server_free(server_);
  server_ = nullptr;
  monitors_.clear();
  avahi_simple_poll_free(poll_);
}

// Sends one combined picture of the service. Host, port and TXT data come from the resolution that
// triggered the report, while addresses are gathered from the ones that currently hold. A name
// that has already been forgotten produces nothing.
void Engine::emit_resolved(Browse& b, const std::string& full_name, const Resolution& latest) {
  auto it = b.services.find(full_name);
  if (it == b.services.end()) return;
  ResolvedService out;
  out.service_type = b.service_type;
  out.full_name = full_name;
  out.host_name = latest.host_name;
  out.port = latest.port;
  out.txt = latest.txt;
  for (const auto& [key, res] : it->second.seen) {
    if (!res->resolved || res->reading_cache) continue;
    const NetInterface where{interface_name(res->interface), static_cast<std::uint32_t>(res->interface)};
    for (const auto& ip : res->addresses) {
      // An IPv4 address heard on interfaces 2 and 3 becomes one entry listing both. IPv6 addresses
      // are not merged, since a link-local one means something different on each interface, so the
      // same case gives two entries.
      auto same = std::find_if(out.addresses.begin(), out.addresses.end(),
                               [&](const SeenAddress& s) { return ip.is_v4() && s.address == ip; });
      if (same != out.addresses.end()) {
        same->interfaces.push_back(where);
      } else {
        out.addresses.push_back(SeenAddress{ip, {where}});
      }
    }
  }
  (void)b.events.try_send(std::move(out));
}

// Called when the browser loses the service on one interface and protocol. ServiceRemoved goes out
// just when that was the last one; unknown names and keys are ignored.
void Engine::forget_resolution(Browse& b, const std::string& full_name, std::pair<AvahiIfIndex, AvahiProtocol> key) {
  auto it = b.services.find(full_name);
  if (it == b.services.end()) return;
  auto seen = it->second.seen.find(key);
  if (seen == it->second.seen.end()) return;
  // Freed outside the browser's callback; until then the resolver may still call back, into a
  // resolution marked dead.
  std::shared_ptr<Resolution> res(std::move(seen->second));
  res->dead = true;
  later([res] {
    if (res->resolver != nullptr) avahi_s_service_resolver_free(res->resolver);
    if (res->address_watch != nullptr) avahi_s_record_browser_free(res->address_watch);
  });
  it->second.seen.erase(seen);
  if (it->second.seen.empty()) {
    b.services.erase(it);
    (void)b.events.try_send(ServiceRemoved{b.service_type, full_name});
  }
}

// Ends a verification from whichever comes first, the resolver's report or the timeout; the second
// one finds done set and returns.
void Engine::finish_verification(Verification& v, bool answered) {
  if (v.done) return;
  v.done = true;
  // The waits end outside the callbacks of the server they belong to.
  avahi_simple_poll_wakeup(poll_);
  if (answered) return;
  auto it = v.browse->services.find(v.full_name);
  if (it == v.browse->services.end()) return;
  // The service entry and its resolvers stay in place, so a later answer reports the service again
  // through emit_resolved. Clearing the flags keeps address changes from reporting it before that.
  for (auto& [key, res] : it->second.seen) res->resolved = false;
  (void)v.browse->events.try_send(ServiceRemoved{v.browse->service_type, v.full_name});
}

void Engine::on_server(AvahiServer* s, AvahiServerState state, void* data) {
  auto* e = static_cast<Engine*>(data);
  // Called first from inside avahi_server_new, before it has returned the server.
  if (e->server_ == nullptr) e->server_ = s;
  switch (state) {
    case AVAHI_SERVER_RUNNING:
      // Deferred because publishing changes groups on the server whose callback this is.
      // Registrations with a filled group are skipped, so one that add_registration has already
      // published is not published twice.
      e->later([e] {
        for (auto& r : e->registrations_) {
          if (r->group == nullptr || avahi_s_entry_group_is_empty(r->group)) e->publish(*r);
        }
      });
      break;
    // Another host uses our name. The monitors hear of the change, and setting the alternative
    // name makes the server register again, which leads through REGISTERING back to RUNNING.
    case AVAHI_SERVER_COLLISION: {
      const std::string before = avahi_server_get_host_name(s);
      char* after = avahi_alternative_host_name(before.c_str());
      e->report(NameChange{before, after, "A", ""});
      avahi_server_set_host_name(s, after);
      avahi_free(after);
      break;
    }
    // The services point at the host name being claimed again, so their records are withdrawn
    // until it is settled. The reset leaves the groups empty, which is how the RUNNING branch
    // recognises them.
    case AVAHI_SERVER_REGISTERING:
      for (auto& r : e->registrations_) {
        if (r->group != nullptr) avahi_s_entry_group_reset(r->group);
      }
      break;
    case AVAHI_SERVER_FAILURE:
      e->fail(std::string("the mDNS server failed: ") + avahi_strerror(avahi_server_errno(s)));
      break;
    default:
      break;
  }
}

void Engine::on_group(AvahiServer* s, AvahiSEntryGroup*, AvahiEntryGroupState state, void* data) {
  auto* r = static_cast<Registration*>(data);
  Engine* e = r->engine;
  const auto& d = r->description;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      e->report(ServiceAnnounced{join_full_name(r->instance, d.type, d.domain)});
      break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      std::string before = join_full_name(r->instance, d.type, d.domain);
      // The original name stays in the description; just the published one changes. Repeated
      // conflicts therefore count up from the last attempt: "Printer", "Printer (2)", "Printer
      // (3)".
      r->instance = alternative_instance_name(r->instance);
      e->report(NameChange{std::move(before), join_full_name(r->instance, d.type, d.domain), "SRV", ""});
      // The registration may be gone by the time this runs, so its pointer is compared with the
      // live ones before it is used.
      e->later([e, r] {
        for (auto& live : e->registrations_) {
          if (live.get() == r) e->publish(*r);
        }
      });
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      e->report(avahi_error(avahi_server_errno(s)));
      break;
    default:
      break;
  }
}

void Engine::on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                       const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
  auto* b = static_cast<Browse*>(data);
  Engine* e = b->engine;
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      std::string full = join_full_name(name, type, domain);
      // The same service is announced separately for each interface and protocol. ServiceFound is
      // sent for the first of them; the others just add a resolution under the same name.
      auto [it, fresh] = b->services.try_emplace(full);
      if (fresh) {
        it->second.instance = name;
        it->second.type = type;
        it->second.domain = domain;
        (void)b->events.try_send(ServiceFound{b->service_type, full});
      }
      const auto key = std::pair{interface, protocol};
      // A repeated announcement for this pair keeps the running resolver and does not start a
      // second one.
      if (it->second.seen.contains(key)) break;
      auto res = std::make_unique<Resolution>();
      res->engine = e;
      res->browse = b;
      res->full_name = full;
      res->interface = interface;
      res->protocol = protocol;
      // The resolver stays on the interface and protocol of the announcement, and the address it
      // asks for is of that same family. Its callback data is the heap object, which keeps its
      // address when it moves into the map below.
      res->resolver = avahi_s_service_resolver_new(e->server_, interface, protocol, name, type, domain, protocol,
                                                   AvahiLookupFlags(0), &Engine::on_resolve, res.get());
      it->second.seen.emplace(key, std::move(res));
      break;
    }
    case AVAHI_BROWSER_REMOVE:
      e->forget_resolution(*b, join_full_name(name, type, domain), {interface, protocol});
      break;
    case AVAHI_BROWSER_FAILURE:
      (void)b->events.try_send(SearchStopped{b->service_type});
      break;
    default:
      break;
  }
}

void Engine::on_resolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                        const char*, const char*, const char* host_name, const AvahiAddress* a, uint16_t port,
                        AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
  auto* res = static_cast<Resolution*>(data);
  if (res->dead) return;
  Engine* e = res->engine;
  if (event == AVAHI_RESOLVER_FOUND && a != nullptr) {
    // Also revives a service that was reported as removed after a failure or an unanswered
    // verification.
    res->resolved = true;
    const char* host = host_name != nullptr ? host_name : "";
    res->host_name = host_text(host);
    res->port = port;
    res->txt = txt_strings(txt);
    const auto ip = to_ip(*a);
    // What was heard of a former host is not this one's.
    if (res->watched_host != host) res->addresses.clear();
    if (std::find(res->addresses.begin(), res->addresses.end(), ip) == res->addresses.end() &&
        res->addresses.size() < kMaxHeardAddresses) {
      res->addresses.push_back(ip);
    }
    if (res->watched_host != host) e->watch_host_addresses(*res, host, a->proto);
    // After a new watch has started, the report is left to on_address_record, which sends it when
    // the cache has been read. If the host is unchanged or no watch could start, it goes out now
    // with the addresses known so far.
    if (!res->reading_cache) e->emit_resolved(*res->browse, res->full_name, *res);
    return;
  }
  // The resolver keeps watching and reports the service again when it answers; until then the
  // service counts as gone once none of its resolutions holds.
  res->resolved = false;
  auto it = res->browse->services.find(res->full_name);
  if (it == res->browse->services.end()) return;
  for (const auto& [key, other] : it->second.seen) {
    if (other->resolved) return;
  }
  (void)res->browse->events.try_send(ServiceRemoved{res->browse->service_type, res->full_name});
}

// Starts following the host's A or AAAA records, matching the family of the address the resolver
// picked. If the key or the watch cannot be created, reading_cache ends up false and the caller
// reports that one address.
void Engine::watch_host_addresses(Resolution& res, const char* host_name, AvahiProtocol family) {
  // The old watch has to go first: it belongs to the former host, and dropping it also resets
  // reading_cache, which is set again below.
  drop_address_watch(res);
  res.watched_host = host_name;
  AvahiKey* key = avahi_key_new(host_name, AVAHI_DNS_CLASS_IN,
                                family == AVAHI_PROTO_INET ? AVAHI_DNS_TYPE_A : AVAHI_DNS_TYPE_AAAA);
  if (key == nullptr) return;
  // Set first: the watch may read the cache before it is returned.
  res.reading_cache = true;
  res.starting_watch = true;
  res.address_watch = avahi_s_record_browser_new(server_, res.interface, res.protocol, key, AVAHI_LOOKUP_USE_MULTICAST,
                                                 &Engine::on_address_record, &res);
  res.starting_watch = false;
  // Gives up this function's own reference; the record browser holds one of its own for as long as
  // it lives.
  avahi_key_unref(key);
  if (res.address_watch == nullptr) {
    // The resolver's pick is still an address of the host.
    ZLOG_DEBUG(kResponderTarget, "mDNS address watch could not start",
               logging::field("error", avahi_strerror(avahi_server_errno(server_))));
    res.reading_cache = false;
  }
}

void Engine::drop_address_watch(Resolution& res) {
  // Without this, a resolution whose watch is dropped during its cache read would wait for an end
  // of reading that cannot come.
  res.reading_cache = false;
  if (res.address_watch == nullptr) return;
  // Freed outside the callback that may be running; a late event of it is told apart by its pointer.
  later([watch = res.address_watch] { avahi_s_record_browser_free(watch); });
  res.address_watch = nullptr;
}

void Engine::on_address_record(AvahiSRecordBrowser* watch, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                               AvahiRecord* record, AvahiLookupResultFlags, void* data) {
  auto* res = static_cast<Resolution*>(data);
  // Accepts events from the current watch or from one being created. A watch that was replaced but
  // not yet freed has a different pointer, so addresses of the former host do not slip in.
  if (res->dead || (watch != res->address_watch && !res->starting_watch)) return;
  bool changed = false;
  switch (event) {
    case AVAHI_BROWSER_NEW:
    case AVAHI_BROWSER_REMOVE: {
      if (record == nullptr) return;
      AvahiAddress a{};
      if (record->key->type == AVAHI_DNS_TYPE_A) {
        a.proto = AVAHI_PROTO_INET;
        a.data.ipv4 = record->data.a.address;
      } else if (record->key->type == AVAHI_DNS_TYPE_AAAA) {
        a.proto = AVAHI_PROTO_INET6;
        a.data.ipv6 = record->data.aaaa.address;
      } else {
        return;
      }
      const auto ip = to_ip(a);
      auto at = std::find(res->addresses.begin(), res->addresses.end(), ip);
      // The address that the resolver picked usually appears here again; finding it in the list
      // avoids a duplicate and a needless report. New addresses beyond the limit are ignored.
      if (event == AVAHI_BROWSER_NEW && at == res->addresses.end() && res->addresses.size() < kMaxHeardAddresses) {
        res->addresses.push_back(ip);
        changed = true;
      } else if (event == AVAHI_BROWSER_REMOVE && at != res->addresses.end()) {
        res->addresses.erase(at);
        changed = true;
      }
      break;
    }
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_FAILURE:
      // Whichever of these events comes first ends the cache read and causes one report; those
      // that follow find reading_cache false and change nothing. A failure counts as well, so that
      // the service is still reported with what is known.
      changed = res->reading_cache;
      res->reading_cache = false;
      break;
    default:
      break;
  }
  // Suppose the resolver picked A and the cache holds A and B. The record for A changes nothing, B
  // is added but held back, and the end of the cache read sends one report with both. After that,
  // each added or removed address sends its own report.
  if (changed && res->resolved && !res->reading_cache) res->engine->emit_resolved(*res->browse, res->full_name, *res);
}

void Engine::on_verify_resolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                               const char*, const char*, const char*, const char*, const AvahiAddress*, uint16_t,
                               AvahiStringList*, AvahiLookupResultFlags, void* data) {
  auto* v = static_cast<Verification*>(data);
  // Just a found service counts as an answer. A failure reported by the resolver is treated like
  // silence and ends the wait early.
  v->engine->finish_verification(*v, event == AVAHI_RESOLVER_FOUND);
}

void Engine::on_verify_timeout(AvahiTimeout* t, void* data) {
  auto* v = static_cast<Verification*>(data);
  // Disarms the timer without freeing it, since this is its own callback; run_deferred frees it
  // once the callback has returned.
  v->engine->api_->timeout_update(t, nullptr);
  v->engine->finish_verification(*v, false);
}

}  // namespace

std::string ResponderError::debug() const {
  switch (kind) {
    case Kind::TryAgain:
      return "TryAgain";
    case Kind::Shutdown:
      return "Shutdown";
    case Kind::Message:
      return "Message(" + types::debug_quote(text) + ")";
    case Kind::UnparsableAddress:
      return "UnparsableAddress(" + types::debug_quote(text) + ")";
  }
  // Reached just for a value outside the enumerators, and keeps the function from ending without a
  // result.
  return "Message(" + types::debug_quote(text) + ")";
}

std::string ResolvedService::debug() const {
  std::string out = "ResolvedService { service_type: " + types::debug_quote(service_type) +
                    ", full_name: " + types::debug_quote(full_name) + ", host_name: " + types::debug_quote(host_name) +
                    ", port: " + std::to_string(port) + ", addresses: [";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) out += ", ";
    out += addresses[i].address.to_string();
    // Appends the interface names to the address, so one heard on eth0 and wlan0 ends in
    // "%eth0%wlan0".
    for (const auto& where : addresses[i].interfaces) out += "%" + where.name;
  }
  return out + "] }";
}

std::string browse_event_debug(const BrowseEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SearchStarted>) {
          return "SearchStarted(" + types::debug_quote(e.service_type) + ")";
        } else if constexpr (std::is_same_v<E, ServiceFound>) {
          return "ServiceFound(" + types::debug_quote(e.service_type) + ", " + types::debug_quote(e.full_name) + ")";
        } else if constexpr (std::is_same_v<E, ResolvedService>) {
          return e.debug();
        } else if constexpr (std::is_same_v<E, ServiceRemoved>) {
          return "ServiceRemoved(" + types::debug_quote(e.service_type) + ", " + types::debug_quote(e.full_name) + ")";
        } else {
          return "SearchStopped(" + types::debug_quote(e.service_type) + ")";
        }
      },
      event);
}

std::string NameChange::debug() const {
  return "`" + before + "` became `" + after + "` (" + record_type + " record" +
         (interface_name.empty() ? std::string() : " on " + interface_name) + ")";
}

// Turns Avahi's escaped host name into readable text with a final dot: "my\032box.local" becomes
// "my box.local.". Empty input gives empty output. The argument must not be null, which on_resolve
// takes care of.
std::string host_text(const char* escaped) {
  std::string out;
  const char* rest = escaped;
  while (*rest != '\0') {
    const char* label_start = rest;
    char label[AVAHI_LABEL_MAX];
    // The call moves rest past the label and its separating dot. If it fails, or makes no progress
    // and would loop forever, the whole name is returned in its escaped form and not half
    // converted.
    if (avahi_unescape_label(&rest, label, sizeof label) == nullptr || rest == label_start) return escaped;
    const std::string_view text(label);
    // A dot or backslash inside a label would look like a separator or an escape once decoded, so
    // such a label keeps its escaped spelling: "a\.b.local" gives "a\.b.local.".
    if (text.find_first_of(".\\") != std::string_view::npos) {
      std::string_view raw(label_start, static_cast<std::size_t>(rest - label_start));
      if (raw.ends_with('.')) raw.remove_suffix(1);
      out.append(raw);
    } else {
      out.append(text);
    }
    out += '.';
  }
  return out;
}

// Joins the parts without escaping and with a final dot, such as "Printer._ipp._tcp.local.". The
// result serves as map key, as event name and for matching in unregister, so a change of format
// has to fit all of these. The 3 in the reservation is for the dots.
std::string join_full_name(std::string_view instance, std::string_view type, std::string_view domain) {
  std::string out;
  out.reserve(instance.size() + type.size() + domain.size() + 3);
  out.append(instance).append(".").append(type).append(".").append(domain).append(".");
  return out;
}

// Raises the number of a name that already ends in one and otherwise appends " (2)": "Printer"
// gives "Printer (2)", which gives "Printer (3)". The result stays within the 63 bytes that a DNS
// label can hold.
std::string alternative_instance_name(std::string_view name) {
  constexpr std::size_t kLabelMax = 63;
  std::uint64_t n = 2;
  std::string_view base = name;
  if (base.ends_with(')')) {
    const auto open = base.rfind(" (");
    if (open != std::string_view::npos) {
      // Skips the " (" and leaves out the closing bracket. For "Printer (2)", 11 bytes long with
      // open at 7, this takes 11 - 7 - 3 = 1 byte from position 9, the "2".
      const auto digits = base.substr(open + 2, base.size() - open - 3);
      std::uint64_t current = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), current);
      // The brackets must hold a number and nothing else, so "Lamp (old)" is kept whole and
      // becomes "Lamp (old) (2)". The upper bound keeps the count within 32 bits; a larger number
      // is treated as part of the name.
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && current < UINT32_MAX) {
        n = current + 1;
        base = base.substr(0, open);
      }
    }
  }
  const std::string suffix = " (" + std::to_string(n) + ")";
  // The name gives way to the suffix: a 63-byte name that gets the four bytes of " (2)" is cut to
  // 59.
  std::string head(base.substr(0, std::min(base.size(), kLabelMax - suffix.size())));
  // A cut must not leave half of a UTF-8 sequence behind; a whole one before it stays.
  head.resize(text_utils::utf8_valid_up_to(head));
  return head + suffix;
}

Responder::Responder(std::shared_ptr<Core> core, std::jthread thread)
    : core_(std::move(core)), thread_(std::move(thread)) {}

// Starts the thread but no mDNS server, which waits for the first browse or registration. Success
// here therefore does not show that the network side works; a later start failure ends the thread,
// and calls after that return Shutdown.
std::expected<std::unique_ptr<Responder>, ResponderError> Responder::create() {
  static std::once_flag log_installed;
  // Avahi's log function is one setting for the whole process, so it is installed once, however
  // many responders are created.
  std::call_once(log_installed, [] { avahi_set_log_function(&log_from_library); });
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (poll == nullptr) return std::unexpected(ResponderError{ResponderError::Kind::Message, "no poll loop"});
  auto core = std::make_shared<Core>();
  core->poll = poll;
  try {
    std::jthread thread([core, poll] {
      Engine engine(core, poll);
      engine.run();
    });
    return std::unique_ptr<Responder>(new Responder(std::move(core), std::move(thread)));
  } catch (const std::system_error& e) {
    // The thread did not start, so no engine exists to free the poll and it has to be freed here.
    avahi_simple_poll_free(poll);
    return std::unexpected(ResponderError{ResponderError::Kind::TryAgain, e.what()});
  }
}

// The loop does not look at the jthread's stop token, so the stop request has to be queued before
// anything joins. If it is refused, the thread is already past its loop and the join still
// finishes.
Responder::~Responder() {
  (void)core_->send(StopCall{});
  auto join = [thread = std::move(thread_)]() mutable {
    if (thread.joinable()) thread.join();
  };
  // Joining waits for the whole shutdown, including the goodbyes, which would stall a runtime
  // worker. Inside a runtime the join therefore moves to a blocking job; elsewhere it happens in
  // place. The thread shares ownership of Core, so it may outlive this object.
  if (auto rt = runtime::Handle::try_current()) {
    // A refused job is dropped, and its thread joined, right here.
    (void)rt->spawn_blocking("zelto-mdns-responder-stop", std::move(join));
    return;
  }
  join();
}

std::expected<void, ResponderError> Responder::disable_all_interfaces() { return core_->send(DisableAll{}); }

std::expected<void, ResponderError> Responder::enable_interface(std::string name) {
  return core_->send(Enable{std::move(name)});
}

// The receiver is returned as soon as the request is queued. A service type that cannot be split
// is not an error here; it shows as a channel that closes without events.
std::expected<runtime::mpsc::Receiver<BrowseEvent>, ResponderError> Responder::browse(std::string service_type) {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<BrowseEvent>();
  if (auto sent = core_->send(BrowseCall{std::move(service_type), std::move(tx)}); !sent) {
    return std::unexpected(sent.error());
  }
  return std::move(rx);
}

// Returns when the request is queued. The result shows up as an event on the browse that found the
// service, and just when nothing answered in time.
std::expected<void, ResponderError> Responder::verify(std::string full_name, std::chrono::milliseconds timeout) {
  return core_->send(VerifyCall{std::move(full_name), timeout});
}

// Checks and splits the names without touching the thread or the network, so bad input is refused
// here with a message and not later inside the engine. register_service takes the result.
std::expected<ServiceDescription, ResponderError> Responder::describe_service(
    std::string_view service_type, std::string instance_name, std::string_view host_name,
    std::vector<boost::asio::ip::address> addresses, std::uint16_t port, std::vector<std::string> txt) {
  auto refuse = [](std::string why) {
    return std::unexpected(ResponderError{ResponderError::Kind::Message, std::move(why)});
  };
  auto parts = split_service_type(service_type);
  if (!parts || !avahi_is_valid_service_type_generic(parts->first.c_str()) ||
      !avahi_is_valid_domain_name(parts->second.c_str())) {
    return refuse("invalid service type `" + std::string(service_type) + "`");
  }
  if (!avahi_is_valid_service_name(instance_name.c_str())) {
    return refuse("invalid instance name `" + instance_name + "`");
  }
  std::string_view host = host_name;
  while (host.ends_with('.')) host.remove_suffix(1);
  // The first label is the host and the rest its domain: "box.example.org." gives "box" and
  // "example.org". A bare "box" has no dot, so the whole text is the label and the domain becomes
  // "local".
  const auto dot = host.find('.');
  ServiceDescription d;
  d.host_label = std::string(host.substr(0, dot));
  d.host_domain = dot == std::string_view::npos ? std::string("local") : std::string(host.substr(dot + 1));
  if (!avahi_is_valid_host_name(d.host_label.c_str()) || !avahi_is_valid_domain_name(d.host_domain.c_str())) {
    return refuse("invalid host name `" + std::string(host_name) + "`");
  }
  d.instance_name = std::move(instance_name);
  d.type = std::move(parts->first);
  d.domain = std::move(parts->second);
  // Has to be read before the list is moved away on the next line. An empty list asks for the
  // machine's own addresses to be published.
  d.automatic_addresses = addresses.empty();
  d.addresses = std::move(addresses);
  d.port = port;
  d.txt = std::move(txt);
  return d;
}

// Success means queued. Whether the service was announced, renamed after a conflict or rejected is
// reported through monitor, which should be called first so that no event is missed.
std::expected<void, ResponderError> Responder::register_service(ServiceDescription description) {
  return core_->send(RegisterCall{std::move(description)});
}

std::expected<runtime::mpsc::Receiver<ResponderEvent>, ResponderError> Responder::monitor() {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<ResponderEvent>();
  if (auto sent = core_->send(MonitorCall{std::move(tx)}); !sent) return std::unexpected(sent.error());
  return std::move(rx);
}

std::expected<runtime::oneshot::Receiver<UnregisterStatus>, ResponderError> Responder::unregister(
    std::string full_name) {
  auto [tx, rx] = runtime::oneshot::channel<UnregisterStatus>();
  if (auto sent = core_->send(UnregisterCall{std::move(full_name), std::move(tx)}); !sent) {
    return std::unexpected(sent.error());
  }
  return std::move(rx);
}

}  // namespace zelto::discovery_mdns::platform::internal
