// One subscription query compiled into the store query that selects its documents, alone or
// under a consumer's read rule for the query's collection. An older-language query that wraps
// a ZQL statement in zql(...) compiles as that statement.
#pragma once

#include <expected>
#include <optional>

#include "auth/permissions/permission.h"
#include "ql/expression.h"
#include "ql_compat/compat.h"
#include "store/subscription/types.h"
#include "sync_docs/compiler/query_compile_error.h"
#include "sync_docs/subscription/query.h"
#include "zql/dto/prepare.h"
#include "zql/dto/v1.h"

namespace zelto::sync_docs::compiler {

// None: the query selects its whole collection.
using CompiledStoreQuery = std::optional<store::subscription::types::QueryRef>;
using CompileResult = std::expected<CompiledStoreQuery, QueryCompileError>;

// The feature word subscription statements are resolved under.
inline constexpr std::uint64_t kSubscriptionFeatures = zql::dto::kSyncSubscriptionFlag;

// The consumer's read rule of one collection, and its permission narrowed to that collection.
struct ReadRestriction {
  const ql::ExpressionKind* rule = nullptr;
  const auth::Permission* narrowed = nullptr;
};

// Either kind alone, for callers that hold no query value.
CompileResult compile_older(const ql_compat::QueryRef& query, const ReadRestriction* restriction);
CompileResult compile_statement(const zql::dto::v1::Statement& statement, const ReadRestriction* restriction);

// A subscription query as the store evaluates it.
CompileResult compile(const subscription::Query& query);
// The same, restricted to what the consumer's rule on the query's collection admits.
CompileResult compile_with_permissions(const subscription::Query& query, const ql::ExpressionKind& rule,
                                       const std::optional<auth::Permission>& narrowed);

}  // namespace zelto::sync_docs::compiler
