/*
 * Turns the text of subscription queries into the form a subscription is kept in. For ZQL,
 * select_flags builds the flag word, and select_collection and zql_subscription parse the text
 * under the word they are given, then read the first FROM entry. Older queries go through
 * substitute, which puts the arguments into the text, and verify_compilable, which keeps only the
 * verdict of a compilation. A failure is a refusal for ZQL and plain message text for the older
 * language.
 */
#include "core/session/subscriptions.h"

#include <utility>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "core/session/documents.h"
#include "core/store_access/feature_flags.h"
#include "ql/prepare.h"
#include "types/value/value_cbor.h"
#include "zql/errors.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/select.h"
#include "zql/resolver/records/statement.h"

namespace zelto::core::session {

namespace {

// Direction 1 becomes ascending; any other number, 0 included, becomes descending.
std::vector<OrderByText> order_by_texts(const std::vector<sync_docs::subscription::OrderingTerm>& ordering) {
  std::vector<OrderByText> out;
  out.reserve(ordering.size());
  for (const auto& term : ordering) {
    out.push_back({term.expr, term.direction == 1 ? types::QuerySortDirection::Ascending
                                                   : types::QuerySortDirection::Descending});
  }
  return out;
}

}  // namespace

// The registry is asked on each call and nothing is kept here. The sync bit is always set: with
// the other two off the word is 4, with select_not_strict on it is 4 + 8 = 12, and with the
// restriction as well 12 + 64 = 76.
std::uint64_t Subscriptions::select_flags() const {
  const auto& registry = parts_->registry;
  std::uint64_t flags = kSyncSubscriptionFlag;
  if (store_access::core_feature_flags(registry).select_not_strict) flags |= kSelectNotStrictFlag;
  auto parameters = registry.try_get<configuration::ParameterStore>();
  // Without a parameter store the bit stays unset.
  if (parameters && parameters->get<bool>("zql_restrict_subscriptions")) flags |= kRestrictSubscriptionsFlag;
  return flags;
}

std::expected<std::optional<std::string>, SelectRefusal> Subscriptions::select_collection(
    std::string_view text, const QueryArguments& arguments, std::uint64_t flags, std::string_view context) {
  auto statement = parse_select(text, arguments, flags, context);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Used without a null test: this relies on parse_select having refused any statement other than
  // a SELECT.
  const auto* select = statement->as_select();
  const zql::resolver::collection::Collection* collection =
      select->from.empty() ? nullptr : select->from.front().from.collection();
  // A SELECT without FROM, or whose first source is no collection, is a success with an empty
  // result and not a refusal.
  if (collection == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(collection->name);
}

std::expected<ZqlSubscription, SelectRefusal> Subscriptions::zql_subscription(std::string_view text,
                                                                              const QueryArguments& arguments,
                                                                              std::uint64_t flags,
                                                                              std::string_view context) {
  auto statement = parse_select(text, arguments, flags, context);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const auto* select = statement->as_select();
  const zql::resolver::collection::Collection* collection =
      select->from.empty() ? nullptr : select->from.front().from.collection();
  ZqlSubscription out;
  // Copied into a string of its own, because the resolved statement goes away on return.
  if (collection != nullptr) out.collection = collection->name;
  // The flags used for parsing go into the serialised statement too, so the kept form carries the
  // word it was resolved under.
  out.statement = zql::dto::v1::Statement::from_resolved_select(*select, flags);
  return out;
}

std::expected<std::string, std::string> Subscriptions::substitute(std::string_view text,
                                                                  const QueryArguments& arguments) {
  auto prepared = ql::prepare::prepare(text, arguments);
  if (!prepared) return std::unexpected(prepared.error().display());
  return std::move(*prepared);
}

std::expected<void, std::string> Subscriptions::verify_compilable(
    const sync_docs::subscription::LegacyBuilderQuery& query) {
  // A local, so that the terms live until the check is done.
  auto terms = order_by_texts(query.order_by);
  ql_compat::QueryRef ref{query.expr, terms, query.limit, query.offset};
  auto compilable = CompiledOlderQuery::verify_compilable(ref, kOlderQueryFeatures);
  if (!compilable) return std::unexpected(compilable.error().display());
  return {};
}

}  // namespace zelto::core::session
