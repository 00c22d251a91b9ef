// How a serialised statement is prepared: the statement resolver parses and resolves the text
// with its arguments under the engine's feature-flag word. Tests may install a stand-in that
// records what it is asked.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "zql/flags/feature_flags.h"
#include "zql/errors.h"
#include "zql/resolver/records/parsed.h"
#include "zql/resolver/records/statement.h"

namespace zelto::zql::dto {

// Bits of the feature-flag word that the serialised statement reads or adds.
inline constexpr std::uint64_t kPreviewModeFlag = 1;  // ZQL preview mode
inline constexpr std::uint64_t kSyncSubscriptionFlag = flags::FeatureFlags::kSubscription;
inline constexpr std::uint64_t kLatestVariantFlag = flags::FeatureFlags::kLenientTypes;

using StatementParser = std::expected<resolver::Statement, errors::PrepareError> (*)(
    std::string_view text, const Parameters& arguments, std::uint64_t flags);

// Installs a stand-in for the statement resolver (the last one installed wins); null restores
// the resolver.
void set_statement_parser(StatementParser parser) noexcept;

// Parses and resolves through the stand-in when one is installed, else the resolver.
std::expected<resolver::Statement, errors::PrepareError> parse_statement(std::string_view text,
                                                                         const Parameters& arguments,
                                                                         std::uint64_t flags);

}  // namespace zelto::zql::dto
