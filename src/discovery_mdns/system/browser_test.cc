/*
 * Drives the system back-end against a scripted DNS-SD daemon and checks which requests it makes,
 * which events its browse stream yields and when each request is released. A test opens a Session
 * through World, hands the stream a token for one more item, scripts the daemon's answers and then
 * reads the event. Since the stream is polled only for a token, answers scripted between two
 * tokens are all waiting when the browser next looks. Expected events are compared as debug text.
 * All waiting happens in coroutines that the fixture blocks on, so setup failures are recorded
 * with EXPECT and followed by co_return.
 */
#include "discovery_mdns/system/browser.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "discovery_mdns/system/scripted_dns_sd.h"
#include "discovery_mdns/system/system_dns_sd.h"
#include "logging/test_sink.h"
#include "metrics/test_registry.h"
#include "runtime/test_util.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::discovery_mdns::system {
namespace {

using boost::asio::ip::make_address;
using platform::ConditionChanged;
using platform::Defunct;
using platform::DnsSdPlatformEvent;
using platform::PeerAppeared;
using platform::PeerDisappeared;
using platform::ServiceRef;
using platform::TransportCondition;
using testing::ScriptedDnsSd;
using Call = ScriptedDnsSd::Call;
using zelto::metrics::testing::InstalledRegistry;
using namespace testing;

// The names tests announce are this prefix plus a short suffix: instance("a") is
// "zelto0f1e2d3c_a", and full_name("a") is "zelto0f1e2d3c_a._http-alt._tcp.local.".
constexpr const char* kPrefix = "zelto0f1e2d3c_";
constexpr const char* kType = "_http-alt._tcp.";

std::string instance(const std::string& announce) { return kPrefix + announce; }
std::string full_name(const std::string& announce) { return instance(announce) + "._http-alt._tcp.local."; }

// With `awdl` the request carries another prefix than the one instance() writes, so instance()
// names do not match the prefix of an AWDL browse.
platform::BrowseRequest request(bool awdl = false) {
  return platform::BrowseRequest{"_http-alt", "_tcp", "local", awdl ? "zeltoawdl0f1e2d3c_" : kPrefix, awdl};
}

// The stream, polled by a task of its own one item at a time, when the test asks: between items
// the browser looks at nothing, so a test can line up several answers before it goes on.
class Session {
 public:
  // Empty when the browse could not start, with the failure already recorded. Callers must check
  // and co_return, because the ASSERT macros use a plain return, which a coroutine does not allow.
  static runtime::Task<std::optional<Session>> start(SystemDnsSd& backend, platform::BrowseRequest req,
                                                     std::optional<transports::Interface> interface = {}) {
    // No structured binding: it would live across the wait.
    auto verify = runtime::mpsc::unbounded_channel<platform::VerifyRequest>();
    auto stream = co_await backend.browse(std::move(interface), std::move(req), std::move(verify.second));
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().text());
    if (!stream) co_return std::nullopt;
    co_return Session(std::move(*stream), std::move(verify.first));
  }

  // Lets the pump fetch exactly one more item and does not wait for it. Anything that needs the
  // browser to work, such as a resolve following a browse answer, must come after an ask.
  void ask() { (void)tokens_->try_send(1); }
  // Waits for the item of an earlier ask. The outer optional is empty when the pump is gone, which
  // fails the test; the inner one is empty when the stream ended, which is a valid result.
  runtime::Task<std::optional<DnsSdPlatformEvent>> take() {
    auto item = co_await events_->recv();
    EXPECT_TRUE(item.has_value());
    co_return item ? std::move(*item) : std::nullopt;
  }
  // For answers scripted beforehand. With an ask still outstanding use take instead: a second
  // token would let the browser run one item ahead of the test.
  runtime::Task<std::optional<DnsSdPlatformEvent>> next() {
    ask();
    co_return co_await take();
  }
  // Only queues the request; the browser reads it while it is being polled for an item.
  void verify(platform::VerifyRequest r) { (void)verify_.try_send(std::move(r)); }
  // Drops the stream, and with it every request.
  runtime::Task<void> close() {
    // The stream lives in the pump's coroutine, so waiting for the aborted pump is what makes it
    // gone on return. The request tasks unwind on their own after that, so tests still wait for
    // the daemon's deallocations.
    pump_.abort();
    (void)co_await pump_.join();
  }

