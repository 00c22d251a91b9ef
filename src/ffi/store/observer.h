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

#include "core/live_query/host_interface.h"
#include "core/live_query/live_query.h"
#include "core/live_query/live_query_id.h"
#include "core/live_query/live_query_store.h"
#include "ffi/errors/error.h"
#include "ffi/instance/cb_thread_pool.h"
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
// One observer's rows of its previous documents event, in that event's order, kept chunk for
// chunk beside that event's documents: a chunk of documents the live query kept from one result to
// the next (the very same chunk) is shown again as the chunk of rows it was shown as, and a document
// it kept (the very same document) in a chunk it did not keep as the row it was; neither is
// made anew, and an event after a small change costs about the change. With the cache a
// document's row holds the document and is rendered when the host reads it, so the observer
// keeps no second copy of its result beside the live query's. Touched only by the observer's own
// event handler.
class ObserverRowCache {
 public:
  using Render = std::function<QueryResultItem::Ref(const core::live_query::DocumentEntry&)>;
  // The rows of `documents` (every document of the event, held here until the next event, so that
  // none of them goes and no other takes its address while the cache names it), rendered under
  // these declared types where they are not the previous event's; another definition forgets
  // every row. They are the previous event's rows from now on.
  RowSequence rows_of(std::shared_ptr<const void> definition, core::live_query::SharedDocuments documents,
                      const Render& render);

 private:
  // The previous event's chunk that is the chunk given, looking a few chunks ahead of the last
  // one found; the rows of a chunk that was not kept are looked for one by one after it.
  std::optional<std::size_t> find_chunk(const void* chunk);
  // The row of the document at the next place of the event, if the previous event showed it;
  // looks a few places ahead past rows that left.
  std::optional<QueryResultItem::Ref> find(const void* document);

  core::live_query::SharedDocuments previous_documents_;
  RowSequence previous_rows_;
  std::size_t next_chunk_ = 0;
  std::size_t next_ = 0;
  std::shared_ptr<const void> definition_;
  // Whether the event being converted has the previous one's definition.
  bool usable_ = false;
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
