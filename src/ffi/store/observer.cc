/*
 * Registers a host's query as a live query and carries its events to the host's callback.
 * Registration parses the statement, stores the query under a fresh id together with an event
 * handler, then spawns the start as a task of its own. For each event that handler takes the
 * shutdown keep-alive, turns the event into rows, reusing those of the previous event where
 * documents are unchanged, and posts a job to the observer's strand. The job calls the host with
 * the result and a function that asks for the next one. Host handles hold the query's id and a
 * weak reference to the instance, through which cancelling and the cancelled check reach the
 * live-query store.
 */
#include "ffi/store/observer.h"

#include <span>
#include <utility>

#include "core/live_query/host_interface.h"
#include "core/store_access/feature_flags.h"
#include "ffi/errors/result.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/zelto_instance.h"
#include "ffi/store/zql/ffi_access.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "utils/kron.h"
#include "zql/value/item.h"

namespace zelto::ffi {

namespace {

namespace lq = core::live_query;

constexpr std::string_view kTarget = "zeltoffi::store::observer";
constexpr std::string_view kInstanceTarget = "zeltoffi::zelto";

// One call of the host's handler, queued on the observer's strand.
struct ObserverJob {
  ChangeHandler handler;
  QueryResult result;
  movel_ffi::ArcDynFn<ArcDynFn0_void_t> signal_next;
  shutdown::KeepAlive keepalive;

