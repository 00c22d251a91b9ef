// Doc-sync sessions of two peers in one process, for the tests that follow a whole session from
// negotiation to convergence (tests/sync_sessions/) and for the benchmarks of the session driver:
//
//  - `VirtualPump`: the virtual clock of the test thread with everything on its runtime (stores,
//    session storages, sessions, carriers). It runs what is ready, lets the store's worker
//    threads answer, and moves time to the next timer only once nothing comes back.
//  - `DuplexCarrier`: what a replication channel is to two sessions: one ordered queue of frames
//    each way and one loop per side that races the session's readiness against arrivals, pulls
//    the next message when ready, and hands over every arrival. It can be cut (everything in
//    flight is lost, both loops end) and the sessions built again over the same storages.
//
// The carrier does not know the session type: anything with `becomes_ready()`,
// `get_next_message(limit)` and `receive_message(message)` in the shapes of the session driver
// is carried. Frames are the messages themselves unless a codec says how they are written (the
// replication message format of the peer layer, in the tests above that layer).
//
// The bodies of what is not a template are compiled once, in session_test_support.cc.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "configuration/host_test_support.h"
#include "logging/panic.h"
#include "metrics/exporter.h"
#include "metrics/handles.h"
#include "metrics/recorder.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "sync_docs/engine/doc_sync.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/session/doc_session.h"
#include "sync_docs/update/update_test_support.h"
#include "time/virtual_time.h"

namespace zelto::sync_docs::machine::testing {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- the virtual clock

class VirtualPump {
 public:
  VirtualPump() = default;
  VirtualPump(const VirtualPump&) = delete;
  VirtualPump& operator=(const VirtualPump&) = delete;

  time::VirtualTime& vt() { return vt_; }
  runtime::Handle handle() const { return vt_.handle(); }
  time::Instant now() const { return vt_.now(); }

  // Runs until `done` holds, and whether it did: gives up once `limit` of virtual time has passed,
  // once nothing has happened for `stall` of real time with no timer left, or after `real_limit`
  // of real time in all. `done` must not drive the runtime itself.
  bool until(const std::function<bool()>& done, time::Duration limit = 2h,
             std::chrono::milliseconds stall = 5s, std::chrono::milliseconds real_limit = 180s);

  // Lets `d` of virtual time pass with everything running meanwhile.
  void pass(time::Duration d);

  // Runs `task` to its end on the clock (a test's step that needs the runtime).
  template <class T>
  T run(runtime::Task<T> task) {
    configuration::test_host::Host::External e = external();
    auto h = handle().spawn("session_test_run", std::move(task));
    e.drive([&] { return h.is_finished(); });
    if (!h.is_finished()) zelto::panic("a step of a session test did not finish on the virtual clock");
    auto r = h.blocking_join();
    if (!r) zelto::panic("a step of a session test ended without a result");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // What a store side's host runs on (update::testing::Side's `on`).
  configuration::test_host::Host::External external();

 private:
  // How long the real world may stay quiet before only a timer can move things on (the runtime's
  // own workers answer within moments), and how long a blocking-pool job (a transaction, a file
  // write) may hold time still, however loaded the machine.
  static constexpr std::chrono::milliseconds kQuietWait{2};
  static constexpr std::chrono::milliseconds kBusyGrace{3000};
  time::VirtualTime vt_;
};

// ---------------------------------------------------------------- counters

// Every counter increment while it lives, by metric name (all labels together) and by full key
// ("name{label=value}"), from both peers of the process.
class Counters final : public metrics::MetricsExporter {
 public:
  static std::shared_ptr<Counters> install();
  ~Counters() override;
  void uninstall();

  std::uint64_t total(std::string_view name) const;
  std::uint64_t keyed(std::string_view key) const;
  std::map<std::string, std::uint64_t> keys_of(std::string_view name) const;

  void counter_increment(const metrics::MetricsCounter& c, std::uint64_t v) override;
  void counter_absolute(const metrics::MetricsCounter&, std::uint64_t) override {}
  void gauge_increment(const metrics::MetricsGauge&, double) override {}
  void gauge_decrement(const metrics::MetricsGauge&, double) override {}
  void gauge_set(const metrics::MetricsGauge&, double) override {}
  void histogram_record(const metrics::MetricsHistogram&, double) override {}

 private:
  Counters() = default;
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> by_name_;
  std::map<std::string, std::uint64_t> by_key_;
  metrics::ExporterRegistration registration_{};
};

// Installed for a scope.
class ScopedCounters {
 public:
  ScopedCounters() : c_(Counters::install()) {}
  ~ScopedCounters() { c_->uninstall(); }
  ScopedCounters(const ScopedCounters&) = delete;
  ScopedCounters& operator=(const ScopedCounters&) = delete;
  const Counters& operator*() const { return *c_; }
  const Counters* operator->() const { return c_.get(); }

