#include "peer/remote_files/handler.h"

#include <chrono>
#include <functional>
#include <map>

#include <boost/json/serialize.hpp>

#include "logging/log.h"
#include "lume_peer_store/live_query/live_query.h"
#include "lume_peer_store/query/ql_query.h"
#include "lume_peer_store/write/update_stored.h"
#include "metrics/handles.h"
#include "metrics/histogram.h"
#include "peer/attachments/attachments.h"
#include "ql/expression.h"
#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/semaphore.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "time/instant.h"
#include "utils/task_executor.h"

namespace zelto::peer::remote_files {

namespace {

namespace lpq = lume_peer_store::live_query;
using store::document::Document;

constexpr std::string_view kTarget = "zelto_peer::remote_file_request";

inline constinit metrics::MetricInfo kRequestsInfo{metrics::kStatic, "zelto.lume_peer_info.remote_file_requests",
                                                   "Number of remote file requests, by key", "zelto_peer::metrics",
                                                   metrics::Level::Info, metrics::MetricUnit::Count};
inline constinit metrics::MetricsCounter kRequests{kRequestsInfo};
inline constinit metrics::MetricInfo kAttachedInfo{
    metrics::kStatic, "zelto.lume_peer_info.remote_file_requests_attached",
    "Number of remote file request attachment attempts, by key, labelled by whether attaching was successful",
    "zelto_peer::metrics", metrics::Level::Info, metrics::MetricUnit::Count};
inline constinit metrics::MetricsCounter kAttached{kAttachedInfo};

constexpr metrics::HistogramConfig kWriteDurationConfig{metrics::ExponentialBuckets{0.5, 2.0, 22}, 1024};
inline constinit metrics::MetricInfo kWriteDurationInfo{
    metrics::kStatic, "zelto.lume_peer_info.write_db_duration_secs",
    "Time taken to write lume peer info to the backend database, labelled by the segment of the document being "
    "written",
    "zelto_peer::metrics", metrics::Level::Info, metrics::MetricUnit::Seconds};
inline constinit metrics::MetricsHistogram kWriteDuration{kWriteDurationInfo, kWriteDurationConfig};
ZELTO_HISTOGRAM_META(kRemoteFilesWriteDurationMeta, kWriteDurationConfig, "zelto.lume_peer_info.write_db_duration_secs");

const metrics::MetricsHistogram& write_duration_core() {
  static const metrics::MetricsHistogram labelled = kWriteDuration.with_labels({metrics::Label("segment", "core")});
  return labelled;
}

Error store_error(const store::error::Error& e) { return Error(Error::Kind::Store, e.message(), e.debug()); }

// The member `key` of an object, or an empty object when the value is no object or lacks it.
boost::json::value member_or_empty(const boost::json::value& doc, std::string_view outer, std::string_view key) {
  const auto* o = doc.if_object();
  const auto* section = o ? o->if_contains(outer) : nullptr;
  const auto* so = section ? section->if_object() : nullptr;
  const auto* entry = so ? so->if_contains(key) : nullptr;
  return entry ? *entry : boost::json::value(boost::json::object());
}

// Stores what `change` makes of the document as stored when the write transaction opens (of an
// empty one when none is stored live), timing it. The publisher writes the same document under
// the same actor; only a change of the stored version keeps both writers' changes.
runtime::Task<Result<void>> write_in_transaction(const PeerStore& store,
                                                 const lume_peer_store::collection::Collection& collection,
                                                 types::DocumentId id,
                                                 std::function<Result<Document>(Document)> change) {
  const time::Instant started = time::Instant::now();
  store_write_transaction_context::WriteTransactionContext context(
      store_write_transaction_context::TxnOriginator::internal(), std::string("remote file request handler"));
  auto opening = store.write_transaction(std::move(context));
  auto txn = co_await std::move(opening);
  if (!txn) co_return std::unexpected(store_error(txn.error()));
  std::optional<Error> failed;
  lume_peer_store::collection::StoredChange apply = [&](Document stored) -> std::optional<Document> {
    auto changed = change(std::move(stored));
    if (!changed) {
      failed = std::move(changed.error());
      return std::nullopt;
    }
    return std::move(*changed);
  };
  auto updating = lume_peer_store::collection::update_stored(collection, *txn, id, apply);
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(store_error(updated.error()));
  if (failed) co_return std::unexpected(std::move(*failed));
  auto committed = co_await std::move(*txn).commit();
  if (!committed) co_return std::unexpected(store_error(committed.error()));
  write_duration_core().record(std::chrono::duration<double>(started.elapsed()).count());
  co_return Result<void>{};
}

// What the live query's callback forwards: only documents whose change touches something other
// than the answers, so the handler's own writes do not wake it again.
struct Forwarder {
  runtime::mpsc::Sender<Document> sender;
  bool seen_first = false;
  std::size_t previous_count = 0;
  std::optional<Document> previous;

