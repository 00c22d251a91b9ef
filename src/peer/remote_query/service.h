// The serving side of remote queries, channel service 5: for every channel a remote peer opens,
// one task agrees with it on the application, reads its one request, runs the statement on that
// application's store and answers once. Only a requester holding the wildcard app identity (a
// server-side peer) may query; all else is answered with a coded error.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "channels/channel.h"
#include "channels/service.h"
#include "peer/app/application_repo.h"
#include "peer/remote_query/gc_handle.h"
#include "peer/remote_query/messages.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "zql/datasource/system_datasource.h"

namespace zelto::peer::remote_query {

class RemoteQueryService final : public channels::Service {
 public:
  struct Parts {
    GarbageCollectorHandle gc_handle;
    // The instance's registry: the identity source, the parameter store, the task executor and
    // the query engine.
    service_registry::ServiceRegistry registry;
    std::shared_ptr<const app::ApplicationRepo> apps;
    // A channel opened once the instance is closing is let go at once.
    shutdown::WeakKeepAlive keep_alive;
  };

  explicit RemoteQueryService(Parts parts) : parts_(std::make_shared<const Parts>(std::move(parts))) {}

  // Starts the channel's task and returns.
  void channel_opened(channels::Channel channel) override;

 private:
  std::shared_ptr<const Parts> parts_;
};

// The response's bytes: a success whose CBOR is longer than `remote_query_response_size_limit_bytes`
// becomes ResponseTooLong; a failure is never measured.
std::vector<std::uint8_t> get_serialized_response(const ServiceResponse& response,
                                                  const service_registry::ServiceRegistry& registry);

// Sends the one response; nothing on a connection of protocol V13 to V18, whose requesters read
// another form. A send that fails is lost.
runtime::Task<void> send_response(const ServiceResponse& response, channels::Channel& channel,
                                  const service_registry::ServiceRegistry& registry);

}  // namespace zelto::peer::remote_query