 private:
  // Must run inside the runtime, as it spawns on the current handle. The pump gets its ends of
  // both channels by value and no pointer to the Session, so moving the Session out of start does
  // not disturb it.
  Session(BrowseStream stream, platform::VerifySender verify) : verify_(std::move(verify)) {
    auto [tokens_tx, tokens_rx] = runtime::mpsc::unbounded_channel<int>();
    auto [events_tx, events_rx] = runtime::mpsc::unbounded_channel<std::optional<DnsSdPlatformEvent>>();
    tokens_.emplace(std::move(tokens_tx));
    events_.emplace(std::move(events_rx));
    pump_ = runtime::Handle::current().spawn("browse_pump", pump(std::move(stream), std::move(tokens_rx),
                                                                  std::move(events_tx)));
  }
  // The parameters are taken by value so that they live in the coroutine itself, the stream
  // included; ending or aborting it destroys them.
  static runtime::Task<void> pump(BrowseStream stream, runtime::mpsc::Receiver<int> tokens,
                                  runtime::mpsc::Sender<std::optional<DnsSdPlatformEvent>> events) {
    for (;;) {
      // No token comes once the Session and its sender are gone, and the pump then ends by itself.
      if (!co_await tokens.recv()) co_return;
      auto item = co_await stream.next();
      // Read before the item is moved into the channel. The end of the stream is passed on as an
      // empty item first, so that a waiting take sees it, and then the pump stops.
      const bool ended = !item;
      (void)events.try_send(std::move(item));
      if (ended) co_return;
    }
  }

  platform::VerifySender verify_;
  std::optional<runtime::mpsc::Sender<int>> tokens_;
  std::optional<runtime::mpsc::Receiver<std::optional<DnsSdPlatformEvent>>> events_;
  runtime::JoinHandle<void> pump_;
};

// One daemon, its back-end and the browse the test opened over it.
struct World {
  // Browses up to the first item, ConditionChanged(Ok), which comes before any answer.
  runtime::Task<std::optional<Session>> open(platform::BrowseRequest req = request(),
                                             std::optional<transports::Interface> interface = {}) {
    // The first item has to be consumed here: the tests that follow would otherwise read
    // ConditionChanged(Ok) in place of the event they scripted.
    auto session = co_await Session::start(backend, std::move(req), std::move(interface));
    if (!session) co_return std::nullopt;
    EXPECT_EQ(co_await session->next(), DnsSdPlatformEvent(ConditionChanged{TransportCondition::Ok}));
    auto browse = co_await daemon.expect(Call::Browse);
    browse_id = browse.id;
    co_return session;
  }

  // An instance browsed, resolved to `host`, up to its address lookup's handle.
  runtime::Task<int> found(const std::string& announce, std::uint32_t index, const std::string& host,
                           std::uint16_t port = 8080) {
    // The caller must have an ask outstanding. Without one the browser would not read this answer,
    // no resolve would start, and the wait below would not end.
    daemon.browse_reply(browse_id, kFlagAdd, index, 0, instance(announce));
    const auto resolve = co_await daemon.expect(Call::Resolve);
    daemon.resolve_reply(resolve.id, index, 0, host, port);
    // Lookups for other hosts are passed over, so the handle returned belongs to the host just
    // resolved.
    for (;;) {
      const auto lookup = co_await daemon.expect(Call::GetAddrInfo);
      if (lookup.names[0] == host) co_return lookup.id;
    }
  }

  // Declared before the back-end, whose initializer takes the daemon's API, and therefore
  // destroyed after it.
  ScriptedDnsSd daemon;
  SystemDnsSd backend{daemon.api()};
  int browse_id = 0;
};

class Browse : public ::testing::Test {
 protected:
  // `body` stays alive in this frame until block_on returns. That matters because a lambda
  // coroutine reads its captures through the closure object, which must outlive each suspension.
  template <class F>
  void run(F body) {
    rt.block_on(body());
  }
  runtime::Runtime rt = runtime::testing::make_runtime(2);
};

// `addrs` separated by spaces.
DnsSdPlatformEvent appeared(const std::string& announce, const std::string& host, const std::string& addrs,
                            std::uint32_t index, std::uint16_t port = 8080) {
  // The addresses are the whole set the event should carry, not just the latest change. The names
  // must form a valid service, since the result is dereferenced directly.
  std::vector<boost::asio::ip::address> ips;
  std::istringstream words(addrs);
  for (std::string a; words >> a;) ips.push_back(make_address(a));
  auto info = platform::ServiceInfo::new_from_full_name(full_name(announce), host, std::move(ips), port);
  return PeerAppeared{*info, index};
}

