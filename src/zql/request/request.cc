/*
 * Keeps the record of one request from creation to its end and renders it as a value object for
 * display and logs. create() fills in the identity, text and start times; the setters then add
 * what parsing, planning and execution find out, and complete() or fail() closes the record.
 * state_mutex_ guards the state and record_mutex_ guards the fields that change later, and the
 * methods release one before they take the other. Plan nodes count into OpProfileData objects that
 * the record hands out by node id, and rendering the plan comes back to the record to read them.
 */
#include "zql/request/request.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <shared_mutex>

#include <boost/asio/recycling_allocator.hpp>
#include <fmt/format.h>

#include "logging/log.h"
#include "text_utils/utf8.h"
#include "zql/request/execute_response.h"
#include "zql/plan/plan_operator.h"
#include "zql/resolver/records/statement.h"
#include "types/ids/uuid.h"
#include "zql_parser/lexer/log_text.h"
#include "zql_shared/scalar_expr/functions/dates/date_time.h"

namespace zelto::zql::request {
namespace {

constexpr std::string_view kTarget = "zelto::zql::request::caches::request";

using Value = types::Value;

// A wall-clock time as local RFC 3339 text with fractional seconds.
std::string local_rfc3339(std::int64_t millis) { return zql_shared::functions::date::local_rfc3339_millis(millis); }

// At most `max` bytes of `text`, never ending inside a character.
std::string_view cut_text(std::string_view text, std::size_t max) {
  // After this return text[max] is a valid index, which the loop below depends on. The result is a
  // view into `text` and must not outlive it.
  if (text.size() <= max) return text;
  // For the three bytes 61 C3 A9 ("aé") and a max of 2, text[2] is a continuation byte, so end
  // drops to 1; text[1] is a lead byte and stops the loop, and the result is "a".
  std::size_t end = max;
  // Step back over continuation bytes to the start of the character that straddles the cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string format_request_id(const std::array<std::uint8_t, 16>& uuid) {
  return types::uuid_text(uuid);
}

// Counts from the first call in the process, not from a calendar time, so a value has meaning only
// as a difference to another one.
std::uint64_t now_nanos() {
  static const auto mark = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - mark).count());
}

// ---- OpProfileData ----

namespace {

// Phase times run on the clock abstraction: the virtual clock of a test that installed one on the
// thread, else the monotonic clock.
std::uint64_t profile_now() noexcept {
  const auto at = time::Instant::now();
  return static_cast<std::uint64_t>(at.secs()) * 1'000'000'000u + at.subsec_nanos();
}

}  // namespace

// No mark until the first switch: the phase before it is idle, whose time is never counted, so a
// profile that never leaves it (every profile of a plan run as plain calls) reads no clock. The
// placeholder is later than every time, so that a reader that meets a phase whose first mark is
// not stored yet counts nothing for it.
OpProfileData::OpProfileData() : last_mark_(std::numeric_limits<std::uint64_t>::max()) {}

// Charges the time since the last mark to the phase being left, then starts a new mark. From idle
// to exec at 100 adds nothing and sets the mark to 100; exec to recv at 130 adds 30 to exec and
// sets the mark to 130.
void OpProfileData::switch_to(Phase next) noexcept {
  const auto previous = phase_.exchange(static_cast<std::uint8_t>(next), std::memory_order_relaxed);
  const auto now = profile_now();
  // Idle time is never accumulated, and re-entering a phase only restarts its mark.
  if (previous != 0 && previous != static_cast<std::uint8_t>(next) && previous < kPhases) {
    const auto since = last_mark_.load(std::memory_order_relaxed);
    // The subtraction is unsigned and would wrap to a huge number if the mark were later than now,
    // as the constructor's placeholder is. Such a pair counts as zero.
    phase_times_[previous].fetch_add(now > since ? now - since : 0, std::memory_order_relaxed);
  }
  last_mark_.store(now, std::memory_order_relaxed);
}