 private:
  std::shared_ptr<Counters> c_;
};

// ---------------------------------------------------------------- the carrier

// How messages travel: `Message` is what the sessions speak, `Frame` what the carrier holds, and
// `doc` finds the doc-sync message in a message (none for messages of other machines). These
// frames are the doc-sync messages themselves.
struct MessageFrames {
  using Message = message::DocMessage;
  using Frame = message::DocMessage;
  explicit MessageFrames(protocol::ProtocolVersion) {}
  std::expected<Frame, std::string> encode(Message m) const { return m; }
  std::expected<Message, std::string> decode(Frame f) const { return f; }
  static const message::DocMessage* doc(const Message& m) { return &m; }
};

// What the carrier does with a message a side has just produced.
enum class Verdict : std::uint8_t {
  Deliver,
  Drop,  // lost on the way; the carrier goes on
  Cut,   // the connection goes down with it: nothing in flight arrives, both loops end
};

// How one side's loop is doing, and how it ended.
enum class LoopState : std::uint8_t { NotStarted, Busy, AwaitingReadiness, AwaitingMessage, Ended };

struct LoopEnd {
  std::string reason;  // "cut", "turn limit", "send error: ...", "receive error: ...", "frame error: ..."
  bool is_error() const { return reason.find("error") != std::string::npos; }
};

template <class Session, class Codec = MessageFrames>
class DuplexCarrier {
 public:
  struct Options {
    // The size limit handed to get_next_message.
    std::size_t size_limit = 16 * 1024;
    // Turns of one loop (messages sent or received, readiness answers) before it gives up.
    std::uint64_t max_turns = 50'000;
  };
  // Sees every message as it leaves side `from` (0 or 1), before it is written as a frame.
  using Observer = std::function<Verdict(int from, const message::DocMessage&)>;
  // Told of every doc-sync message a side has handled (received) or produced (sent), after the
  // call.
  struct Step {
    int side;
    bool sent;
    const message::DocMessage& message;
  };
  using Message = typename Codec::Message;
  using StepObserver = std::function<void(const Step&)>;

  struct Counts {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
    // Real time spent in the session calls that produced or took an Update chunk inside its file,
    // neither its first nor its last: the chunks whose cost is the driver's and the stream's (the
    // call that yields the first chunk also creates the file, the one that takes the last
    // integrates it).
    std::chrono::nanoseconds mid_file_send{};
    std::uint64_t mid_file_sends = 0;
    std::chrono::nanoseconds mid_file_receive{};
    std::uint64_t mid_file_receives = 0;
  };

  DuplexCarrier(runtime::Handle handle, Session& a, Session& b, protocol::ProtocolVersion version, Options options = {})
      : handle_(std::move(handle)), state_(std::make_shared<State>(a, b, version, options)) {}
  ~DuplexCarrier() {
    cut();
    // A loop still inside a session call keeps the shared state alive until it ends; the sessions
    // must outlive it, which the pump-until-ended of the owner sees to.
  }
  DuplexCarrier(const DuplexCarrier&) = delete;
  DuplexCarrier& operator=(const DuplexCarrier&) = delete;

  void observe(Observer o) { state_->observer = std::move(o); }
  void on_step(StepObserver o) { state_->step_observer = std::move(o); }

  void start() {
    for (int side : {0, 1}) {
      state_->loops[side].state = LoopState::Busy;
      joins_.push_back(handle_.spawn("session_test_carrier", loop(state_, side)));
    }
  }

  // Frames on their way to `to_side` wait (they arrive in order once let go): a test that needs
  // one side's message to arrive before the other's holds the other direction meanwhile.
  void hold(int to_side, bool held) {
    state_->queues[to_side].held = held;
    if (!held) state_->queues[to_side].arrived.notify();
  }

  // The connection goes down: frames in flight are lost, each loop ends once its current session
  // call returns (calls are never abandoned half-way, as a channel's task would not).
  void cut() { state_->cut_now("cut"); }

  bool ended() const {
    for (const auto& j : joins_) {
      if (!j.is_finished()) return false;
    }
    return true;
  }
  // Both loops wait (for readiness or for a message) and nothing is in flight.
  bool idle() const {
    for (int side : {0, 1}) {
      const auto s = state_->loops[side].state;
      if (s != LoopState::AwaitingReadiness && s != LoopState::AwaitingMessage) return false;
      if (!state_->queues[side].frames.empty()) return false;
    }
    return true;
  }
  LoopState state(int side) const { return state_->loops[side].state; }
  const std::optional<LoopEnd>& end(int side) const { return state_->loops[side].end; }
  const Counts& counts(int side) const { return state_->loops[side].counts; }
  std::size_t in_flight(int to_side) const { return state_->queues[to_side].frames.size(); }

