// What the host does with the instance's identity: reading who it is, logging in and out,
// supplying the login provider, and hearing when its login state changes. Everything goes to the
// identity source the instance registered; the status changes go through the transport and sync
// state machine, since the same validity decides which transports run.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "auth/host/host.h"
#include "auth/identity_source.h"
#include "runtime/task.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::core {
class ZeltoCore;
namespace transport_sync {
class SharedTransportSync;
}
}  // namespace zelto::core

namespace zelto::core::authentication {

// The instance's identity source; an instance always registers one.
auth::identity_source::IdentitySource identity_source(const ZeltoCore& core);

std::string app_id(const ZeltoCore& core);
std::uint64_t site_id(const ZeltoCore& core);
std::optional<std::string> user_id(const ZeltoCore& core);
bool is_web_valid(const ZeltoCore& core);
bool is_login_provider_set(const ZeltoCore& core);

// A login with a token from `provider` (the playground's provider name included) or with a user
// name and password; the server's client information comes back on success and with a refusal.
runtime::Task<auth::identity_source::LoginResult> login(const ZeltoCore& core,
                                                        auth::identity_source::Credentials credentials,
                                                        std::string provider);
runtime::Task<std::expected<void, auth::AuthClientError>> logout(const ZeltoCore& core);
// None removes the provider.
runtime::Task<void> set_login_provider(const ZeltoCore& core, std::shared_ptr<const auth::client::SdkLoginProvider> provider);

// The identity's validity reports, handed on in the order they came to the state machine, which
// applies them and tells the host's status handler. The identity reports from a thread that may
// wait for an update holding the state machine's lock (credentials issued when sync starts), so
// the report is queued, never applied on that thread. The forwarding ends when the listener is
// dropped or the instance's runtime stops.
struct ValidityForwarding {
  std::shared_ptr<const auth::client::SdkValidityListener> listener;
  utils::KronTaskHandle<void> task;
};
ValidityForwarding forward_validity(const utils::TaskExecutor& executor,
                                    std::weak_ptr<transport_sync::SharedTransportSync> transport_sync);

}  // namespace zelto::core::authentication
