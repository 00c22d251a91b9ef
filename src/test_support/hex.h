#pragma once
// Bytes as text in tests: lower-case hex, two digits a byte.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::test_support {

std::string hex(std::span<const std::uint8_t> bytes);
// Reads pairs of hex digits of either case; spaces are skipped wherever they stand, so expected
// bytes can be written in groups (even groups that split a byte).
std::vector<std::uint8_t> unhex(std::string_view text);

}  // namespace zelto::test_support
