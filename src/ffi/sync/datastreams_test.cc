// The data-stream functions of the C interface, called as a host calls them, over an endpoint
// made of the link's own host objects: every host callback is a counting table, so each call and
// each free is seen, and every retain is checked against a release.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ffi/sync/datastreams.h"
#include "link2/connection/command.h"
#include "link2/host/connection_handle.h"
#include "link2/host/datastreams.h"
#include "link2/host/stream.h"
#include "link2/host/stream_candidate.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/channel.h"
#include "test_support/temp_dir.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

namespace host = link2::host;
using link2::connection::ConnectionCommand;

// The interface structs keep the layout hosts compile against: one data pointer, then the table.
static_assert(sizeof(Endpoint_t) == 6 * sizeof(void*));
static_assert(sizeof(Acceptor_t) == 5 * sizeof(void*));
static_assert(sizeof(StreamCandidate_t) == 8 * sizeof(void*));
static_assert(sizeof(Stream_t) == 10 * sizeof(void*));
static_assert(sizeof(SendHandle_t) == 6 * sizeof(void*));
static_assert(sizeof(ConnectionHandle_t) == 4 * sizeof(void*));
// The last test in this file shows the packing: bytes[0] holds the length and the text follows, so
// 16 bytes leave room for 15 characters. That is also the longest topic the bind test accepts.
static_assert(sizeof(Topic_t) == 16);
// The table is embedded by value rather than pointed at. For a stream on a 64-bit host that is one
// data pointer, eight function pointers and the type id, which gives the 10 words asserted above.
static_assert(offsetof(Stream_t, vtable) == sizeof(void*));
static_assert(offsetof(StreamVTable_t, release_vptr) == 0);
static_assert(offsetof(StreamVTable_t, retain_vptr) == sizeof(void*));
static_assert(offsetof(StreamVTable_t, type_id) == 8 * sizeof(void*));
static_assert(offsetof(StreamCandidateVTable_t, type_id) == 6 * sizeof(void*));
static_assert(offsetof(BindResult_t, acceptor) == sizeof(void*));
static_assert(offsetof(ConnectionResult_t, accepted) == sizeof(void*));

// One host callback's counts; `env_ptr` points at it.
struct Probe {
  // Callbacks hold this object by raw address, so it must outlive them. A test body's locals die
  // before TearDown runs, so a callback still registered then must not be left pointing at one of
  // them.
  std::mutex mu;
  std::vector<int> values;  // every call's argument, as an int
  // Goes to 1 when the library drops the callback. A count still at 0 means something holds it,
  // and 2 would mean a double free.
  int frees = 0;
  // These arrive with a reference that the test now owns. Each has to be released, or the live box
  // count in TearDown won't match.
  std::vector<StreamCandidate_t> candidates;
  std::vector<ConnectionResult_t> results;
  std::vector<FfiInbound_t*> inbound;
  // Only the status callbacks made from `record` run this. The candidate, result and inbound
  // recorders ignore it.
  std::function<void()> on_call;  // re-entrance from inside the call

  std::vector<int> seen() {
    std::lock_guard lk(mu);
    return values;
  }
  int freed() {
    std::lock_guard lk(mu);
    return frees;
  }
};

// Counts the call and deletes nothing, because probes live on the test's stack.
void free_probe(void* env) {
  auto* p = static_cast<Probe*>(env);
  std::lock_guard lk(p->mu);
  ++p->frees;
}

template <class A>
void record(void* env, A arg) {
  auto* p = static_cast<Probe*>(env);
  {
    // The lock covers only the push. `on_call` runs after it is dropped, so code called from there
    // can read this probe without locking the same mutex twice.
    std::lock_guard lk(p->mu);
    p->values.push_back(static_cast<int>(arg));
  }
  if (p->on_call) p->on_call();
}

void record_candidate(void* env, StreamCandidate_t c) {
  auto* p = static_cast<Probe*>(env);
  std::lock_guard lk(p->mu);
  // Stored without a retain: the callback's argument already carries the reference. The 0 pushed
  // next only marks that a call happened.
  p->candidates.push_back(c);
  p->values.push_back(0);
}

void record_result(void* env, ConnectionResult_t r) {
  auto* p = static_cast<Probe*>(env);
  std::lock_guard lk(p->mu);
  p->results.push_back(r);
  // Success is stored as -1 to tell it from an error number. A cancelled attempt, for example,
  // shows up as 7.
  p->values.push_back(r.ok ? -1 : r.error);
}

void record_inbound(void* env, FfiInbound_t* in) {
  auto* p = static_cast<Probe*>(env);
  std::lock_guard lk(p->mu);
  // The pointer stays usable after the callback returns, until the test hands it to
  // zeltoffi_inbound_release.
  p->inbound.push_back(in);
  p->values.push_back(0);
}

