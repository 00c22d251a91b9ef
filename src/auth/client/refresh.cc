// Keeping the online kinds' credentials fresh: when the login provider is asked for a new login,
// when a new certificate is requested, the provider that logs the online playground in by itself,
// and the watcher of the additional trusted CAs.
//
// Every schedule waits on the clock abstraction, so tests drive it on the virtual clock. The
// watchers hold only a weak reference to the client while they sleep: they never keep it alive.

#include <algorithm>
#include <random>

#include "auth/client/client.h"
#include "auth/client/inner.h"
#include "logging/log.h"
#include "time/backend.h"
#include "time/instant.h"
#include "utils/kron.h"

namespace zelto::auth::client {

namespace {

constexpr std::string_view kTarget = "zelto_auth::client";

// The pause after a login notification or a certificate attempt, before a schedule goes round
// again. kLoopSeconds is the same length as a plain number for the log texts, so the two have to
// change together.
constexpr std::chrono::seconds kLoopInterval{60};
constexpr std::int64_t kLoopSeconds = 60;

// One engine per thread, seeded at its first use there, so draws need no lock. Use the reference
// at once rather than keeping it across a co_await, after which a coroutine may be on another
// thread.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

std::int64_t whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// An instant already passed gives zero, which sleep_for takes as no wait at all.
std::chrono::nanoseconds until(UtcInstant t) {
  const auto left = t - utc_instant_now();
  return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero();
}

runtime::Task<void> sleep_for(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) co_return;
  (void)co_await time::delay_for(d).wait();
}

// What the web refresh task holds of the client: no reference to its state.
struct WebRefreshContext {
  utils::TaskExecutor executor;
  std::shared_ptr<shutdown::UntilShutdown<SharedHandle>> shared_handle;
  std::shared_ptr<const SdkLoginProvider> provider;
};

// Waits until the provider's call has returned, so one schedule never has two notifications
// running at once.
runtime::Task<void> notify_provider(const WebRefreshContext& ctx, std::chrono::nanoseconds time_left) {
  if (!ctx.shared_handle->load()) {
    ZLOG_WARN(kTarget, "attempting to refresh token after shutdown");
    co_return;
  }
  // The lambda owns a copy of the shared pointer, so the provider outlives the blocking call even
  // if this coroutine and its context are gone first.
  auto provider = ctx.provider;
  auto handle = ctx.executor.spawn_blocking("AuthClient auth expiring",
                                            [provider, time_left] { provider->authentication_expiring_blocking(time_left); });
  auto done = co_await handle.join();
  // A failure is only logged; the schedule's next round, at least a minute later, is the retry.
  if (!done) ZLOG_WARN(kTarget, "task failed while refreshing token", logging::field("error", done.error().message()));
}

// An absent delay means that nothing was cached; a delay, even of zero, means that a peer refused
// the token, and only then is the reason used. The loop has no exit of its own.
runtime::Task<void> no_token_schedule(WebRefreshContext ctx, std::optional<std::chrono::nanoseconds> initial_delay,
                                      RejectionReason reason) {
  if (!initial_delay) {
    ZLOG_INFO(kTarget, "no cached JWT, notifying login provider immediately, then sleeping for " +
                           std::to_string(kLoopSeconds) + "s");
  } else {
    ZLOG_DEBUG(kTarget, "notifying login provider after remote peer rejected JWT", logging::field("reason", name(reason)),
               logging::field("initial_delay", std::to_string(initial_delay->count()) + "ns"));
    co_await sleep_for(*initial_delay);
  }
  for (;;) {
    co_await notify_provider(ctx, std::chrono::nanoseconds::zero());
    co_await sleep_for(kLoopInterval);
  }
}

// The token's times are fixed when the coroutine is created, so a new token needs a new schedule,
// which reset_refresh_task starts.
runtime::Task<void> token_schedule(WebRefreshContext ctx, UtcInstant start, UtcInstant end) {
  std::optional<UtcInstant> last;
  for (;;) {
    // The first round goes by the token's lifetime alone: one issued at 0:00 and ending at 1:00 is
    // due between 0:29:30 and 0:30:00. Later rounds are past that point, and the pause at the
    // loop's end already covers the gap after the last refresh, so the provider is then notified
    // about once a minute.
    const std::chrono::nanoseconds wait = until(next_refresh_time(start, end, last));
    ZLOG_DEBUG(kTarget, "notifying login provider in " + std::to_string(whole_seconds(wait)) + " seconds");
    co_await sleep_for(wait);
    last = utc_instant_now();
    const std::chrono::nanoseconds left = until(end);
    ZLOG_DEBUG(kTarget, "notifying login provider of " + std::to_string(whole_seconds(left)) +
                            "s until auth expiration, then sleeping for " + std::to_string(kLoopSeconds) + "s");
    co_await notify_provider(ctx, left);
    co_await sleep_for(kLoopInterval);
  }
}

// Holds a strong reference while working and ends once the client is gone. Each round reads the
// certificate anew, but a wait already begun keeps to the dates it was worked out from.
runtime::Task<void> x509_watcher(std::weak_ptr<AuthClientInner> weak) {
  for (;;) {
    std::shared_ptr<AuthClientInner> inner = weak.lock();
    if (!inner) co_return;
    const UtcInstant now = utc_instant_now();
    bool cert_exists = false;
    bool cert_is_valid = false;
    UtcInstant issued{};
    UtcInstant expires{};
    {
      // Held while the certificate is judged and cleared, so that no other holder of this lock
      // installs a new one in between. It is released at the closing brace, before any sleep or
      // request.
      auto session = co_await inner->login_session.lock();
      std::optional<Identity<X509Config>> current = *inner->x509.borrow();
      cert_exists = current.has_value();
      if (!current) {
        ZLOG_INFO(kTarget, "no cached X.509 certificate present; requesting a new one");
      } else if (now > utc_instant(current->config.access_expires)) {
        const auto expired_for = now - utc_instant(current->config.access_expires);
        ZLOG_INFO(kTarget, "current cached X.509 certificate is expired, clearing from disk and requesting a refresh",
                  logging::field("expired_for", std::to_string(whole_seconds(expired_for)) + "s"));
        // cert_is_valid stays false on this path, so the request below goes out without a wait.
        inner->clear_x509();
        co_await inner->validity_update();
      } else {
        cert_is_valid = true;
        issued = utc_instant(current->config.access_issued);
        expires = utc_instant(current->config.access_expires);
      }
    }
    if (cert_exists && cert_is_valid) {
      std::optional<UtcInstant> last;
      // The time of the last attempt lives in the client and not in this coroutine, so a watcher
      // started anew still keeps its distance from the attempt before it. If the cell cannot be
      // borrowed, the wait is planned without that time.
      if (auto cell = inner->last_x509_refresh.try_borrow_to("read last refresh time")) {
        auto lock = co_await (**cell)->read();
        if (*lock) last = UtcInstant(**lock);
      }
      const std::chrono::nanoseconds wait = until(next_refresh_time(issued, expires, last));
      ZLOG_DEBUG(kTarget, "Requesting refresh of X.509 cert in " + std::to_string(whole_seconds(wait)) + " seconds");
      // Dropped before a wait that can last days and taken again after it, since the client may be
      // destroyed meanwhile.
      inner.reset();
      co_await sleep_for(wait);
      inner = weak.lock();
      if (!inner) co_return;
    } else {
      ZLOG_DEBUG(kTarget, "requesting refresh of X.509 cert immediately", logging::field("cert_exists", cert_exists),
                 logging::field("cert_is_valid", cert_is_valid));
    }
    // Noted before the request is sent, so a failed attempt counts for the spacing too.
    if (auto cell = inner->last_x509_refresh.try_borrow_to("write last refresh time")) {
      auto lock = co_await (**cell)->write();
      *lock = std::chrono::floor<std::chrono::seconds>(utc_instant_now());
    }
    if (inner->web_endpoint) {
      auto requested = co_await inner->submit_certificate_request();
      // Neither kind of failure ends the watcher; a failed connection is logged as information,
      // anything else as a warning.
      if (!requested) {
        if (requested.error().kind() == AuthClientError::Kind::ConnectFailed) {
          ZLOG_INFO(kTarget, "Certificate request failed to auth server, retrying in " + std::to_string(kLoopSeconds) +
                                 " seconds",
                    logging::field("error", requested.error().message()));
        } else {
          ZLOG_WARN(kTarget, "failed to refresh X.509 certificate, retrying in " + std::to_string(kLoopSeconds) +
                                 " seconds",
                    logging::field("error", requested.error().message()));
        }
      }
    }
    inner.reset();
    co_await sleep_for(kLoopInterval);
  }
}

// Installs the current X.509 identity again from its issued configuration, so that the CAs now
// in the list are merged in and those dropped from it are gone.
runtime::Task<void> reinstall_with_current_cas(AuthClientInner& inner) {
  // Serialised with the installs of certificate responses, so that a re-install never puts an
  // older configuration over a newer one.
  auto session = co_await inner.login_session.lock();
  // Copied out under the lock and used after its release, because a lock_guard must be released on
  // the thread that took it and an await may change threads. Without a current identity nothing is
  // copied, so a cleared certificate does not come back through a CA change.
  std::optional<X509Config> issued;
  {
    std::lock_guard lk(inner.x509_issued_mu);
    if (inner.x509.borrow()->has_value()) issued = inner.x509_issued;
  }
  if (!issued) co_return;
  auto data = issued->identity_data();
  std::optional<identity_data::IdentityData> identity;
  // Identity data that cannot be read is passed on as absent, and the update is still attempted.
  if (data) identity = std::move(*data);
  auto updated = co_await inner.update_x509(std::move(*issued), std::move(identity));
  if (!updated) {
    ZLOG_WARN(kTarget, "failed to refresh X.509 identity after CA change", logging::field("error", updated.error().message()));
  }
  // The cache keeps the issued configuration, which the CAs do not change: no write.
}

runtime::Task<void> additional_ca_watcher(std::weak_ptr<AuthClientInner> weak,
                                          runtime::watch::Receiver<configuration::ValueList> rx, bool reinstall_first) {
  // Covers a list that start_additional_ca_watcher has already stored but, not being a coroutine,
  // could not install by awaiting.
  if (reinstall_first) {
    if (auto inner = weak.lock()) co_await reinstall_with_current_cas(*inner);
  }
  for (;;) {
    auto changed = co_await rx.changed();
    if (!changed) co_return;
    std::shared_ptr<AuthClientInner> inner = weak.lock();
    if (!inner) co_return;
    configuration::ValueList list = *rx.borrow_and_update();
    ZLOG_DEBUG(kTarget, "additional CA parameter changed", logging::field("count", list.size()));
    {
      std::unique_lock lk(inner->additional_cas_mu);
      // The new list has to be in place, and the lock released, before the re-install merges it
      // in.
      inner->additional_cas.certificates = std::move(list);
    }
    co_await reinstall_with_current_cas(*inner);
  }
}

}  // namespace