// The caller picks the index because its source differs: a removal reported by the browse has the
// browse's index, one caused by losing the last address has that address answer's.
DnsSdPlatformEvent disappeared(const std::string& announce, std::uint32_t index) {
  return PeerDisappeared{ServiceRef{full_name(announce)}, index};
}

// An empty item becomes "end", so the end of a stream can be compared like an event and a mismatch
// prints readable text on both sides.
std::string show(const std::optional<DnsSdPlatformEvent>& e) { return e ? platform::event_debug(*e) : "end"; }

#define EXPECT_EVENT(actual, expected) EXPECT_EQ(show(actual), show(expected))

TEST_F(Browse, TheBrowseFollowsTheRequestAndEndsWithTheStream) {
  struct Case {
    bool awdl;
    std::optional<std::uint32_t> interface;
  };
  // Without an interface the daemon must be asked for index 0; with one, for that interface's own
  // index, here 9.
  for (const Case c : {Case{false, std::nullopt}, Case{true, 9}}) {
    World w;
    run([&]() -> runtime::Task<void> {
      std::optional<transports::Interface> interface;
      if (c.interface) interface = transports::Interface{"en1", *c.interface, {}};
      auto session = co_await w.open(request(c.awdl), interface);
      if (!session) co_return;
      // Each case has its own World, so the first request recorded is this case's browse.
      const auto browse = w.daemon.requests().front();
      EXPECT_EQ(browse.flags, c.awdl ? kAwdlFlags : 0u);
      EXPECT_EQ(browse.interface_index, c.interface.value_or(0));
      // Name and protocol are joined without a trailing dot here, while the resolves checked in
      // the next test ask for the dotted type and domain.
      EXPECT_EQ(browse.names, (std::vector<std::string>{"_http-alt._tcp", "local"}));
      co_await session->close();
      // The requests end as their tasks unwind.
      co_await w.daemon.deallocated(browse.id);
      // Exactly one: none would leak the request, and two would release the same handle twice.
      EXPECT_EQ(w.daemon.deallocations(browse.id), 1);
      EXPECT_FALSE(w.daemon.registered_at_deallocation(browse.id));
    });
  }
}

