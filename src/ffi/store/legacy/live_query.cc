// The older live queries of the C interface: a query of the older language, one document, or a
// ZQL SELECT registered with the core's live-query store under a legacy number, its events
// delivered to a plain C callback with the host's context on the "live query" callback pool.
//
// Each live query delivers through a strand of its own, so its calls never overlap and arrive in
// the order the live query produced them, whatever the pool's size. The host's context is held
// (retain) once by the registration and once by each queued call; every reference goes back
// (release) on the instance's release thread.
#include <cstring>
#include <utility>

#include "core/live_query/host_interface.h"
#include "core/live_query/live_query.h"
#include "core/live_query/live_query_store.h"
#include "core/store_access/feature_flags.h"
#include "ffi/errors/legacy_error.h"
#include "ffi/errors/result.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/cb_thread_pool.h"
#include "ffi/instance/release_callback.h"
#include "ffi/instance/zelto_instance.h"
#include "ffi/store/legacy/collection_common.h"
#include "ffi/store/legacy/query_args.h"
#include "ffi/store/observer.h"
#include "ffi/store/zql/ffi_access.h"
#include "ffi/store/zql/response.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"

namespace zelto::ffi::legacy {

namespace {

namespace lq = core::live_query;
namespace mf = movel_ffi;

using EventCb = void (*)(void*, CLiveQueryEvent_t);
using ResultCb = void (*)(void*, FfiQueryResult_t*);

constexpr std::string_view kTarget = "zeltoffi::store::live_query";
constexpr std::string_view kInstanceTarget = "zeltoffi::zelto";
constexpr std::string_view kRegisterAction = "register a live query";
constexpr std::int64_t kFailedId = 3134193706;

// What every event of one live query needs. The registration's hold on the host context goes
// with the last copy of the live query's event handler.
struct Dispatch {
  CallbackStrand strand;
  std::optional<ReleaseSender> release_sender;
  std::shared_ptr<RetainedContext> held;
  void* ctx = nullptr;
  ContextFn retain = nullptr;
  ContextFn release = nullptr;
  EventCb docs_cb = nullptr;
  ResultCb result_cb = nullptr;
  std::optional<shutdown::WeakKeepAlive> keepalive;
  zql_shared::OnUnknownType rule = zql_shared::OnUnknownType::Register;
};

slice_boxed_uint64_t positions_into_c(std::span<const std::uint64_t> positions) {
  auto* p = mf::detail::alloc_array<std::uint64_t>(positions.size());
  if (!positions.empty()) std::memcpy(p, positions.data(), positions.size_bytes());
  return slice_boxed_uint64_t{p, positions.size()};
}

Vec_CDocument_ptr_t documents_of(const lq::SharedDocuments& entries) {
  std::vector<Document> documents;
  if (entries) {
    documents.reserve(entries->size());
    for (const auto& e : *entries) documents.emplace_back(*e.id, *e.document);
  }
  return documents_into_c(std::move(documents));
}

// The host's form of a documents event; an event of rows cannot come from these live queries.
CLiveQueryEvent_t event_into_c(const lq::DocumentsEvent& event) {
  CLiveQueryEvent_t out{};
  out.old_documents = Vec_CDocument_ptr_t{nullptr, 0, 0};
  out.insertions = out.deletions = out.updates = out.moves = slice_boxed_uint64_t{nullptr, 0};
  if (const auto* initial = std::get_if<lq::InitialEvent>(&event)) {
    out.documents = documents_of(initial->documents);
    out.is_initial = true;
    return out;
  }
  const auto* update = std::get_if<lq::UpdateEvent>(&event);
  if (update == nullptr) zelto::panic("an older live query of documents received an event of query items");
  out.documents = documents_of(update->documents);
  out.is_initial = false;
  out.old_documents = documents_of(update->old_documents);
  out.insertions = positions_into_c(update->insertions);
  out.deletions = positions_into_c(update->deletions);
  out.updates = positions_into_c(update->updates);
  std::vector<std::uint64_t> moves;
  moves.reserve(update->moves.size() * 2);
  for (const auto& [from, to] : update->moves) {
    moves.push_back(from);
    moves.push_back(to);
  }
  out.moves = positions_into_c(moves);
  return out;
}

// One call of the host's callback, queued on the live query's strand.
struct Job {
  std::shared_ptr<const Dispatch> dispatch;
  lq::LiveQueryEvent event;
  shutdown::KeepAlive keepalive;
  std::optional<RetainedContext> context;

