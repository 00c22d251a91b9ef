// The collection-name rule. Names may hold any character except U+0000 and must not start
// with the reserved prefix "$TS_". Storage must never put a name into SQL text unencoded:
// passing this check says nothing about SQL safety.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::validator {

struct ValidatorError {
  enum class Kind { Empty, TooLong, TooShort, BadPrefix, BadSuffix, ForbiddenChar };
  Kind kind = Kind::Empty;
  std::string name;
  // BadPrefix / BadSuffix: the affix; unused otherwise.
  std::string affix;
  // ForbiddenChar: the forbidden characters (code points).
  std::vector<char32_t> chars;

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const ValidatorError&, const ValidatorError&) = default;
};

struct Validator {
  static constexpr std::string_view kForbiddenPrefix = "$TS_";
  static std::expected<void, ValidatorError> validate(std::string_view name);
};

}  // namespace zelto::validator