// Reads the counters one by one with relaxed loads while the node may still be running, so the
// result is not a snapshot of a single moment. A zero counter is left out, and a reader should
// take a missing key as zero.
Value OpProfileData::to_value_object() const {
  Value::Object profile;
  auto put = [](Value::Object& o, const char* key, std::uint64_t n) {
    if (n != 0) o.insert_or_assign(std::string(key), Value::u64(n));
  };
  put(profile, "documentsIn", documents_in.load(std::memory_order_relaxed));
  put(profile, "documentsOut", documents_out.load(std::memory_order_relaxed));
  put(profile, "documentsSkipped", documents_skipped.load(std::memory_order_relaxed));
  Value::Object yields;
  put(yields, "budget", budget_yields.load(std::memory_order_relaxed));
  put(yields, "sender", sender_yields_.load(std::memory_order_relaxed));
  put(yields, "receiver", receiver_yields_.load(std::memory_order_relaxed));
  put(yields, "heartbeat", heartbeat_yields_.load(std::memory_order_relaxed));
  if (!yields.empty()) profile.insert_or_assign(std::string("yields"), Value::object(std::move(yields)));

  const auto phase = phase_.load(std::memory_order_relaxed);
  std::array<std::uint64_t, kPhases> times{};
  // A profile that is still idle and has no stored times gets no "phaseTimes" at all, which
  // differs from an object with no entries.
  bool any = phase != 0;
  for (std::size_t i = 1; i < kPhases; ++i) {
    times[i] = phase_times_[i].load(std::memory_order_relaxed);
    any = any || times[i] != 0;
  }
  if (any) {
    if (phase != 0 && phase < kPhases) {
      const auto now = profile_now();
      const auto since = last_mark_.load(std::memory_order_relaxed);
      // The running phase has an open stretch that switch_to() has not charged yet. It is added to
      // the local copy only, so rendering twice does not count it twice: 30 stored, a mark at 130
      // and a time of 150 show as 50.
      times[phase] += now > since ? now - since : 0;
    }
    Value::Object phases;
    put(phases, "exec", times[1]);
    put(phases, "recv", times[2]);
    put(phases, "send", times[3]);
    put(phases, "stor", times[4]);
    profile.insert_or_assign(std::string("phaseTimes"), Value::object(std::move(phases)));
  }
  put(profile, "evaluationErrors", evaluation_errors.load(std::memory_order_relaxed));
  return Value::object(std::move(profile));
}

// ---- Request ----

std::string_view state_name(RequestState state) noexcept {
  // There is no default label, so a compiler can warn when a new state lacks a name. The return
  // after the switch covers a value outside the enumeration.
  switch (state) {
    case RequestState::Instantiated: return "instantiated";
    case RequestState::Parsing: return "parsing";
    case RequestState::Planning: return "planning";
    case RequestState::Executing: return "executing";
    case RequestState::Stopping: return "stopping";
    case RequestState::Completed: return "completed";
    case RequestState::Failed: return "failed";
    case RequestState::Stopped: return "stopped";
    case RequestState::Waiting: return "waiting";
  }
  return "unknown";
}

std::shared_ptr<Request> Request::create(std::shared_ptr<const std::string> server_id, std::string_view database_id,
                                         std::string_view text, const Arguments& arguments,
                                         std::string_view request_type, std::optional<RequestParent> parent,
                                         std::optional<Directives> directives, std::uint64_t feature_flags) {
  // An empty database id becomes null here, and the overload below treats null as missing. The
  // text and the arguments are copied, so the caller's may go away.
  return create(std::move(server_id), database_id.empty() ? nullptr : std::make_shared<const std::string>(database_id),
                std::string(text), arguments, request_type, std::move(parent), std::move(directives), feature_flags);
}