TEST_F(Browse, AFoundServiceIsResolvedAndItsAddressChangesAreReported) {
  World w;
  run([&]() -> runtime::Task<void> {
    auto session = co_await w.open();
    if (!session) co_return;
    // found needs the browser running, so the token goes in first and the event is taken only
    // after the address answers.
    session->ask();
    const int lookup = co_await w.found("a", 4, "host-a.local.");
    for (const auto& r : w.daemon.requests()) {
      if (r.call == Call::Resolve) {
        EXPECT_EQ(r.flags, 0u);
        EXPECT_EQ(r.interface_index, 4u);
        EXPECT_EQ(r.names, (std::vector<std::string>{instance("a"), kType, "local."}));
      }
      if (r.call == Call::GetAddrInfo) {
        EXPECT_EQ(r.flags, 0u);
        EXPECT_EQ(r.interface_index, 4u);
        EXPECT_EQ(r.protocol, kProtocolIpv4AndIpv6);
      }
    }
    // One burst of changes is one event, with the index of its last answer.
    w.daemon.addr_reply(lookup, kFlagAdd | kFlagMoreComing, 4, 0, platform_inet("127.0.0.1"));
    w.daemon.addr_reply(lookup, kFlagAdd, 5, 0, platform_inet6("::1"));
    EXPECT_EVENT(co_await session->take(), appeared("a", "host-a.local.", "127.0.0.1 ::1", 5));
    // An address known already changes nothing: the next event is the removal's.
    w.daemon.addr_reply(lookup, kFlagAdd, 5, 0, platform_inet("127.0.0.1"));
    // Without the add flag the answer is a removal. One address is left, so the service is
    // reported as appeared again with the smaller set.
    w.daemon.addr_reply(lookup, 0, 5, 0, platform_inet("127.0.0.1"));
    EXPECT_EVENT(co_await session->next(), appeared("a", "host-a.local.", "::1", 5));
    // Removing the last address empties the set, and the service is reported as gone although the
    // browse has not removed it.
    w.daemon.addr_reply(lookup, 0, 5, 0, platform_inet6("::1"));
    EXPECT_EVENT(co_await session->next(), disappeared("a", 5));
    // The lookup goes on: a new address brings the service back.
    w.daemon.addr_reply(lookup, kFlagAdd, 5, 0, platform_inet("127.0.0.2"));
    EXPECT_EVENT(co_await session->next(), appeared("a", "host-a.local.", "127.0.0.2", 5));
    // This removal comes from the browse and has its index 4, though the last address answer had
    // 5. It also ends the lookup while the session is still open.
    w.daemon.browse_reply(w.browse_id, 0, 4, 0, instance("a"));
    EXPECT_EVENT(co_await session->next(), disappeared("a", 4));
    co_await w.daemon.deallocated(lookup);
    // Instances without the prefix start nothing; a removal of one never resolved still counts.
    session->ask();
    // The removal on the next line doubles as a marker: once its event arrives, this earlier
    // addition has been read too, and the resolve count checked below is final.
    w.daemon.browse_reply(w.browse_id, kFlagAdd, 4, 0, "zeltoffffffff_other");
    w.daemon.browse_reply(w.browse_id, 0, 4, 0, instance("never"));
    EXPECT_EVENT(co_await session->take(), disappeared("never", 4));
    EXPECT_EQ(w.daemon.count(Call::Resolve), 1u);
    // A resolve is released after its first answer.
    for (const auto& r : w.daemon.requests()) {
      // Waited for before the session closes, so the release cannot be the work of the closing
      // stream.
      if (r.call == Call::Resolve) co_await w.daemon.deallocated(r.id);
    }
    // An instance name that is not UTF-8 is named with the replacement character.
    // Made before the wait: g++ 12 destroys a temporary of a braced list inside a co_await's
    // full-expression twice.
    const DnsSdPlatformEvent renamed(PeerDisappeared{ServiceRef{instance("bad\xEF\xBF\xBD") + "._http-alt._tcp.local."}, 4});
    w.daemon.browse_reply(w.browse_id, 0, 4, 0, instance("bad\xff"));
    EXPECT_EVENT(co_await session->next(), renamed);
    co_await session->close();
    EXPECT_EQ(w.daemon.speculative_processing(), 0);
    for (const auto& r : w.daemon.requests()) {
      co_await w.daemon.deallocated(r.id);
      EXPECT_EQ(w.daemon.deallocations(r.id), 1) << r.id;
      EXPECT_FALSE(w.daemon.registered_at_deallocation(r.id)) << r.id;
    }
  });
}