  void on_result(const lpq::SharedDocuments& docs) {
    const std::size_t count = docs ? docs->size() : 0;
    std::optional<Document> current;
    if (count == 1) {
      const auto& entry = (*docs)[0];
      current.emplace(*entry.id, *entry.document);
    }
    const bool first = !seen_first;
    const std::size_t before = previous_count;
    std::optional<Document> prior = std::exchange(previous, count == 1 ? current : std::nullopt);
    seen_first = true;
    previous_count = count;
    if (count != 1) return;
    bool forward = first || before == 0;
    if (!forward && before == 1 && prior) {
      auto keys = current->updated_keys_between_docs(*prior);
      // Examining again when the change cannot be told costs one pass; missing a request costs more.
      forward = !keys || std::any_of(keys->begin(), keys->end(),
                                     [](const std::string& k) { return !k.starts_with(kLogResponses); });
    }
    if (!forward) return;
    if (!sender.try_send(std::move(*current))) {
      ZLOG_WARN(kTarget,
                "unexpectedly missing receiver while handling remote file request live query (probably dropping a "
                "remote file request.)");
    }
  }
};

struct HandlerState {
  PeerStore store;
  lume_peer_store::collection::Collection collection;
  SharedAttachments attachments;
  service_registry::ServiceRegistry registry;
  std::vector<std::shared_ptr<const RemoteFileFulfiller>> fulfillers;
  std::map<std::string, LastRequestedFile, std::less<>> last_requested_files;
  std::shared_ptr<runtime::Mutex<std::unique_ptr<lpq::LiveQuery>>> live_query;
  runtime::watch::Receiver<store::event::CommitInfo> commits;
  runtime::mpsc::Receiver<Document> documents;
};

const RemoteFileFulfiller* fulfiller_for(const HandlerState& st, FileKind kind) {
  for (const auto& f : st.fulfillers) {
    if (f->kind() == kind) return f.get();
  }
  return nullptr;
}

runtime::Task<void> process_document(HandlerState& st, Document document) {
  const boost::json::value whole = document.to_untyped_json_value();
  const auto* root = whole.if_object();
  const auto* requests = root ? root->if_contains(kLogRequests) : nullptr;
  if (requests == nullptr || !requests->is_object()) co_return;
  std::vector<std::string> keys;
  for (const auto& entry : requests->get_object()) keys.emplace_back(entry.key());
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    const auto kind = file_kind_from_key(key);
    if (!kind) {
      ZLOG_WARN(kTarget, "unexpected remote file request key: '" + key + "' (removing!)");
      const std::string path = std::string(kLogRequests) + "." + key;
      auto write = write_in_transaction(st.store, st.collection, document.id(), [&](Document current) -> Result<Document> {
        if (auto removed = current.remove(path); !removed) {
          return std::unexpected(Error(Error::Kind::Document, removed.error().message(), removed.error().debug()));
        }
        return current;
      });
      auto written = co_await std::move(write);
      (void)written;
      ZLOG_TRACE(kTarget, "remote file handling invoked with nothing to do");
      continue;
    }
    const RemoteFileFulfiller* fulfiller = fulfiller_for(st, *kind);
    if (fulfiller == nullptr) continue;
    auto& last = st.last_requested_files[key];
    auto handling = handle_one_remote_file_request(document, st.registry, st.store, st.attachments, st.collection,
                                                   *fulfiller, last);
    auto handled = co_await std::move(handling);
    if (!handled) {
      ZLOG_WARN(kTarget, "unexpected handle_one_remote_file_request error: " + handled.error().message());
    } else if (*handled) {
      last = std::move(**handled);
    } else {
      ZLOG_TRACE(kTarget, "remote file handling invoked with nothing to do");
    }
  }
}

runtime::Task<void> run_handler(std::shared_ptr<HandlerState> st) {
  ZLOG_DEBUG(kTarget, "starting");
  for (;;) {
    auto commit_changed = st->commits.changed();
    auto next_document = st->documents.recv();
    auto selected = co_await runtime::select(std::move(commit_changed), std::move(next_document));
    // A document received by the losing side is never dropped.
    if (selected.second && *selected.second) {
      Document doc = std::move(**selected.second);
      auto processing = process_document(*st, std::move(doc));
      co_await std::move(processing);
    } else if (selected.index == 1) {
      ZLOG_ERROR(kTarget, "sender dropped - shutting down remote file request handler");
      break;
    }
    if (selected.first) {
      if (!*selected.first) {
        ZLOG_ERROR(kTarget, "db event stream closed - shutting down remote file request handler");
        break;
      }
      auto guard = co_await st->live_query->lock();
      auto processed = co_await (*guard)->process_latest();
      if (!processed) {
        ZLOG_WARN(kTarget, "unexpected handle_txn_committed error: " + processed.error().message());
      }
    }
  }
  ZLOG_DEBUG(kTarget, "stopping");
}

}  // namespace