  void operator()() {
    const auto& d = *dispatch;
    if (d.docs_cb != nullptr) {
      const auto* delivered = lq::documents_event(event);
      if (delivered == nullptr) zelto::panic("an older live query received an event of an unknown kind");
      d.docs_cb(d.ctx, event_into_c(*delivered));
    } else {
      auto result = query_result_from_live_query_event(event, d.rule);
      if (!result) zelto::panic("an older live query received an event of an unknown kind");
      d.result_cb(d.ctx, QueryResult::into_c(std::move(*result)));
    }
    keepalive.reset();
    context.reset();
  }
};

lq::EventHandler make_handler(std::shared_ptr<const Dispatch> dispatch) {
  return [d = std::move(dispatch)](lq::LiveQueryEvent event) {
    shutdown::KeepAlive keepalive;
    if (d->keepalive) keepalive = d->keepalive->lock();
    if (!keepalive) {
      ZLOG_WARN(kInstanceTarget, "refusing to call store observer after shutdown");
      return;
    }
    Job job{d, std::move(event), std::move(keepalive), std::nullopt};
    job.context.emplace(d->release_sender, d->ctx, d->retain, d->release);
    auto sent = d->strand.post(std::move(job));
    if (!sent) ZLOG_ERROR(kTarget, "Failed to dispatch legacy store observer callback: " + sent.error());
  };
}

// The host's callback arguments: a callback is required, and retain and release come together.
bool callbacks_ok(const void* cb, ContextFn retain, ContextFn release) {
  const bool cb_ok = mf::check_non_null(cb, "c_cb", "fn pointer");
  bool pair_ok = true;
  if ((retain == nullptr) != (release == nullptr)) {
    mf::check_non_null(nullptr, retain == nullptr ? "retain" : "release", "fn pointer");
    pair_ok = false;
  }
  return cb_ok && pair_ok;
}

struct Registration {
  lq::QueryDescription query;
  lq::ListingInfo info;
  zql_shared::OnUnknownType rule = zql_shared::OnUnknownType::Register;
};

runtime::Task<std::expected<lq::LegacyLiveQueryId, lq::LiveQueryError>> register_on(lq::LiveQueryStore store,
                                                                                   lq::QueryDescription query,
                                                                                   bool consumer_signals,
                                                                                   lq::ListingInfo info,
                                                                                   lq::EventHandler handler) {
  co_return co_await store.register_live_query_legacy(std::move(query), consumer_signals, std::move(info),
                                                      std::move(handler));
}

std::expected<std::int64_t, FfiError> register_legacy(const std::shared_ptr<Zelto>& instance, Registration r,
                                                      std::uint32_t availability, void* ctx, ContextFn retain,
                                                      ContextFn release, EventCb docs_cb, ResultCb result_cb) {
  auto store = instance->core().store(kRegisterAction);
  if (!store) return std::unexpected(store_failure(store.error().message()));

  auto d = std::make_shared<Dispatch>(CallbackStrand(instance->live_query_pool()->sender()));
  d->release_sender = instance->release_sender();
  d->held = std::make_shared<RetainedContext>(d->release_sender, ctx, retain, release);
  d->ctx = ctx;
  d->retain = retain;
  d->release = release;
  d->docs_cb = docs_cb;
  d->result_cb = result_cb;
  d->keepalive = (*store)->shutdown_keepalive();
  d->rule = r.rule;

  const bool consumer_signals = (availability & 1U) != 0;
  auto registered = block_on_outside_kron_(
      instance->runtime_handle(), register_on(instance->core().live_queries(), std::move(r.query), consumer_signals,
                                              std::move(r.info), make_handler(std::move(d))));
  if (!registered) return std::unexpected(store_failure(registered.error().message()));
  return static_cast<std::int64_t>(*registered);
}

}  // namespace

std::expected<std::int64_t, FfiError> register_older_query(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                           char_p_ref_t query, uint8_t const* query_args_cbor,
                                                           size_t query_args_len, COrderByParam_t const* order_by,
                                                           size_t order_by_len, int32_t limit, uint32_t offset,
                                                           const std::optional<types::DocumentId>* doc_id,
                                                           uint32_t availability, void* ctx, ContextFn retain,
                                                           ContextFn release, EventCb c_cb) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return std::unexpected(FfiError::unknown());
  if (!callbacks_ok(reinterpret_cast<const void*>(c_cb), retain, release)) return std::unexpected(FfiError::unknown());
  std::shared_ptr<Zelto> instance = zelto->instance;
  auto name = host_collection_name(coll_name);
  if (!name) return std::unexpected(std::move(name.error()));
  {
    auto store = instance->core().store(kRegisterAction);
    if (!store) return std::unexpected(store_failure(store.error().message()));
    auto c = collection_of(**store, *name);
    if (!c) return std::unexpected(std::move(c.error()));
  }

