// The record of one request: what it is, where it is, how long each phase took, what it produced
// and one profile per running plan node. It is shared by the evaluating task, the operators, the
// request monitor, the request listings, the history and the cancel path, and renders itself as
// the one value object they all show.
//
// Two reader-writer locks, never held together: one for the state, one for everything else that
// changes. Fields fixed at creation take no lock. A statement takes them a few dozen times and
// each hold lasts a few instructions, so they are the runtime's short locks; nothing that holds
// one takes it again.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "runtime/short_rw_lock.h"
#include "time/instant.h"
#include "types/value/value.h"
#include "zql/access/collection_access.h"
#include "zql/errors.h"
#include "zql/plan/run_statistics.h"

namespace zelto::zql::resolver {
struct Statement;
}
namespace zelto::zql::plan {
class PlanOperator;
}
namespace zelto::zql::request {
struct ExecuteResponse;
}

namespace zelto::zql::request {

// Nanoseconds of the monotonic clock since a mark taken on first use in the process.
// The request id as evaluation reports it: 36 lower-case hexadecimal characters with hyphens.
std::string format_request_id(const std::array<std::uint8_t, 16>& uuid);

std::uint64_t now_nanos();

// The profile of one plan node in one request. Operators touch it for every item, so everything
// is a lock-free atomic; only the node's own operator moves its phase.
class OpProfileData {
 public:
  // What the operator is doing; the time between two switches goes to the phase that ends.
  enum class Phase : std::uint8_t { Idle = 0, Executing = 1, Receiving = 2, Sending = 3, StoreExecuting = 4 };

  OpProfileData();

  std::atomic<std::uint64_t> documents_in{0};
  std::atomic<std::uint64_t> documents_out{0};
  std::atomic<std::uint64_t> documents_skipped{0};
  std::atomic<std::uint64_t> budget_yields{0};
  // Rows whose condition failed to evaluate and that were therefore treated as not matching.
  std::atomic<std::uint64_t> evaluation_errors{0};

  void set_sender_yields(std::uint64_t n) noexcept { sender_yields_.store(n, std::memory_order_relaxed); }
  void set_receiver_yields(std::uint64_t n) noexcept { receiver_yields_.store(n, std::memory_order_relaxed); }
  void set_heartbeat_yields(std::uint64_t n) noexcept { heartbeat_yields_.store(n, std::memory_order_relaxed); }

  void set_idle() noexcept { switch_to(Phase::Idle); }
  void set_executing() noexcept { switch_to(Phase::Executing); }
  void set_receiving() noexcept { switch_to(Phase::Receiving); }
  void set_sending() noexcept { switch_to(Phase::Sending); }
  void set_store_executing() noexcept { switch_to(Phase::StoreExecuting); }

  std::uint64_t out_docs() const noexcept { return documents_out.load(std::memory_order_relaxed); }

  // {"documentsIn", "documentsOut", "documentsSkipped", "yields": {"budget", "sender", "receiver",
  // "heartbeat"}, "phaseTimes": {"exec", "recv", "send", "stor"}}, each only when not 0, times in
  // nanoseconds; the running phase counts up to the moment of the call. "evaluationErrors" when
  // any evaluation failure was swallowed.
  types::Value to_value_object() const;

 private:
  static constexpr std::size_t kPhases = 5;

  void switch_to(Phase next) noexcept;

  std::atomic<std::uint64_t> sender_yields_{0};
  std::atomic<std::uint64_t> receiver_yields_{0};
  std::atomic<std::uint64_t> heartbeat_yields_{0};
  std::atomic<std::uint8_t> phase_{0};
  std::array<std::atomic<std::uint64_t>, kPhases> phase_times_{};
  std::atomic<std::uint64_t> last_mark_;
};

// The request on another node that caused this one.
struct RequestParent {
  RequestParent(std::string id_, std::string server_id_) : id(std::move(id_)), server_id(std::move(server_id_)) {}
  std::string id;
  std::string server_id;
  friend bool operator==(const RequestParent&, const RequestParent&) = default;
};

enum class RequestState : std::uint8_t {
  Instantiated = 0,
  Parsing = 1,
  Planning = 2,
  Executing = 3,
  Stopping = 4,
  Completed = 5,
  Failed = 6,
  Stopped = 7,
  Waiting = 8,
};
// "instantiated", "parsing", ... as the record renders the state.
std::string_view state_name(RequestState state) noexcept;

class Request final : public plan::RunStatistics {
 public:
  using Uuid = std::array<std::uint8_t, 16>;
  using Arguments = types::Value::Object;
  using Directives = types::Value::Object;
  // Stops the plan's operator tree.
  // Move-only: a handle holding a shared pointer then fits in place, where a std::function would
  // allocate for it.
  using StopHandle = std::move_only_function<void()>;

