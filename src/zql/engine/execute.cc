// The roads that register a request around the evaluation step: statement text from a local
// caller, and statements that arrive resolved.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "logging/panic.h"
#include "zql/engine/engine.h"
#include "zql/resolver/parameterised.h"
#include "zql/resolver/statement.h"

namespace zelto::zql::engine {

namespace {

using Outcome = Engine::Outcome;

// The request's record of its arguments. The record shows every value redacted, so it keeps the
// names alone: a copy of the values (the documents of a large INSERT) would only be freed again.
request::Request::Arguments request_arguments(const std::optional<Engine::Arguments>& arguments) {
  request::Request::Arguments out;
  if (!arguments) return out;
  out.reserve(arguments->size());
  for (const auto& [name, value] : *arguments) out.insert_or_assign(name, types::Value::null());
  return out;
}

bool profile_of(const std::optional<types::Value::Object>& directives) {
  if (!directives) return false;
  auto it = directives->find("#profile");
  return it != directives->end() && it->second == types::Value(true);
}

std::shared_ptr<const std::string> app_id_of(const access::StoreAccess& store_access) {
  static const auto kNone = std::make_shared<const std::string>();
  auto id = store_access.request_app_id();
  return id ? std::move(id) : kNone;
}

}  // namespace

runtime::Task<Outcome> Engine::execute(std::shared_ptr<access::StoreAccess> store_access, std::string text,
                                       std::optional<Arguments> arguments, std::string_view request_type,
                                       std::optional<request::RequestParent> parent, bool limit) const {
  // 1 to 3.
  std::shared_ptr<const std::string> app_id = app_id_of(*store_access);
  const flags::FeatureFlags flags = store_access->current_feature_flags();
  std::optional<types::Value::Object> defaults = default_directives_->get();
  // 4, 5.
  vitals_->requests.fetch_add(1, std::memory_order_relaxed);
  const bool has_parent = parent.has_value();
  // The record takes the text over: from here on it is read there.
  std::shared_ptr<request::Request> request = co_await active_requests_->register_request(
      server_id_, app_id, std::move(text), request_arguments(arguments), request_type, std::move(parent),
      std::move(defaults), flags.bits());
  // The statement is the store's app id's, even when the record had to be given an id of its own.
  const std::string& database_id = *app_id;
  const std::string& statement_text = request->text();
  // 6.
  std::optional<RequestMonitorHandle> monitor = maybe_start_monitor(request);

  // 7 to 9.
  const flags::FeatureFlags parse_flags = store_access->current_feature_flags();
  const auto parse_start = std::chrono::steady_clock::now();
  bool profile = false;
  std::shared_ptr<SharedStatement> entry = statement_cache_->register_statement(
      server_id_, database_id, statement_text, parse_flags.bits(), request_type, has_parent);
  entry->set_start_time(request->start_millis());
  request->set_state(request::RequestState::Parsing);

  // 10.
  static const Arguments kNoArguments;
  const Arguments& given = arguments ? *arguments : kNoArguments;
  SharedStatement::Kept kept = entry->get_kept();
  std::shared_ptr<const resolver::Statement> statement = std::move(kept.statement);
  std::shared_ptr<const resolver::ParameterUse> use = std::move(kept.use);
  // A kept statement with parameters serves only arguments that give each of them a value it
  // was not folded for; other arguments resolve the text afresh.
  if (statement && use && !use->serves(given)) {
    statement.reset();
    use.reset();
  }
  if (!statement) {
    auto parsed = resolver::parse_parameterised(statement_text, given, parse_flags.bits());
    if (!parsed) {
      Outcome failed = std::unexpected(access::AllErrors(errors::Error(std::move(parsed.error()))));
      co_await finish(request, *entry, failed, false, std::move(monitor));
      co_return failed;
    }
    statement = std::make_shared<const resolver::Statement>(std::move(parsed->statement));
    use = std::make_shared<const resolver::ParameterUse>(std::move(parsed->use));
  }

  // 11.
  std::optional<types::Value::Object> directives = default_directives_->get_merged(statement->directives());
  if (directives) {
    profile = profile_of(directives);
    request->set_directives(directives);
  }
  // 12.
  const auto parse_time = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - parse_start).count());
  request->set_parse_time(parse_time);
  vitals_->new_parse_time(parse_time);
  // 13.
  request->set_statement(statement);
  request->set_subtype(query_type_name(*statement));

  // 14 to 19.
  Outcome outcome = co_await do_evaluate(store_access, request, entry, std::move(arguments), std::move(directives),
                                         profile, limit, {}, std::move(use));
  // 20, 21.
  co_await finish(request, *entry, outcome, profile, std::move(monitor));
  co_return outcome;
}

runtime::Task<Outcome> Engine::evaluate_resolved(std::shared_ptr<access::StoreAccess> store_access,
                                                 std::shared_ptr<const resolver::Statement> statement,
                                                 std::string text, std::optional<Arguments> arguments,
                                                 std::string_view request_type, ItemSink sink) const {
  std::shared_ptr<const std::string> app_id = app_id_of(*store_access);
  const flags::FeatureFlags flags = store_access->feature_flags();
  std::shared_ptr<SharedStatement> entry =
      statement_cache_->register_statement(server_id_, *app_id, text, flags.bits(), request_type, false);
  std::optional<types::Value::Object> directives = default_directives_->get_merged(statement->directives());
  const bool profile = profile_of(directives);

  vitals_->requests.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<request::Request> request = co_await active_requests_->register_request(
      server_id_, std::move(app_id), std::move(text), request_arguments(arguments), request_type,
      std::optional<request::RequestParent>(), directives, flags.bits());
  std::optional<RequestMonitorHandle> monitor = maybe_start_monitor(request);
  entry->set_start_time(request->start_millis());
  request->set_statement(statement);
  request->set_subtype(query_type_name(*statement));

  // Requests that arrive this way never wait for the limiter.
  Outcome outcome = co_await do_evaluate(store_access, request, entry, std::move(arguments), std::move(directives),
                                         profile, false, std::move(sink));
  co_await finish(request, *entry, outcome, profile, std::move(monitor));
  co_return outcome;
}

}  // namespace zelto::zql::engine
