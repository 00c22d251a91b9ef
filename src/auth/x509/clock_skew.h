// The clock-skew allowance of issued certificates: each is dated 60 seconds before the moment it
// is issued, so that a peer whose clock runs a little behind accepts it at once. A reader that
// wants the issuance moment back adds the allowance again.
#pragma once

#include <chrono>
#include <optional>

#include "auth/x509/x509_utils.h"

namespace zelto::auth::clock_skew {

inline constexpr std::chrono::seconds kAllowance{60};

// The moment a certificate was issued, from its not-before; nothing when that leaves the range of
// certificate times (after 9999-12-31T23:59:59Z).
std::optional<UtcTime> issuance_time_from_not_before(UtcTime not_before);

// now - 60 s. The present time is far from either end of the range, so leaving it is a broken
// invariant.
UtcTime backdated(UtcTime now);
// moment + d, with the same rule.
UtcTime add_checked(UtcTime moment, std::chrono::seconds d);

}  // namespace zelto::auth::clock_skew