UtcInstant utc_instant(const manual_identity::UtcDateTime& t) {
  // Nanosecond instants end in 2262, certificates do not (the development ones run to 4096): a
  // time beyond is taken as the last instant, with room left for the schedule's arithmetic.
  constexpr std::int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count() -
                                  std::chrono::duration_cast<std::chrono::seconds>(std::chrono::days(30)).count();
  // kLimit is 9,223,372,036 s less 2,592,000 s, so 9,220,780,036 s. The clamp has to come before
  // the conversion to nanoseconds, which a later date would overflow.
  const std::int64_t seconds = std::clamp<std::int64_t>(t.seconds, -kLimit, kLimit);
  return UtcInstant(std::chrono::seconds(seconds) + std::chrono::nanoseconds(t.nanos));
}


UtcInstant utc_instant_now() { return UtcInstant(time::datetime()); }

// Takes the earlier of half the lifetime and three days after the start, then holds it back until
// the gap since the last refresh has passed. With a jitter of 10 s, a 10-day certificate is due 3
// days less 10 s after its start, a 2-day one 1 day less 10 s. The result may lie in the past; the
// schedules turn that into no wait through until.
UtcInstant next_refresh_time(UtcInstant start, UtcInstant end, std::optional<UtcInstant> last_refresh) {
  const std::chrono::milliseconds jitter(std::uniform_int_distribution<std::int64_t>(0, 29'999)(rng()));
  // Between 30.001 s and 60 s, so never longer than kLoopInterval.
  const std::chrono::nanoseconds gap = std::chrono::seconds(60) - jitter;
  const UtcInstant now = utc_instant_now();
  // Past the end the lifetime no longer counts: a first attempt is due now, and later ones keep
  // only the gap.
  if (now > end) return last_refresh ? *last_refresh + gap : now;
  const UtcInstant midpoint = end - (end - start) / 2 - jitter;
  const UtcInstant cap = start + std::chrono::days(3) - jitter;
  const UtcInstant due = cap <= midpoint ? cap : midpoint;
  if (!last_refresh) return due;
  const UtcInstant spaced = *last_refresh + gap;
  return spaced > due ? spaced : due;
}

// Only a revocation gets a random delay, from 1 ms up to the bound; the other reasons give zero.
// Without a parameter store the bound is 10 s.
std::chrono::nanoseconds login_refresh_initial_delay(const configuration::ParameterStore* parameters,
                                                     RejectionReason reason) {
  if (reason != RejectionReason::AuthenticationRevoked) return std::chrono::nanoseconds::zero();
  std::uint64_t bound = 10'000;
  // A configured 0 becomes 1, because the distribution needs an upper end that is not below its
  // lower end.
  if (parameters) bound = std::max<std::uint64_t>(1, parameters->get<configuration::Milliseconds>("forced_login_refresh_jitter_ms").count);
  return std::chrono::milliseconds(std::uniform_int_distribution<std::uint64_t>(1, bound)(rng()));
}

// The schedule depends on whether a web token is held at this moment. With one, initial_delay and
// reason have no effect, so a caller acting on a refused token has to clear it first for them to
// count.
runtime::Task<void> AuthClientInner::reset_refresh_task(std::optional<std::chrono::nanoseconds> initial_delay,
                                                        RejectionReason reason) {
  if (!has_auth_server(identity_type)) {
    ZLOG_DEBUG(kTarget, "skipping reset_refresh_task, identity is not an online type");
    co_return;
  }
  if (!web_endpoint) {
    ZLOG_ERROR(kTarget, "no web endpoint set, unable to login");
    co_return;
  }
  // Without a provider nothing is started, so this has to be called again once one is set.
  auto provider = login_provider.try_borrow_to("login");
  if (!provider) {
    ZLOG_DEBUG(kTarget, "no login provider set yet. System may still be initializing.");
    co_return;
  }
  WebRefreshContext ctx{executor, shared_handle, **provider};
  std::optional<Identity<WebConfig>> current = *web.borrow();
  runtime::Task<void> schedule =
      current ? token_schedule(std::move(ctx), utc_instant(current->config.access_issued),
                               utc_instant(current->config.access_expires))
              : no_token_schedule(std::move(ctx), initial_delay, reason);
  auto handle = executor.spawn_scoped(utils::TaskSpan::named("auth_client_web_refresh"), std::move(schedule));
  web_refresh_task.store(std::make_shared<TaskHandle>(std::move(handle)));
}

void AuthClientInner::reset_x509_watcher() {
  if (!has_auth_server(identity_type)) {
    ZLOG_DEBUG(kTarget, "skipping reset_x509_watcher, identity is not an online type");
    return;
  }
  if (!web_endpoint) {
    ZLOG_ERROR(kTarget, "no web endpoint set, unable to start X.509 refresh task");
    return;
  }
  // weak_from_this needs a shared_ptr that already owns the client; called from the constructor,
  // it would give an empty reference and the watcher would end in its first round.
  auto handle = executor.spawn_scoped(utils::TaskSpan::named("auth_client_x509_refresh"), x509_watcher(weak_from_this()));
  x509_refresh_task.store(std::make_shared<TaskHandle>(std::move(handle)));
  ZLOG_DEBUG(kTarget, "re-spawned the X.509 refresh watcher task");
}

void AuthClientInner::start_additional_ca_watcher() {
  if (!parameters) return;
  auto rx = parameters->watch<configuration::ValueList>("additional_p2p_trusted_ca_certs");
  // The value at start is the client's list from its construction on; one that changed since
  // is taken here, and every later change by the watcher.
  configuration::ValueList current = *rx.borrow_and_update();
  bool differs = false;
  {
    std::unique_lock lk(additional_cas_mu);
    // An equal list is left alone, which spares the re-install that differs would otherwise ask of
    // the watcher.
    differs = additional_cas.certificates != current;
    if (differs) additional_cas.certificates = std::move(current);
  }
  auto handle = executor.spawn_scoped(utils::TaskSpan::named("auth_client_additional_ca_watcher"),
                                      additional_ca_watcher(weak_from_this(), std::move(rx), differs));
  additional_ca_watcher_task.store(std::make_shared<TaskHandle>(std::move(handle)));
  ZLOG_DEBUG(kTarget, "started additional CA watcher task");

}

}  // namespace zelto::auth::client
