// The roads that register a request around the evaluation step: statement text from a local
// caller, and statements that arrive resolved.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "logging/panic.h"
#include "runtime/ready.h"
#include "zql/engine/engine.h"
#include "zql/resolver/arguments/parameterised.h"
#include "zql/resolver/records/statement.h"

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
  return request::directive_is_true(directives, "#profile");
}

std::shared_ptr<const std::string> app_id_of(const access::StoreAccess& store_access) {
  static const auto kNone = std::make_shared<const std::string>();
  auto id = store_access.request_app_id();
  return id ? std::move(id) : kNone;
}

}  // namespace

struct Engine::Resolved {
  std::shared_ptr<SharedStatement> entry;
  std::shared_ptr<const resolver::ParameterUse> use;
  bool profile = false;
  // Set when the text does not parse: the outcome the request ends with, held in a task of its
  // own rather than in the frame of every request that parses.
  std::optional<runtime::Task<Outcome>> failed;
};

Engine::Resolved Engine::resolve_text(const access::StoreAccess& store_access, const std::string& database_id,
                                      request::Request& request, std::string_view request_type, bool has_parent,
                                      std::optional<Arguments>& arguments) const {
  Resolved out;
  const std::string& statement_text = request.text();
  // 7 to 9.
  const flags::FeatureFlags parse_flags = store_access.current_feature_flags();
  const auto parse_start = std::chrono::steady_clock::now();
  out.entry = statement_cache_->register_statement(server_id_, database_id, statement_text, parse_flags.bits(),
                                                   request_type, has_parent);
  out.entry->set_start_time(request.start_millis());
  request.set_state(request::RequestState::Parsing);

  // 10.
  static const Arguments kNoArguments;
  const Arguments& given = arguments ? *arguments : kNoArguments;
  // The statement and its parameter use, without the plan, which is read where it runs.
  std::shared_ptr<const resolver::Statement> statement = out.entry->read_kept(
      [&](const auto&, const std::shared_ptr<const resolver::Statement>& kept_statement,
          const std::shared_ptr<const resolver::ParameterUse>& use) {
        out.use = use;
        return kept_statement;
      });
  // A kept statement with parameters serves only arguments that give each of them a value it
  // was not folded for; other arguments resolve the text afresh.
  // A kept statement is no INSERT: it reads its arguments' values, held as bytes or not.
  resolver::ArgumentDocuments* documents = arguments ? store_access.argument_documents() : nullptr;
  if (statement && documents != nullptr) documents->decode_all_into(*arguments);
  if (statement && out.use && !out.use->serves(given)) {
    statement.reset();
    out.use.reset();
  }
  if (!statement) {
    // The arguments go on to the plan's context, which an INSERT resolved with their values
    // never reads: its documents are taken out of them.
    auto parsed = arguments ? resolver::parse_parameterised_taking(statement_text, *arguments, parse_flags.bits(),
                                                                   documents)
                            : resolver::parse_parameterised(statement_text, given, parse_flags.bits());
    if (!parsed) {
      // The outcome stands in for the evaluation that does not run.
      out.failed.emplace(runtime::ready(Outcome(std::unexpected(access::AllErrors(errors::Error(std::move(parsed.error())))))));
      return out;
    }
    // Not made const: an INSERT resolved here is run once and never kept (only a SELECT, UPDATE
    // or DELETE is), so its run may take the documents over (ParameterUse::sole_run).
    const bool sole_run = parsed->statement.get_if<resolver::modification::Insert>() != nullptr;
    statement = std::make_shared<resolver::Statement>(std::move(parsed->statement));
    auto use = std::make_shared<resolver::ParameterUse>(std::move(parsed->use));
    use->sole_run = sole_run;
    out.use = std::move(use);
  }

  // 11.
  // The request carries the directives from here on; planning reads them from there.
  std::optional<types::Value::Object> directives = default_directives_->get_merged(statement->directives());
  if (directives) out.profile = profile_of(directives);
  // 12.
  const auto parse_time = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - parse_start).count());
  vitals_->new_parse_time(parse_time);
  // 13. Told to the record at once: each of its setters takes its lock.
  const std::string_view kind = query_type_name(*statement);
  request.set_resolved(std::move(directives), parse_time, std::move(statement), kind);
  return out;
}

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
  co_return co_await evaluate_registered(std::move(store_access), std::move(app_id), std::move(request),
                                         std::move(arguments), request_type, has_parent, limit);
}

runtime::Task<Outcome> Engine::evaluate_registered(std::shared_ptr<access::StoreAccess> store_access,
                                                   std::shared_ptr<const std::string> app_id,
                                                   std::shared_ptr<request::Request> request,
                                                   std::optional<Arguments> arguments, std::string_view request_type,
                                                   bool has_parent, bool limit) const {
  // 6.
  std::optional<RequestMonitorHandle> monitor = maybe_start_monitor(request);
  // 7 to 13. The statement is the store's app id's, even when the record had to be given an id of
  // its own.
  Resolved resolved = resolve_text(*store_access, *app_id, *request, request_type, has_parent, arguments);
  // 14 to 19; a text that did not parse ends with its failure, profile or not.
  const bool profile = resolved.profile && !resolved.failed;
  // (Chosen in a statement of its own: g++ mishandles the temporaries of a conditional expression
  // inside an await.)
  runtime::Task<Outcome> road = resolved.failed ? std::move(*resolved.failed)
                                                : do_evaluate(store_access, request, resolved.entry,
                                                              std::move(arguments), profile, limit, {},
                                                              std::move(resolved.use));
  Outcome outcome = co_await std::move(road);
  // 20, 21.
  co_await finish(request, *resolved.entry, outcome, profile, std::move(monitor));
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
  Outcome outcome =
      co_await do_evaluate(store_access, request, entry, std::move(arguments), profile, false, std::move(sink));
  co_await finish(request, *entry, outcome, profile, std::move(monitor));
  co_return outcome;
}

}  // namespace zelto::zql::engine