std::shared_ptr<Request> Request::create(std::shared_ptr<const std::string> server_id,
                                         std::shared_ptr<const std::string> database_id, std::string text,
                                         Arguments arguments, std::string_view request_type,
                                         std::optional<RequestParent> parent, std::optional<Directives> directives,
                                         std::uint64_t feature_flags) {
  auto r = std::make_shared<Request>(Key{});
  r->start_millis_ = static_cast<std::int64_t>(time::wall_clock());
  // Null and empty both count as missing. Each such request gets a random id of its own, so
  // requests without an id are not grouped under a common one, and database_id_ is not null from
  // here on.
  if (!database_id || database_id->empty()) {
    ZLOG_WARN(kTarget, "Application ID missing from request; assigning unique ID");
    r->database_id_ = std::make_shared<const std::string>(format_request_id(types::random_uuid_v4()));
  } else {
    r->database_id_ = std::move(database_id);
  }
  r->id_ = types::random_uuid_v4();
  r->text_ = std::move(text);
  r->request_type_ = std::string(request_type);
  r->parent_ = std::move(parent);
  // An empty argument list leaves arguments_ unset, so the rendered record has no "args" key.
  if (!arguments.empty()) r->arguments_ = std::move(arguments);
  r->directives_ = std::move(directives);
  // Requests without a server id share one empty id.
  static const auto kNoServerId = std::make_shared<const std::string>();
  // server_id_ is not null after this, which to_value_object() relies on when it dereferences it.
  // An id that is present but empty is kept and later left out of the rendering.
  r->server_id_ = server_id ? std::move(server_id) : kNoServerId;
  r->feature_flags_ = feature_flags;
  // The elapsed time is measured from this instant, while start_millis_ is the wall-clock time for
  // display, so setting the system clock does not distort a duration.
  r->start_instant_ = time::Instant::now();
  return r;
}

std::string Request::start_time() const { return local_rfc3339(start_millis_); }

std::string Request::id_text() const { return format_request_id(id_); }

std::uint64_t Request::elapsed() const { return static_cast<std::uint64_t>(start_instant_.elapsed().count()); }

void Request::set_state(RequestState state) {
  std::unique_lock lock(state_mutex_);
  state_ = state;
}

RequestState Request::get_state() const {
  std::shared_lock lock(state_mutex_);
  return state_;
}

void Request::set_statement(std::shared_ptr<const resolver::Statement> statement) {
  std::unique_lock lock(record_mutex_);
  statement_ = std::move(statement);
}

// Hands out a shared pointer copied under the lock, so the caller's statement stays alive even if
// set_statement() replaces it right afterwards.
std::shared_ptr<const resolver::Statement> Request::get_statement() const {
  std::shared_lock lock(record_mutex_);
  return statement_;
}

void Request::set_subtype(std::string_view query_type) {
  std::unique_lock lock(record_mutex_);
  query_type_ = std::string(query_type);
}

std::optional<std::string> Request::query_type() const {
  std::shared_lock lock(record_mutex_);
  return query_type_;
}

// Compares under the lock without copying the string out, as query_type() does. It is false while
// no type has been set.
bool Request::query_type_is(std::string_view kind) const {
  std::shared_lock lock(record_mutex_);
  return query_type_ && *query_type_ == kind;
}

void Request::set_directives(std::optional<Directives> directives) {
  std::unique_lock lock(record_mutex_);
  directives_ = std::move(directives);
}

// Returns a copy, since a reference would be read after the lock is gone while set_directives()
// may be replacing the map.
std::optional<Request::Directives> Request::directives() const {
  std::shared_lock lock(record_mutex_);
  return directives_;
}

bool Request::directive_is_true(std::string_view name) const {
  std::shared_lock lock(record_mutex_);
  return request::directive_is_true(directives_, name);
}

// Absent directives and an absent name both give false; a directive that is present has to equal
// the boolean true.
bool directive_is_true(const std::optional<Request::Directives>& directives, std::string_view name) {
  if (!directives) return false;
  auto it = directives->find(name);
  return it != directives->end() && it->second == Value(true);
}

void Request::set_parse_time(std::uint64_t nanos) {
  std::unique_lock lock(record_mutex_);
  parse_time_ = nanos;
}

// Stores the results of parsing under a single lock, so a reader does not see the statement
// without its query type. Null directives leave the present ones alone, whereas set_directives()
// would clear them.
void Request::set_resolved(std::optional<Directives> directives, std::uint64_t parse_nanos,
                           std::shared_ptr<const resolver::Statement> statement, std::string_view query_type) {
  std::unique_lock lock(record_mutex_);
  if (directives) directives_ = std::move(directives);
  parse_time_ = parse_nanos;
  statement_ = std::move(statement);
  query_type_ = std::string(query_type);
}

