// Two instances in one process, opened and driven as a host drives its own (the wiring the
// tests and benchmarks of two instances share): each a core
// (core/zelto_core.h) on a runtime of its own, in its own temporary directory, with one shared
// application key, a sync subscription of one collection and a TCP listener on loopback; B dials
// A by address (`connect.tcp_servers`); sync starts and stops through the transport state
// machine, statements run through the session. One instance alone (NetnsInstance) may run inside
// a network namespace, for the tests and benchmarks of the overlay between namespaces.
//
// They run on real time: the instance blocks in place (the directory lock, the store's
// semaphores), which only a multi-thread runtime allows, and the virtual clock drives a
// current-thread runtime alone. Every wait is bounded and ends early on what it waits for: a
// task's end, or a commit on either side's store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/transport_sync/transport_sync.h"
#include "core/zelto_core.h"
#include "base/peer_pubkey.h"
#include "peer/attachments/attachments.h"
#include "peer/remote_query/messages.h"
#include "types/ids/transport_config.h"
#include "utils/task_executor.h"
#include "logging/panic.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "time/instant.h"
#include "types/value/value.h"

namespace zelto::core::two_instances {

// The collection both instances write and subscribe to.
inline constexpr std::string_view kCollection = "docs";
// The app id of the online road.
inline constexpr std::string_view kOnlineAppId = "6f1c5a52-6d0e-4a44-9c3b-2f8e4d7a9b10";

// How the two find each other: B dials A's loopback listener by address, or both listen on every
// interface and find each other by multicast discovery on the LAN, with no address configured
// (only inside a network namespace of the test's own: the advertisements go to every interface
// but loopback).
// Or A serves sync WebSockets on its HTTP listener and B connects to its WebSocket URL; with
// OnlineWebSocket, A (the offline playground) serves its local authentication routes there too,
// and B is an online playground whose authentication URL is A's listener: B logs in to A, and
// its token from A is what A checks when B connects.
enum class Finding { Dial, LanMulticast, WebSocket, OnlineWebSocket };

// Who B is: a peer of A's application, or a server-side peer holding the wildcard app identity,
// whose remote queries A serves (with Finding::WebSocket, see as_server_side).
enum class Role { Peer, ServerSide };

// How an instance of these tests is configured, opened and started.
namespace wiring {
// A listener on loopback at `port` (0: the kernel's choice), no LAN discovery, and the address
// to dial.
types::TransportConfig transports(std::uint16_t port, std::optional<std::string> dial);
// An HTTP listener on loopback at `port` serving sync WebSockets (0: none), no TCP listener, no
// LAN discovery, and the WebSocket URL to connect to.
types::TransportConfig websocket_transports(std::uint16_t port, std::optional<std::string> url);
// A core opened as the C interface opens it, its transport machine wired.
runtime::Task<std::expected<core::ZeltoCore, core::Error>> open_wired(utils::TaskExecutor executor,
                                                                      core::ZeltoConfig config,
                                                                      std::filesystem::path root);
// Why sync did not start, or nothing when it did.
runtime::Task<std::optional<std::string>> start(std::shared_ptr<core::transport_sync::SharedTransportSync> machine);
// Subscribes the instance's sync to every document of the collection; panics when it cannot.
void subscribe(core::ZeltoCore& core);
// One statement with named arguments through the session; its error's text when it failed.
runtime::Task<std::expected<void, std::string>> run_statement(const core::session::Session& session, std::string text,
                                                              types::Value::Object arguments);
// The rows of a statement through the session, in result order, each as its value object.
runtime::Task<std::expected<std::vector<types::Value::Object>, std::string>> select_rows(
    const core::session::Session& session, std::string text);
// Every document of the collection, each as its JSON text.
runtime::Task<std::expected<std::set<std::string>, std::string>> select_all(const core::session::Session& session);
// How many documents the collection holds.
runtime::Task<std::expected<std::uint64_t, std::string>> count_all(const core::session::Session& session);
// The statements that insert `documents` documents "d-0", "d-1", ... into the collection, each
// with a body of `body_bytes`, `per_statement` a statement.
std::vector<std::string> bulk_inserts(int documents, std::size_t body_bytes, int per_statement);
// How many documents the collection holds once it holds at least `want`, waiting on the store's
// commits and the instance's clock; what it held when `limit` passed otherwise.
runtime::Task<std::uint64_t> count_reaches(core::ZeltoCore& core, std::uint64_t want, time::Duration limit);
// A loopback port nothing listens on now.
std::uint16_t free_loopback_port();
// The application key every instance of this process opens with, made at the first call. A child
// process whose instances must meet its parent's sets it, before it opens any, to the one it is
// given.
std::vector<std::uint8_t>& application_key();
// The configuration of an instance in `dir`, with the application key every instance shares.
core::ZeltoConfig config_in(std::filesystem::path dir);
// The identity of a server-side peer: the offline playground's for the wildcard app. It meets a
// device on the WebSocket road, which both sides' playground credentials open (on the TCP road,
// a dialler checks that the other's certificate names its own app, which a device's never does).
void as_server_side(core::ZeltoConfig& config);
// The one peer `core` is connected to, once it is, waiting at most `limit` on the instance's
// clock; nothing when it was connected to none, or to several, by then.
runtime::Task<std::optional<base::PeerPubkey>> connected_peer(const core::ZeltoCore& core, time::Duration limit);
// The request of a remote query of `text` with no arguments, bounded by `limit` at the serving peer.
peer::remote_query::ServiceRequest remote_request(std::string text,
                                                  time::Duration limit = std::chrono::seconds(30));
// One remote query from `core` to `peer` as peer/remote_query/requester.h sends it: the request's
// payload (write_request for CBOR, or any bytes a test makes).
runtime::Task<std::expected<peer::remote_query::ServiceResponse, std::string>> ask_peer(
    const core::ZeltoCore& core, base::PeerPubkey peer, std::vector<std::uint8_t> payload);
// The overlay on beside the UDP transport on `udp_port`, and each of `neighbours` (an address)
// named by URL as a peer to dial on that port.
void overlay_over_udp(core::ZeltoConfig& config, std::uint16_t udp_port, const std::vector<std::string>& neighbours);
// The UDP transport's listener alone: no TCP listener, no discovery on the LAN.
types::TransportConfig udp_transports();
// The AWDL transport alone: no TCP listener, no discovery on the LAN.
types::TransportConfig awdl_transports();
// A TCP listener on every address of both families at a port the kernel picks, DNS-SD discovery
// on the LAN (no multicast discovery), and no address to dial.
types::TransportConfig lan_dns_sd_transports();
// The port of the instance's TCP listener, or nothing while none runs.
runtime::Task<std::optional<std::uint16_t>> listening_port(const core::ZeltoCore& core);
// A runtime of two workers for one instance. With `netns_pid`, every thread of it lives in that
// process's network namespace (threads take theirs from the thread that starts them), so the
// instance's sockets and interface listing are that namespace's.
runtime::Runtime instance_runtime(std::optional<int> netns_pid = std::nullopt);

// Runs `task`, then tells `ended`, however the task ended.
template <class T>
runtime::Task<T> signalling(runtime::Task<T> task, std::promise<void> ended) {
  struct Tell {
    std::promise<void> p;
    ~Tell() { p.set_value(); }
  } tell{std::move(ended)};
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    co_return co_await std::move(task);
  }
}

// Runs `task` on `rt` to its end; panics when it does not end within `limit` (a hung instance
// leaves nothing to go on with).
template <class T>
T run_bounded(const runtime::Runtime& rt, runtime::Task<T> task, std::chrono::milliseconds limit) {
  std::promise<void> ended;
  std::future<void> ending = ended.get_future();
  auto h = rt.handle().spawn("instance_run", signalling(std::move(task), std::move(ended)));
  if (ending.wait_for(limit) != std::future_status::ready) zelto::panic("a task of an instance did not end in time");
  auto r = h.blocking_join();
  if (!r) zelto::panic("a task of an instance did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
}  // namespace wiring

// A fresh directory under the system's temporary directory, removed with what it holds. (Not the
// tests' own temporary directory, which needs the test framework: a benchmark built without the
// tests opens its instances here too.)
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// One instance in a scratch directory of its own, on a runtime of its own whose threads all live
// in one network namespace: its sockets and interface listing are that namespace's.
class NetnsInstance {
 public:
  // `name`: the scratch directory's prefix. `netns_pid`: a process whose network namespace the
  // instance runs in; none for this process's. `configure` changes the configuration of
  // config_in before the instance opens with it.
  NetnsInstance(std::string_view name, std::optional<int> netns_pid,
                const std::function<void(core::ZeltoConfig&)>& configure = {});
  ~NetnsInstance();
  NetnsInstance(const NetnsInstance&) = delete;
  NetnsInstance& operator=(const NetnsInstance&) = delete;

  // Sets the transports and starts sync; panics when sync does not start.
  void start_sync(const types::TransportConfig& config);
  void start_udp() { start_sync(wiring::udp_transports()); }

  core::ZeltoCore& core() { return *core_; }
  const core::ZeltoCore& core() const { return *core_; }
  // The transports diagnostics, as the C interface hands them to the host.
  std::string diagnostics() { return run(core_->transports_diagnostics()); }

  // Runs `task` on this instance's runtime to its end; panics when it does not end in `limit`.
  template <class T>
  T run(runtime::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wiring::run_bounded(rt_, std::move(task), limit);
  }

 private:
  ScratchDir dir_;
  runtime::Runtime rt_;
  std::optional<core::ZeltoCore> core_;
};

// What the attachment store hands a host once an attachment it resolves is complete.
class AttachmentFetch {
 public:
  // The complete attachment, or nothing when it was not complete within `limit` (real time).
  std::optional<peer::attachments::AttachmentHandle> wait(std::chrono::milliseconds limit);
  // What resolve_attachment calls with each status; it holds `self` as long as the store does.
  static peer::attachments::ResolveCallback callback(std::shared_ptr<AttachmentFetch> self);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<peer::attachments::AttachmentHandle> done_;
};

// The commits of the stores of several instances, counted as they happen: what the waits of
// the tests' instances end on.
class CommitWatch {
 public:
  CommitWatch() = default;
  // Stops counting (the stores' broadcasts end only when the stores close).
  ~CommitWatch();
  CommitWatch(const CommitWatch&) = delete;
  CommitWatch& operator=(const CommitWatch&) = delete;

  // Ends every count; what has been counted stays.
  void stop();
  // Counts the commits of `core`'s store, on `rt`, until the store closes; panics when the store
  // is gone.
  void watch(const runtime::Runtime& rt, core::ZeltoCore& core);

  // Waits until `condition` holds, asking again after each commit, or until `limit` passed;
  // whether it held.
  template <class Condition>
  bool wait_until(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::uint64_t seen = commits();
      if (condition()) return true;
      std::unique_lock lock(mutex_);
      if (!committed_.wait_until(lock, deadline, [&] { return commits_ != seen; })) return false;
    }
  }
  // Whether any watched store commits a transaction within `limit`.
  bool commit_within(std::chrono::milliseconds limit);

 private:
  std::uint64_t commits() {
    std::lock_guard lock(mutex_);
    return commits_;
  }

  std::mutex mutex_;
  std::condition_variable committed_;
  std::uint64_t commits_ = 0;
  std::vector<runtime::JoinHandle<void>> watchers_;
};

class Instances {
 public:
  // Opens both, subscribes both, starts A's listener and then B's sync (towards A when B dials);
  // panics when any of it fails (nothing of a test could go on).
  explicit Instances(Finding finding = Finding::Dial, Role b_role = Role::Peer);
  ~Instances();
  Instances(const Instances&) = delete;
  Instances& operator=(const Instances&) = delete;

