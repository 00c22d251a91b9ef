/*
 * Formats the feature word as hexadecimal, for example 0x84 as "84".
 */
#include "zql/flags/feature_flags.h"

#include <fmt/format.h>

namespace zelto::zql::flags {

std::string FeatureFlags::hex() const { return fmt::format("{:x}", bits_); }

}  // namespace zelto::zql::flags