void Request::set_plan_time(std::uint64_t nanos) {
  std::unique_lock lock(record_mutex_);
  plan_time_ = nanos;
}

void Request::set_wait_time(std::uint64_t nanos) {
  std::unique_lock lock(record_mutex_);
  wait_time_ = nanos;
}

void Request::set_plan(std::shared_ptr<const plan::PlanOperator> plan) {
  std::unique_lock lock(record_mutex_);
  plan_ = std::move(plan);
}

std::shared_ptr<const plan::PlanOperator> Request::plan() const {
  std::shared_lock lock(record_mutex_);
  return plan_;
}

void Request::set_qualifier(std::string qualifier) {
  std::unique_lock lock(record_mutex_);
  qualifier_ = std::move(qualifier);
}

std::string Request::qualifier() const {
  std::shared_lock lock(record_mutex_);
  return qualifier_;
}

bool Request::has_qualifier() const {
  std::shared_lock lock(record_mutex_);
  return !qualifier_.empty();
}

void Request::set_stop(StopHandle handle) {
  // The replaced handle is dropped after the lock is released.
  StopHandle previous;
  // Locals are destroyed in reverse order, so the lock has to be declared after `previous` to be
  // released before the old handle is destroyed. Destroying a handle may run code of its own.
  std::unique_lock lock(record_mutex_);
  previous = std::exchange(stop_, std::move(handle));
}

// Takes the handle out of the record and calls it. Only one caller can get it: a second stop()
// finds null and returns false, as does a stop() before set_stop() was called.
bool Request::stop() {
  StopHandle handle;
  {
    std::unique_lock lock(record_mutex_);
    handle = std::exchange(stop_, nullptr);
  }
  if (!handle) return false;
  {
    std::unique_lock lock(state_mutex_);
    // Only an executing request turns to Stopping; in another state the handle still runs but the
    // state stays. The handle is called with state_mutex_ held, so complete() cannot change the
    // state until it returns, and the handle itself must not read or set this request's state.
    if (state_ == RequestState::Executing) state_ = RequestState::Stopping;
    handle();
  }
  return true;
}

void Request::fail(errors::Error error) {
  set_state(RequestState::Failed);
  std::unique_lock lock(record_mutex_);
  error_ = std::move(error);
}

void Request::complete(const ExecuteResponse& response) {
  {
    std::unique_lock lock(state_mutex_);
    // Stopping is the trace that stop() left. Executing, stop(), complete() therefore ends in
    // Stopped, and without the stop() in Completed.
    state_ = state_ == RequestState::Stopping ? RequestState::Stopped : RequestState::Completed;
  }
  std::unique_lock lock(record_mutex_);
  mutation_count_ = response.mutated_document_ids.size();
  result_count_ = response.items.size();
  total_warnings_count_ = response.total_warnings_count;
  transaction_id_ = response.transaction_outcome.transaction_id();
  // The list is copied only if it has entries. The total is stored separately above because it
  // also counts warnings that did not fit in the list.
  if (!response.warnings.empty()) warnings_ = response.warnings;
}

std::optional<errors::Error> Request::error() const {
  std::shared_lock lock(record_mutex_);
  return error_;
}

std::uint64_t Request::result_count() const {
  std::shared_lock lock(record_mutex_);
  return result_count_;
}

std::uint64_t Request::mutation_count() const {
  std::shared_lock lock(record_mutex_);
  return mutation_count_;
}

std::uint64_t Request::total_warnings_count() const {
  std::shared_lock lock(record_mutex_);
  return total_warnings_count_;
}

std::optional<std::uint64_t> Request::transaction_id() const {
  std::shared_lock lock(record_mutex_);
  return transaction_id_;
}