runtime::Task<Result<RemoteFileRequestHandler>> RemoteFileRequestHandler::create(
    PeerStore store, SharedAttachments attachments, service_registry::ServiceRegistry registry,
    std::string peer_id_text, SubscriptionChange subscription_change,
    std::vector<std::shared_ptr<const RemoteFileFulfiller>> fulfillers) {
  auto collection = lume_peer_store::traits::collection(store, kLumePeerInfoCollection);
  if (!collection) co_return std::unexpected(store_error(collection.error()));
  auto id = types::DocumentId::try_from_untrusted_str(peer_id_text);
  if (!id) co_return std::unexpected(Error(Error::Kind::PeerIdToDocId, id.error().to_string(), id.error().debug()));
  const std::string query_text = "_id == " + id->to_query_compatible(false);
  auto commits = store.commit_info();
  auto [sender, receiver] = runtime::mpsc::unbounded_channel<Document>();

  auto predicate = ql::Expression::compile_old_builder_query(query_text);
  if (!predicate) co_return std::unexpected(Error(Error::Kind::QlQuery, predicate.error().display()));
  auto compiled = std::make_shared<const lume_peer_store::query::QlQuery>(lume_peer_store::query::QlQuery{
      std::string(kLumePeerInfoCollection), std::move(*predicate), {}, std::nullopt, std::nullopt});
  auto forwarder = std::make_shared<Forwarder>(Forwarder{std::move(sender), false, 0, std::nullopt});
  lpq::LiveQueryCb callback = [forwarder](const lpq::Event& event, const lpq::SharedTypeDef&) {
    if (const auto* initial = std::get_if<lpq::InitialEvent>(&event)) {
      forwarder->on_result(initial->documents);
    } else if (const auto* update = std::get_if<lpq::UpdateEvent>(&event)) {
      forwarder->on_result(update->documents);
    }
  };
  auto live_query = std::make_unique<lpq::LiveQuery>(store, lpq::LiveQueryType(lpq::QlQuery{std::move(compiled), nullptr, 4}),
                                                     nullptr, lpq::ObserverAccessFactory(), false, std::move(callback));
  // Every result goes to the channel at once; nothing waits for the handler to be ready.
  live_query->pacing.availability = lpq::ConsumerAvailability::AlwaysAvailable;

  if (subscription_change) subscription_change(kLumePeerInfoCollection, query_text);

  auto started = co_await live_query->start();
  if (!started) co_return std::unexpected(Error(Error::Kind::LiveQuery, started.error().message()));

  auto st = std::make_shared<HandlerState>(HandlerState{
      store, std::move(*collection), std::move(attachments), registry, std::move(fulfillers), {},
      std::make_shared<runtime::Mutex<std::unique_ptr<lpq::LiveQuery>>>(std::move(live_query)), std::move(commits),
      std::move(receiver)});
  for (const FileKind k : kAllFileKinds) st->last_requested_files.emplace(std::string(file_kind_key(k)), std::nullopt);

  const auto executor = registry.get<utils::TaskExecutor>();
  auto task = executor->spawn_scoped(utils::TaskSpan::named("remote_file_request_handler", logging::Level::Info),
                                     run_handler(std::move(st)));
  co_return RemoteFileRequestHandler(std::move(task));
}

runtime::Task<shutdown::Residue> RemoteFileRequestHandler::shutdown() const { co_return co_await task_.shutdown(); }

