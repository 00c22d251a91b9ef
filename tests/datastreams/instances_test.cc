// Two instances in one process with the overlay switched on, linked over loopback TCP: the
// overlay's routes and QUIC links run over the legacy channel between them. A host uses the
// data-stream functions of the C interface across the two, and reads the QUIC links of an
// instance as the rows of system:network_quic.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/peer_pubkey.h"
#include "core/datastreams.h"
#include "core/session/session.h"
#include "core/two_instances_test_support.h"
#include "ffi/sync/datastreams.h"
#include "test_support/run.h"
#include "time/generic.h"
#include "types/value/value_json.h"
#include "zelto.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::datastreams_instances_test {
namespace {

using namespace std::chrono_literals;
namespace ti = core::two_instances;

// Every call and every release of one host callback; `env_ptr` points at it.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> values;
  int frees = 0;
  std::vector<StreamCandidate_t> candidates;
  std::vector<ConnectionResult_t> results;
  std::vector<std::string> messages;

  // Waits until `ready` holds, at most `limit`.
  template <class F>
  bool wait(F ready, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return ready(*this); });
  }
  std::vector<int> seen() {
    std::lock_guard lk(mu);
    return values;
  }
  int freed() {
    std::lock_guard lk(mu);
    return frees;
  }
  static Probe& of(void* env) { return *static_cast<Probe*>(env); }
  template <class F>
  static void update(void* env, F f) {
    Probe& p = of(env);
    {
      std::lock_guard lk(p.mu);
      f(p);
    }
    p.cv.notify_all();
  }
};

void free_probe(void* env) {
  Probe::update(env, [](Probe& p) { ++p.frees; });
}
template <class A>
void record(void* env, A arg) {
  Probe::update(env, [&](Probe& p) { p.values.push_back(static_cast<int>(arg)); });
}
void record_candidate(void* env, StreamCandidate_t c) {
  Probe::update(env, [&](Probe& p) {
    p.candidates.push_back(c);
    p.values.push_back(0);
  });
}
void record_result(void* env, ConnectionResult_t r) {
  Probe::update(env, [&](Probe& p) {
    p.results.push_back(r);
    p.values.push_back(r.ok ? -1 : r.error);
  });
}
void record_inbound(void* env, FfiInbound_t* in) {
  Bytes_t payload = zeltoffi_inbound_payload(in);
  slice_ref_uint8_t view = zeltoffi_bytes_as_slice(&payload);
  std::string text(reinterpret_cast<const char*>(view.ptr), view.len);
  zeltoffi_bytes_drop(payload);
  zeltoffi_inbound_release(in);
  Probe::update(env, [&](Probe& p) {
    p.messages.push_back(std::move(text));
    p.values.push_back(0);
  });
}

BoxDynFnMut1_void_StreamStatus_t close_cb(Probe& p) { return {&p, &record<StreamStatus_t>, &free_probe}; }
BoxDynFnMut1_void_SendStatus_t status_cb(Probe& p) { return {&p, &record<SendStatus_t>, &free_probe}; }
BoxDynFnMut1_void_StreamCandidate_t candidate_cb(Probe& p) { return {&p, &record_candidate, &free_probe}; }
BoxDynFnMut1_void_ConnectionResult_t result_cb(Probe& p) { return {&p, &record_result, &free_probe}; }
BoxDynFnMut1_void_FfiInbound_ptr_t inbound_cb(Probe& p) { return {&p, &record_inbound, &free_probe}; }