// op_profiles_ is a sequence sorted by node id, and the caller must hold record_mutex_. The result
// is the first entry not below node_id, which need not be a match: among 0, 2 and 5 a search for 3
// gives the entry of 5, the place where 3 belongs. Callers therefore compare the id themselves.
Request::OpProfiles::iterator Request::find_op_profile(std::uint64_t node_id) {
  return std::lower_bound(op_profiles_.begin(), op_profiles_.end(), node_id,
                          [](const auto& entry, std::uint64_t id) { return entry.first < id; });
}

Request::OpProfiles::const_iterator Request::find_op_profile(std::uint64_t node_id) const {
  return std::lower_bound(op_profiles_.begin(), op_profiles_.end(), node_id,
                          [](const auto& entry, std::uint64_t id) { return entry.first < id; });
}

// Looks under the shared lock first, so that threads asking for existing profiles do not block
// each other, and takes the exclusive lock only to add one.
std::shared_ptr<OpProfileData> Request::get_op_profile(std::uint64_t node_id) {
  {
    std::shared_lock lock(record_mutex_);
    if (auto it = find_op_profile(node_id); it != op_profiles_.end() && it->first == node_id) return it->second;
  }
  // Two first users may race here; the record keeps the first profile and both get that one.
  auto fresh = std::make_shared<OpProfileData>();
  std::unique_lock lock(record_mutex_);
  // The search has to be repeated: between the two locks another thread may have added this id, or
  // another one that moved the entries and made the old iterator invalid. Inserting at the found
  // place keeps the order.
  auto it = find_op_profile(node_id);
  if (it == op_profiles_.end() || it->first != node_id) it = op_profiles_.emplace(it, node_id, std::move(fresh));
  return it->second;
}

// Makes the profiles of a whole plan with one allocation and one locking. A node that already has
// a profile keeps it, with the counts gathered so far, and its slot in the new block stays unused.
void Request::make_op_profiles(std::span<const std::uint64_t> node_ids,
                               std::span<std::shared_ptr<OpProfileData>> out) {
  if (node_ids.empty()) return;
  // One allocation for the profiles and their count; they cannot be copied, which make_shared of
  // an array asks for, while the overwrite form only runs their constructor, as new[] did.
  // From the thread's recycling cache: a plan's profiles are made with every execution.
  std::shared_ptr<OpProfileData[]> block = std::allocate_shared_for_overwrite<OpProfileData[]>(
      boost::asio::recycling_allocator<OpProfileData>(), node_ids.size());
  std::unique_lock lock(record_mutex_);
  for (std::size_t i = 0; i < node_ids.size(); ++i) {
    auto it = find_op_profile(node_ids[i]);
    if (it == op_profiles_.end() || it->first != node_ids[i]) {
      // The pointer shares ownership of the whole block but points at one element, so the block is
      // freed when the last profile pointer into it is gone.
      it = op_profiles_.emplace(it, node_ids[i], std::shared_ptr<OpProfileData>(block, &block[i]));
    }
    // out[i] belongs to node_ids[i]. `out` may be the shorter span; profiles beyond its end are
    // recorded but not handed back.
    if (i < out.size()) out[i] = it->second;
  }
}

