// The online kinds' exchanges with their authentication server: the challenge and the login, the
// certificate request, and the logout that forgets what they brought.
//
// Every answer is checked against the login session it was asked in: a logout or a peer-key
// reset in between makes it outdated, and nothing of it is installed.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "auth/client/builders.h"
#include "auth/client/inner.h"
#include "auth/server/dto/form.h"
#include "auth/server/dto/json.h"
#include "auth/text/base64.h"
#include "auth/x509/ossl.h"
#include "logging/log.h"
#include "tlv/envelope.h"
#include "utils/kron.h"

namespace zelto::auth::client {

namespace {

namespace dto = server::dto;

// What a logout removes; the link file with the rest, or its credentials came back at the next
// opening. (Built outside the coroutines: g++ 12 cannot keep a braced list in a coroutine frame.)
std::vector<std::string_view> logout_cache_files() { return {kWebFile, kX509File, kInBandFile, kZsoqFile}; }

constexpr std::string_view kTarget = "zelto_auth::client";

constexpr std::string_view kChallengeRoute = "_zelto/auth/challenge";
constexpr std::string_view kLoginRoute = "_zelto/auth/login";
constexpr std::string_view kCertRoute = "_zelto/auth/cert";

using HttpClientPtr = std::shared_ptr<const HttpClient>;

// The HTTP client, or the orderly failure of a request made after shutdown.
std::expected<HttpClientPtr, AuthClientError> borrow_http_client(const AuthClientInner& inner, std::string_view action) {
  auto guard = inner.http_client.try_borrow_to(action);
  if (!guard) return std::unexpected(AuthClientError::ombra(guard.error().message()));
  return **guard;
}

utils::TaskSpan child_span(std::string_view name) {
  return utils::TaskSpan{logging::Span(logging::Level::Debug, name), name};
}

// The private key of a PKCS#8 document belongs to the certificate's public key.
bool key_matches_certificate(std::span<const std::uint8_t> key_der, std::string_view certificate_pem) {
  const unsigned char* p = key_der.data();
  ossl::Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size())));
  ossl::BioPtr bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  ossl::X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  const bool matches = key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
  ossl::clear_errors();
  return matches;
}

manual_identity::UtcDateTime date_time_of(const dto::Timestamp& t) {
  const auto ns = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return manual_identity::UtcDateTime{secs.count(), static_cast<std::uint32_t>((ns - secs).count())};
}

std::string json_text(const boost::json::value& v) { return boost::json::serialize(v); }

}  // namespace

dto::CompletedChallenge sign_key_challenge(const keys::LocalPeerKey& key, std::string challenge_token) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(challenge_token.data());
  const keys::Signature signature =
      key.sign(keys::SignaturePurpose::LoginKeyVerification, std::span(bytes, challenge_token.size()));
  const std::vector<std::uint8_t> public_key = tlv::encode_to_vec(key.public_key_tlv());
  return dto::CompletedChallenge{std::move(challenge_token), text::base64_encode(signature),
                                 text::base64_encode(public_key)};
}

std::expected<boost::urls::url, AuthClientError> join_endpoint(std::string_view base, std::string_view route) {
  auto parsed = boost::urls::parse_uri(base);
  auto reference = boost::urls::parse_relative_ref(route);
  if (!parsed || !reference) return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidUrl));
  boost::urls::url joined;
  auto resolved = boost::urls::resolve(*parsed, *reference, joined);
  if (!resolved) return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidUrl));
  return joined;
}

// ------------------------------------------------------------------------------------ login

runtime::Task<identity_source::LoginResult> AuthClientInner::login(std::string provider,
                                                                  dto::Credentials credentials) {
  auto token = co_await get_challenge();
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto request = co_await make_auth_request(std::move(*token), std::move(provider), std::move(credentials));
  auto submitted = co_await submit_auth_request(std::move(request));
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  if (!submitted->x509) {
    ZLOG_INFO(kTarget, "server didn't include an X.509 cert, requesting explicitly through old API");
    auto requested = co_await submit_certificate_request();
    if (!requested) ZLOG_WARN(kTarget, "certificate request failed", logging::field("error", requested.error().message()));
  }
  co_return identity_source::LoginSuccess{std::move(submitted->client_info)};
}

