// Two UDP transports exchanging overlay packets across a veth pair whose far end lives in a second
// namespace: the far transport runs on a thread that entered that namespace, so that its socket,
// its interface listings and its runtime's threads are all the far host's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <filesystem>
#include <mutex>
#include <thread>

#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "ip_router/interface.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "test_support/netns.h"
#include "test_support/run.h"
#include "transport_udp/candidates/candidate_notifier.h"
#include "transport_udp/transport.h"
#include "transport_udp/transport_test_bed.h"
#include "transports/overlay/overlay_address.h"
#include "utils/task_executor.h"
#include "transports/transport/services.h"
#include "utils/transport_id_counter.h"

namespace zelto::transport_udp {
namespace {

namespace ip = boost::asio::ip;


// One peer's transport on a runtime of its own, made on the thread that calls the constructor,
// so that everything it opens (socket, interface listings, the runtime's threads) lives in that
// thread's network namespace.
struct Side {
  explicit Side(std::uint32_t network_id) : rt(std::move(*runtime::Runtime::create(options()))) {
    zelto::utils::TaskExecutor executor(rt.handle());
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    EXPECT_TRUE(registry.register_service(configuration::ParameterStore::create(executor, {file}, file)).has_value());
    EXPECT_TRUE(registry.register_service(executor).has_value());
    EXPECT_TRUE(registry.register_service(zelto::utils::TransportIdCounter()).has_value());
    auto created = create_udp_transport(network_id, testing::recording_managers(), registry);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    if (!created) return;
    transport.emplace(std::move(*created));
    events.emplace(std::move(*transport->take_interface_events()));
  }
  static runtime::RuntimeOptions options() {
    runtime::RuntimeOptions o;
    o.worker_threads = 1;
    return o;
  }

  // The interface on `index`, after asking the monitor to list again; its packets go to `inbound`.
  bool take_interface(std::uint32_t index) {
    for (int i = 0; i < 200 && !veth; ++i) {
      InterfaceUpdateRequest done;
      (void)transport->server_info().interface_update_requests.try_send(done);
      rt.block_on(done.wait());
      while (auto e = events->try_recv()) {
        if (auto* a = std::get_if<InterfaceAdded>(&*e); a && a->interface->interface_index() == index) veth = a->interface;
      }
    }
    if (!veth) return false;
    auto [tx, rx] = runtime::mpsc::channel<ip_router::Packet>(64);
    veth->register_inbound_traffic_sink(ip_router::DataSink(std::move(tx)));
    inbound.emplace(std::move(rx));
    return true;
  }
  // The next packet the router would get from the link, waited for at most ten seconds.
  std::optional<std::vector<std::uint8_t>> next_inbound() {
    const auto limit = runtime::Clock::now() + std::chrono::seconds(10);
    auto got = rt.block_on(runtime::select(inbound->recv(), runtime::real_time().wait_until(limit)));
    if (!got.first || !*got.first) return std::nullopt;
    return ***got.first;
  }