namespace {

runtime::Task<std::expected<attachments::AttachmentHandle, std::string>> maybe_new_attachment(
    const SharedAttachments& attachments, const std::filesystem::path& path) {
  const std::string quoted = boost::json::serialize(boost::json::value(path.string()));
  if (!attachments) co_return std::unexpected("failed to create new attachment from file " + quoted + ": no attachment store");
  attachments::AttachmentSource source = attachments::FileSource{path, attachments::FileOperation::Move};
  auto making = attachments->new_attachment_from_source(std::move(source));
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected("failed to create new attachment from file " + quoted + ": " + made.error().message());
  co_return std::move(*made);
}

}  // namespace

runtime::Task<Result<HandledRequest>> handle_one_remote_file_request(
    const store::document::Document& document, service_registry::ServiceRegistry registry, const PeerStore& store,
    const SharedAttachments& attachments, const lume_peer_store::collection::Collection& collection,
    const RemoteFileFulfiller& fulfiller, const LastRequestedFile& last) {
  const FileKind kind = fulfiller.kind();
  const std::string key(file_kind_key(kind));
  const boost::json::value whole = document.to_untyped_json_value();
  auto request = read_remote_file_request(kind, member_or_empty(whole, kLogRequests, key));
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto response = read_remote_file_response(kind, member_or_empty(whole, kLogResponses, key));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!request->requested_at) co_return HandledRequest();
  const std::string& requested_at = request->requested_at->text;

  auto validated = request->requested_at->validated_chrono_sortable();
  if (validated && !is_remote_file_request_unfulfilled(*validated, last, *response)) co_return HandledRequest();

  RemoteFileRequestStatus status{requested_at, false, std::string(), std::nullopt};
  std::optional<AttachedFile> attached;
  std::optional<types::Value> metadata;
  HandledRequest outcome;
  if (!validated) {
    ZLOG_INFO(kTarget, "invalid remote file request: " + validated.error().message(),
              logging::field("requested_at", requested_at));
    status.message = "invalid remote file request time: " + validated.error().message();
    outcome = LastRequestedInvalid{};
  } else {
    ZLOG_INFO(kTarget, "new remote file " + key + " has been requested; preparing attachment for upload",
              logging::field("requested_at", requested_at));
    kRequests.with_labels({metrics::Label("key", key)}).increment(1);
    ZLOG_DEBUG(kTarget, "fulfilling request diagnostics");
    status.diagnostics = fulfiller.get_diagnostics();
    ZLOG_DEBUG(kTarget, "fulfilling request");
    auto fulfilling = fulfiller.fulfill(registry, request->flamegraph_parameters);
    auto produced = co_await std::move(fulfilling);
    ZLOG_DEBUG(kTarget, "handling the result of fulfilling", logging::field("requested_at", requested_at),
               logging::field("result", produced ? std::string("ok") : produced.error().to_string()));
    if (!produced) {
      kAttached.with_labels({metrics::Label("key", key), metrics::Label("outcome", "failed")}).increment(1);
      status.message = "failed to attach requested files: " + produced.error().to_string();
    } else {
      const std::filesystem::path file = produced->file;
      auto handle = co_await maybe_new_attachment(attachments, file);
      if (handle) {
        kAttached.with_labels({metrics::Label("key", key), metrics::Label("outcome", "succeeded")}).increment(1);
        status.success = true;
        const auto id = handle->id().bytes();
        attached = AttachedFile{std::vector<std::uint8_t>(id.begin(), id.end()), handle->attachment().len()};
        metadata = produced->metadata;
        outcome = ValidatedRemoteFileRequestTime(*validated);
      } else {
        status.message = "failed to create new attachment from file: " +
                         boost::json::serialize(boost::json::value(file.string())) + ", " + handle.error();
      }
      produced->directory.remove();
    }
  }

  ZLOG_DEBUG(kTarget, "writing response to " + std::string(kLumePeerInfoCollection),
             logging::field("requested_at", requested_at));
  auto write = write_in_transaction(
      store, collection, document.id(), [&](Document current) -> Result<Document> {
        return update_document_with_remote_file_request_result(std::move(current), kind, status, attached, metadata);
      });
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(std::move(written.error()));
  ZLOG_DEBUG(kTarget, "write to " + std::string(kLumePeerInfoCollection) + " completed",
             logging::field("requested_at", requested_at));
  co_return outcome;
}

runtime::Task<Result<void>> write_remote_file_requests(const PeerStore& store,
                                                       const lume_peer_store::collection::Collection& collection,
                                                       types::DocumentId id,
                                                       std::function<Result<Document>(Document)> change) {
  auto writing = write_in_transaction(store, collection, std::move(id), std::move(change));
  co_return co_await std::move(writing);
}

}  // namespace zelto::peer::remote_files
