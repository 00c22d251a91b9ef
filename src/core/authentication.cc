#include "core/authentication.h"

#include <utility>

#include "core/transport_sync/transport_sync.h"
#include "core/zelto_core.h"
#include "runtime/channel.h"

namespace zelto::core::authentication {

namespace is = auth::identity_source;

is::IdentitySource identity_source(const ZeltoCore& core) { return *core.registry().get<is::IdentitySource>(); }

std::string app_id(const ZeltoCore& core) { return identity_source(core)->app_id(); }
std::uint64_t site_id(const ZeltoCore& core) { return identity_source(core)->current_site_id(); }
std::optional<std::string> user_id(const ZeltoCore& core) { return identity_source(core)->user_id(); }
bool is_web_valid(const ZeltoCore& core) { return identity_source(core)->web().borrow()->has_value(); }
bool is_login_provider_set(const ZeltoCore& core) { return identity_source(core)->is_login_provider_set(); }

runtime::Task<is::LoginResult> login(const ZeltoCore& core, is::Credentials credentials, std::string provider) {
  is::IdentitySource source = identity_source(core);
  co_return co_await source->login(std::move(credentials), std::move(provider));
}

runtime::Task<std::expected<void, auth::AuthClientError>> logout(const ZeltoCore& core) {
  is::IdentitySource source = identity_source(core);
  co_return co_await source->logout();
}

runtime::Task<void> set_login_provider(const ZeltoCore& core, std::shared_ptr<const auth::client::SdkLoginProvider> provider) {
  is::IdentitySource source = identity_source(core);
  co_await source->set_login_provider(std::move(provider));
}

namespace {

struct Validity {
  bool web_valid;
  bool x509_valid;
};

class QueueingListener final : public auth::client::SdkValidityListener {
 public:
  explicit QueueingListener(runtime::mpsc::Sender<Validity> sender) : sender_(std::move(sender)) {}
  void authentication_validity_update_blocking(bool web_valid, bool x509_valid) const override {
    // Unbounded: the send never waits, and it fails only once the forwarding task has ended.
    (void)sender_.try_send(Validity{web_valid, x509_valid});
  }

 private:
  runtime::mpsc::Sender<Validity> sender_;
};

runtime::Task<void> apply_reports(runtime::mpsc::Receiver<Validity> reports,
                                  std::weak_ptr<transport_sync::SharedTransportSync> weak) {
  while (true) {
    auto report = co_await reports.recv();
    if (!report) co_return;
    auto transport_sync = weak.lock();
    if (!transport_sync) co_return;
    co_await transport_sync->authentication_validity_updated(report->web_valid, report->x509_valid);
  }
}

}  // namespace

ValidityForwarding forward_validity(const utils::TaskExecutor& executor,
                                    std::weak_ptr<transport_sync::SharedTransportSync> transport_sync) {
  auto [sender, receiver] = runtime::mpsc::unbounded_channel<Validity>();
  auto listener = std::make_shared<const QueueingListener>(std::move(sender));
  auto task = executor.spawn_scoped(utils::TaskSpan::named("authentication_validity"),
                                    apply_reports(std::move(receiver), std::move(transport_sync)));
  return ValidityForwarding{std::move(listener), std::move(task)};
}

}  // namespace zelto::core::authentication