  // Runs once per job, since it moves the members out. Until then the job owns the result and the
  // signal function; from the call on, the raw values are the host handler's.
  void operator()() {
    FfiQueryResult_t* raw = QueryResult::into_c(std::move(result));
    ArcDynFn0_void_t next = std::move(signal_next).release();
    // The keep-alive goes before the observer's lock does: closing waits for this call only.
    handler.call_then([this] { keepalive.reset(); }, raw, next);
  }
};

// Parameters are taken by value because the coroutine's frame then holds them; references could
// dangle once the task is suspended. The other small tasks in this file do the same.
runtime::Task<std::expected<void, lq::LiveQueryError>> register_on(lq::LiveQueryStore store, lq::LiveQueryId id,
                                                                 lq::QueryDescription query, lq::ListingInfo info,
                                                                 lq::EventHandler handler) {
  const bool consumer_signals = true;
  const bool is_legacy = false;
  co_return co_await store.register_live_query_impl(id, std::move(query), consumer_signals, std::move(info), is_legacy,
                                                    std::move(handler));
}

// Nobody waits for this task, so a failure to start has no caller to go back to and ends in the
// log. register_observer hands out the id regardless.
runtime::Task<void> start_observer(lq::LiveQueryStore store, lq::LiveQueryId id) {
  auto started = co_await store.start_live_query(id);
  if (!started) ZLOG_ERROR(kTarget, "Failed to start store observer", logging::field("error", started.error().message()));
}

// Only a query error keeps its message. Shutdown becomes the unknown error, and a missing
// live-query maker leaves the switch for the unsupported one.
FfiError from_live_query_error(const lq::LiveQueryError& error) {
  switch (error.kind()) {
    case lq::LiveQueryError::Kind::Query:
      return FfiError::zql_evaluation(error.message());
    case lq::LiveQueryError::Kind::UntilShutdown:
      return FfiError::unknown();
    case lq::LiveQueryError::Kind::NoLiveQueryMaker:
      break;
  }
  return FfiError::unsupported();
}

}  // namespace

std::optional<std::size_t> ObserverRowCache::find_chunk(const void* chunk) {
  if (!usable_ || !previous_documents_) return std::nullopt;
  // Chunks that left the result are skipped over; a handful in a row is as far as it looks.
  constexpr std::size_t kLookAhead = 8;
  const auto& previous = *previous_documents_;
  // Chunks are matched by address, going forward from the cursor. With next_chunk_ at 3, chunks 3
  // to 10 are tried; a match at 5 takes 3 and 4 as gone and sets next_chunk_ to 6.
  for (std::size_t c = next_chunk_; c < previous.chunk_count() && c < next_chunk_ + kLookAhead; ++c) {
    if (previous.chunk(c).get() == chunk) {
      next_chunk_ = c + 1;
      // The row cursor moves past the whole chunk, so that a later find does not search rows
      // already shown. If the chunk begins at row 320 and holds 64 documents, next_ becomes 384.
      next_ = previous.chunk_begin(c) + previous.chunk(c)->size();
      return c;
    }
  }
  // A miss moves neither cursor, so new chunks do not use up the look-ahead for the kept ones
  // behind them.
  return std::nullopt;
}

std::optional<QueryResultItem::Ref> ObserverRowCache::find(const void* document) {
  if (!usable_ || !previous_documents_) return std::nullopt;
  // Offsets 0 to 7 from the cursor are tried, so up to seven departed documents in a row are
  // passed over. After eight, the next kept document is missed too and rendered anew, as are those
  // after it until a chunk match moves next_ past the gap. This bounds the work per lookup and
  // costs only reuse, not correct rows.
  constexpr std::size_t kLookAhead = 8;
  const auto& previous = *previous_documents_;
  for (std::size_t i = next_; i < previous.size() && i < next_ + kLookAhead; ++i) {
    if (previous[i].document.get() == document) {
      next_ = i + 1;
      // The chunk holding row i is now partly used, so matching of whole chunks resumes after it.
      // If row 70 lies in chunk 1, next_ becomes 71 and next_chunk_ becomes 2.
      next_chunk_ = previous.chunk_of(i) + 1;
      // The index carries over because rows_of appends exactly one row for each document, in the
      // same order.
      return previous_rows_[i];
    }
  }
  return std::nullopt;
}

RowSequence ObserverRowCache::rows_of(std::shared_ptr<const void> definition,
                                      core::live_query::SharedDocuments documents, const Render& render) {
  // The previous rows stay until the new ones are made, so that no new row takes the address of
  // one the host may still compare it with.
  usable_ = definition == definition_;
  // Replaced only after the comparison, which is by address. Holding the old definition until now
  // means that a different one cannot have been given its address and pass for it.
  definition_ = std::move(definition);
  next_chunk_ = 0;
  next_ = 0;
  RowSequence rows;
  // Null documents give an empty sequence and leave the cache without previous documents, so the
  // following event renders every row.
  if (documents) {
    for (std::size_t c = 0; c < documents->chunk_count(); ++c) {
      const auto& chunk = documents->chunk(c);
      if (auto kept = find_chunk(chunk.get())) {
        // Row chunks are cut exactly as the document chunks are, so the index found among the
        // documents also names the rows. None of them is looked up singly or rendered.
        rows.append_chunk(previous_rows_.chunk(*kept));
        continue;
      }
      RowSequence::Chunk shown;
      shown.reserve(chunk->size());
      for (const auto& entry : *chunk) {
        auto row = find(entry.document.get());
        // render runs only for a document that find did not return. If one document in the middle
        // of a 64-document chunk was replaced, the new one misses without moving the cursor, the
        // one after it is found one place further on, and render runs once.
        shown.push_back(row ? std::move(*row) : render(entry));
      }
      rows.append_chunk(std::make_shared<RowSequence::Chunk>(std::move(shown)));
    }
  }
  // Documents and rows are replaced together, and only after the loop, which still reads the old
  // pair. Changing one without the other would make the indexes found in the documents name the
  // wrong rows.
  previous_documents_ = std::move(documents);
  previous_rows_ = rows;
  return rows;
}

namespace {

// The rows of a documents event, each a row of its document (rendered when the host reads it),
// made once over the observer's events.
std::optional<QueryResult> documents_result(const lume_peer_store::live_query::DeliveredEvent& delivered,
                                            const lume_peer_store::live_query::SharedDocuments& documents,
                                            zql_shared::OnUnknownType rule, ObserverRowCache& cache) {
  QueryResult out;
  // The lambda borrows delivered and rule. That works because rows_of calls it before returning
  // and does not keep it.
  out.items = cache.rows_of(delivered.definition, documents, [&](const lq::DocumentEntry& entry) {
    return QueryResultItem::from_document(entry, delivered.definition, rule);
  });
  return out;
}

}  // namespace

std::optional<QueryResult> query_result_from_live_query_event(const lq::LiveQueryEvent& event,
                                                              zql_shared::OnUnknownType rule, ObserverRowCache* cache) {
  // Only initial and update events go through the cache. A call without a cache, or an event of
  // another kind, takes the path below, which builds its items here and leaves the cache as it
  // was.
  if (cache != nullptr) {
    if (const auto* delivered = lq::delivered_event(event)) {
      if (const auto* initial = std::get_if<lume_peer_store::live_query::InitialEvent>(&delivered->event)) {
        return documents_result(*delivered, initial->documents, rule, *cache);
      }
      if (const auto* update = std::get_if<lume_peer_store::live_query::UpdateEvent>(&delivered->event)) {
        return documents_result(*delivered, update->documents, rule, *cache);
      }
    }
  }
  auto rows = lq::event_rows(event, rule);
  // No rows at all means an event that cannot be shown, and the event handler drops it. An empty
  // list is different: it becomes a result with no items and is delivered.
  if (!rows) return std::nullopt;
  QueryResult out;
  out.items.reserve(rows->size());
  for (const auto& row : *rows) {
    if (const auto* object = std::get_if<types::Value::Object>(&row)) {
      out.items.push_back(QueryResultItem::from_object(*object));
    } else {
      auto item = QueryResultItem::from_query_item(std::get<zql::value::Item>(row));
      if (!item) {
        // The observer goes on with the rows it can be shown.
        ZLOG_ERROR(kTarget, "Leaving out of a store observer event a row that cannot be handed out",
                   logging::field("error", item.error().description()));
        continue;
      }
      out.items.push_back(std::move(*item));
    }
  }
  return out;
}

ArcDynFn0_void_t make_signal_next(SignalAvailableNext signal, lq::LiveQueryId id) {
  return movel_ffi::make_arc_dyn_fn<ArcDynFn0_void_t>([signal = std::move(signal), id] {
    // The host may call this long after the instance has gone. The signal made by observer_host
    // holds only a weak reference and then answers false, so a late call ends in a debug line.
    if (!signal(id)) ZLOG_DEBUG(kInstanceTarget, "Refusing to signal next, Zelto has shut down");
  });
}

lq::EventHandler make_observer_event_handler(ObserverDispatch dispatch) {
  // Copies of the returned lambda share this one dispatch, and likewise one cache. A cache per
  // copy would lose the previous event's rows whenever another copy ran.
  auto shared = std::make_shared<const ObserverDispatch>(std::move(dispatch));
  // The live query calls its handler under its own lock, one event at a time.
  auto cache = std::make_shared<ObserverRowCache>();
  return [d = std::move(shared), cache = std::move(cache)](lq::LiveQueryEvent event) {
    shutdown::KeepAlive keepalive;
    // Taken before the conversion and moved into the job, so there is no gap in which closing
    // could finish between the two. An absent keep-alive and an expired one both leave the local
    // empty and end in the refusal below.
    if (d->keepalive) keepalive = d->keepalive->lock();
    if (!keepalive) {
      ZLOG_WARN(kInstanceTarget, "refusing to call store observer after shutdown");
      return;
    }
    // A dispatch without a converter ends in the same branch as an event the converter does not
    // know.
    auto result = d->convert ? d->convert(event, d->rule, cache.get()) : std::nullopt;
    if (!result) {
      ZLOG_ERROR(kTarget, "Dropping a store observer event of an unknown kind",
                 logging::field("type", std::string(event.type().name())));
      return;
    }
    // Made only once the event is certain to be posted, so the early returns above have no
    // function to release.
    auto signal_next = movel_ffi::ArcDynFn<ArcDynFn0_void_t>::adopt(make_signal_next(d->signal, d->id));
    // The dispatch is shared and const, so each job gets a copy of the handler, while the result,
    // the signal function and the keep-alive are moved in.
    auto sent = d->strand.post(ObserverJob{d->handler, std::move(*result), std::move(signal_next), std::move(keepalive)});
    if (!sent) ZLOG_ERROR(kTarget, "Failed to dispatch store observer callback: " + sent.error());
  };
}

std::expected<lq::LiveQueryId, FfiError> register_observer(ObserverHost host, const std::string& text,
                                                           std::optional<std::vector<std::uint8_t>> args,
                                                           ChangeHandler handler) {
  std::optional<std::span<const std::uint8_t>> arg_span;
  // The span borrows the vector, so parsing has to come before args is moved into the listing
  // info. Empty arguments still count as given: only an absent vector leads to the null pointer
  // below.
  if (args) arg_span.emplace(*args);
  auto statement = ffi_parse_zql(text, arg_span ? &*arg_span : nullptr, host.feature_flags, kObserverContext);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto observed = lq::zql_observer_query(text, *statement);

  // Chosen here and not by the store, because the dispatch needs the id for signal_next before the
  // query is registered.
  const auto id = lq::LiveQueryId::new_random();
  ObserverDispatch dispatch{CallbackStrand(host.sender), host.signal, id, std::move(handler), host.keepalive,
                            observed.rule, host.convert};
  lq::ListingInfo info{text, std::move(args)};
  auto registered = block_on_outside_kron_(
      host.runtime, register_on(host.live_queries, id, std::move(observed.query), std::move(info),
                                make_observer_event_handler(std::move(dispatch))));
  if (!registered) return std::unexpected(from_live_query_error(registered.error()));

  // Spawned only after registration has succeeded, since the start names the query by its id. It
  // is not awaited, so the host's handler could run before this function has returned that id.
  spawn_unscoped(host.runtime, utils::TaskSpan::named("zelto_start_live_query"),
                 start_observer(host.live_queries, id));
  return id;
}

std::optional<std::string> arguments_as_json(const std::optional<std::vector<std::uint8_t>>& args) {
  if (!args) return std::nullopt;
  auto value = types::Value::from_cbor_bytes(*args);
  if (!value) zelto::panic("query arguments should be deserializable from CBOR");
  std::string out;
  out.reserve(128);
  types::append_json(out, *value);
  return out;
}

ObserverHost observer_host(const std::shared_ptr<Zelto>& instance, shutdown::WeakKeepAlive keepalive) {
  // The signal ends up in the event handler that the instance's own live-query store keeps. A
  // strong reference here would close a cycle and keep the instance alive for as long as the query
  // is registered.
  std::weak_ptr<Zelto> weak = instance;
  SignalAvailableNext signal = [weak](lq::LiveQueryId id) {
    auto strong = weak.lock();
    if (!strong) return false;
    strong->core().live_queries().signal_live_query_available_next(id);
    return true;
  };
  // The flags are read once, when the host record is made; the parse in register_observer works
  // with that value.
  const auto flags = core::store_access::core_feature_flags(instance->core().registry()).flags.bits();
  return ObserverHost{instance->core().live_queries(),
                      instance->runtime_handle(),
                      instance->live_query_pool()->sender(),
                      std::move(signal),
                      std::move(keepalive),
                      flags,
                      &query_result_from_live_query_event};
}

}  // namespace zelto::ffi