runtime::Task<std::expected<std::string, AuthClientError>> AuthClientInner::get_challenge() {
  if (!web_endpoint) {
    ZLOG_ERROR(kTarget, "unable to get challenge token from auth server, no web endpoint set");
    co_return std::unexpected(AuthClientError(AuthClientError::Kind::LoginUnavailable));
  }
  auto url = join_endpoint(web_endpoint->url, kChallengeRoute);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto client = borrow_http_client(*this, "get login challenge");
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto exchange = [](HttpClientPtr client, boost::urls::url url) -> runtime::Task<std::expected<std::string, AuthClientError>> {
    ZLOG_DEBUG(kTarget, "asking auth server for challenge token");
    // Named, not a temporary of the co_await: g++ 12 destroys such a temporary wrongly.
    HttpRequestSpec spec;
    spec.url = std::move(url);
    auto answer = co_await client->post(std::move(spec));
    if (!answer) {
      log_fetla_error(answer.error(), "error connecting to auth server when requesting a login challenge");
      co_return std::unexpected(AuthClientError(AuthClientError::Kind::ConnectFailed));
    }
    if (answer->status == 404) {
      ZLOG_WARN(kTarget, "no login challenge was provided by the auth server");
      co_return std::unexpected(AuthClientError(AuthClientError::Kind::ApiEndpointNotFound));
    }
    auto challenge = dto::read_challenge_response(answer->body);
    if (!challenge) {
      ZLOG_WARN(kTarget, "error decoding the login challenge provided by the auth server",
                logging::field("error", challenge.error()));
      co_return std::unexpected(AuthClientError(AuthClientError::Kind::UnexpectedResponse));
    }
    co_return std::move(challenge->token);
  };
  auto handle = executor.spawn_scoped(child_span("get_challenge"), exchange(std::move(*client), std::move(*url)));
  auto done = co_await handle.join();
  if (!done) {
    ZLOG_WARN(kTarget, "task failed while getting challenge from auth server", logging::field("error", done.error().message()));
    co_return std::unexpected(AuthClientError::ombra("task failed while getting challenge: " + done.error().message()));
  }
  co_return std::move(*done);
}

runtime::Task<LoginRequest> AuthClientInner::make_auth_request(std::string challenge_token, std::string provider,
                                                               dto::Credentials credentials) {
  auto session = co_await login_session.lock();
  dto::CompletedChallenge challenge = [&] {
    auto key = peer_key.borrow();
    return sign_key_challenge(*key, std::move(challenge_token));
  }();
  LoginRequest out;
  out.request.app_id = app_id;
  out.request.credentials = std::move(credentials);
  out.request.provider = std::move(provider);
  out.request.site_id = *site_id.borrow();
  out.request.challenge = std::move(challenge);
  out.request.jwt_version = 1;
  out.request.include_x509 = true;
  out.generation = *session;
  co_return out;
}