TEST_F(Browse, AddressAnswersAreReadFromTheirFamilyAndFailuresLeaveTheLookupRunning) {
  struct Case {
    const char* what;
    std::optional<PlatformAddress> address;
    // The address that appears, or the failure's text.
    const char* appears;
    // One of `appears` and `failure` is set per case; a null `appears` selects the failure checks.
    const char* failure;
  };
  // The expected events have port 8080 from the resolve, whatever port the address itself holds.
  // The truncated entries keep a known family but are too short for it: 20 bytes against the 28 of
  // a sockaddr_in6, and 8 against the 16 of a sockaddr_in.
  const std::vector<Case> cases = {
      {"inet", platform_inet("127.0.0.1", 99), "127.0.0.1", nullptr},
      {"inet6, its port and scope dropped", platform_inet6("::1", 7, 3), "::1", nullptr},
      {"link layer", platform_address(20, kPlatformLink), nullptr,
       "Failed to find service socket address: Socket has a non IPv4/IPv6 family: `Link`"},
      {"truncated inet6", platform_address(20, kPlatformInet6), nullptr,
       "Failed to find service socket address: Socket has a non IPv4/IPv6 family: `Inet6`"},
      {"truncated inet", platform_address(8, kPlatformInet), nullptr,
       "Failed to find service socket address: Socket has a non IPv4/IPv6 family: `Inet`"},
      {"unknown family", platform_address(16, 99), nullptr, "Failed to find service socket address: Socket address is not valid"},
      {"no address", std::nullopt, nullptr, "Failed to find service socket address: Socket address is not valid"},
  };
  World w;
  run([&]() -> runtime::Task<void> {
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
    logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
    auto session = co_await w.open();
    if (!session) co_return;
    session->ask();
    const int lookup = co_await w.found("a", 4, "host-a.local.");
    std::string addrs;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.address) {
        w.daemon.addr_reply(lookup, kFlagAdd, 4, 0, *c.address);
      } else {
        w.daemon.addr_reply_without_address(lookup, 4);
      }
      auto event = co_await session->take();
      if (c.appears != nullptr) {
        addrs += std::string(addrs.empty() ? "" : " ") + c.appears;
        EXPECT_EVENT(event, appeared("a", "host-a.local.", addrs, 4));
      } else {
        EXPECT_EVENT(event, DnsSdPlatformEvent(ConditionChanged{TransportCondition::MdnsFailure}));
        // The sink keeps the warnings of earlier cases as well, so this case's warning is the last
        // one.
        const auto events = sink->events();
        EXPECT_FALSE(events.empty());
        if (!events.empty()) {
          EXPECT_EQ(events.back().message, "Encountered error while browsing");
          EXPECT_EQ(events.back().fields.at(0).value, logging::FieldValue(std::string(c.failure)));
        }
      }
      // Leaves a token for the next round; the one left after the final case is used by the take
      // after the loop.
      session->ask();
    }
    // A failed answer while changes are pending keeps them for the next batch.
    w.daemon.addr_reply(lookup, kFlagAdd | kFlagMoreComing, 4, 0, platform_inet("127.0.0.3"));
    w.daemon.addr_reply(lookup, kFlagAdd, 4, -65554, platform_inet("127.0.0.9"));
    EXPECT_EVENT(co_await session->take(), DnsSdPlatformEvent(ConditionChanged{TransportCondition::MdnsFailure}));
    w.daemon.addr_reply(lookup, kFlagAdd, 6, 0, platform_inet("127.0.0.4"));
    addrs += " 127.0.0.3 127.0.0.4";
    EXPECT_EVENT(co_await session->next(), appeared("a", "host-a.local.", addrs, 6));
    co_await session->close();
  });
}

TEST_F(Browse, SpecialInterfaceIndexesBecomeAnyForAddressesButNotForRemovals) {
  World w;
  // As an unsigned index this is 4294967293. The address event must turn it into 0, while the
  // browse's removal must pass it on unchanged.
  constexpr std::uint32_t kPeerToPeer = static_cast<std::uint32_t>(-3);
  run([&]() -> runtime::Task<void> {
    auto session = co_await w.open();
    if (!session) co_return;
    session->ask();
    const int lookup = co_await w.found("p", kPeerToPeer, "host-p.local.");
    w.daemon.addr_reply(lookup, kFlagAdd, kPeerToPeer, 0, platform_inet("127.0.0.1"));
    EXPECT_EVENT(co_await session->take(), appeared("p", "host-p.local.", "127.0.0.1", 0));
    w.daemon.browse_reply(w.browse_id, 0, kPeerToPeer, 0, instance("p"));
    EXPECT_EVENT(co_await session->next(), disappeared("p", kPeerToPeer));
    co_await session->close();
  });
}

// Both are read in each case, so a failure counted under the wrong name is caught as well as one
// not counted.
constexpr std::array<const char*, 2> kFailureCounters = {"zelto.discovery.mdns.mdns_permission_failures",
                                                         "zelto.discovery.mdns.defunct_connection"};