// ---- exported functions

namespace {

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;
namespace lq = zelto::core::live_query;

using ChangeHandlerC = BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t;

constexpr std::string_view kObserverType = "FfiStoreObserver_t const *";

// Stands for absence: a null pointer with length 0, given for a null observer as well as for one
// registered without arguments.
slice_boxed_uint8_t no_bytes() { return slice_boxed_uint8_t{nullptr, 0}; }

slice_boxed_uint8_t bytes_of(std::span<const std::uint8_t> bytes) {
  return mf::into_c(mf::ByteSlice::copy_of(bytes));
}

FfiStoreObserver_t* new_handle(std::string query, std::optional<std::vector<std::uint8_t>> args,
                               const std::shared_ptr<zf::Zelto>& instance, lq::LiveQueryId id) {
  // The shared pointer becomes the handle's weak one here. The host owns the new object and gives
  // it back through zeltoffi_store_observer_free.
  return new FfiStoreObserver_t{std::move(query), std::move(args), instance, id};
}

// Blocks the calling thread until the work is done. The instance is only borrowed, so the caller
// has to hold its own shared pointer for the whole call.
template <class T>
T run_on(const std::shared_ptr<zf::Zelto>& instance, zelto::runtime::Task<T> work) {
  return zf::block_on_outside_kron_(instance->runtime_handle(), std::move(work));
}

zelto::runtime::Task<void> stop_on(lq::LiveQueryStore store, lq::LiveQueryId id) { co_await store.stop_live_query(id); }
zelto::runtime::Task<bool> cancelled_on(lq::LiveQueryStore store, lq::LiveQueryId id) {
  co_return co_await store.is_cancelled(id);
}
zelto::runtime::Task<std::expected<std::vector<lq::LiveQueryListing>, zelto::shutdown::UntilShutdownError>> list_on(
    lq::LiveQueryStore store) {
  co_return co_await store.live_queries();
}

}  // namespace

