/*
 * Serves remote queries with one task per channel. The task settles the application with the
 * remote identity, waits for the request, checks that querying is enabled and permitted, and only
 * then decodes and executes it. Refusals and results leave through send_response, which applies
 * the size limit and the protocol check. Until a payload has arrived, a failure ends the task
 * without an answer; after that, failures become coded errors.
 */
#include "peer/remote_query/service.h"

#include <string>
#include <utility>

#include "auth/identity_source.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "peer/remote_query/access.h"
#include "utils/task_executor.h"
#include "zql/engine/engine.h"

namespace zelto::peer::remote_query {

namespace {

constexpr std::string_view kTarget = "zelto_peer::remote_query::service";
using Kind = ServiceError::Kind;

// Used after the two refusals made before the request is decoded. A failed close is only logged,
// since the answer has been handed over by then.
runtime::Task<void> close_gracefully(channels::Channel& channel) {
  auto closed = co_await channel.close();
  if (!closed) ZLOG_WARN(kTarget, "Failed to close channel gracefully.");
}

// The error moves into a local response because send_response takes a reference, which has to stay
// valid while the send is suspended.
runtime::Task<void> answer(ServiceError error, channels::Channel& channel,
                           const service_registry::ServiceRegistry& registry) {
  const ServiceResponse response{std::move(error)};
  co_await send_response(response, channel, registry);
}

runtime::Task<ServiceResponse> execute(std::shared_ptr<const RemoteQueryService::Parts> parts,
                                       std::shared_ptr<app::Application> app, ServiceRequest request) {
  auto engine = parts->registry.try_get<zql::engine::Engine>();
  // A missing engine is a mistake in setting up the instance, not something the requester could
  // act on, so it panics instead of answering.
  if (!engine) zelto::panic("ZQL engine should have been registered");
  auto access = RemoteQueryAccess::make({
      .app = std::move(app),
      .services = parts->registry,
      .gc_handle = parts->gc_handle,
      .system = SystemCollections{parts->registry},
      .engine = engine,
  });
  if (!access) co_return ServiceResponse{service_error_from(zql::access::AllErrors(to_store_error(access.error())))};
  // The time limit comes from the request itself.
  const time::Duration limit = request.t.to_duration();
  auto outcome = co_await execute_remote_query(std::move(request.q), std::move(*access), engine, limit);
  // The outcome has two layers: an empty outer one means the time ran out, an error in the inner
  // one means the statement failed. The outer must be tested first, as the inner is reached by
  // dereferencing it.
  if (!outcome) co_return ServiceResponse{ServiceError(Kind::Timeout)};
  if (!*outcome) co_return ServiceResponse{service_error_from(outcome->error())};
  ServiceResponse response{QuerySucceeded::from(**outcome)};
  ZLOG_TRACE(kTarget, "Received query results", logging::redacted("results", *response.succeeded()));
  co_return response;
}

runtime::Task<void> channel_task(std::shared_ptr<const RemoteQueryService::Parts> parts, channels::Channel channel,
                                 shutdown::KeepAlive keep_alive) {
  // A reference into `parts`, which this task co-owns, so it stays valid across the suspensions.
  const auto& registry = parts->registry;
  auto identity = registry.get<auth::identity_source::IdentitySource>();
  auto local = (*identity)->default_identity_data();
  if (!local) {
    ZLOG_WARN(kTarget, "Could not obtain local identity to create Session");
    co_return;
  }
  const auto remote = channel.remote_identity();
  auto app_name = local->decide_app(*remote);
  if (!app_name) {
    ZLOG_WARN(kTarget, "Unable to agree on app name: " + std::string(app_name.error().debug_name()));
    co_return;
  }
  auto app = co_await parts->apps->get_or_create(*app_name);
  if (!app) {
    // Nothing has been answered yet, and without the application nothing can be.
    ZLOG_WARN(kTarget, "Could not obtain the application of the remote query: " + app.error().message());
    co_return;
  }
  // One request per channel: later payloads are never read.
  auto payload = co_await channel.next();
  if (!payload) co_return;
  auto params = registry.get<configuration::ParameterStore>();
  // Read anew for each channel, so a changed setting applies to the next query. It is tested
  // before the identity, so on a disabled peer a non-wildcard requester is told
  // RemoteQueryDisabled.
  if (!params->get<bool>("enable_remote_query")) {
    ServiceError disabled(Kind::RemoteQueryDisabled);
    co_await answer(std::move(disabled), channel, registry);
    co_await close_gracefully(channel);
    co_return;
  }
  // Stands before read_request, so the payload of a requester without permission is never decoded.
  if (!remote->is_wildcard()) {
    ZLOG_WARN(kTarget, "Received Remote Query from non-wildcard app identity: " + remote->fields().app_name);
    ServiceError refused(Kind::UnsatisfactoryRequesterPermissions);
    co_await answer(std::move(refused), channel, registry);
    co_await close_gracefully(channel);
    co_return;
  }
  auto request = read_request(payload->data.span());
  if (!request) {
    // read_request already reports its failure as a ServiceError, so the code goes back as it is.
    co_await answer(std::move(request.error()), channel, registry);
    co_return;
  }
  ServiceResponse response = co_await execute(parts, std::move(*app), std::move(*request));
  co_await send_response(response, channel, registry);
  (void)keep_alive;
}

}  // namespace

void RemoteQueryService::channel_opened(channels::Channel channel) {
  shutdown::KeepAlive keep_alive = parts_->keep_alive.lock();
  // The strong handle moves into the task and lives as long as the task's parameters do.
  if (!keep_alive) return;
  auto executor = parts_->registry.get<utils::TaskExecutor>();
  logging::Span span = logging::Span::root(logging::Level::Debug, "channel", logging::field("service", "remote_query"));
  // The span is a root that follows the caller's span instead of nesting in it, because the task
  // can outlast this call.
  span.follows_from(logging::Span::current());
  (void)executor->spawn_unscoped(utils::TaskSpan{std::move(span), "channel"},
                                 channel_task(parts_, std::move(channel), std::move(keep_alive)));
}

std::vector<std::uint8_t> get_serialized_response(const ServiceResponse& response,
                                                  const service_registry::ServiceRegistry& registry) {
  const auto limit =
      registry.get<configuration::ParameterStore>()->get<std::uint64_t>("remote_query_response_size_limit_bytes");
  auto cbor = response_cbor(response);
  // The CBOR is measured without its envelope, and a size equal to the limit still passes: with a
  // limit of 100, 100 bytes are sent and 101 are replaced.
  if (response.succeeded() != nullptr && cbor.size() > limit) {
    cbor = response_cbor(ServiceResponse{ServiceError(Kind::ResponseTooLong)});
  }
  return wrap_cbor_envelope(std::move(cbor));
}

runtime::Task<void> send_response(const ServiceResponse& response, channels::Channel& channel,
                                  const service_registry::ServiceRegistry& registry) {
  ZLOG_TRACE(kTarget, "Sending response", logging::redacted("response", response));
  const std::uint32_t version = channel.protocol_version();
  // Both bounds are included: 12 and 19 get an answer, 13 and 18 do not. Errors pass through here
  // too, so they are withheld as well.
  if (version >= 13 && version <= 18) {
    ZLOG_WARN(kTarget, "Protocol incompatibility detected while sending response.");
    co_return;
  }
  channels::SharedBytes bytes(get_serialized_response(response, registry));
  auto sent = co_await channel.send(std::move(bytes));
  (void)sent;
}

}  // namespace zelto::peer::remote_query