  Registration r;
  if (doc_id != nullptr && doc_id->has_value()) {
    const auto& id = **doc_id;
    std::string text = "_id == " + id.to_query_compatible(false);
    r.info = lq::ListingInfo{text, std::nullopt};
    r.query = lq::SingleDocumentQuery{*name, id};
  } else {
    auto args = copy_arguments(coll_name, query, query_args_cbor, query_args_len, order_by, order_by_len, limit, offset);
    if (!args) return std::unexpected(std::move(args.error()));
    auto compiled = prepare(*args);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    r.info = lq::ListingInfo{args->query, args->args_cbor};
    r.query = lq::older_language_query(*name, args->query, std::move(*compiled));
  }
  return register_legacy(instance, std::move(r), availability, ctx, retain, release, c_cb, nullptr);
}

std::expected<std::int64_t, FfiError> register_zql(Zelto_t const* zelto, char_p_ref_t statement,
                                                   uint8_t const* args_cbor, size_t args_cbor_len,
                                                   uint32_t availability, void* ctx, ContextFn retain,
                                                   ContextFn release, ResultCb c_cb) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return std::unexpected(FfiError::unknown());
  if (!callbacks_ok(reinterpret_cast<const void*>(c_cb), retain, release)) return std::unexpected(FfiError::unknown());
  if (!mf::check_non_null(statement, "statement", "char_p_ref") || !mf::is_valid_utf8(std::string_view(statement))) {
    return std::unexpected(FfiError::zql_query_compilation("the statement is NULL or not UTF-8 text"));
  }
  std::shared_ptr<Zelto> instance = zelto->instance;
  std::string text(statement);
  std::optional<std::vector<std::uint8_t>> args;
  if (args_cbor != nullptr) args.emplace(args_cbor, args_cbor + args_cbor_len);
  std::optional<std::span<const std::uint8_t>> arg_span;
  if (args) arg_span.emplace(*args);
  const auto flags = core::store_access::core_feature_flags(instance->core().registry()).flags.bits();
  auto parsed = ffi_parse_zql(text, arg_span ? &*arg_span : nullptr, flags, kObserverContext);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto observed = lq::zql_observer_query(text, *parsed);

  Registration r;
  r.rule = observed.rule;
  r.info = lq::ListingInfo{text, std::move(args)};
  r.query = std::move(observed.query);
  return register_legacy(instance, std::move(r), availability, ctx, retain, release, nullptr, c_cb);
}

}  // namespace zelto::ffi::legacy

namespace {

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;
namespace lg = zelto::ffi::legacy;
namespace lq = zelto::core::live_query;

using EventCb = void (*)(void*, CLiveQueryEvent_t);

CLiveQueryIdResult_t older_id_result(std::expected<std::int64_t, zf::FfiError> outcome) {
  if (outcome) return CLiveQueryIdResult_t{0, *outcome};
  return CLiveQueryIdResult_t{zf::legacy_error(std::move(outcome.error())).set_and_return(), lg::kFailedId};
}

zelto::runtime::Task<std::expected<void, lq::LiveQueryError>> start_on(lq::LiveQueryStore store,
                                                                       lq::LegacyLiveQueryId id) {
  co_return co_await store.start_live_query_legacy(id);
}
zelto::runtime::Task<void> stop_on(lq::LiveQueryStore store, lq::LegacyLiveQueryId id) {
  co_await store.stop_live_query_legacy(id);
}

}  // namespace

