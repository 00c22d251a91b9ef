/*
 * Runs PeerPresence on a virtual host and checks how its observer follows a watched protocol
 * range: the values that reach the local state, what shutdown ends, and the span the observer
 * opens. The tests drive the host's virtual time until idle before they look at what a task did.
 */
#include "peer/subsystems/mesh/presence.h"

#include <gtest/gtest.h>

#include "configuration/host_test_support.h"
#include "configuration/service_names.h"
#include "logging/test_sink.h"
#include "sync_docs/protocol/version.h"

namespace zelto::peer::subsystems::mesh {
namespace {

using sync_docs::protocol::ProtocolVersion;
using sync_docs::protocol::ProtocolVersionRange;

ProtocolVersionRange range_of(std::uint32_t start, std::uint32_t end, bool exhausted = false) {
  return ProtocolVersionRange{ProtocolVersion{start}, ProtocolVersion{end}, exhausted};
}

// The chooser's range reaches the local state at start and after every change, and the observer
// ends with the presence.
TEST(PeerPresenceObservers, TheChoosersProtocolRangeIsFollowedUntilShutdown) {
  configuration::test_host::VirtualHost host;
  auto [tx, rx] = runtime::watch::channel<ProtocolVersionRange>(range_of(14, 20));
  auto presence = std::make_shared<PeerPresence>(transports::LocalAnnounceData{}, nullptr, "4.0.0");
  presence->start(host.registry, std::move(rx));
  auto range = [&] { return presence->manager().read([](const auto& s) { return s.local_protocol_version(); }); };
  // No virtual time has been run yet, so this first range must be put in place by start itself,
  // not by a later pass of a task.
  EXPECT_EQ(range(), range_of(14, 20));

  ASSERT_TRUE(tx.send(range_of(16, 21)).has_value());
  host.vt.run_until_idle();
  EXPECT_EQ(range(), range_of(16, 21));

  host.vt.run(presence->shutdown());
  host.vt.run_until_idle();
  EXPECT_EQ(tx.receiver_count(), 0u) << "the observer let go of the watch";
  (void)tx.send_replace(range_of(17, 22, true));
  // The range just sent, 17 to 22, differs from the last one in both ends and the flag, so an
  // observer still running would show up here as a changed state.
  host.vt.run_until_idle();
  EXPECT_EQ(range(), range_of(16, 21));
}

// The observers share one span name; its field says which value each follows.
TEST(PeerPresenceObservers, TheObserverSpanNamesWhatItFollows) {
  struct SpanFields final : logging::Sink {
    logging::Level max_level() const noexcept override { return logging::Level::Debug; }
    void on_event(const logging::Event&) override {}
    void on_span_new(const logging::SpanRecord& span) override {
      if (span.name() != "presence_local_observer") return;
      std::lock_guard lock(mu);
      for (const auto& f : span.fields()) {
        if (f.name == "observation_target") targets.push_back(std::get<std::string>(f.value));
      }
    }
    std::mutex mu;
    std::vector<std::string> targets;
  };
  auto sink = std::make_shared<SpanFields>();
  // Installed before start, so that a span opened during start is recorded too.
  logging::ScopedSinks scope(logging::installed_sinks_and(sink));
  configuration::test_host::VirtualHost host;
  auto [tx, rx] = runtime::watch::channel<ProtocolVersionRange>(range_of(14, 20));
  auto presence = std::make_shared<PeerPresence>(transports::LocalAnnounceData{}, nullptr, "4.0.0");
  presence->start(host.registry, std::move(rx));
  host.vt.run_until_idle();
  {
    std::lock_guard lock(sink->mu);
    // Comparing the whole list also checks that exactly one such span was opened; a second
    // observer would add an entry.
    EXPECT_EQ(sink->targets, std::vector<std::string>{"peer protocol version"});
  }
  host.vt.run(presence->shutdown());
}

}  // namespace
}  // namespace zelto::peer::subsystems::mesh