  // Texts longer than this are cut in the rendering.
  static constexpr std::size_t kMaxRenderedText = 10240;
  // What the rendering shows in place of each argument's value.
  static constexpr std::string_view kRedacted = "[REDACTED]";

  // A new record. An empty database id is replaced by a random one (logged). The arguments are
  // kept only when there are any.
  static std::shared_ptr<Request> create(std::shared_ptr<const std::string> server_id, std::string_view database_id,
                                         std::string_view text, const Arguments& arguments,
                                         std::string_view request_type, std::optional<RequestParent> parent,
                                         std::optional<Directives> directives, std::uint64_t feature_flags);
  // The same for the engine's own road, which copies nothing it already holds: the database id
  // shared with the store access, the text and the record of the arguments taken over.
  static std::shared_ptr<Request> create(std::shared_ptr<const std::string> server_id,
                                         std::shared_ptr<const std::string> database_id, std::string text,
                                         Arguments arguments, std::string_view request_type,
                                         std::optional<RequestParent> parent, std::optional<Directives> directives,
                                         std::uint64_t feature_flags);

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const Uuid& id() const noexcept { return id_; }
  // The id as lower-case hyphenated text.
  std::string id_text() const;
  const std::string& database_id() const noexcept { return *database_id_; }
  const std::shared_ptr<const std::string>& shared_database_id() const noexcept { return database_id_; }
  const std::string& text() const noexcept { return text_; }
  const std::string& request_type() const noexcept { return request_type_; }
  // The wall-clock time the request was made, in milliseconds, and as local RFC 3339 text.
  std::int64_t start_millis() const noexcept { return start_millis_; }
  std::string start_time() const;
  const std::optional<RequestParent>& parent() const noexcept { return parent_; }
  const std::shared_ptr<const std::string>& server_id() const noexcept { return server_id_; }
  const std::optional<Arguments>& arguments() const noexcept { return arguments_; }
  std::uint64_t feature_flags() const noexcept { return feature_flags_; }
  // Nanoseconds since creation.
  std::uint64_t elapsed() const;

  void set_state(RequestState state);
  RequestState get_state() const;

  void set_statement(std::shared_ptr<const resolver::Statement> statement);
  std::shared_ptr<const resolver::Statement> get_statement() const;
  // The statement kind name: "select", "mutation", "explain", ...
  void set_subtype(std::string_view query_type);
  std::optional<std::string> query_type() const;
  // Whether the kind name is set and is `kind`, read in place.
  bool query_type_is(std::string_view kind) const;
  void set_directives(std::optional<Directives> directives);
  std::optional<Directives> directives() const;
  // Whether the directive `name` is given as the boolean true, read in place.
  bool directive_is_true(std::string_view name) const;
  void set_parse_time(std::uint64_t nanos);
  // What resolving the text settles, under one hold of the record lock: the directives (kept as
  // they are when none are given), the parse time, the statement and its kind name.
  void set_resolved(std::optional<Directives> directives, std::uint64_t parse_nanos,
                    std::shared_ptr<const resolver::Statement> statement, std::string_view query_type);
  void set_plan_time(std::uint64_t nanos);
  void set_wait_time(std::uint64_t nanos);
  void set_plan(std::shared_ptr<const plan::PlanOperator> plan);
  std::shared_ptr<const plan::PlanOperator> plan() const;
  void set_qualifier(std::string qualifier);
  std::string qualifier() const;
  bool has_qualifier() const;

  // Replaces the stop handle (an empty one clears it).
  void set_stop(StopHandle handle);
  // Takes the stop handle and invokes it under the state lock, moving "executing" to "stopping".
  // False when there was none (never set, cleared, or taken by an earlier stop).
  bool stop();