TEST_F(Browse, FailuresAreClassifiedAndOnlyADefunctConnectionEndsTheStream) {
  enum class Where { BrowseReply, BrowseProcessing, ResolveReply, LookupProcessing };
  struct Case {
    const char* what;
    bool awdl;
    Where where;
    ApiErrorCode code;
    // The warning's message, or the name of its permission field.
    std::string warning;
    std::string error;
    // Null when the failure must not touch either counter.
    const char* counter;
    bool defunct;
  };
  // The same code is treated differently by source: -65555 from the browse is a permission failure
  // with its own message and counter, while from a resolve it is an ordinary warning that counts
  // nothing.
  const std::vector<Case> cases = {
      {"denied", false, Where::BrowseReply, -65570, "USER_DENIED_PERMISSION_MESSAGE", "Browse(DnsSd(PolicyDenied))",
       "zelto.discovery.mdns.mdns_permission_failures", false},
      {"denied, awdl", true, Where::BrowseReply, -65570, "AWDL_USER_DENIED_PERMISSION_MESSAGE",
       "Browse(DnsSd(PolicyDenied))", "zelto.discovery.mdns.mdns_permission_failures", false},
      {"undeclared", false, Where::BrowseReply, -65555, "MISSING_SERVICE_DECLARATION_MESSAGE",
       "Browse(DnsSd(NoAuth))", "zelto.discovery.mdns.mdns_permission_failures", false},
      {"undeclared, from a resolve", false, Where::ResolveReply, -65555, "Encountered error while browsing",
       "Failed to resolve service: Encountered a DNS-SD error: `NoAuth`", nullptr, false},
      {"browse ended", false, Where::BrowseProcessing, -65568, "Encountered error while browsing",
       "Failure while browsing: Encountered a DNS-SD error: `Timeout`", nullptr, false},
      {"defunct, from a lookup", false, Where::LookupProcessing, -65569,
       "DNS-SD connection is defunct, subsystem restart required",
       "Failed to find service socket address: Encountered a DNS-SD error: `DefunctConnection`",
       "zelto.discovery.mdns.defunct_connection", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new registry per case starts the counters at zero, and as it is declared before the World
    // it outlives the back-end.
    InstalledRegistry registry;
    World w;
    run([&]() -> runtime::Task<void> {
      auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
      logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
      auto session = co_await w.open(request(c.awdl));
      if (!session) co_return;
      session->ask();
      // A failed reply reaches the browser as an answer and leaves the browse running, whereas
      // failed processing ends the request it happens to.
      switch (c.where) {
        case Where::BrowseReply:
          w.daemon.browse_reply(w.browse_id, 0, 0, c.code, "");
          break;
        case Where::BrowseProcessing:
          w.daemon.process_fails(w.browse_id, c.code);
          break;
        case Where::ResolveReply: {
          w.daemon.browse_reply(w.browse_id, kFlagAdd, 4, 0, instance("r"));
          const auto resolve = co_await w.daemon.expect(Call::Resolve);
          w.daemon.resolve_reply(resolve.id, 4, c.code, "", 0);
          break;
        }
        case Where::LookupProcessing: {
          const int lookup = co_await w.found("l", 4, "host-l.local.");
          w.daemon.process_fails(lookup, c.code);
          break;
        }
      }
      const auto event = co_await session->take();
      EXPECT_EVENT(event, c.defunct ? DnsSdPlatformEvent(Defunct{})
                                    : DnsSdPlatformEvent(ConditionChanged{TransportCondition::MdnsFailure}));
      const auto events = sink->events();
      // Exactly one warning per failure; the check of its contents is guarded because EXPECT does
      // not stop the test.
      EXPECT_EQ(events.size(), 1u);
      if (events.size() == 1) {
        const auto& e = events[0];
        EXPECT_EQ(e.target, kSystemTarget);
        // Permission warnings are recognised by the name of their second field, the others by
        // their message. The first field holds the error in both: debug form for permission
        // failures, plain text otherwise.
        if (c.warning.ends_with("_MESSAGE")) {
          EXPECT_EQ(e.fields.size(), 2u);
          EXPECT_EQ(e.fields.at(1).name, c.warning);
        } else {
          EXPECT_EQ(e.message, c.warning);
        }
        EXPECT_EQ(e.fields.at(0).value, logging::FieldValue(c.error));
      }
      for (const char* counter : kFailureCounters) {
        const bool counted = c.counter != nullptr && std::string_view(counter) == c.counter;
        // A counter that was never touched may be missing from the registry and is read as zero.
        EXPECT_EQ(registry.counter(counter).value_or(0), counted ? 1u : 0u) << counter;
      }
      // The requests are waited for before the session is closed, so it is the stream's own end
      // that releases them.
      if (c.defunct) {
        // Defunct is the last item, and every request went with the browser.
        EXPECT_EVENT(co_await session->next(), std::nullopt);
        for (const auto& r : w.daemon.requests()) co_await w.daemon.deallocated(r.id);
      } else if (c.where == Where::BrowseProcessing) {
        // With the browse itself gone there is no request left to script a further event on, so
        // its release is the check.
        co_await w.daemon.deallocated(w.browse_id);
      } else {
        // Browsing goes on.
        w.daemon.browse_reply(w.browse_id, 0, 4, 0, instance("z"));
        EXPECT_EVENT(co_await session->next(), disappeared("z", 4));
      }
      co_await session->close();
    });
  }
}

// The browser looks at its inputs in a random order, so each of these runs several times: in
// every order an answer of an earlier sighting must change nothing.
constexpr int kOrders = 8;

TEST_F(Browse, AnAddressAnswerOfARemovedServiceIsDropped) {
  for (int round = 0; round < kOrders; ++round) {
    World w;
    run([&]() -> runtime::Task<void> {
      auto session = co_await w.open();
      if (!session) co_return;
      session->ask();
      const int lookup = co_await w.found("a", 4, "host-a.local.");
      w.daemon.addr_reply(lookup, kFlagAdd, 4, 0, platform_inet("127.0.0.1"));
      EXPECT_EVENT(co_await session->take(), appeared("a", "host-a.local.", "127.0.0.1", 4));
      // Both answers wait while the browser looks at nothing.
      w.daemon.addr_reply(lookup, kFlagAdd, 4, 0, platform_inet("127.0.0.2"));
      w.daemon.browse_reply(w.browse_id, 0, 4, 0, instance("a"));
      // Both answers must have been drained before the next token; otherwise the later one might
      // simply arrive too late and the random order would not be exercised.
      co_await w.daemon.drained(lookup);
      co_await w.daemon.drained(w.browse_id);
      auto event = co_await session->next();
      // Two outcomes are correct. If the removal is read first, the address is dropped without an
      // event; if the address is read first, it is reported and the removal follows.
      if (show(event) != show(disappeared("a", 4))) {
        // The address came first, while the service was still there.
        EXPECT_EVENT(event, appeared("a", "host-a.local.", "127.0.0.1 127.0.0.2", 4));
        EXPECT_EVENT(co_await session->next(), disappeared("a", 4));
      }
      // Whatever came of the removed service's answer, the next event is another service's.
      w.daemon.browse_reply(w.browse_id, 0, 4, 0, instance("b"));
      EXPECT_EVENT(co_await session->next(), disappeared("b", 4));
      co_await session->close();
    });
  }
}

TEST_F(Browse, ASecondSightingMakesTheFirstsAnswersObsolete) {
  for (int round = 0; round < kOrders; ++round) {
    World w;
    run([&]() -> runtime::Task<void> {
      auto session = co_await w.open();
      if (!session) co_return;
      session->ask();
      w.daemon.browse_reply(w.browse_id, kFlagAdd, 4, 0, instance("a"));
      // An event after the sighting, so that the browser then looks at nothing.
      w.daemon.browse_reply(w.browse_id, 0, 4, 0, instance("x"));
      EXPECT_EVENT(co_await session->take(), disappeared("x", 4));
      const auto first = co_await w.daemon.expect(Call::Resolve);
      // The old answer has its own host and port 1, so any part of it that leaked into the final
      // event would show. It is queued together with the second sighting, and either may be read
      // first.
      w.daemon.resolve_reply(first.id, 4, 0, "host-old.local.", 1);
      w.daemon.browse_reply(w.browse_id, kFlagAdd, 4, 0, instance("a"));
      co_await w.daemon.drained(first.id);
      co_await w.daemon.drained(w.browse_id);
      // The browser reads the waiting answers only from here on; the token is used up by the event
      // with the new host.
      session->ask();
      const auto second = co_await w.daemon.expect(Call::Resolve);
      w.daemon.resolve_reply(second.id, 4, 0, "host-new.local.", 8080);
      int lookup = 0;
      // Zero means not found yet. A lookup for host-old.local. turns up here if the old answer was
      // read before the second sighting, and is passed over.
      while (lookup == 0) {
        const auto r = co_await w.daemon.expect(Call::GetAddrInfo);
        if (r.names[0] == "host-new.local.") lookup = r.id;
      }
      w.daemon.addr_reply(lookup, kFlagAdd, 4, 0, platform_inet("127.0.0.1"));
      EXPECT_EVENT(co_await session->take(), appeared("a", "host-new.local.", "127.0.0.1", 4));
      // A lookup the first answer started, if it came first, is gone: one lookup per presence.
      for (const auto& r : w.daemon.requests()) {
        if (r.call == Call::GetAddrInfo && r.names[0] == "host-old.local.") co_await w.daemon.deallocated(r.id);
      }
      // Replacing the presence must end only the old lookup, not the one that belongs to the
      // current sighting.
      EXPECT_TRUE(w.daemon.alive(lookup));
      co_await session->close();
    });
  }
}

TEST_F(Browse, VerifyRequestsReconfirmTheRecordOrAreDropped) {
  World w;
  run([&]() -> runtime::Task<void> {
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
    auto session = co_await w.open();
    if (!session) co_return;
    session->ask();
    // A DNS label holds at most 63 bytes, so this name of 64 cannot be encoded. It goes first to
    // show that a dropped request does not keep the next one from being handled.
    session->verify({ServiceRef{std::string(64, 'x') + "._http-alt._tcp.local."}, 4});
    session->verify({ServiceRef{full_name("a")}, 4});
    const auto r = co_await w.daemon.expect(Call::Reconfirm);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.interface_index, 4u);
    // The record to reconfirm is the PTR under the service type; the instance appears only in its
    // data.
    EXPECT_EQ(r.names, std::vector<std::string>{"_http-alt._tcp.local."});
    EXPECT_EQ(r.rrtype, kTypePtr);
    EXPECT_EQ(r.rrclass, kClassIn);
    // The data is compared with dnspython's encoding of the same name: 0f and the 15 bytes of
    // "zelto0f1e2d3c_a", then labels of 9, 4 and 5 bytes and a closing 00, 38 bytes in all. The
    // newline matches the one print adds.
    EXPECT_EQ(test_support::hex(r.rdata) + "\n",
              test_support::run_python("import sys, dns.name\nprint(dns.name.from_text(sys.argv[1]).to_wire().hex())",
                                       test_support::shell_quote(full_name("a"))));
    EXPECT_EQ(w.daemon.count(Call::Reconfirm), 1u);
    co_await session->close();
    // Verify requests yield no event, so the token is left unused and the dropped request shows
    // only in this one debug message.
    EXPECT_EQ(sink->messages(logging::Level::Debug, kBrowserTarget),
              std::vector<std::string>{"Failed to reconfirm service, dropping request."});
  });
}