runtime::Task<std::expected<SubmittedLogin, AuthClientError>> AuthClientInner::submit_auth_request(
    LoginRequest request) {
  if (!web_endpoint) {
    ZLOG_ERROR(kTarget, "unable to login, no web endpoint set");
    co_return std::unexpected(AuthClientError(AuthClientError::Kind::LoginUnavailable));
  }
  auto url = join_endpoint(web_endpoint->url, kLoginRoute);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto client = borrow_http_client(*this, "submit auth request");
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto exchange = [](HttpClientPtr client, boost::urls::url url,
                     std::string form) -> runtime::Task<std::expected<dto::AuthenticateResponseSuccess, AuthClientError>> {
    ZLOG_DEBUG(kTarget, "submitting auth request for JWT and X.509 cert");
    HttpRequestSpec spec;
    spec.url = std::move(url);
    spec.content_type = "application/x-www-form-urlencoded";
    spec.body = std::move(form);
    auto answer = co_await client->post(std::move(spec));

    if (!answer) {
      log_fetla_error(answer.error(), "failed to post auth request");
      co_return std::unexpected(AuthClientError(AuthClientError::Kind::ConnectFailed));
    }
    auto parsed = dto::read_authenticate_response(answer->body);
    if (!parsed) {
      ZLOG_WARN(kTarget, "failed to parse auth server's JSON response for login request",
                logging::field("error", parsed.error()), logging::field("status", answer->status));
      co_return std::unexpected(AuthClientError(AuthClientError::Kind::UnexpectedResponse));
    }
    if (auto* failure = std::get_if<dto::AuthenticateResponseFailure>(&*parsed)) {
      std::optional<std::string> client_info;
      if (failure->client_info) client_info = json_text(*failure->client_info);
      co_return std::unexpected(AuthClientError::authentication_failed(
          std::move(failure->description), std::move(failure->additional_debug_description), std::move(client_info)));
    }
    auto& success = std::get<dto::AuthenticateResponseSuccess>(*parsed);
    ZLOG_INFO(kTarget, "auth server login successful, caching JWT on disk",
              logging::field("user_id", success.user_id.value_or("")));
    co_return std::move(success);
  };
  std::string form = dto::to_form(request.request);
  auto handle =
      executor.spawn_scoped(child_span("submit_auth_request"), exchange(std::move(*client), std::move(*url), std::move(form)));
  auto done = co_await handle.join();
  if (!done) {
    ZLOG_WARN(kTarget, "task failed while submitting auth request to auth server",
              logging::field("error", done.error().message()));
    co_return std::unexpected(AuthClientError::ombra("task failed while submitting auth request: " + done.error().message()));
  }
  if (!*done) co_return std::unexpected(std::move(done->error()));
  std::optional<std::string> client_info;
  if ((**done).client_info) client_info = json_text(*(**done).client_info);
  auto handled = co_await handle_auth_response(std::move(**done), request.generation);
  if (!handled) {
    send_auth_state_change_event_on_error(handled.error());
    ZLOG_WARN(kTarget, "failed to internally handle the login result from auth server",
              logging::field("error", handled.error().message()));
    co_return std::unexpected(std::move(handled.error()));
  }
  if (auto sink = state_change_sink.try_borrow_to("send state change event")) (**sink)->send(0);
  co_return SubmittedLogin{std::move(*handled), std::move(client_info)};
}

runtime::Task<std::expected<std::optional<X509Config>, AuthClientError>> AuthClientInner::handle_auth_response(
    dto::AuthenticateResponseSuccess answer, std::uint64_t generation) {
  {
    auto session = co_await login_session.lock();
    if (*session != generation) co_return std::unexpected(AuthClientError::outdated_request(generation, *session));
    auto identity = text::base64_decode(answer.identity_b64);
    if (!identity) {
      ZLOG_ERROR(kTarget, "failed to decide auth response's identity data base64",
                 logging::field("error", identity.error().message()));
      co_return std::unexpected(AuthClientError(AuthClientError::Kind::UnexpectedResponse));
    }
    WebConfig web_config;
    web_config.identity_data_encoded = *identity;
    web_config.user_id = answer.user_id;
    web_config.access_token = std::move(answer.access_token);
    web_config.access_issued = current_utc_date_time();
    web_config.access_expires = date_time_of(answer.access_expiry);
    web_config.refresh_token = std::move(answer.refresh_token);
    if (answer.refresh_expiry) web_config.refresh_expires = date_time_of(*answer.refresh_expiry);
    if (auto r = co_await update_web(std::move(web_config)); !r) co_return std::unexpected(std::move(r.error()));
    if (answer.in_band) {
      auto config = in_band_config_from_payload(*answer.in_band, *identity);
      if (!config) co_return std::unexpected(std::move(config.error()));
      if (auto r = co_await update_in_band(std::move(*config)); !r) co_return std::unexpected(std::move(r.error()));
    } else {
      ZLOG_WARN(kTarget, "no in-band certificate included in authentication response");
    }
    co_await store_to_file(StoreRequest::Web);
    co_await store_to_file(StoreRequest::InBand);
  }
  if (!answer.x509) co_return std::optional<X509Config>();
  auto x509_config = co_await handle_cert_response(std::move(*answer.x509), generation);
  if (!x509_config) co_return std::unexpected(std::move(x509_config.error()));
  co_return std::optional<X509Config>(std::move(*x509_config));
}

// ----------------------------------------------------------------------- certificate requests

