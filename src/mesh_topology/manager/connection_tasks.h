// The tasks a connection manager runs for its connections (connect, finalize, run the
// established connection), what each is handed, what each ends with, and how each reports its
// end: on the manager's one completion channel, in the order the ends happen. The harvest
// drains that channel; nothing looks for a finished task in its set. The sets only own the
// tasks, so that dropping them stops what still runs.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/peer_pubkey.h"
#include "mesh_topology/manager/connection_states.h"
#include "mesh_topology/manager/presence_events.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "time/instant.h"
#include "transports/announce/announce.h"
#include "transports/connect/capacity.h"
#include "transports/transport/interfaces.h"

namespace zelto::mesh_topology::manager {

// What a connect task ends with: the ready connection, or why the transport could not open it.
struct ConnectOutcome {
  transports::ConnectionId id;
  OutboundAttempt attempt;
  std::expected<transports::PeerConnection, transports::ConnectError> result;
};


// What a running connection ends with.
struct DisconnectOutcome {
  bool is_permanent_failure = false;
  DisconnectReason reason = DisconnectReason::Unknown;
};

// What the physical-connection task is handed besides the secured link.
struct PhyConnData {
  transports::ConnectionId id;
  transports::ConnectionRole role = transports::ConnectionRole::Client;
  transports::TransportSettings settings;
  transports::SharedDisconnectReason disconnect_reason;
  transports::SharedFlag closed_locally;
  std::unique_ptr<transports::PeerConnectionExtra> extra;
  // The transport's close, awaited (within its allowance) once the connection has ended.
  runtime::Task<void> close_signal = transports::completed_close_signal();
};

// A started physical connection: releasing the handle makes it close; the future completes when
// it has ended.
struct RunningConnection {
  std::shared_ptr<void> handle;
  runtime::Task<DisconnectOutcome> ended;
};

// Starts the physical-connection task of a secured link; nothing when the instance is closing.
using PhyConnBuilder =
    std::function<std::optional<RunningConnection>(transports::SecuredConnection secured, PhyConnData data)>;

struct Finalized {
  RunningConnection connection;
  // What the two sides learned of each other: the remote key and its hello announce.
  transports::LegacySecurityContext context;
  std::optional<transports::CapacityToken> token;
  // Announce the connection to the presence subsystem once it is established.
  std::vector<PresenceEvent> events;
};

// What a finalizing task ends with.
struct FinalizeOutcome {
  transports::ConnectionId id;
  FinalizingOrigin origin;
  std::expected<Finalized, transports::ConnectError> result;
};


// What an established-connection task ends with: its connection's end.
struct EstablishedOutcome {
  transports::ConnectionId id;
  bool is_permanent_failure = false;
  DisconnectReason reason = DisconnectReason::Unknown;
};

// A connect or finalizing task went before it finished (aborted, or its set dropped): its drop
// guard names the connection and the attempt, so that the set-up record it leaves is cleaned up.
struct SetupTaskStopped {
  enum class Stage { Connect, Finalize };
  transports::ConnectionId id;
  // Absent for an inbound connection, which has no record while it finalizes.
  std::optional<OutboundAttempt> attempt;
  Stage stage = Stage::Connect;
};

// An established-connection task went before its connection's end: its drop guard names it.
struct EstablishedTaskStopped {
  transports::ConnectionId id;
};

// One finished task's outcome, taken once: by the harvest, which hears of it on the completion
// channel, or by whoever joins the task in its set directly.
template <class Outcome>
class OutcomeSlot {
 public:
  void put(Outcome outcome) {
    std::lock_guard lk(mu_);
    value_.emplace(std::move(outcome));
  }
  std::optional<Outcome> take() {
    std::lock_guard lk(mu_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<Outcome> value_;
};

template <class Outcome>
using Reported = std::shared_ptr<OutcomeSlot<Outcome>>;

// What a connection's task says on the completion channel when it ends.
using ConnectionReport = std::variant<Reported<ConnectOutcome>, Reported<FinalizeOutcome>, EstablishedOutcome,
                                      SetupTaskStopped, EstablishedTaskStopped>;
using ReportSender = runtime::mpsc::Sender<ConnectionReport>;
using ReportReceiver = runtime::mpsc::Receiver<ConnectionReport>;

// The connect or the finalizing tasks of one manager. Each task's outcome is reported on the
// completion channel the moment the task ends, and the manager is told to look.
template <class Outcome>
class ReportingTaskSet {
 public:
  ReportingTaskSet(runtime::Handle rt, std::string name, ReportSender reports, std::function<void()> notifier)
      : tasks_(std::move(rt), std::move(name)), reports_(std::move(reports)), notifier_(std::move(notifier)) {}

  runtime::AbortHandle spawn(runtime::Task<Outcome> task) {
    return tasks_.spawn(report_when_done(std::move(task), reports_, notifier_));
  }

  // For a joiner of its own (tests): the next finished task's outcome that the harvest has not
  // taken, or the join error of a task that went early; nothing once the set is empty.
  runtime::Task<std::optional<std::expected<Outcome, runtime::JoinError>>> join_next() {
    for (;;) {
      auto joined = co_await tasks_.join_next();
      if (!joined) co_return std::nullopt;
      if (!joined->has_value()) co_return std::unexpected(std::move(joined->error()));
      if (auto outcome = (**joined)->take()) co_return std::move(*outcome);
    }
  }

  // The set keeps a shell of each finished task until it is joined; their outcomes have
  // travelled on the channel already, so the harvest lets the shells go.
  void release_finished() {
    while (tasks_.try_join_next()) {
    }
  }

 private:
  static runtime::Task<Reported<Outcome>> report_when_done(runtime::Task<Outcome> task, ReportSender reports,
                                                           std::function<void()> notifier) {
    auto slot = std::make_shared<OutcomeSlot<Outcome>>();
    slot->put(co_await std::move(task));
    (void)reports.try_send(ConnectionReport{slot});  // unbounded: fails only when the manager is gone
    if (notifier) notifier();
    co_return slot;
  }

  runtime::TaskSet<Reported<Outcome>> tasks_;
  ReportSender reports_;
  std::function<void()> notifier_;
};

// The one channel all of a manager's connection tasks report on; the manager holds the receiver.
struct CompletionChannel {
  CompletionChannel() : CompletionChannel(runtime::mpsc::unbounded_channel<ConnectionReport>()) {}
  ReportSender tx;
  ReportReceiver rx;

 private:
  explicit CompletionChannel(std::pair<ReportSender, ReportReceiver> ends)
      : tx(std::move(ends.first)), rx(std::move(ends.second)) {}
};

using ConnectTaskSet = ReportingTaskSet<ConnectOutcome>;
using FinalizingTaskSet = ReportingTaskSet<FinalizeOutcome>;

// The established-connection tasks, and the sender their ends and their drop guards report on.
struct EstablishedTaskSet {
  EstablishedTaskSet(runtime::Handle rt, std::string name, ReportSender reports)
      : tasks(std::move(rt), std::move(name)), ended_tx(std::move(reports)) {}
  runtime::TaskSet<void> tasks;
  ReportSender ended_tx;

  // As ReportingTaskSet::release_finished.
  void release_finished() {
    while (tasks.try_join_next()) {
    }
  }
};

}  // namespace zelto::mesh_topology::manager