// The members are filled by position: environment, call function, free function.
BoxDynFnMut1_void_SendStatus_t status_cb(Probe& p) { return {&p, &record<SendStatus_t>, &free_probe}; }
BoxDynFnMut1_void_StreamStatus_t close_cb(Probe& p) { return {&p, &record<StreamStatus_t>, &free_probe}; }
BoxDynFnMut1_void_StreamCandidate_t candidate_cb(Probe& p) { return {&p, &record_candidate, &free_probe}; }
BoxDynFnMut1_void_ConnectionResult_t result_cb(Probe& p) { return {&p, &record_result, &free_probe}; }
BoxDynFnMut1_void_FfiInbound_ptr_t inbound_cb(Probe& p) { return {&p, &record_inbound, &free_probe}; }

// A host buffer whose release is counted.
struct CountedBuffer {
  std::vector<std::uint8_t> data;
  std::atomic<int> releases{0};
  // The buffer passes its own address as the owner, so it must stay in place until the library has
  // called `release`.
  BytesTable_t table{nullptr, &CountedBuffer::release};
  static void release(const void* owner, std::uintptr_t) {
    ++static_cast<CountedBuffer*>(const_cast<void*>(owner))->releases;
  }
  Bytes_t raw() { return Bytes_t{data.data(), data.size(), this, 0, &table}; }
};

// A null table is how this interface says "no bytes". The getter for a candidate's arguments
// answers the same way when there are none.
Bytes_t absent() { return Bytes_t{nullptr, 0, nullptr, 0, nullptr}; }

std::string take_text(slice_boxed_uint8_t s) {
  // The copy has to come before the free, since this function consumes the slice. The length is
  // used rather than a terminator.
  std::string out(reinterpret_cast<const char*>(s.ptr), s.len);
  zelto_c_bytes_free(s);
  return out;
}

std::string topic_text(const Topic_t& t) {
  // This slice is borrowed, unlike the one `take_text` receives, so it is copied and not freed.
  auto s = zeltoffi_topic_as_str(&t);
  return std::string(reinterpret_cast<const char*>(s.ptr), s.len);
}

// Different fills give different keys, which lets a test tell which side's key it was shown.
base::PeerPubkey peer_key(std::uint8_t fill) { return base::PeerPubkey(std::vector<std::uint8_t>(33, fill)); }

// An endpoint over the link's host objects: bound topics by name; connects wait until the test
// delivers them, then answer the connector with its candidate and offer the acceptor its own.
class LoopbackEndpoint final : public host::IEndpoint, public std::enable_shared_from_this<LoopbackEndpoint> {
 public:
  struct Acceptor final : host::IAcceptor {
    // Weak, so an acceptor the host still holds does not keep the endpoint alive. If the endpoint
    // goes first, the destructor below finds nothing to unbind.
    std::weak_ptr<LoopbackEndpoint> endpoint;
    host::Topic bound;
    host::Reliability rel;
    Acceptor(std::weak_ptr<LoopbackEndpoint> e, host::Topic t, host::Reliability r)
        : endpoint(std::move(e)), bound(t), rel(r) {}
    // Runs when the last reference to the acceptor goes, and that is the moment the topic can be
    // bound again.
    ~Acceptor() override {
      if (auto e = endpoint.lock()) e->unbind(bound);
    }
    host::Topic topic() const override { return bound; }
    host::Reliability reliability() const override { return rel; }
  };
  struct Pending {
    // The same object that `connect` returned to the caller, so a cancel or release made before
    // `deliver` is noticed there.
    std::shared_ptr<host::CancelableConnectionHandle> handle;
    host::ResultCallback on_result;
    host::Topic topic;
    host::Reliability reliability;
    std::optional<host::Payload> arguments;
  };

  LoopbackEndpoint() {
    // Streams and candidates post into the sending half. `take_commands` reads the other half in
    // place of a real link.
    auto [tx, rx] = runtime::mpsc::unbounded_channel<ConnectionCommand>();
    commands.emplace(std::move(tx));
    received.emplace(std::move(rx));
  }

  host::BindResult bind_topic(std::string_view topic, host::Reliability reliability,
                              host::CandidateCallback on_candidate) override {
    auto t = host::Topic::try_from(topic);
    if (!t) return std::unexpected(host::BindError::InvalidTopic);
    // The duplicate check and the insert share one lock, so two binds of the same name cannot both
    // succeed. On either refusal the callback dies with the by-value parameter, which frees the
    // host's environment.
    std::lock_guard lk(mu);
    if (acceptors.contains(t->str())) return std::unexpected(host::BindError::TopicAlreadyBound);
    // Shared so that `deliver` can take its own reference and call it with the lock released, even
    // if the acceptor is dropped meanwhile.
    acceptors.emplace(t->str(), std::make_shared<host::CandidateCallback>(std::move(on_candidate)));
    // `weak_from_this` gives a usable pointer only if the endpoint is owned by a shared_ptr, as
    // SetUp arranges.
    return std::make_shared<Acceptor>(weak_from_this(), *t, reliability);
  }