 private:
  struct Queue {
    std::deque<typename Codec::Frame> frames;
    runtime::Notify arrived;
    bool held = false;
  };
  struct Loop {
    LoopState state = LoopState::NotStarted;
    std::optional<LoopEnd> end;
    Counts counts;
  };
  struct State {
    State(Session& a, Session& b, protocol::ProtocolVersion v, Options o)
        : sessions{&a, &b}, codec(v), options(o) {}
    Session* sessions[2];
    Codec codec;
    Options options;
    Observer observer;
    StepObserver step_observer;
    Queue queues[2];  // queues[i]: frames on their way to side i
    Loop loops[2];
    bool cut = false;

    void cut_now(const std::string& why) {
      if (cut) return;
      cut = true;
      for (int side : {0, 1}) {
        queues[side].frames.clear();
        queues[side].arrived.notify();
        if (!loops[side].end) loops[side].end = LoopEnd{why};
      }
    }
    void finish(int side, std::string why) {
      if (!loops[side].end) loops[side].end = LoopEnd{std::move(why)};
      loops[side].state = LoopState::Ended;
    }
  };

  // One side's loop, as a replication channel's task runs it.
  static runtime::Task<void> loop(std::shared_ptr<State> st, int me) {
    Session& session = *st->sessions[me];
    Queue& inbox = st->queues[me];
    Queue& outbox = st->queues[1 - me];
    Loop& self = st->loops[me];
    for (std::uint64_t turn = 0;; ++turn) {
      if (st->cut) break;
      if (turn >= st->options.max_turns) {
        st->cut_now("turn limit");
        break;
      }
      self.state = LoopState::Busy;
      if (!inbox.held && !inbox.frames.empty()) {
        auto frame = std::move(inbox.frames.front());
        inbox.frames.pop_front();
        auto decoded = st->codec.decode(std::move(frame));
        if (!decoded) {
          self.end = LoopEnd{"frame error: " + decoded.error()};
          st->cut_now("cut");
          break;
        }
        std::optional<message::DocMessage> copy;
        const message::DocMessage* doc = Codec::doc(*decoded);
        if (st->step_observer && doc) copy = *doc;
        const bool mid_file = doc != nullptr && is_mid_file(*doc);
        const auto began = std::chrono::steady_clock::now();
        auto handled = co_await session.receive_message(std::move(*decoded));
        if (mid_file) {
          self.counts.mid_file_receive += std::chrono::steady_clock::now() - began;
          ++self.counts.mid_file_receives;
        }
        ++self.counts.received;
        if (!handled) {
          self.end = LoopEnd{"receive error: " + describe(handled.error())};
          st->cut_now("cut");
          break;
        }
        if (copy) st->step_observer(Step{me, false, *copy});
        continue;
      }
      // A message that arrives first abandons the readiness wait; it is asked again afterwards.
      self.state = LoopState::AwaitingReadiness;
      auto ready = session.becomes_ready();
      auto arrival = inbox.arrived.wait();
      auto raced = co_await runtime::select(std::move(ready), std::move(arrival));
      if (st->cut) break;
      if (raced.index == 1 || !raced.first) continue;
      if (!*raced.first) {
        // Nothing the session waits for on its own: only a message can move it. One may be here
        // already: the race's abandoned arrival wait can have taken its wake-up with it.
        if (!inbox.held && !inbox.frames.empty()) continue;
        self.state = LoopState::AwaitingMessage;
        auto woken = inbox.arrived.wait();
        co_await std::move(woken);
        continue;
      }
      self.state = LoopState::Busy;
      const auto began = std::chrono::steady_clock::now();
      auto next = co_await session.get_next_message(st->options.size_limit);
      const auto took = std::chrono::steady_clock::now() - began;
      if (!next) {
        self.end = LoopEnd{"send error: " + describe(next.error())};
        st->cut_now("cut");
        break;
      }
      if (!*next) continue;
      Message m = std::move(**next);
      const message::DocMessage* doc = Codec::doc(m);
      if (doc != nullptr && is_mid_file(*doc)) {
        self.counts.mid_file_send += took;
        ++self.counts.mid_file_sends;
      }
      const Verdict verdict = st->observer && doc ? st->observer(me, *doc) : Verdict::Deliver;
      if (st->step_observer && doc) st->step_observer(Step{me, true, *doc});
      if (verdict == Verdict::Cut) {
        st->cut_now("cut");
        break;
      }
      if (verdict == Verdict::Drop || st->cut) {
        ++self.counts.dropped;
        continue;
      }
      auto frame = st->codec.encode(std::move(m));
      if (!frame) {
        self.end = LoopEnd{"frame error: " + frame.error()};
        st->cut_now("cut");
        break;
      }
      ++self.counts.sent;
      outbox.frames.push_back(std::move(*frame));
      outbox.arrived.notify();
    }
    st->finish(me, "cut");
  }

