// What the host's texts become before they reach the engine: a SELECT handed over for an observer
// or a subscription, parsed and resolved; and a statement's preparation failure as the host reads
// it (the older query language's rendering).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/session/parts.h"
#include "zql/errors.h"
#include "zql/resolver/records/statement.h"

namespace zelto::core::session {

// Why a host's SELECT text was refused.
struct SelectRefusal {
  enum class Kind : std::uint8_t {
    // Valid ZQL the engine does not run (also every statement that is not a SELECT).
    Unsupported,
    // The text did not parse or resolve.
    Compilation,
  };
  Kind kind;
  std::string message;
};

// The SELECT of `text` with its `arguments` under `feature_flags`, handed over for `context` (an
// observer, a subscription); any other kind of statement is refused.
std::expected<zql::resolver::Statement, SelectRefusal> parse_select(std::string_view text, const Arguments& arguments,
                                                                    std::uint64_t feature_flags,
                                                                    std::string_view context);

// A preparation failure as the host reads it.
std::string prepare_error_text(const zql::errors::PrepareError& error);

}  // namespace zelto::core::session