  std::shared_ptr<host::IConnectionHandle> connect(host::ConnectTarget target, std::string_view topic,
                                                   host::Reliability reliability, bool, std::uint32_t,
                                                   host::ResultCallback on_result,
                                                   std::optional<host::Payload> arguments) override {
    auto t = host::Topic::try_from(topic);
    if (!t) {
      // The answer is given before returning and nothing is queued. The caller still gets a handle
      // it can cancel and release like any other.
      on_result(host::ConnectionResult(std::unexpected(host::ConnectionError::InvalidTopic)));
      return host::noop_connection_handle();
    }
    // std::get throws for a target of another kind, so this endpoint can only be connected to by
    // key.
    targets.push_back(std::get<base::PeerPubkey>(target));
    auto handle = host::CancelableConnectionHandle::create();
    pending.push_back(Pending{handle, std::move(on_result), *t, reliability, std::move(arguments)});
    return handle;
  }

  std::uint64_t type_id() const override { return host::type_id_of("test::LoopbackEndpoint"); }

  // Answers every pending connect.
  void deliver() {
    // The list is emptied before any callback runs, so a connect made from inside one joins the
    // next round instead of disturbing this loop. The result callbacks are dropped when `all` goes
    // out of scope, which is why tests see them freed once this returns.
    auto all = std::exchange(pending, {});
    for (auto& p : all) {
      // Ids run 0, 4, 8 and so on. A cancelled or rejected attempt uses one up too.
      const std::uint64_t id = next_id;
      next_id += 4;
      // Starting is the point where an earlier cancel takes effect: the connector gets
      // ConnectionCancelled and the acceptor is not called.
      if (p.handle->start(*commands, id, p.reliability) == host::StartOutcome::Cancelled) {
        p.on_result(host::ConnectionResult(std::unexpected(host::ConnectionError::ConnectionCancelled)));
        continue;
      }
      // Only the pointer is copied under the lock. Calling with `mu` held would deadlock if the
      // callback released its acceptor, because `unbind` takes the same mutex.
      std::shared_ptr<host::CandidateCallback> acceptor;
      {
        std::lock_guard lk(mu);
        if (auto it = acceptors.find(p.topic.str()); it != acceptors.end()) acceptor = it->second;
      }
      if (!acceptor) {
        p.on_result(host::ConnectionResult(std::unexpected(host::ConnectionError::ConnectionRejected)));
        continue;
      }
      auto size = host::make_size_cell(p.reliability == host::Reliability::Reliable ? host::kReliableFrameBudget : 1200);
      host::SharedBytes args;
      // Stays null when the connect had no arguments. Moving them out is fine because the pending
      // entry belongs to this call.
      if (p.arguments) args = std::make_shared<const std::vector<std::uint8_t>>(std::move(*p.arguments));
      (*acceptor)(std::make_shared<host::ConcreteStreamCandidate>(id, link2::connection::OpenStep::ReliableAccept,
                                                                  *commands, peer_key(1), p.topic, p.reliability, size,
                                                                  args));
      // The acceptor has already been offered its end by now. Both ends share the id but see
      // different keys, 1 for the acceptor and 2 for the connector, whatever key was dialled.
      p.on_result(host::ConnectionResult(std::make_shared<host::ConcreteStreamCandidate>(
          id, link2::connection::OpenStep::ReliableAfterAnswer, *commands, peer_key(2), p.topic, p.reliability, size,
          nullptr)));
    }
  }

  std::vector<ConnectionCommand> take_commands() {
    std::vector<ConnectionCommand> out;
    for (;;) {
      // Does not wait: an empty queue ends the loop, so an empty result means nothing was posted
      // since the last drain.
      auto v = received->try_recv();
      if (!v) break;
      out.push_back(std::move(*v));
    }
    return out;
  }

  void unbind(const host::Topic& t) {
    // Declared before the lock so that it is destroyed after the unlock. Dropping the last
    // reference runs the host's free function, which must not happen while `mu` is held.
    std::shared_ptr<host::CandidateCallback> gone;
    std::lock_guard lk(mu);
    if (auto it = acceptors.find(t.str()); it != acceptors.end()) {
      gone = std::move(it->second);
      acceptors.erase(it);
    }
  }

  // Guards `acceptors` alone. The pending list, targets and id counter have no lock, so connects
  // and `deliver` must not run at the same time.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<host::CandidateCallback>> acceptors;
  std::vector<Pending> pending;
  std::vector<base::PeerPubkey> targets;
  std::optional<link2::connection::CommandSender> commands;
  std::optional<link2::connection::CommandReceiver> received;
  std::uint64_t next_id = 0;
};