  // One statement with named arguments on one side; its error's text when it failed.
  std::expected<void, std::string> execute(bool b, std::string text, types::Value::Object arguments = {});
  // Every document of the collection on one side, each as its JSON text.
  std::set<std::string> documents(bool b);
  // How many documents the collection holds on one side. What a test polls while a sync runs: a
  // read of every document holds one of the side's two workers for as long as it takes.
  std::uint64_t document_count(bool b);

  // Closes one side and opens it again in its directory, subscribed and syncing as before; how
  // long the close took.
  std::chrono::steady_clock::duration reopen(bool b);

  // One side's transports diagnostics, as the C interface hands them to the host.
  std::string transports_diagnostics(bool b) { return run(b, at(b).transports_diagnostics()); }

  // One side's core, for tests that reach into its peer.
  core::ZeltoCore& core(bool b) { return at(b); }

  void stop_sync(bool b);
  void start_sync(bool b);
  bool is_sync_active(bool b);

  // Waits until `condition` holds, asking again after each commit on either side, or until
  // `limit` passed; whether it held.
  template <class Condition>
  bool wait_until(Condition condition, std::chrono::milliseconds limit) {
    return commits_.wait_until(std::move(condition), limit);
  }
  // Whether either side commits a transaction within `limit`.
  bool commit_within(std::chrono::milliseconds limit) { return commits_.commit_within(limit); }

  // Runs `task` on one side's runtime to its end; panics when it does not end within `limit`
  // (a hung instance leaves nothing to go on with).
  template <class T>
  T run(bool b, runtime::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wiring::run_bounded(runtime_of(b), std::move(task), limit);
  }

 private:
  core::ZeltoCore open(bool b);
  // Starts one side's sync: A listening on `port_`, B dialling it.
  void start_transports(bool b);
  core::ZeltoCore& at(bool b) { return b ? *b_ : *a_; }
  runtime::Runtime& runtime_of(bool b) { return b ? rt_b_ : rt_a_; }

  // Counts the commits of one side's store until the store closes.
  void watch_commits(bool b) { commits_.watch(runtime_of(b), at(b)); }

  ScratchDir root_{"two-instances"};
  runtime::Runtime rt_a_ = wiring::instance_runtime();
  runtime::Runtime rt_b_ = wiring::instance_runtime();
  std::optional<core::ZeltoCore> a_;
  std::optional<core::ZeltoCore> b_;
  CommitWatch commits_;
  std::uint16_t port_ = 0;
  Finding finding_ = Finding::Dial;
  Role b_role_ = Role::Peer;
};

}  // namespace zelto::core::two_instances