// Does not wait: null means either that the node has no profile or that a writer had the lock. A
// rendering thus loses some statistics rather than stalling behind a running request.
std::shared_ptr<const OpProfileData> Request::try_find_op_profile(std::uint64_t node_id) const {
  std::shared_lock lock(record_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  auto it = find_op_profile(node_id);
  return it == op_profiles_.end() || it->first != node_id ? nullptr : it->second;
}

// The lock is already released when the profile is rendered; the shared pointer keeps it alive
// meanwhile.
std::optional<Value> Request::node_statistics(std::uint64_t node_id) const {
  auto record = try_find_op_profile(node_id);
  if (!record) return std::nullopt;
  return record->to_value_object();
}

// Turns a rendered record into the form meant for logs. It works on its own copy, returns a value
// that is not an object unchanged, and leaves keys not named here as they are, so a new key that
// can carry user data has to be added to the list.
Value log_form(Value record) {
  Value::Object* o = record.if_object();
  if (o == nullptr) return record;
  // Replaces a value that is there and adds nothing otherwise, so the log still shows that the
  // request had an error or a plan.
  const auto withheld = [&](std::string_view key) {
    if (auto it = o->find(key); it != o->end()) it->second = Value::string(std::string(logging::kRedacted));
  };
  if (auto it = o->find("text"); it != o->end()) {
    if (const std::string* text = it->second.if_string()) {
      // The statement's literals are removed before it is logged, since they can hold the user's
      // data; the rest of the text still shows its shape.
      it->second = Value::string(logging::schema_text(zql_parser::without_literals(*text)));
    }
  }
  withheld("error");
  withheld("plan");
  withheld("directives");
  withheld("warnings");
  return record;
}

Value Request::to_value_object() const {
  Value::Object o;
  auto put = [&o](const char* key, Value v) { o.insert_or_assign(std::string(key), std::move(v)); };
  // The fields read before the lock below are set in create() and not written by another method
  // here, so they need no lock. The state is the exception and is read through get_state().
  put("_id", Value::string(id_text()));
  if (!server_id_->empty()) put("_server_id", Value::string(*server_id_));
  if (arguments_) {
    Value::Object args;
    // Argument names are kept and their values replaced, so even the full record does not show
    // what was passed. log_form() therefore has no need to treat "args".
    for (const auto& [name, value] : *arguments_) args.insert_or_assign(name, Value::string(std::string(kRedacted)));
    put("args", Value::object(std::move(args)));
  }
  put("database_id", Value::string(*database_id_));
  // The flags are shown in hexadecimal so that single bits can be read off: 2056 appears as
  // "0x808".
  put("featureFlags", Value::string(fmt::format("0x{:x}", feature_flags_)));
  if (parent_) {
    put("parent", Value::object({{"_id", Value::string(parent_->id)}, {"_server_id", Value::string(parent_->server_id)}}));
  }
  put("requestType", Value::string(request_type_));
  put("state", Value::string(std::string(state_name(get_state()))));
  // The limit counts bytes, and the cut can fall a little short of it to keep the last character
  // whole.
  put("text", Value::string(std::string(cut_text(text_, kMaxRenderedText))));

  std::shared_ptr<const plan::PlanOperator> plan;
  Value::Object times;
  times.insert_or_assign(std::string("start"), Value::string(start_time()));
  times.insert_or_assign(std::string("elapsed"), Value::u64(elapsed()));
  {
    std::shared_lock lock(record_mutex_);
    if (directives_) put("directives", Value::object(*directives_));
    if (error_) put("error", Value::string(error_->message()));
    if (mutation_count_ != 0) put("mutations", Value::u64(mutation_count_));
    // An EXPLAIN's own plan is left out, while a request whose type is not set yet compares as
    // different and keeps its plan. Copying the pointer keeps the plan alive once the lock is
    // gone.
    if (plan_ && query_type_ != "explain") plan = plan_;
    // This key is present even before the type is known, then as null, whereas zero counts and
    // times around it are left out.
    put("queryType", query_type_ ? Value::string(*query_type_) : Value::null());
    if (result_count_ != 0) put("resultCount", Value::u64(result_count_));
    if (plan_time_ != 0) times.insert_or_assign(std::string("plan"), Value::u64(plan_time_));
    if (parse_time_ != 0) times.insert_or_assign(std::string("parse"), Value::u64(parse_time_));
    if (wait_time_ != 0) times.insert_or_assign(std::string("wait"), Value::u64(wait_time_));
    if (total_warnings_count_ != 0) put("totalWarningsCount", Value::u64(total_warnings_count_));
    if (transaction_id_) put("transactionId", Value::u64(*transaction_id_));
    if (warnings_ && !warnings_->empty()) {
      Value::Array texts;
      for (const auto& w : *warnings_) texts.push_back(Value::string(w.text));
      put("warnings", Value::array(std::move(texts)));
    }
    if (!qualifier_.empty()) put("~qualifier", Value::string(qualifier_));
  }
  put("times", Value::object(std::move(times)));
  // The plan asks this record for its nodes' profiles, so it is rendered with the lock released.
  if (plan) put("plan", Value::object(plan->to_value_object(this)));
  return Value::object(std::move(o));
}

}  // namespace zelto::zql::request