class DatastreamsC : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the endpoint gets its box, so that box has to be released too for TearDown's
    // comparison to hold. A baseline is needed because the count covers the whole process.
    baseline_ = datastreams::live_boxes_for_testing();
    loopback_ = std::make_shared<LoopbackEndpoint>();
    endpoint_ = datastreams::endpoint_to_c(loopback_);
  }
  void TearDown() override {
    zeltoffi_endpoint_release(endpoint_);
    // Queued commands can own streams and receive callbacks. Draining them first lets those go
    // before the boxes are counted.
    loopback_->take_commands();
    loopback_.reset();
    EXPECT_EQ(datastreams::live_boxes_for_testing(), baseline_) << "a retain without its release";
  }

  ConnectionHandle_t connect(const std::string& key, const std::string& topic, Probe& probe,
                             Bytes_t args = Bytes_t{nullptr, 0, nullptr, 0, nullptr}) {
    // Key and topic travel as pointer and length. The library takes over `args` and the callback,
    // and releases both even when the attempt fails.
    return zeltoffi_endpoint_connect(&endpoint_, reinterpret_cast<const std::uint8_t*>(key.data()), key.size(),
                                     reinterpret_cast<const std::uint8_t*>(topic.data()), topic.size(),
                                     ZELTO_RELIABILITY_RELIABLE, true, 0, args, result_cb(probe));
  }
  BindResult_t bind(const std::string& topic, Probe& probe) {
    return zeltoffi_endpoint_bind_topic(&endpoint_, reinterpret_cast<const std::uint8_t*>(topic.data()), topic.size(),
                                        ZELTO_RELIABILITY_RELIABLE, candidate_cb(probe));
  }
  // Both ends of one stream: the connector's open result and the acceptor's candidate.
  struct Pair {
    // Each end is a reference the caller must release.
    StreamCandidate_t connected;
    StreamCandidate_t accepted;
  };
  // Needs "chat" already bound with `candidates`, and probes that have recorded nothing yet, since
  // exactly one entry is expected in each.
  Pair pair(Probe& candidates, Probe& results, Bytes_t args) {
    ConnectionHandle_t h = connect(base::PeerPubkey(std::vector<std::uint8_t>(33, 9)).to_string(), "chat", results, args);
    loopback_->deliver();
    // Must come after `deliver`: released earlier, the handle would cancel the attempt and the
    // result would be an error.
    zeltoffi_connection_handle_release(h);
    EXPECT_EQ(results.results.size(), 1u);
    EXPECT_EQ(candidates.candidates.size(), 1u);
    EXPECT_TRUE(zeltoffi_connection_result_is_ok(&results.results.at(0)));
    // Unwrapping hands the result's reference to the pair. The struct left in the probe still has
    // the same bits and must not be unwrapped or released again.
    return Pair{zeltoffi_connection_result_unwrap(results.results.at(0)), candidates.candidates.at(0)};
  }

  std::int64_t baseline_ = 0;
  std::shared_ptr<LoopbackEndpoint> loopback_;
  Endpoint_t endpoint_{};
};

