// Timestamps of the authentication records: RFC 3339 text in UTC with the suffix "Z", the
// fraction of a second written only when it is not zero, with 3, 6 or 9 digits (the fewest that
// keep it exact). Reading takes any RFC 3339 timestamp with any offset and converts it to UTC.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/server/dto/records.h"

namespace zelto::auth::server::dto {

std::string format_timestamp(Timestamp t);
// Nothing when the text is not an RFC 3339 date-time or lies outside the representable range.
std::optional<Timestamp> parse_timestamp(std::string_view text);

}  // namespace zelto::auth::server::dto