  // Records a failure: the engine's own error as it is, any other error by its text as a store
  // failure. Replaces an earlier error.
  void fail(errors::Error error);
  template <class E>
    requires(!std::convertible_to<E, errors::Error>) && requires(const E& e) {
      { e.message() } -> std::convertible_to<std::string>;
    }
  void fail(const E& store_error) {
    fail(errors::Error::store_failure(errors::Error::StoreFailure::Other, std::string(store_error.message())));
  }
  // Records a success; a stopping request becomes "stopped".
  void complete(const ExecuteResponse& response);
  std::optional<errors::Error> error() const;

  std::uint64_t result_count() const;
  std::uint64_t mutation_count() const;
  std::uint64_t total_warnings_count() const;
  std::optional<std::uint64_t> transaction_id() const;

  // The node's profile, created zeroed on first use.
  std::shared_ptr<OpProfileData> get_op_profile(std::uint64_t node_id);
  // Zeroed profiles for those of the nodes that have none yet, made together in one block: for a
  // plan that knows its nodes before it runs.
  // `out`, when not empty, receives each node's profile (one per id, in order) under the same
  // hold of the record lock.
  void make_op_profiles(std::span<const std::uint64_t> node_ids,
                        std::span<std::shared_ptr<OpProfileData>> out = {});
  // The node's profile for a reader that must not wait: null when there is none, or when a writer
  // holds the record lock at this moment.
  std::shared_ptr<const OpProfileData> try_find_op_profile(std::uint64_t node_id) const;
  // The node's profile as a rendered plan shows it, by the same rule.
  std::optional<types::Value> node_statistics(std::uint64_t node_id) const override;
  // Exclusive hold of the record lock, for changes that span more than one field.
  std::unique_lock<runtime::ShortRwLock> lock_for_writing() const { return std::unique_lock(record_mutex_); }

  // The record as a value object. Argument values never appear: each shows as "[REDACTED]".
  types::Value to_value_object() const;

 private:
  struct Key {};

 public:
  // Made by create() alone: the key is private.
  explicit Request(Key) {}

 private:
  Uuid id_{};
  std::shared_ptr<const std::string> database_id_;
  std::string text_;
  std::string request_type_;
  std::int64_t start_millis_ = 0;
  std::optional<RequestParent> parent_;
  std::shared_ptr<const std::string> server_id_;
  std::optional<Arguments> arguments_;
  std::uint64_t feature_flags_ = 0;
  time::Instant start_instant_;

  mutable runtime::ShortRwLock state_mutex_;
  RequestState state_ = RequestState::Instantiated;

  mutable runtime::ShortRwLock record_mutex_;
  std::optional<Directives> directives_;
  std::optional<std::uint64_t> transaction_id_;
  std::string qualifier_;
  std::optional<std::vector<access::Warning>> warnings_;
  std::optional<errors::Error> error_;
  std::shared_ptr<const resolver::Statement> statement_;
  std::optional<std::string> query_type_;
  std::shared_ptr<const plan::PlanOperator> plan_;
  std::uint64_t plan_time_ = 0;
  std::uint64_t parse_time_ = 0;
  std::uint64_t wait_time_ = 0;
  StopHandle stop_;
  // By node id; a plan has a handful of nodes, so they sit in the record itself.
  using OpProfiles = boost::container::small_vector<std::pair<std::uint64_t, std::shared_ptr<OpProfileData>>, 8>;
  OpProfiles::iterator find_op_profile(std::uint64_t node_id);
  OpProfiles::const_iterator find_op_profile(std::uint64_t node_id) const;
  OpProfiles op_profiles_;
  std::uint64_t total_warnings_count_ = 0;
  std::uint64_t result_count_ = 0;
  std::uint64_t mutation_count_ = 0;
};

// A record of to_value_object() as a log line may show it: the statement text with its literals
// withheld and its names as schema names (logging::schema_text), and the error, the plan (which
// holds the spans' bounds), the directives and the warnings withheld; ids, states, counts and
// times stay.
types::Value log_form(types::Value record);

// Whether `directives` give the directive `name` as the boolean true.
bool directive_is_true(const std::optional<Request::Directives>& directives, std::string_view name);

}  // namespace zelto::zql::request
