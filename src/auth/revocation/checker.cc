/*
 * Answers whether a stored revocation covers the certificate of a connecting peer.
 * check_revocation turns the identity into one context object, asks the storage for entries
 * created after the certificate's start, and passes it a callback that evaluates an entry's filter
 * against that context. A filter that fails makes its entry count as not matching, and a failed
 * query or a storage that is gone yields NotRevoked; these paths raise kFailOpen. The storage is
 * held weakly, so it has to be locked before use, and the locked pointer keeps it alive across the
 * co_await.
 */
#include "auth/revocation/checker.h"

#include <boost/json.hpp>

#include <chrono>
#include <utility>

#include "auth/keys/signed_info.h"
#include "auth/revocation/metrics.h"
#include "logging/log.h"
#include "ql/eval_value.h"
#include "ql/expression.h"
#include "tlv/envelope.h"
#include "types/value/value_json.h"
#include "zql/resolver/binding/converter.h"
#include "zql_parser/frame/parser.h"
#include "zql_parser/lexer/dialect.h"

namespace zelto::auth::revocation {

namespace {

constexpr std::string_view kCheckerTarget = "zelto_peer::revocation::checker";

namespace rc = revocation_checker;

// Whole seconds: a certificate's validity start is encoded to the second, so for a real
// certificate nothing is lost. Any fraction a caller passes is cut off, which can only move the
// start earlier: a revocation made within that same second then still applies instead of
// escaping on the fraction.
DateTime from_utc(UtcTime t) {
  // A start of 100.9 s becomes 100 s with zero nanoseconds, so a revocation created at 100.5 s is
  // still later than it.
  return DateTime{std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), 0};
}

}  // namespace

// Metadata passes strict TLV decoding, SignedInfo decoding and JSON parsing in turn. The first
// step that fails writes a debug line and leaves the key out, so bad metadata does not cost the
// peer its "userID" key and does not reach the caller as an error.
types::Value build_identity_context(const std::optional<std::string>& user_id,
                                    const std::optional<std::vector<std::uint8_t>>& metadata) {
  types::Value::Object context;
  if (user_id) context.insert_or_assign("userID", types::Value(*user_id));
  if (metadata) {
    // Used for the log lines alone: a missing user id is logged as empty text, while the context
    // then has no "userID" key at all.
    const std::string user = user_id.value_or("");
    if (auto tlv = tlv::decode_strict(*metadata); !tlv) {
      ZLOG_DEBUG(kCheckerTarget, "Failed to decode signed_identity_service_metadata TLV",
                 logging::field("error", tlv.error().message()), logging::field("user_id", user));
    } else if (auto info = keys::SignedInfo::decode_unverified(*metadata); !info) {
      ZLOG_DEBUG(kCheckerTarget, "Failed to deserialize signed_identity_service_metadata",
                 logging::field("error", info.error().message()), logging::field("user_id", user));
    } else {
      const auto& payload = info->payload();
      // With an error_code, Boost.JSON reports malformed text through `ec` instead of throwing a
      // parse error out of this function.
      boost::system::error_code ec;
      auto json = boost::json::parse(
          boost::json::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), ec);
      // Valid JSON is not enough: a payload of [1,2] parses without error but takes the log
      // branch, because filters address members by name.
      if (!ec && json.is_object()) {
        context.insert_or_assign("identityServiceMetadata", types::from_json_value(json));
      } else {
        ZLOG_DEBUG(kCheckerTarget, "identity_service_metadata payload is not a JSON object",
                   logging::field("user_id", user));
      }
    }
  }
  return types::Value::object(std::move(context));
}

