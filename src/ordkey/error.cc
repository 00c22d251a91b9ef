/*
 * Renders an Error as text: its kind's name, plus the quoted message for Custom.
 */
#include "ordkey/error.h"

namespace zelto::ordkey::error {

std::string Error::to_string() const {
  switch (kind) {
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::CantDecode: return "CantDecode";
    case ErrorKind::InvalidUtf8: return "InvalidUtf8";
    case ErrorKind::CantEncode: return "CantEncode";
    case ErrorKind::TooDeep: return "TooDeep";
    case ErrorKind::Custom: {
      std::string s = "Custom(\"";
      for (char c : message) {
        // Only quotes and backslashes are escaped; other characters, line breaks included, pass
        // unchanged.
        if (c == '"' || c == '\\') s.push_back('\\');
        s.push_back(c);
      }
      return s + "\")";
    }
  }
  // Reached only if kind holds a value outside the enumeration.
  return "?";
}

}  // namespace zelto::ordkey::error