  static bool is_mid_file(const message::DocMessage& m) {
    const auto* u = m.get_if<message::UpdatePayload>();
    return u != nullptr && u->offset() > 0 && u->offset() + u->data().size() < u->total_size();
  }

  template <class E>
  static std::string describe(const E& e) {
    if constexpr (std::is_convertible_v<const E&, std::string>) {
      return std::string(e);
    } else if constexpr (requires { e.message(); }) {
      return std::string(e.message());
    } else if constexpr (requires { e.to_string(); }) {
      return std::string(e.to_string());
    } else {
      return "error";
    }
  }

  runtime::Handle handle_;
  std::shared_ptr<State> state_;
  std::vector<runtime::JoinHandle<void>> joins_;
};

// ---------------------------------------------------------------- the two peers

// One peer: the store side of the update tests (store, blob store, identity, registry, all on
// the pump's runtime), its local subscriptions and its doc-sync engine, whose session storages
// live under the side's replication root.
class Peer {
 public:
  Peer(VirtualPump& pump, std::string name, std::uint8_t seed, std::uint8_t remote_seed, std::filesystem::path dir = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Every document of `collection` for which the older-language `query` holds.
  void subscribe(std::string_view collection, std::string_view query = "true");

  // What a restart of the process sees: the engine, the store and the blob store opened again
  // from their files, with the subscriptions kept.
  void restart();

  // The pair's session storage, claimed for the time of `body` (no session may run meanwhile);
  // what `body` gave (false when the storage could not be had).
  template <class Body>
  bool with_storage(Body body) {
    return pump_.run([&]() -> runtime::Task<bool> {
      auto opened = co_await open_claimed();
      if (!opened) co_return false;
      const bool done = co_await body(*opened);
      co_return done;
    }());
  }
  // A write transaction on the pair's session metadata, as with_storage; whether it committed.
  template <class Body>
  bool with_metadata(Body body) {
    return with_storage([&](storage::ClaimedSessionStorage& claimed) -> runtime::Task<bool> {
      auto txn = co_await claimed.storage()->metadata()->write_transaction();
      if (!txn) co_return false;
      const bool written = co_await body(*txn);
      if (!written) co_return false;
      auto committed = co_await txn->commit();
      co_return committed.has_value();
    });
  }

  // The pair's storage, claimed (for a test that looks into it between sessions).
  runtime::Task<std::optional<storage::ClaimedSessionStorage>> open_claimed();

 private:
  // The pair's open storage: the cached one, or opened here under the claim lock, which is let go
  // on return (the claim that follows would otherwise wait for it forever).
  runtime::Task<std::optional<std::shared_ptr<storage::ClaimableSessionStorage>>> open_storage();

  void open_engine();

  VirtualPump& pump_;

 public:
  update::testing::Side side;
  std::shared_ptr<const local_subscriptions::DocSyncSubscriptions> subscriptions;
  std::optional<engine::DocSync> engine;
};

// What the carrier drives: the doc-sync session itself, on frames that are its messages. The
// tests above the peer layer put the unified session and the replication frames in its place.
struct DocSessionStack {
  using Session = session::DocSession;
  using Codec = MessageFrames;
  static Session wrap(session::DocSession s) { return s; }
  static const session::DocSession& doc_session(const Session& s) { return s; }
};

// Where a session stands, in words (for a failure report).
std::string describe(const Readiness& r);

// How a connection between the two peers is made.
struct ConnectOptions {
  protocol::ProtocolVersion version = protocol::kNewestProtocolVersion;
  protocol::CombinedFlags flags{};
  std::size_t size_limit = 16 * 1024;
  std::uint64_t max_turns = 50'000;
  // Each side's initial indices; random (the session's own generator) when unset.
  std::optional<std::uint64_t> first_index_a;
  std::optional<std::uint64_t> first_index_b;
};

// The doc-sync session of one side of a connection: over a new session context of `p`'s engine,
// with initial indices from `first` when given.
runtime::Task<std::expected<session::DocSession, std::string>> make_doc_session(
    Peer& p, ConnectOptions options, std::optional<std::uint64_t> first);

// Two peers A (seed 1) and B (seed 2) that allow each other everything, connected by a duplex
// carrier whenever a test says so. Under `dir` when given (a child process that works in it, or
// one that reopens what an earlier one left), else in temporary directories of their own.
template <class Stack = DocSessionStack>
class SessionPair {
 public:
  using Session = typename Stack::Session;
  using Carrier = DuplexCarrier<Session, typename Stack::Codec>;

