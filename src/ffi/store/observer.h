// Store observers of the C interface: a host's ZQL SELECT registered as a live query with the
// core's live-query store, its change handler called with a query-result handle on the "live
// query" callback pool, and the host's pacing through `signal_next`.
//
// One observer's handler is called under its own lock and through a strand of its own, so its
// calls never overlap and arrive in the order the live query produced them, whatever the pool's
// size. An event is dropped (with a warning) once the instance has shut down; the keep-alive a
// queued call holds makes closing the instance wait until that call has returned.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/live_query/live_query.h"
#include "core/live_query/live_query_id.h"
#include "core/live_query/live_query_store.h"
#include "ffi/cb_thread_pool.h"
#include "ffi/error.h"
#include "ffi/store/zql/response.h"
#include "movel_ffi/closure.h"
#include "runtime/runtime.h"
#include "shutdown/coordinated_shutdown.h"
#include "zelto.h"
#include "zql_shared/crdt_type_def.h"

namespace zelto::ffi {

class Zelto;

// What the store is borrowed for when an observer is registered; named in the refusal after close.
inline constexpr std::string_view kRegisterObserverAction = "register a store observer";
inline constexpr std::string_view kObserverContext = "store observer";

// A live query's event as the host's query result: its rows, or its current documents rendered
// under the declared types the event carries and `rule` for fields of no declared type (the
// observed collection's own rule, as a statement on it renders them). Nothing for an event of a
// kind it does not know.
//
// One observer's rows of its previous documents event, in that event's order: a document the live
// query kept from one result to the next (the very same document) is shown again as the row it
// was shown as, without being rendered anew. Touched only by the observer's own event handler.
class ObserverRowCache {
 public:
  // The row of the document at the next place of the event being converted, if the previous
  // event showed it; looks a few places ahead past rows that left.
  std::optional<QueryResultItem::Ref> find(const void* document);
  // Starts the conversion of an event under these declared types (another definition forgets
  // every row); `documents` holds every document of the event, so that none of them goes (and
  // no other takes its address) while the cache names it.
  void begin(std::shared_ptr<const void> definition, std::shared_ptr<const void> documents);
  void keep(const void* document, QueryResultItem::Ref row);
  // Ends the conversion: the rows kept since `begin` are the previous event's from now on.
  void end();

 private:
  struct Row {
    const void* document = nullptr;
    QueryResultItem::Ref row;
  };
  std::vector<Row> previous_;
  std::vector<Row> current_;
  std::shared_ptr<const void> previous_documents_;
  std::shared_ptr<const void> current_documents_;
  std::size_t next_ = 0;
  std::shared_ptr<const void> definition_;
};

using ObserverEventConverter = std::function<std::optional<QueryResult>(
    const core::live_query::LiveQueryEvent& event, zql_shared::OnUnknownType rule, ObserverRowCache* cache)>;
std::optional<QueryResult> query_result_from_live_query_event(const core::live_query::LiveQueryEvent& event,
                                                              zql_shared::OnUnknownType rule,
                                                              ObserverRowCache* cache = nullptr);

using ChangeHandler = movel_ffi::SharedHostCallback<void, FfiQueryResult_t*, ArcDynFn0_void_t>;

// Tells the live-query store that the consumer of an observer is ready for its next result;
// false when the instance is gone (nothing is then done).
using SignalAvailableNext = std::function<bool(core::live_query::LiveQueryId)>;

// The `signal_next` handed to the host with each call: one reference, safe on any thread, also
// after the observer was cancelled or the instance freed.
ArcDynFn0_void_t make_signal_next(SignalAvailableNext signal, core::live_query::LiveQueryId id);

// What the live query calls with each of its events.
struct ObserverDispatch {
  CallbackStrand strand;
  SignalAvailableNext signal;
  core::live_query::LiveQueryId id;
  ChangeHandler handler;
  // Absent when the instance had none at registration: every event is then refused.
  std::optional<shutdown::WeakKeepAlive> keepalive;
  zql_shared::OnUnknownType rule = zql_shared::OnUnknownType::Register;
  ObserverEventConverter convert;
};
core::live_query::EventHandler make_observer_event_handler(ObserverDispatch dispatch);

// What an instance gives registration.
struct ObserverHost {
  core::live_query::LiveQueryStore live_queries;
  runtime::Handle runtime;
  CallbackSender sender;
  SignalAvailableNext signal;
  std::optional<shutdown::WeakKeepAlive> keepalive;
  std::uint64_t feature_flags = 0;
  ObserverEventConverter convert;
};

// Parses `text` (with `args`, the host's CBOR), registers it under a new id and spawns the task
// that starts it. A refused statement registers nothing; the handler is then dropped, which frees
// the host's callback. Blocks for the registry's lock only.
std::expected<core::live_query::LiveQueryId, FfiError> register_observer(ObserverHost host, const std::string& text,
                                                                       std::optional<std::vector<std::uint8_t>> args,
                                                                       ChangeHandler handler);

// The arguments as compact JSON (absent without arguments). Stored arguments were decoded at
// registration; failing to decode them again is a broken invariant.
std::optional<std::string> arguments_as_json(const std::optional<std::vector<std::uint8_t>>& args);

// What an instance offers its observers.
ObserverHost observer_host(const std::shared_ptr<Zelto>& instance, shutdown::WeakKeepAlive keepalive);

}  // namespace zelto::ffi

// The observer handle given to the host. Immutable; it never keeps the instance alive.
struct FfiStoreObserver {
  std::string query;
  std::optional<std::vector<std::uint8_t>> arguments;
  std::weak_ptr<zelto::ffi::Zelto> instance;
  zelto::core::live_query::LiveQueryId id;
};