extern "C" {

ZELTO_EXPORT FfiResult_int64_t zeltoffi_try_register_store_observer(
    Zelto_t const* zelto, char_p_ref_t coll_name, char_p_ref_t query, uint8_t const* query_args_cbor,
    size_t query_args_len, struct COrderByParam const* order_by, size_t order_by_len, int32_t limit, uint32_t offset,
    uint32_t availability, void* ctx, void (*retain)(void*), void (*release)(void*), EventCb c_cb) {
  // The list of terms is required even when empty: a NULL one is reported, then read as none.
  if (order_by_len == 0) (void)mf::check_non_null_aligned8(order_by, ".ptr", "COrderByParam_t const *");
  return zf::to_record<FfiResult_int64_t>(lg::register_older_query(zelto, coll_name, query, query_args_cbor,
                                                                   query_args_len, order_by, order_by_len, limit,
                                                                   offset, nullptr, availability, ctx, retain,
                                                                   release, c_cb));
}

ZELTO_EXPORT CLiveQueryIdResult_t zelto_live_query_register_str(
    Zelto_t const* zelto, char_p_ref_t coll_name, char_p_ref_t query, uint8_t const* query_args_cbor,
    size_t query_args_len, struct COrderByParam const* order_by, size_t order_by_len, int32_t limit, uint32_t offset,
    uint32_t availability, void* ctx, void (*retain)(void*), void (*release)(void*), EventCb c_cb) {
  if (order_by_len == 0) (void)mf::check_non_null_aligned8(order_by, ".ptr", "COrderByParam_t const *");
  return older_id_result(lg::register_older_query(zelto, coll_name, query, query_args_cbor, query_args_len, order_by,
                                                  order_by_len, limit, offset, nullptr, availability, ctx, retain,
                                                  release, c_cb));
}

ZELTO_EXPORT CLiveQueryIdResult_t zelto_live_query_register_by_id(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                                  uint8_t const* doc_id, size_t doc_id_len,
                                                                  uint32_t availability, void* ctx,
                                                                  void (*retain)(void*), void (*release)(void*),
                                                                  EventCb c_cb) {
  if (!mf::check_non_null(doc_id, "doc_id", "uint8_t const *")) {
    return older_id_result(std::unexpected(lg::store_failure("The document id is NULL")));
  }
  auto id = lg::host_id(doc_id, doc_id_len);
  if (!id) return older_id_result(std::unexpected(std::move(id.error())));
  const std::optional<zelto::types::DocumentId> given(std::move(*id));
  return older_id_result(lg::register_older_query(zelto, coll_name, "", nullptr, 0, nullptr, 0, -1, 0, &given,
                                                  availability, ctx, retain, release, c_cb));
}

ZELTO_EXPORT FfiResult_int64_t zeltoffi_try_experimental_register_change_observer_str(
    Zelto_t const* zelto, char_p_ref_t statement, uint8_t const* args_cbor, size_t args_cbor_len,
    uint32_t availability, void* ctx, void (*retain)(void*), void (*release)(void*),
    void (*c_cb)(void*, FfiQueryResult_t*)) {
  return zf::to_record<FfiResult_int64_t>(
      lg::register_zql(zelto, statement, args_cbor, args_cbor_len, availability, ctx, retain, release, c_cb));
}

ZELTO_EXPORT int32_t zelto_live_query_start(Zelto_t const* zelto, int64_t id) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) {
    return zf::CError{"The Zelto instance is NULL", zf::kStatusGeneric}.set_and_return();
  }
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  auto started = zf::block_on_outside_kron_(instance->runtime_handle(),
                                            start_on(instance->core().live_queries(),
                                                     static_cast<lq::LegacyLiveQueryId>(id)));
  if (!started) return zf::CError{started.error().message(), zf::kStatusGeneric}.set_and_return();
  return 0;
}

ZELTO_EXPORT void zelto_live_query_signal_available_next(Zelto_t const* zelto, int64_t id) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return;
  zelto->instance->core().live_queries().signal_live_query_available_next_legacy(
      static_cast<lq::LegacyLiveQueryId>(id));
}

ZELTO_EXPORT void zelto_live_query_stop(Zelto_t const* zelto, int64_t id) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return;
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  zf::block_on_outside_kron_(instance->runtime_handle(),
                             stop_on(instance->core().live_queries(), static_cast<lq::LegacyLiveQueryId>(id)));
}

}  // extern "C"