  explicit SessionPair(VirtualPump& pump, const std::filesystem::path& dir = {})
      : pump(pump), a(pump, "a", 1, 2, dir.empty() ? dir : dir / "a"), b(pump, "b", 2, 1, dir.empty() ? dir : dir / "b") {
    a.side.identity->set_peer_permission(b.side.id, update::testing::everything());
    b.side.identity->set_peer_permission(a.side.id, update::testing::everything());
  }
  ~SessionPair() { disconnect(); }
  SessionPair(const SessionPair&) = delete;
  SessionPair& operator=(const SessionPair&) = delete;

  Peer& peer(int side) { return side == 0 ? a : b; }

  // Both sessions made over new contexts and the carrier started; whether both were made (else
  // `connect_error` says why, and nothing runs).
  bool connect(ConnectOptions options = {}) {
    disconnect();
    connect_error.clear();
    for (int side : {0, 1}) {
      const auto first = side == 0 ? options.first_index_a : options.first_index_b;
      auto made = pump.run(make_doc_session(peer(side), options, first));
      if (!made) {
        connect_error = std::string(side == 0 ? "a: " : "b: ") + made.error();
        sessions[0].reset();
        sessions[1].reset();
        return false;
      }
      sessions[side].emplace(Stack::wrap(std::move(*made)));
    }
    typename Carrier::Options o;
    o.size_limit = options.size_limit;
    o.max_turns = options.max_turns;
    carrier.emplace(pump.handle(), *sessions[0], *sessions[1], options.version, o);
    carrier->start();
    return true;
  }

  // The connection cut, both loops ended, both sessions dropped (their claims let go).
  void disconnect() {
    if (carrier) {
      carrier->cut();
      if (!pump.until([&] { return carrier->ended(); }, 10min)) {
        zelto::panic("a session test's carrier loops did not end after the cut");
      }
      carrier.reset();
    }
    sessions[0].reset();
    sessions[1].reset();
  }

  // Runs until both loops wait with nothing in flight and no timer is due within `horizon`, and
  // that lasts while the stores' threads get their moment; whether it came to that within
  // `limit` of virtual time.
  bool settle(time::Duration limit = 30min, time::Duration horizon = 10min) {
    const time::Instant give_up = pump.now() + limit;
    auto idle = [&] { return carrier && carrier->idle(); };
    auto sent = [&] { return carrier->counts(0).sent + carrier->counts(1).sent; };
    for (int round = 0; round < 1000; ++round) {
      const time::Instant now = pump.now();
      if (give_up < now) return false;
      if (!pump.until(idle, give_up - now)) return false;
      // Both loops wait. The stores' maintenance timers tick on regardless, so quiet means: a
      // horizon of virtual time passes (every session deadline is shorter) and nobody sends.
      const std::uint64_t before = sent();
      pump.pass(horizon);
      if (idle() && sent() == before) return true;
    }
    return false;
  }

  // Where each side's loop and machine stand, for a failure report.
  std::string describe_sessions() const {
    static constexpr const char* kLoop[] = {"not started", "busy", "awaiting readiness", "awaiting a message", "ended"};
    std::string out;
    for (int side : {0, 1}) {
      out += side == 0 ? "a: " : "b: ";
      if (carrier) {
        out += std::string("loop ") + kLoop[static_cast<int>(carrier->state(side))] + ", " +
               std::to_string(carrier->in_flight(side)) + " frames on the way; ";
      }
      if (sessions[side]) {
        const session::DocSession& d = Stack::doc_session(*sessions[side]);
        out += describe(d.readiness()) + "; " + d.debug();
      }
      out += "\n";
    }
    return out;
  }

  // The live documents of both stores, equal.
  bool converged(const std::vector<std::string>& collections) {
    return a.side.dump(collections) == b.side.dump(collections);
  }

  VirtualPump& pump;
  Peer a;
  Peer b;
  std::optional<Session> sessions[2];
  std::optional<Carrier> carrier;
  std::string connect_error;
};

}  // namespace zelto::sync_docs::machine::testing