// The cases sit on the edges of the rule: 15 characters with letters, digits, a space and an
// underscore pass, while 16 characters, an empty name, a hyphen and a non-ASCII letter fail.
TEST_F(DatastreamsC, TopicsAreCheckedWhenBound) {
  struct Case {
    std::string topic;
    bool ok;
  } cases[] = {
      {"a", true},     {"Ab 9_zZ 0123456", true}, {"", false},
      {"abcdefghijklmnop", false}, {"a-b", false}, {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    Probe p;
    BindResult_t r = bind(c.topic, p);
    EXPECT_EQ(zeltoffi_bind_result_is_ok(&r), c.ok) << c.topic;
    if (r.ok) {
      // The reference moves out of the result, so only the acceptor is released and not the result
      // as well.
      Acceptor_t a = zeltoffi_bind_result_unwrap(r);
      Topic_t t = zeltoffi_acceptor_topic(&a);
      EXPECT_EQ(topic_text(t), c.topic);
      EXPECT_EQ(zeltoffi_acceptor_reliability(&a), ZELTO_RELIABILITY_RELIABLE);
      zeltoffi_acceptor_release(a);
    } else {
      EXPECT_EQ(r.error, 1) << c.topic;
      EXPECT_EQ(take_text(zeltoffi_bind_result_to_cstr(&r)), "Err(InvalidTopic)");
    }
    EXPECT_EQ(p.freed(), 1) << c.topic;  // the candidate callback, with the acceptor or at once
  }
}

TEST_F(DatastreamsC, ATopicBindsOnceUntilItsLastAcceptorIsReleased) {
  Probe first, second, third;
  BindResult_t r1 = bind("chat", first);
  ASSERT_TRUE(r1.ok);
  EXPECT_EQ(take_text(zeltoffi_bind_result_to_cstr(&r1)), "Ok(Acceptor { topic: \"chat\", reliability: Reliable })");
  Acceptor_t a1 = zeltoffi_bind_result_unwrap(r1);
  Acceptor_t extra = zeltoffi_acceptor_retain(&a1);

  BindResult_t r2 = bind("chat", second);
  ASSERT_FALSE(r2.ok);
  EXPECT_EQ(r2.error, 0);
  EXPECT_EQ(take_text(zeltoffi_bind_result_to_cstr(&r2)), "Err(TopicAlreadyBound)");

  zeltoffi_acceptor_release(a1);
  EXPECT_EQ(first.freed(), 0);  // still bound through the retained copy
  zeltoffi_acceptor_release(extra);
  EXPECT_EQ(first.freed(), 1);

  // Binding the same name once more shows that the entry was really removed, not just its callback
  // freed.
  BindResult_t r3 = bind("chat", third);
  ASSERT_TRUE(r3.ok);
  zeltoffi_acceptor_release(zeltoffi_bind_result_unwrap(r3));
}

TEST_F(DatastreamsC, ConnectsThatFailAtOnceAnswerBeforeReturning) {
  struct Case {
    std::string name;
    std::string key;
    std::string topic;
    int error;
  } cases[] = {
      {"not a key", "nonsense", "chat", 1},
      {"empty key", "", "chat", 1},
      {"invalid topic", peer_key(3).to_string(), "a-b", 3},
  };
  for (const auto& c : cases) {
    Probe p;
    CountedBuffer args{{1, 2, 3}};
    ConnectionHandle_t h = connect(c.key, c.topic, p, args.raw());
    // Checked without calling `deliver`, so the answer must have come during the connect itself: 1
    // for a bad key, 3 for a bad topic.
    EXPECT_EQ(p.seen(), (std::vector<int>{c.error})) << c.name;
    EXPECT_EQ(p.freed(), 1) << c.name;
    EXPECT_EQ(args.releases.load(), 1) << c.name;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(take_text(zeltoffi_connection_result_to_cstr(&p.results.at(0))).rfind("Err(", 0), 0u);
    zeltoffi_connection_handle_cancel(&h);  // does nothing
    zeltoffi_connection_handle_release(h);
    EXPECT_EQ(p.seen().size(), 1u) << c.name;
  }
  EXPECT_TRUE(loopback_->pending.empty());
}

TEST_F(DatastreamsC, LargeArgumentsAreAcceptedAndLoggedAtDebugLevel) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped(logging::installed_sinks_and(sink));
  struct Case {
    std::size_t size;
    // The order matters because the sink is not cleared between cases. The silent size, 1048576
    // bytes, has to run before the logged one, 1048577, or its check would find the other's
    // message.
    bool logged;
  } cases[] = {{1024 * 1024, false}, {1024 * 1024 + 1, true}};
  for (const auto& c : cases) {
    Probe p;
    CountedBuffer args{std::vector<std::uint8_t>(c.size, 1)};
    ConnectionHandle_t h = connect(peer_key(6).to_string(), "chat", p, args.raw());
    ASSERT_EQ(loopback_->pending.size(), 1u);
    EXPECT_EQ(loopback_->pending[0].arguments->size(), c.size);
    // Already given back while the attempt is still pending, so the queued arguments are a copy.
    EXPECT_EQ(args.releases.load(), 1);
    bool found = false;
    for (const auto& m : sink->messages(logging::Level::Debug))
      found |= m.rfind("Arguments provided to connect exceeds 1MiB. This stream may be slow to open", 0) == 0;
    EXPECT_EQ(found, c.logged) << c.size;
    // Releasing before `deliver` turns the answer into 7. No topic is bound here, so an attempt
    // left alone would be rejected instead.
    zeltoffi_connection_handle_release(h);
    loopback_->deliver();  // answered as cancelled
    EXPECT_EQ(p.seen(), (std::vector<int>{7}));
  }
}

TEST_F(DatastreamsC, ReleasingTheHandleAtOnceCancelsTheAttempt) {
  Probe p;
  ConnectionHandle_t h = connect(peer_key(4).to_string(), "chat", p);
  ASSERT_EQ(loopback_->targets.size(), 1u);
  EXPECT_EQ(loopback_->targets[0], peer_key(4));
  zeltoffi_connection_handle_release(h);
  // The release only marks the attempt. The host hears about it when the link tries to start it.
  EXPECT_TRUE(p.seen().empty());
  loopback_->deliver();
  EXPECT_EQ(p.seen(), (std::vector<int>{7}));
  EXPECT_EQ(p.freed(), 1);
}