  runtime::Runtime rt;
  service_registry::ServiceRegistry registry;
  std::optional<UdpTransport> transport;
  std::optional<runtime::mpsc::Receiver<UdpTransportInterfaceEvent>> events;
  std::shared_ptr<UdpTransportInterface> veth;
  std::optional<runtime::mpsc::Receiver<ip_router::Packet>> inbound;
};

// An IPv6 packet with no next header: nothing in it but the two addresses is ever rewritten.
std::vector<std::uint8_t> packet(const Ipv6Address& from, const Ipv6Address& to, std::string_view payload) {
  std::vector<std::uint8_t> p = {0x60, 0, 0, 0, 0, static_cast<std::uint8_t>(payload.size()), 59, 64};
  for (auto b : from.to_bytes()) p.push_back(b);
  for (auto b : to.to_bytes()) p.push_back(b);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

std::vector<std::uint8_t> with_destination(std::vector<std::uint8_t> p, const Ipv6Address& to) {
  const auto b = to.to_bytes();
  std::copy(b.begin(), b.end(), p.begin() + 24);
  return p;
}

TEST(UdpTransportVeth, TwoTransportsExchangeOverlayPacketsAcrossAVethPair) {
  ZELTO_RUN_IN_NETNS();
  test_support::VethLink link("udpt0", "udpt1", "10.94.0.1", "10.94.0.2");
  ASSERT_TRUE(link.error().empty()) << link.error();
  // The far namespace is the one of the process that the link's far commands enter.
  const std::string far_command = link.there("true");
  const std::string pid = far_command.substr(std::string("nsenter -t ").size(),
                                             far_command.find(' ', std::string("nsenter -t ").size()) -
                                                 std::string("nsenter -t ").size());
  const int far_ns = ::open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(far_ns, 0);

  Side near(1);
  ASSERT_TRUE(near.transport.has_value());
  const std::uint32_t near_index = ::if_nametoindex("udpt0");
  ASSERT_TRUE(near.take_interface(near_index));

  std::mutex mu;
  std::condition_variable cv;
  Side* far = nullptr;
  bool done = false;
  std::uint32_t far_index = 0;
  std::thread far_thread([&] {
    if (::setns(far_ns, CLONE_NEWNET) != 0) {
      std::lock_guard lk(mu);
      done = true;
      cv.notify_all();
      return;
    }
    Side side(2);
    std::uint32_t index = ::if_nametoindex("udpt1");
    const bool ok = side.transport && side.take_interface(index);
    {
      std::lock_guard lk(mu);
      far = ok ? &side : nullptr;
      far_index = index;
      cv.notify_all();
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    // Everything of the far side ends on its own thread, in its namespace.
  });
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return far != nullptr || done || far_index != 0; });
  }
  // However the test ends, the far side ends on its own thread first.
  struct Finish {
    std::function<void()> f;
    ~Finish() { f(); }
  } finish{[&] {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
    far_thread.join();
    ::close(far_ns);
  }};
  ASSERT_NE(far, nullptr) << "the far transport did not come up";
  auto counts = [&] {
    std::string out;
    for (auto* side : {&near, far}) {
      const auto& sli = *side->transport->sli_state();
      for (auto c : {UdpCounter::DatagramsEnqueued, UdpCounter::SocketSendErrors, UdpCounter::OverlayOutgoingFailures,
                     UdpCounter::SocketReceiveErrors, UdpCounter::RecvDroppedNoSender, UdpCounter::RecvDroppedNoSink,
                     UdpCounter::OverlayIncomingRejections, UdpCounter::DatagramsDelivered}) {
        out += std::string(udp_counter_name(c)) + "=" + std::to_string(sli.value(c)) + " ";
      }
      out += "sent=" + std::to_string(sli.outbound_latency().snapshot().count) + " | ";
    }
    return out;
  };

  // The near side learns of the far one as a candidate, through the notifier and the system's
  // route to it, and reaches it at the jump-start address of its endpoint.
  const SocketAddr far_endpoint(ip::make_address("10.94.0.2"), 4040);
  UdpCandidateNotifier notifier(near.transport->interface_senders(), near.transport->sli_state());
  Candidate candidate;
  candidate.neighbour_id = far_endpoint;
  candidate.connection_id = transports::ConnectionId{7};
  candidate.candidate_kind = 2;
  auto target = near.rt.block_on(notifier.notify_candidate_with_target(candidate, 0));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->interface_index(), near_index);

  const auto near_addr = udp_interface_address(1, near_index);
  const auto far_addr = udp_interface_address(2, far_index);
  const auto jump = transports::generate_jumpstart_address(far_endpoint);
  const auto hello = packet(near_addr, jump, "hello over the veth");
  near.rt.block_on(near.veth->enqueue_traffic(ip_router::make_packet(hello), std::nullopt));
  auto at_far = far->next_inbound();
  ASSERT_TRUE(at_far.has_value()) << counts();
  // The far end took it on its veth interface and rewrote the jump-start destination to its own
  // interface address.
  EXPECT_EQ(*at_far, with_destination(hello, far_addr));

  // It learnt the near interface's address from the source and answers it directly.
  const auto answer = packet(far_addr, near_addr, "and back");
  far->rt.block_on(far->veth->enqueue_traffic(ip_router::make_packet(answer), std::nullopt));
  auto at_near = near.next_inbound();
  ASSERT_TRUE(at_near.has_value()) << counts();
  EXPECT_EQ(*at_near, answer);

  EXPECT_GE(near.transport->sli_state()->value(UdpCounter::DatagramsDelivered), 1u);
  EXPECT_GE(far->transport->sli_state()->value(UdpCounter::DatagramsDelivered), 1u);
}

}  // namespace
}  // namespace zelto::transport_udp