Bytes_t absent() { return Bytes_t{nullptr, 0, nullptr, 0, nullptr}; }
slice_ref_uint8_t bytes_of(const std::string& s) {
  return slice_ref_uint8_t{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The overlay on in both instances (the environment is the parameters' second layer), with a
// Babel hello each second so that routes form within a few seconds of the TCP link.
class OverlayInstances : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("ZELTO_NETWORK_ENABLE_OVL", "true", 1);
    ::setenv("ZELTO_BABEL_HELLO_INTERVAL_SEC", "1", 1);
    ::setenv("ZELTO_BABEL_IHU_INTERVAL_SEC", "1", 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("ZELTO_NETWORK_ENABLE_OVL");
    ::unsetenv("ZELTO_BABEL_HELLO_INTERVAL_SEC");
    ::unsetenv("ZELTO_BABEL_IHU_INTERVAL_SEC");
  }
  void SetUp() override {
    baseline_ = ffi::datastreams::live_boxes_for_testing();
    pair_.emplace();
    for (bool b : {false, true}) {
      auto endpoint = pair_->run(b, core::datastreams_endpoint(pair_->core(b)));
      ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
      endpoints_[b] = ffi::datastreams::endpoint_to_c(std::move(*endpoint));
    }
  }
  void TearDown() override {
    for (bool b : {false, true}) zeltoffi_endpoint_release(endpoints_[b]);
    pair_.reset();
    EXPECT_EQ(ffi::datastreams::live_boxes_for_testing(), baseline_) << "a retain without its release";
  }

  std::string key_text(bool b) { return base::PeerPubkey(pair_->core(b).peer_id()).to_string(); }

  // Waits for the next announced change of a system collection on one side, at most `limit`.
  void wait_for_change(bool b, std::chrono::milliseconds limit) {
    auto notifier = pair_->core(b).registry().get<zql_shared::CollectionChangeNotifier>();
    auto changes = notifier->subscribe();
    pair_->run(b, [](zql_shared::CollectionChangeNotifier::Receiver rx, std::chrono::milliseconds l) -> runtime::Task<void> {
      (void)co_await time::timeout(l, rx.changed());
    }(std::move(changes), limit));
  }

  // Connects A to B on `topic` until B's route is known to A: a connect refused as an invalid
  // target (no route yet) is tried again after the next change of A's tables. The connect is
  // answered once B's host opened the candidate it was offered (`accept` opens it); the candidate
  // the connect answered with, or nothing.
  template <class Accept>
  std::optional<StreamCandidate_t> connect(const std::string& topic, Reliability_t reliability, Probe& results,
                                           Probe& candidates, Accept accept) {
    const std::string key = key_text(true);
    for (int attempt = 0; attempt < 60; ++attempt) {
      const std::size_t before = results.seen().size();
      const std::size_t offered = candidates.seen().size();
      ConnectionHandle_t h =
          zeltoffi_endpoint_connect(&endpoints_[false], reinterpret_cast<const std::uint8_t*>(key.data()), key.size(),
                                    reinterpret_cast<const std::uint8_t*>(topic.data()), topic.size(), reliability,
                                    reliability == ZELTO_RELIABILITY_RELIABLE, 0, absent(), result_cb(results));
      const auto answered = [&](Probe& p) { return p.values.size() > before; };
      // B's host is offered the stream first, or A is refused at once.
      for (int i = 0; i < 200 && !results.wait(answered, 100ms); ++i) {
        if (candidates.seen().size() > offered) {
          std::lock_guard lk(candidates.mu);
          accept(candidates.candidates.back());
          break;
        }
      }
      const bool got = results.wait(answered);
      zeltoffi_connection_handle_release(h);
      if (!got) return std::nullopt;
      ConnectionResult_t r;
      {
        std::lock_guard lk(results.mu);
        r = results.results.back();
      }
      if (r.ok) return zeltoffi_connection_result_unwrap(r);
      last_refusal_ = r.error;
      if (r.error != 0) return std::nullopt;  // refused for another reason than a missing route
      wait_for_change(false, 2s);
    }
    return std::nullopt;
  }

  std::int64_t baseline_ = 0;
  int last_refusal_ = -1;  // the code of the last refused connect
  std::optional<ti::Instances> pair_;
  Endpoint_t endpoints_[2]{};
};

// The interface structs keep the layout hosts compile against: one data pointer, then the table.
static_assert(sizeof(Endpoint_t) == 6 * sizeof(void*));
static_assert(sizeof(Acceptor_t) == 5 * sizeof(void*));
static_assert(sizeof(StreamCandidate_t) == 8 * sizeof(void*));
static_assert(sizeof(Stream_t) == 10 * sizeof(void*));
static_assert(sizeof(SendHandle_t) == 6 * sizeof(void*));
static_assert(sizeof(ConnectionHandle_t) == 4 * sizeof(void*));
static_assert(sizeof(Topic_t) == 16);
static_assert(sizeof(BoxDynFnMut1_void_StreamStatus_t) == 3 * sizeof(void*));

std::string jq(const std::string& filter, const std::string& json) {
  int status = 0;
  std::string out = test_support::run_with_input("jq -c " + test_support::shell_quote(filter), json, &status);
  EXPECT_EQ(test_support::exit_code(status), 0) << json;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A stream that A's host opens to B's host over the link between the instances, reliable or of
// datagrams, carries messages both ways; a host that lets go of its stream closes it, and the
// other side hears who closed.
TEST_F(OverlayInstances, AHostStreamAcrossTwoInstancesCarriesMessagesBothWaysAndClosesWhenReleased) {
  struct Case {
    std::string topic;
    Reliability_t reliability;
  } cases[] = {{"chat", ZELTO_RELIABILITY_RELIABLE}, {"datagrams", ZELTO_RELIABILITY_UNRELIABLE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    const std::string& topic = c.topic;
    Probe candidates, results;
    BindResult_t bound = zeltoffi_endpoint_bind_topic(&endpoints_[true], reinterpret_cast<const std::uint8_t*>(topic.data()),
                                                      topic.size(), c.reliability, candidate_cb(candidates));
    ASSERT_TRUE(zeltoffi_bind_result_is_ok(&bound));
    Acceptor_t acceptor = zeltoffi_bind_result_unwrap(bound);

    Probe at_a, at_b, closed_a, closed_b;
    std::optional<StreamOpenResult_t> b_open;
    std::string offered_by;
    auto connected = connect(topic, c.reliability, results, candidates, [&](StreamCandidate_t accepted) {
      FfiPeerPubkey_t* from = zeltoffi_stream_candidate_peer_pubkey(&accepted);
      slice_boxed_uint8_t from_text = zeltoffi_peer_pubkey_to_cstr(from);
      offered_by.assign(reinterpret_cast<const char*>(from_text.ptr), from_text.len);
      zelto_c_bytes_free(from_text);
      zeltoffi_peer_pubkey_delete(from);
      b_open = zeltoffi_stream_candidate_open(&accepted, inbound_cb(at_b), absent());
      zeltoffi_stream_candidate_release(accepted);
    });
    ASSERT_TRUE(connected) << "no stream from A to B, last refusal " << last_refusal_;
    ASSERT_TRUE(b_open);
    EXPECT_EQ(offered_by, key_text(false));

    StreamOpenResult_t a_open = zeltoffi_stream_candidate_open(&*connected, inbound_cb(at_a), absent());
    ASSERT_TRUE(b_open->opened && a_open.opened);
    zeltoffi_stream_candidate_release(*connected);
    Stream_t a = a_open.stream;
    Stream_t b = b_open->stream;
    zeltoffi_stream_add_on_close(&a, close_cb(closed_a));
    zeltoffi_stream_add_on_close(&b, close_cb(closed_b));

    Probe sent;
    SendHandle_t h = zeltoffi_stream_send_slice(&a, bytes_of("hello from A"));
    zeltoffi_send_handle_set_on_change(&h, status_cb(sent), false);
    ASSERT_TRUE(at_b.wait([](Probe& p) { return !p.messages.empty(); }));
    EXPECT_EQ(at_b.messages, (std::vector<std::string>{"hello from A"}));
    EXPECT_TRUE(sent.wait([](Probe& p) { return !p.values.empty(); }));
    EXPECT_EQ(sent.seen(), (std::vector<int>{ZELTO_SEND_STATUS_SENT}));
    zeltoffi_send_handle_release(h);
    SendHandle_t back = zeltoffi_stream_send_slice(&b, bytes_of("and back from B"));
    ASSERT_TRUE(at_a.wait([](Probe& p) { return !p.messages.empty(); }));
    EXPECT_EQ(at_a.messages, (std::vector<std::string>{"and back from B"}));
    zeltoffi_send_handle_release(back);

    // A's host lets go of its stream: A's close callback hears its own close, B's the remote's.
    Stream_t extra = zeltoffi_stream_retain(&a);
    zeltoffi_stream_release(a);
    EXPECT_TRUE(closed_a.seen().empty()) << "a retained copy keeps the stream open";
    zeltoffi_stream_release(extra);
    ASSERT_TRUE(closed_b.wait([](Probe& p) { return !p.values.empty(); }));
    ASSERT_TRUE(closed_a.wait([](Probe& p) { return !p.values.empty(); }));
    EXPECT_EQ(closed_a.seen(), (std::vector<int>{ZELTO_STREAM_STATUS_CLOSED_BY_LOCAL}));
    EXPECT_EQ(closed_b.seen(), (std::vector<int>{ZELTO_STREAM_STATUS_CLOSED_BY_REMOTE}));
    EXPECT_EQ(zeltoffi_stream_current_status(&b), ZELTO_STREAM_STATUS_CLOSED_BY_REMOTE);
    zeltoffi_stream_release(b);
    zeltoffi_acceptor_release(acceptor);

    // Every host callback was released once, the receive callbacks with their streams; each
    // connect attempt (one a missing route refused) was answered once and its callback released.
    for (Probe* p : {&candidates, &closed_a, &closed_b, &at_a, &at_b, &sent}) {
      EXPECT_TRUE(p->wait([](Probe& q) { return q.frees > 0; }, 5s));
      EXPECT_EQ(p->freed(), 1);
    }
    EXPECT_EQ(static_cast<std::size_t>(results.freed()), results.seen().size());
    EXPECT_EQ(results.seen().back(), -1);
    EXPECT_EQ(closed_a.seen().size(), 1u);
    EXPECT_EQ(closed_b.seen().size(), 1u);
  }
}

// The QUIC link between the two is a row of system:network_quic on both sides, read through a
// statement as a host runs it; its JSON form read back by jq.
TEST_F(OverlayInstances, TheLinkIsARowOfTheNetworkQuicCollectionOnBothSides) {
  for (bool b : {false, true}) {
    auto none = pair_->run(b, pair_->core(b).session().statements.execute("SELECT * FROM system:network_quic", std::nullopt));
    ASSERT_TRUE(none.has_value()) << none.error().message();
  }
  Probe candidates, results;
  const std::string topic = "rows";
  BindResult_t bound = zeltoffi_endpoint_bind_topic(&endpoints_[true], reinterpret_cast<const std::uint8_t*>(topic.data()),
                                                    topic.size(), ZELTO_RELIABILITY_RELIABLE, candidate_cb(candidates));
  ASSERT_TRUE(bound.ok);
  Acceptor_t acceptor = zeltoffi_bind_result_unwrap(bound);
  std::optional<Stream_t> accepted;
  auto connected = connect(topic, ZELTO_RELIABILITY_RELIABLE, results, candidates, [&](StreamCandidate_t c) {
    StreamOpenResult_t opened = zeltoffi_stream_candidate_open_write_only(&c, absent());
    if (opened.opened) accepted = opened.stream;
    zeltoffi_stream_candidate_release(c);
  });
  ASSERT_TRUE(connected) << "last refusal " << last_refusal_;
  ASSERT_TRUE(accepted);
  StreamOpenResult_t opened = zeltoffi_stream_candidate_open_write_only(&*connected, absent());
  ASSERT_TRUE(opened.opened);
  zeltoffi_stream_candidate_release(*connected);

  for (bool b : {false, true}) {
    SCOPED_TRACE(b ? "B" : "A");
    // The bus announced its new connection, so observers of the collection run again.
    auto announced = pair_->core(b).registry().get<zql_shared::CollectionChangeNotifier>()->subscribe();
    EXPECT_TRUE(announced.borrow()->revision_of("system:network_quic").has_value());
    auto rows = pair_->run(
        b, pair_->core(b).session().statements.execute(
               "SELECT remote_peer, local_address, remote_address, layer, side, max_mtu, max_idle_timeout, "
               "keep_alive_interval, responsive FROM system:network_quic WHERE remote_peer = :peer",
               core::session::Arguments{{"peer", types::Value::string(key_text(!b))}}));
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    std::string json = "[";
    for (const auto& item : rows->items) {
      if (json.size() > 1) json += ",";
      json += types::to_json_string(types::Value::object(item.to_value_object()));
    }
    json += "]";
    // When both ends dial at once (the routing sessions and the host's stream), the pair holds a
    // link each way, so each side may show a client and a server row for the same peer.
    EXPECT_EQ(jq("length >= 1", json), "true") << json;
    EXPECT_EQ(jq("[.[] | [.layer, .max_mtu, .max_idle_timeout, .keep_alive_interval, .responsive]] | unique", json),
              R"([["l3",1452,15,5,true]])")
        << json;
    EXPECT_EQ(jq(std::string("any(.[]; .side == \"") + (b ? "server" : "client") + "\")", json), "true") << json;
    // The two ends' overlay addresses, each seen from its own side.
    EXPECT_EQ(jq("all(.[]; (.local_address | startswith(\"b4c9:\")) and (.remote_address | startswith(\"b4c9:\")))", json),
              "true")
        << json;
  }
  auto counted = pair_->run(false, pair_->core(false).session().statements.execute(
                                       "SELECT COUNT(*) AS n FROM system:network_quic", std::nullopt));
  ASSERT_TRUE(counted.has_value()) << counted.error().message();
  EXPECT_GE(counted->items.at(0).to_value_object().at("n").as_u64().value_or(0), 1u);

  zeltoffi_stream_release(opened.stream);
  zeltoffi_stream_release(*accepted);
  zeltoffi_acceptor_release(acceptor);
}

}  // namespace
}  // namespace zelto::datastreams_instances_test
