/*
 * Decides from a parameter's name alone whether its value is a secret, by splitting the name into
 * words and comparing whole words.
 */
#include "configuration/config_snapshot.h"

#include <algorithm>
#include <vector>

namespace zelto::configuration {

bool is_secret_parameter_name(std::string_view name) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  // The index runs one past the end so that the last word is closed too; empty words are dropped,
  // so "api__key" gives "api" and "key".
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '_' || name[i] == '-' || name[i] == '.') {
      if (i > start) words.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  // Folds only `a`, so `b` has to be given in lower case.
  const auto lower_eq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
           });
  };
  for (auto w : words) {
    for (std::string_view secret : {"passphrase", "password", "secret", "token", "credential", "credentials"}) {
      if (lower_eq(w, secret)) return true;
    }
  }
  return !words.empty() && lower_eq(words.back(), "key");
}

}  // namespace zelto::configuration