TEST_F(DatastreamsC, StreamsOpenOnceSendAndClose) {
  Probe candidates, results;
  BindResult_t bound = bind("chat", candidates);
  ASSERT_TRUE(bound.ok);
  Acceptor_t acceptor = zeltoffi_bind_result_unwrap(bound);
  CountedBuffer args{{7, 7}};
  auto [connected, accepted] = pair(candidates, results, args.raw());

  // The acceptor sees the key, the topic and the connect's arguments.
  FfiPeerPubkey_t* key = zeltoffi_stream_candidate_peer_pubkey(&accepted);
  EXPECT_EQ(take_text(zeltoffi_peer_pubkey_to_cstr(key)), peer_key(1).to_string());
  zeltoffi_peer_pubkey_delete(key);
  Topic_t topic = zeltoffi_stream_candidate_topic(&accepted);
  EXPECT_EQ(topic_text(topic), "chat");
  Bytes_t got = zeltoffi_stream_candidate_arguments(&accepted);
  slice_ref_uint8_t view = zeltoffi_bytes_as_slice(&got);
  EXPECT_EQ(std::vector<std::uint8_t>(view.ptr, view.ptr + view.len), (std::vector<std::uint8_t>{7, 7}));
  zeltoffi_bytes_drop(got);
  EXPECT_EQ(args.releases.load(), 1);  // the library copied the host's buffer and gave it back
  // Nothing to drop here, because the connecting side was created without arguments.
  EXPECT_EQ(zeltoffi_stream_candidate_arguments(&connected).vtable, nullptr);

  // Opening twice: the second open is refused and releases its receive callback.
  Probe receive, refused;
  StreamOpenResult_t opened = zeltoffi_stream_candidate_open(&accepted, inbound_cb(receive), absent());
  ASSERT_TRUE(opened.opened);
  StreamOpenResult_t again = zeltoffi_stream_candidate_open(&accepted, inbound_cb(refused), absent());
  EXPECT_FALSE(again.opened);
  EXPECT_EQ(again.stream.ptr, nullptr);
  EXPECT_EQ(refused.freed(), 1);
  StreamOpenResult_t writer = zeltoffi_stream_candidate_open_write_only(&connected, absent());
  ASSERT_TRUE(writer.opened);
  // The opened streams hold what they need themselves, so the candidates can go while both streams
  // stay in use.
  zeltoffi_stream_candidate_release(accepted);
  zeltoffi_stream_candidate_release(connected);

  // The link hands the accepting side's handler a message.
  std::optional<ConnectionCommand::Open> open_accepted, open_connected;
  // (Releasing the connect's handle after its answer posted a cancel, which the link ignores.)
  for (auto& c : loopback_->take_commands()) {
    // The connecting side was opened write-only and so has no datagram handler. That is what tells
    // the two Open commands apart; other commands are skipped.
    if (auto* o = std::get_if<ConnectionCommand::Open>(&c.kind)) (o->on_datagram ? open_accepted : open_connected) = std::move(*o);
  }
  ASSERT_TRUE(open_accepted);
  ASSERT_TRUE(open_connected);
  // Kept now because the command is destroyed below, while the id is needed at the end to check
  // the Close.
  const std::uint64_t open_accepted_id = open_accepted->stream->id();
  EXPECT_EQ(open_connected->step, link2::connection::OpenStep::ReliableAfterAnswer);
  (*open_accepted->on_datagram)(std::vector<std::uint8_t>{5, 6, 7});
  ASSERT_EQ(receive.inbound.size(), 1u);
  Bytes_t payload = zeltoffi_inbound_payload(receive.inbound[0]);
  view = zeltoffi_bytes_as_slice(&payload);
  EXPECT_EQ(std::vector<std::uint8_t>(view.ptr, view.ptr + view.len), (std::vector<std::uint8_t>{5, 6, 7}));
  zeltoffi_bytes_drop(payload);
  zeltoffi_inbound_release(receive.inbound[0]);
  // The command owns the receive handler, and with it the host's callback. Dropping it is what
  // frees the probe.
  open_accepted.reset();
  EXPECT_EQ(receive.freed(), 1);

  // Sending: up to the limit the message goes to the link, one byte more fails at once.
  Stream_t s = writer.stream;
  const std::uint64_t limit = zeltoffi_stream_max_send_size(&s);
  EXPECT_EQ(limit, (63u << 20) - 5) << "below what a receiver buffers for one frame";
  SendHandle_t sent = zeltoffi_stream_send_slice(&s, slice_ref_uint8_t{reinterpret_cast<const std::uint8_t*>("hi"), 2});
  EXPECT_EQ(zeltoffi_send_handle_poll(&sent), ZELTO_SEND_STATUS_PENDING);
  auto commands = loopback_->take_commands();
  ASSERT_EQ(commands.size(), 1u);
  auto& send = std::get<ConnectionCommand::Send>(commands[0].kind);
  EXPECT_EQ(send.payload, (std::vector<std::uint8_t>{'h', 'i'}));
  // The test plays the link here. The command refers to the handle weakly, so the lock succeeds
  // only while the host still holds `sent`.
  std::static_pointer_cast<host::ConcreteSendHandle>(send.handle.lock())->set_status(host::SendStatus::Sent);
  Probe late;
  zeltoffi_send_handle_set_on_change(&sent, status_cb(late), false);
  // The status was final before the callback was registered, so it is called at once with 2, Sent.
  // Cancelling afterwards returns false and leaves the status alone.
  EXPECT_EQ(late.seen(), (std::vector<int>{2}));
  EXPECT_FALSE(zeltoffi_send_handle_cancel(&sent));
  EXPECT_EQ(zeltoffi_send_handle_poll(&sent), ZELTO_SEND_STATUS_SENT);
  zeltoffi_send_handle_release(sent);
  EXPECT_EQ(late.freed(), 1);

  SendHandle_t pending = zeltoffi_stream_send_slice(&s, slice_ref_uint8_t{reinterpret_cast<const std::uint8_t*>("x"), 1});
  Probe a, b;
  zeltoffi_send_handle_set_on_change(&pending, status_cb(a), false);
  // The second registration adds to the first and does not replace it: both hear the cancel, each
  // once, whichever flag value was given.
  zeltoffi_send_handle_set_on_change(&pending, status_cb(b), true);
  EXPECT_TRUE(zeltoffi_send_handle_cancel(&pending));
  EXPECT_EQ(zeltoffi_send_handle_poll(&pending), ZELTO_SEND_STATUS_CANCELLED);
  EXPECT_EQ(a.seen(), (std::vector<int>{4}));
  EXPECT_EQ(b.seen(), (std::vector<int>{4}));
  SendHandle_t copy = zeltoffi_send_handle_retain(&pending);
  zeltoffi_send_handle_release(pending);
  // The callbacks belong to the handle, not to one reference, so they are freed only when the copy
  // goes too.
  EXPECT_EQ(a.freed(), 0);
  zeltoffi_send_handle_release(copy);
  EXPECT_EQ(a.freed(), 1);
  EXPECT_EQ(b.freed(), 1);
  // Clears out the cancelled Send so that the later checks for an empty queue see only what
  // closing and releasing post.
  loopback_->take_commands();

  // Closing: registered callbacks hear the status once; a late one hears ClosedByRemote at once.
  Probe on_close, after_close, reentrant;
  zeltoffi_stream_add_on_close(&s, close_cb(on_close));
  // A close callback that calls back into its stream does not deadlock.
  reentrant.on_call = [&] { EXPECT_EQ(zeltoffi_stream_max_send_size(&s), 0u); };
  zeltoffi_stream_add_on_close(&s, close_cb(reentrant));
  EXPECT_EQ(zeltoffi_stream_current_status(&s), ZELTO_STREAM_STATUS_OPEN);
  // Closes through the link's pointer to the stream behind `s`. Callbacks registered by then get
  // the status passed here, 2, while later status queries and late callbacks get ClosedByRemote,
  // 1.
  open_connected->stream->close(host::StreamStatus::ClosedByLocal);
  EXPECT_EQ(on_close.seen(), (std::vector<int>{2}));
  EXPECT_EQ(reentrant.seen(), (std::vector<int>{2}));
  // Freed by the close itself, although the stream is still held.
  EXPECT_EQ(on_close.freed(), 1);
  EXPECT_EQ(zeltoffi_stream_current_status(&s), ZELTO_STREAM_STATUS_CLOSED_BY_REMOTE);
  EXPECT_EQ(zeltoffi_stream_max_send_size(&s), 0u);
  zeltoffi_stream_add_on_close(&s, close_cb(after_close));
  EXPECT_EQ(after_close.seen(), (std::vector<int>{1}));
  EXPECT_EQ(after_close.freed(), 1);
  // On a closed stream only an empty payload passes the size check.
  SendHandle_t refused_send =
      zeltoffi_stream_send_slice(&s, slice_ref_uint8_t{reinterpret_cast<const std::uint8_t*>("z"), 1});
  // The limit is now 0, so even one byte is too large and the handle starts out failed.
  EXPECT_EQ(zeltoffi_send_handle_poll(&refused_send), ZELTO_SEND_STATUS_FAILED);
  zeltoffi_send_handle_release(refused_send);

  Stream_t retained = zeltoffi_stream_retain(&s);
  EXPECT_EQ(retained.ptr, s.ptr);
  zeltoffi_stream_release(retained);
  zeltoffi_stream_release(s);
  EXPECT_TRUE(loopback_->take_commands().empty()) << "a closed stream asks nothing when released";
  // The host closes the accepting side's open stream by releasing it: one close reaches the link.
  Stream_t held = zeltoffi_stream_retain(&opened.stream);
  zeltoffi_stream_release(opened.stream);
  EXPECT_TRUE(loopback_->take_commands().empty()) << "still held";
  zeltoffi_stream_release(held);
  auto closes = loopback_->take_commands();
  ASSERT_EQ(closes.size(), 1u);
  auto* close = std::get_if<ConnectionCommand::Close>(&closes[0].kind);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->id, open_accepted_id);
  EXPECT_TRUE(close->reliable);
  zeltoffi_acceptor_release(acceptor);
  // This command still owns the stream of the connecting side, so it is dropped here as well.
  open_connected.reset();
  EXPECT_EQ(candidates.freed(), 1);  // the acceptor's candidate callback went with the acceptor
  EXPECT_EQ(results.freed(), 1);
}