std::expected<bool, std::string> evaluate_revocation_filter(std::string_view filter, const types::Value& context) {
  // Initialised once by the first call, which the language makes thread-safe, and then shared by
  // concurrent handshakes.
  static const zql_parser::ZeltoQLDialect dialect;
  auto parser = zql_parser::Parser(dialect).try_with_sql(filter);
  if (!parser) return std::unexpected("Failed to parse filter: " + parser.error().to_string());
  auto expr = parser->parse_isolated_expr();
  if (!expr) return std::unexpected("Failed to parse filter expression: " + expr.error().to_string());
  static const zql::resolver::Parameters kNoParameters;
  auto compiled = zql::resolver::convert(*expr, kNoParameters, {}, zql_shared::OnUnknownType::Register);
  if (!compiled) return std::unexpected("Failed to compile filter: " + compiled.error().message());
  const ql::ExpressionKind kind(std::move(*compiled).into_expr());
  // A result that is not the boolean true counts as false and not as an error: the filter `userID`
  // alone yields a text, so it does not match.
  return ql::eval::eval_permission_is_truthy(kind, context);
}

// The identity is taken by value, so it lives in the coroutine frame and its app_id can still be
// logged after the storage query resumes.
runtime::Task<std::expected<rc::RevocationStatus, std::string>> LumePeerRevocationChecker::check_revocation(
    rc::RemoteIdentity identity) const {
  using Status = std::expected<rc::RevocationStatus, std::string>;
  auto storage = storage_.lock();
  if (!storage) {
    kFailOpen.increment(1);
    ZLOG_DEBUG(kCheckerTarget, "Revocation storage unavailable (shutdown), allowing connection",
               logging::field("app_id", identity.app_id));
    co_return Status(rc::NotRevoked{});
  }
  // The callback below shares ownership of the context, so the context lasts as long as any copy
  // of the callback, and it is built once for however many entries are checked.
  auto context = std::make_shared<const types::Value>(
      build_identity_context(identity.user_id, identity.signed_identity_service_metadata));
  const DateTime valid_from = from_utc(identity.issued_at);
  RevocationQuery query;
  // Entries the issuer gave no commit id are enforced like the others.
  query.since_gp_commit_id = std::nullopt;
  query.created_after = valid_from;
  // Counts entries, not handshakes: a peer compared with three entries adds 3 to kHandshakeChecks.
  EntryCheck check = [context](const RevocationEntry& entry) {
    kHandshakeChecks.increment(1);
    auto matched = evaluate_revocation_filter(entry.filter, *context);
    if (!matched) {
      kFailOpen.increment(1);
      ZLOG_WARN(kCheckerTarget, "Failed to evaluate revocation filter, skipping",
                logging::field("revocation_id", entry.revocation_id), logging::field("filter", entry.filter),
                logging::field("error", matched.error()));
      return false;
    }
    return *matched;
  };
  auto found = co_await storage->query_with_check(std::move(query), std::move(check));
  // Two layers are unwrapped here: the outer one says whether the query worked, the inner one
  // whether an entry matched. Finding no match is the normal outcome and does not count as
  // fail-open.
  if (!found) {
    kFailOpen.increment(1);
    ZLOG_WARN(kCheckerTarget, "Storage query failed, fail-open", logging::field("app_id", identity.app_id),
              logging::field("error", found.error().message));
    co_return Status(rc::NotRevoked{});
  }
  if (!*found) co_return Status(rc::NotRevoked{});
  // Refers into `found`, which stays in the coroutine frame until the id and the reason have been
  // copied into the result.
  const RevocationEntry& entry = **found;
  ZLOG_WARN(kCheckerTarget, "Certificate revoked", logging::field("app_id", identity.app_id),
            logging::field("revocation_id", entry.revocation_id), logging::field("filter", entry.filter),
            logging::field("reason", entry.reason), logging::field("valid_from", format_date_time(valid_from)),
            logging::field("revocation_created_at", format_date_time(entry.created_at)));
  kConnectionRejects.increment(1);
  co_return Status(rc::Revoked{entry.revocation_id, entry.reason});
}

runtime::Task<shutdown::Residue> LumePeerRevocationChecker::shutdown() const {
  auto storage = storage_.lock();
  if (!storage) co_return shutdown::Residue();
  co_return co_await storage->shutdown();
}

}  // namespace zelto::auth::revocation