runtime::Task<std::expected<CertificateRequest, AuthClientError>> AuthClientInner::make_certificate_request() {
  auto session = co_await login_session.lock();
  std::optional<Identity<WebConfig>> current = *web.borrow();
  if (!current) {
    ZLOG_WARN(kTarget,
              "no valid JWT (received upon successful login to auth server) present, cannot request X.509 certificate "
              "before that exists");
    co_return std::unexpected(AuthClientError(AuthClientError::Kind::ValueNotFound));
  }
  if (!web_endpoint) {
    ZLOG_ERROR(kTarget, "unable to request X.509 cert, no auth server web endpoint configured");
    co_return std::unexpected(AuthClientError(AuthClientError::Kind::LoginUnavailable));
  }
  auto url = join_endpoint(web_endpoint->url, kCertRoute);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto client = borrow_http_client(*this, "make certificate request");
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto build = [](boost::urls::url url, std::string token,
                  std::vector<std::uint8_t> identity) -> runtime::Task<std::expected<HttpRequestSpec, AuthClientError>> {
    // A token that cannot travel as a header value cannot make a request.
    if (!is_header_value(token)) co_return std::unexpected(AuthClientError(AuthClientError::Kind::LoginUnavailable));
    MultipartBody body = multipart_form_data("identity_data", identity);
    HttpRequestSpec spec{std::move(url), {}, std::move(body.content_type), std::move(body.body)};
    spec.headers.push_back(HttpHeader{"Authorization", std::move(token)});
    co_return spec;

  };
  auto handle = executor.spawn_scoped(
      child_span("make_certificate_request"),
      build(std::move(*url), current->config.access_token, current->config.identity_data_encoded));
  auto done = co_await handle.join();
  if (!done) {
    ZLOG_WARN(kTarget, "task failed while making certificate request", logging::field("error", done.error().message()));
    co_return std::unexpected(
        AuthClientError::ombra("task failed while making certificate request: " + done.error().message()));
  }
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return CertificateRequest{std::move(**done), *session};
}

runtime::Task<std::expected<X509Config, AuthClientError>> AuthClientInner::submit_certificate_request() {
  auto request = co_await make_certificate_request();
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto client = borrow_http_client(*this, "submit certificate request");
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto exchange = [](HttpClientPtr client,
                     HttpRequestSpec spec) -> runtime::Task<std::expected<dto::IssueCertificateResponseSuccess, AuthClientError>> {
    ZLOG_DEBUG(kTarget, "submitting X.509 certificate request");
    auto answer = co_await client->post(std::move(spec));
    if (!answer) {
      ZLOG_INFO(kTarget, "X.509 certificate request to auth server failed", logging::field("error", answer.error().text()));
      co_return std::unexpected(AuthClientError(AuthClientError::Kind::ConnectFailed));
    }
    auto parsed = dto::read_issue_certificate_response(answer->body);
    if (!parsed) {
      ZLOG_WARN(kTarget, "failed to parse JSON response to X.509 certificate request", logging::field("error", parsed.error()));
      co_return std::unexpected(AuthClientError(AuthClientError::Kind::UnexpectedResponse));
    }
    if (auto* failure = std::get_if<dto::IssueCertificateResponseFailure>(&*parsed)) {
      ZLOG_WARN(kTarget, "auth server responded with failure to X.509 certificate request",
                logging::field("failure", failure->reason.debug() + ": " + failure->description));
      co_return std::unexpected(AuthClientError(AuthClientError::Kind::IssueCertificateFailed));
    }
    co_return std::move(std::get<dto::IssueCertificateResponseSuccess>(*parsed));
  };
  auto handle =
      executor.spawn_scoped(child_span("submit_certificate_request"), exchange(std::move(*client), std::move(request->http)));
  auto done = co_await handle.join();
  if (!done) {
    ZLOG_WARN(kTarget, "task failed while submitting certificate request", logging::field("error", done.error().message()));
    co_return std::unexpected(
        AuthClientError::ombra("task failed while submitting certificate request: " + done.error().message()));
  }
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return co_await handle_cert_response(std::move(**done), request->generation);
}