TEST_F(Browse, ABrowseThatCannotStartYieldsNoStream) {
  struct Case {
    const char* what;
    platform::BrowseRequest req;
    bool refused;
    std::string text;
  };
  auto nul = request();
  // The length is given because a plain C string would end at the NUL. "_http" takes positions 0
  // to 4, so the NUL is at 5, the position the error names.
  nul.service_name = std::string("_http\0alt", 9);
  const std::vector<Case> cases = {
      {"no daemon", request(), true, "Failure while browsing: Encountered a DNS-SD error: `ServiceNotRunning`"},
      {"NUL in the type", nul, false, "Failure while browsing: nul byte found in provided data at position: 5"},
  };
  for (const auto& c : cases) {
    World w;
    if (c.refused) w.daemon.fail_next(Call::Browse, -65563);
    run([&]() -> runtime::Task<void> {
      auto verify = runtime::mpsc::unbounded_channel<platform::VerifyRequest>();
      auto stream = co_await w.backend.browse(std::nullopt, c.req, std::move(verify.second));
      EXPECT_FALSE(stream.has_value()) << c.what;
      if (!stream) {
        EXPECT_EQ(stream.error().text(), c.text) << c.what;
      }
      // The refused browse did reach the daemon, while the NUL is caught before any call is made.
      EXPECT_EQ(w.daemon.count(Call::Browse), c.refused ? 1u : 0u) << c.what;
      // The verify channel went with the failed start.
      EXPECT_TRUE(verify.first.is_closed()) << c.what;
    });
  }
  // This host has no such daemon: the default back-end fails to start either side.
  run([]() -> runtime::Task<void> {
    SystemDnsSd host;
    auto verify = runtime::mpsc::unbounded_channel<platform::VerifyRequest>();
    auto stream = co_await host.browse(std::nullopt, request(), std::move(verify.second));
    EXPECT_FALSE(stream.has_value());
    platform::ServiceInfo info{"zelto0f1e2d3c_a", "zeltoa.local.", {}, 1, "_http-alt", "_tcp", "local", false};
    auto registration = co_await host.register_service(std::nullopt, info);
    EXPECT_FALSE(registration.has_value());
    // error() may be read only when there is no value.
    if (registration) co_return;
    EXPECT_EQ(registration.error().text(), "Encountered a DNS-SD error: `ServiceNotRunning`");
  });
}
}  // namespace
}  // namespace zelto::discovery_mdns::system