TEST_F(DatastreamsC, ACallbackWithoutFunctionsIsReportedAndNeverCalled) {
  Probe candidates, results;
  BindResult_t bound = bind("chat", candidates);
  Acceptor_t acceptor = zeltoffi_bind_result_unwrap(bound);
  auto [connected, accepted] = pair(candidates, results, absent());
  StreamOpenResult_t writer = zeltoffi_stream_candidate_open_write_only(&connected, absent());
  SendHandle_t h = zeltoffi_stream_send_slice(&writer.stream, slice_ref_uint8_t{reinterpret_cast<const std::uint8_t*>("x"), 1});
  Probe p;
  // Capture brackets just this one call, so the text found must come from the registration.
  testing::internal::CaptureStderr();
  zeltoffi_send_handle_set_on_change(&h, BoxDynFnMut1_void_SendStatus_t{&p, nullptr, &free_probe}, false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Encountered invalid bit-pattern for field `.callback.call`"), std::string::npos) << err;
  EXPECT_TRUE(zeltoffi_send_handle_cancel(&h));
  EXPECT_TRUE(p.seen().empty());
  // The refused callback is not freed either, so its environment stays with the host.
  EXPECT_EQ(p.freed(), 0);
  zeltoffi_send_handle_release(h);
  zeltoffi_stream_release(writer.stream);
  zeltoffi_stream_candidate_release(connected);
  zeltoffi_stream_candidate_release(accepted);
  zeltoffi_acceptor_release(acceptor);
}

TEST(DatastreamsValues, KeysTopicsAndNames) {
  const std::string text = peer_key(5).to_string();
  auto parsed = zeltoffi_peer_pubkey_from_str(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  ASSERT_TRUE(parsed.present);
  FfiPeerPubkey_t* clone = zeltoffi_peer_pubkey_clone(parsed.key);
  EXPECT_EQ(take_text(zeltoffi_peer_pubkey_to_cstr(clone)), text);
  // The clone is a separate object: deleting it leaves the original valid, and each needs its own
  // delete.
  zeltoffi_peer_pubkey_delete(clone);
  zeltoffi_peer_pubkey_delete(parsed.key);
  for (std::string bad : {"", "nonsense", "pk!!!!", "PKAAAA"}) {
    auto r = zeltoffi_peer_pubkey_from_str(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size());
    EXPECT_FALSE(r.present) << bad;
    // A failed parse gives a null key, so there is nothing to delete.
    EXPECT_EQ(r.key, nullptr);
  }
  Topic_t t{};
  t.bytes[0] = 3;
  std::memcpy(t.bytes + 1, "abc", 3);
  EXPECT_EQ(topic_text(t), "abc");
  EXPECT_STREQ(zeltoffi_ZELTO_DEVELOPMENT_PROVIDER(), "__playgroundProvider");
}

TEST(DatastreamsValues, UnwrappingAnErrorEndsTheProcess) {
  ConnectionResult_t r{};
  r.ok = false;
  r.error = 1;
  // The call runs in a child process, so ending it does not stop the test run. The message is
  // matched against the child's stderr.
  EXPECT_DEATH((void)zeltoffi_connection_result_unwrap(r), "Called zeltoffi_connection_result_unwrap on an Err value");
}

TEST(DatastreamsInstance, WithoutTheOverlayTheEndpointIsUnavailable) {
  // Declared first so that the directory is removed last, after the instance using it has been
  // shut down and freed.
  test_support::TempDir root;
  slice_boxed_uint8_t def = zeltoffi_zelto_config_default();
  auto opened = zeltoffi_zelto_open_throws(slice_ref_uint8_t{def.ptr, def.len}, 0, root.path().c_str());
  // The open only borrows the config text, so the caller frees it, and does so before checking the
  // result.
  zelto_c_bytes_free(def);
  ASSERT_EQ(opened.error, nullptr);
  FfiResult_Endpoint_t r = zeltoffi_get_preview_datastreams(opened.value);
  ASSERT_NE(r.error, nullptr);
  EXPECT_EQ(zeltoffi_error_code(r.error), FFI_ERROR_CODE_TRANSPORT);
  // The description is a string of its own with its own free function. Freeing the error does not
  // replace that.
  char* text = zeltoffi_error_description(r.error);
  EXPECT_NE(std::string(text).find("network_enable_ovl"), std::string::npos) << text;
  zelto_c_string_free(text);
  zeltoffi_error_free(r.error);
  // Shut down first, then free: the pointer is still needed for the shutdown call.
  zelto_shutdown(opened.value);
  zelto_free(opened.value);
}

}  // namespace
}  // namespace zelto::ffi