runtime::Task<std::expected<X509Config, AuthClientError>> AuthClientInner::handle_cert_response(
    dto::IssueCertificateResponseSuccess answer, std::uint64_t generation) {
  auto session = co_await login_session.lock();
  if (*session != generation) co_return std::unexpected(AuthClientError::outdated_request(generation, *session));
  auto identity = text::base64_decode(answer.identity_data);
  if (!identity) {
    ZLOG_WARN(kTarget, "failed to decode base64 identity data in X.509 certificate response",
              logging::field("error", identity.error().message()));
    co_return std::unexpected(AuthClientError(AuthClientError::Kind::UnexpectedResponse));
  }
  auto key = text::base64_decode(answer.key);
  if (!key) {
    ZLOG_WARN(kTarget, "failed to decode base64 key in X.509 certificate response",
              logging::field("error", key.error().message()));
    co_return std::unexpected(AuthClientError(AuthClientError::Kind::UnexpectedResponse));
  }
  // A key that is not the certificate's would make every handshake fail, and a key the server
  // swapped in must not be taken on trust: the pair is checked before anything is installed.
  if (!key_matches_certificate(*key, answer.user_certificate)) {
    ZLOG_WARN(kTarget, "the private key in the X.509 certificate response does not match the certificate");
    OPENSSL_cleanse(key->data(), key->size());
    co_return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidCertificate));
  }
  auto config = certificate_config::CertificateConfig::create(std::move(*identity), std::move(*key),
                                                              std::move(answer.user_certificate),
                                                              std::move(answer.subauthority_certificate),
                                                              std::move(answer.trust_certificates));
  if (!config) co_return std::unexpected(AuthClientError::certificate_config(config.error().message(), config.error().debug()));
  auto data = config->identity_data();
  if (!data) co_return std::unexpected(AuthClientError::tlv(data.error()));
  auto normalized = normalize_online_x509_config(x509_config_from_certificate_config(*config));
  if (!normalized) co_return std::unexpected(std::move(normalized.error()));
  ZLOG_DEBUG(kTarget, "validated X.509 cert response, propagating updated cert and caching");
  if (answer.zsoq_config) {
    // Named rather than a temporary of the co_await, which g++ 12 destroys wrongly.
    Identity<link::ZsoqCertificateConfig> link_identity{std::move(*answer.zsoq_config), *data};
    co_await update_zsoq(std::move(link_identity));
    co_await store_to_file(StoreRequest::Zsoq);
  } else {
    ZLOG_WARN(kTarget,
              "no ZSOQ certificate returned by authentication server; to ensure mesh connectivity in futures versions of "
              "Zelto please ensure your Zelto Server or Grom Peer is up-to-date");
  }
  X509Config installed = *normalized;
  std::optional<identity_data::IdentityData> installed_data = *data;
  if (auto r = co_await update_x509(std::move(installed), std::move(installed_data)); !r) {
    co_return std::unexpected(std::move(r.error()));
  }

  co_await store_to_file(StoreRequest::X509);
  co_return std::move(*normalized);
}

// ------------------------------------------------------------------------------------ logout

runtime::Task<void> AuthClientInner::logout() {
  ZLOG_INFO(kTarget, "logout requested");
  bool had_credential = false;
  {
    auto session = co_await login_session.lock();
    ++*session;
    had_credential |= web.send_replace(std::nullopt).has_value();
    had_credential |= clear_x509();
    had_credential |= zsoq.borrow()->has_value();
    co_await clear_zsoq();
    in_band.send_replace(std::nullopt);
    if (storage) {
      for (std::string_view file : logout_cache_files()) {

        auto removed = co_await storage->remove(std::filesystem::path(file));
        if (!removed) {
          ZLOG_WARN(kTarget, "failed to remove cache file " + std::string(file),
                    logging::field("error", removed.error().message()));
        }
      }
    }
  }
  if (had_credential) co_await validity_update();
  ZLOG_INFO(kTarget, "logout complete");
}

void AuthClientInner::send_auth_state_change_event_on_error(const AuthClientError& error) {
  std::uint8_t code = 2;
  if (error.kind() == AuthClientError::Kind::AuthenticationFailed) code = 1;
  if (error.kind() == AuthClientError::Kind::IssueCertificateFailed) code = 4;
  auto sink = state_change_sink.try_borrow_to("send state change event");
  if (!sink) return;
  (**sink)->send(code);
}

}  // namespace zelto::auth::client
