#pragma once
// Subscription queries as tests write them: an older-language expression, or a ZQL text with its
// arguments and its reading of undeclared fields.
#include <string>
#include <utility>

#include "sync_docs/subscription/query.h"

namespace zelto::sync_docs::subscription::test_queries {

inline Query older(std::string expr) { return Query(LegacyBuilderQuery(std::move(expr))); }

inline Query zql(std::string text, zql::Parameters arguments = {}, bool latest_variant = false) {
  Query::Zql s;
  s.e = std::move(text);
  s.a.values = std::move(arguments);
  if (latest_variant) s.mt = zql_shared::OnUnknownType::LatestVariant;
  return Query(std::move(s));
}

}  // namespace zelto::sync_docs::subscription::test_queries