extern "C" {

ZELTO_EXPORT FfiResult_FfiStoreObserver_ptr_t zeltoffi_store_register_observer_throws(Zelto_t const* zelto,
                                                                                      char_p_ref_t statement,
                                                                                      slice_ref_uint8_t args_cbor,
                                                                                      ChangeHandlerC on_change) {
  using Out = std::expected<FfiStoreObserver_t*, zf::FfiError>;
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  const bool statement_ok = mf::check_non_null(statement, "statement", "char_p_ref");
  const bool handler_ok = mf::check_box_dyn_fn(on_change, "on_change");
  if (!handler_ok) {
    // A handler that cannot be called is refused; what of it can be freed is freed now.
    if (on_change.env_ptr != nullptr && on_change.free != nullptr) on_change.free(on_change.env_ptr);
  }
  if (!zelto_ok || !statement_ok || !handler_ok) {
    // No ChangeHandler owns the callback yet, so a usable one that came with a null instance or
    // statement is freed by hand. The test on handler_ok keeps a handler already freed above from
    // being freed again.
    if (handler_ok) on_change.free(on_change.env_ptr);
    return zf::to_record<FfiResult_FfiStoreObserver_ptr_t>(Out(std::unexpect, zf::FfiError::unknown()));
  }
  // From here the handler is the library's: every way out frees it once.
  zf::ChangeHandler handler(on_change.env_ptr, on_change.call, on_change.free);
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  std::optional<std::vector<std::uint8_t>> args;
  // A null pointer means no arguments, while a non-null one with length 0 makes an empty vector
  // that the parser is given. The bytes are copied, so the host's buffer is not needed after the
  // call.
  if (args_cbor.ptr != nullptr) args.emplace(args_cbor.ptr, args_cbor.ptr + args_cbor.len);

  // The keep-alive comes from the store, which the instance holds until it is closed.
  auto store = instance->core().store(zf::kRegisterObserverAction);
  if (!store) return zf::to_record<FfiResult_FfiStoreObserver_ptr_t>(Out(std::unexpect, zf::FfiError::unknown()));
  zelto::shutdown::WeakKeepAlive keepalive = (*store)->shutdown_keepalive();
  auto host = zf::observer_host(instance, std::move(keepalive));

  std::string text(statement);
  // Neither text nor args is moved here, because the handle made below keeps both for its getters.
  // The handler is given up for good, also when registration fails.
  auto id = zf::register_observer(std::move(host), text, args, std::move(handler));
  if (!id) return zf::to_record<FfiResult_FfiStoreObserver_ptr_t>(Out(std::unexpect, std::move(id.error())));
  return zf::to_record<FfiResult_FfiStoreObserver_ptr_t>(Out(new_handle(std::move(text), std::move(args), instance, *id)));
}

// Stops the live query by its id and waits for that to finish. The handle stays valid: it can
// still be asked for its query text and must still be freed.
ZELTO_EXPORT void zeltoffi_store_observer_cancel(FfiStoreObserver_t const* observer) {
  if (!mf::check_non_null(observer, "observer", kObserverType)) return;
  auto instance = observer->instance.lock();
  if (!instance) return;
  // After close the live-query store refuses the borrow and there is nothing left to stop.
  run_on(instance, stop_on(instance->core().live_queries(), observer->id));
}

ZELTO_EXPORT bool zeltoffi_store_observer_is_cancelled(FfiStoreObserver_t const* observer) {
  if (!mf::check_non_null(observer, "observer", kObserverType)) return true;
  auto instance = observer->instance.lock();
  // Answers true for a null handle and for an instance that is gone, since neither can bring
  // further results.
  if (!instance) return true;
  return run_on(instance, cancelled_on(instance->core().live_queries(), observer->id));
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_store_observer_id(FfiStoreObserver_t const* observer) {
  if (!mf::check_non_null(observer, "observer", kObserverType)) return no_bytes();
  return bytes_of(observer->id.bytes());
}

ZELTO_EXPORT char_p_boxed_t zeltoffi_store_observer_query_string(FfiStoreObserver_t const* observer) {
  if (!mf::check_non_null(observer, "observer", kObserverType)) return nullptr;
  // Registration took the text from a C string, so it holds no NUL.
  return mf::CharPBoxed::from_text(observer->query).release();
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_store_observer_query_arguments_cbor(FfiStoreObserver_t const* observer) {
  if (!mf::check_non_null(observer, "observer", kObserverType)) return no_bytes();
  // Absent arguments give the null slice; arguments that were given are copied out byte for byte
  // as the host passed them.
  if (!observer->arguments) return no_bytes();
  return bytes_of(*observer->arguments);
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_store_observer_query_arguments_json(FfiStoreObserver_t const* observer) {
  if (!mf::check_non_null(observer, "observer", kObserverType)) return no_bytes();
  auto json = zf::arguments_as_json(observer->arguments);
  if (!json) return no_bytes();
  // The bytes are copied, so the slice outlives the local string. It carries its length and no
  // terminating NUL.
  return bytes_of(std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()));
}

// Freeing a handle does not cancel its observer: the handle holds only text, arguments, a weak
// reference and the id, so events go on until the query is cancelled. A null pointer is accepted,
// as delete ignores it.
ZELTO_EXPORT void zeltoffi_store_observer_free(FfiStoreObserver_t* observer) { delete observer; }

ZELTO_EXPORT Vec_FfiStoreObserver_ptr_t zeltoffi_store_observers(Zelto_t const* zelto) {
  // Stays empty when the instance is null or the listing fails, so the host gets an empty array in
  // both cases and no error.
  std::vector<FfiStoreObserver_t*> handles;
  if (mf::check_non_null(zelto, "zelto", "Zelto_t const *")) {
    std::shared_ptr<zf::Zelto> instance = zelto->instance;
    auto listed = run_on(instance, list_on(instance->core().live_queries()));
    if (listed) {
      handles.reserve(listed->size());
      for (auto& entry : *listed) {
        // Each call makes new handles, separate from the one given at registration, and the host
        // has to free each of them. They share the live query's id, so cancelling through any one
        // stops the query for all.
        handles.push_back(new_handle(std::move(entry.statement), std::move(entry.arguments), instance, entry.id));
      }
    }
  }
  auto raw = mf::CVec<FfiStoreObserver_t*>::from_elements(std::move(handles));
  // Ownership of the array passes to the host. The capacity goes with it because
  // zeltoffi_store_observers_free_sparse needs the same value to give the buffer back.
  auto [ptr, len, cap] = std::move(raw).release();
  return Vec_FfiStoreObserver_ptr_t{ptr, len, cap};
}

// Uses ptr and cap and ignores len. Adopting the array with length 0 lets the buffer go without
// treating its slots as elements: with three handles in it, all three stay valid and still have to
// be freed one by one.
ZELTO_EXPORT void zeltoffi_store_observers_free_sparse(Vec_FfiStoreObserver_ptr_t observers) {
  if (!mf::check_non_null_aligned8(observers.ptr, "observers.ptr", "FfiStoreObserver_t **")) return;
  // The handles were taken out by the host: only the array goes.
  auto raw = mf::CVec<FfiStoreObserver_t*>::adopt(observers.ptr, 0, observers.cap);
}

}  // extern "C"
