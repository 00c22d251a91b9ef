// Helpers for the value tests: random values, the JSON text of numbers of every kind, and
// archives written twice over, to compare a copy from an archived view with the owned writer.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive/core.h"
#include "types/value/archived_value.h"
#include "types/value/value.h"

namespace zelto::types::testing {

struct RandomValues {
  std::mt19937_64 rng;
  bool finite_only = true;
  explicit RandomValues(std::uint64_t seed) : rng(seed) {}

  std::uint64_t pick(std::uint64_t n) { return rng() % n; }

  double any_double() {
    switch (pick(8)) {
      case 0: return static_cast<double>(static_cast<std::int64_t>(rng())) / 1024.0;
      case 1: return std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(pick(200)) - 100);
      case 2: return std::bit_cast<double>(rng() & 0x000FFFFFFFFFFFFFull);  // subnormal
      case 3: return static_cast<double>(static_cast<std::int64_t>(pick(2001)) - 1000) / 8.0;
      case 4: return pick(2) ? 0.0 : -0.0;
      case 5: return std::ldexp(1.0, static_cast<int>(pick(2000)) - 1000) * (pick(2) ? 1 : -1);
      case 6: {
        const double p = std::pow(10.0, static_cast<int>(pick(40)) - 20);
        return pick(2) ? p : p * 1.5;
      }
      default: {
        double x;
        do {
          x = std::bit_cast<double>(rng());
        } while (finite_only && !std::isfinite(x));
        return x;
      }
    }
  }

  std::string any_text() {
    static const char* const pieces[] = {"a", "b", "", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\"",
                                         "\\", "\n", "\x01", "\x1f", "z", "key", "k2"};
    std::string s;
    const auto n = pick(6);
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto k = pick(14);
      if (k == 13) {
        s.push_back('\0');
      } else {
        s += pieces[k];
      }
    }
    return s;
  }

  Value scalar() {
    switch (pick(9)) {
      case 0: return Value::u64(rng() >> pick(64));
      case 1: return Value::i64(-1 - static_cast<std::int64_t>((rng() >> 1) >> pick(63)));
      case 2: return Value(any_double());
      case 3: return Value(pick(2) == 0);
      case 4: return Value(any_text());
      case 5: {
        Value::Binary b(pick(6));
        for (auto& x : b) x = static_cast<std::uint8_t>(pick(3) == 0 ? 0 : rng());
        return Value(std::move(b));
      }
      case 6: return Value::null();
      case 7: return Value(static_cast<std::int64_t>(pick(600)) - 300);
      default: return Value::u64(pick(300));
    }
  }

  Value value(int depth = 3) {
    const auto k = depth > 0 ? pick(10) : 9;
    if (k == 0) {
      Value::Array a;
      const auto n = pick(4);
      for (std::uint64_t i = 0; i < n; ++i) a.push_back(value(depth - 1));
      return Value(std::move(a));
    }
    if (k == 1) {
      Value::Object o;
      const auto n = pick(4);
      for (std::uint64_t i = 0; i < n; ++i) o.insert_or_assign(any_text(), value(depth - 1));
      return Value(std::move(o));
    }
    return scalar();
  }
};

// The compact JSON text the value writer gives numbers of each kind: an integral float keeps a
// fraction or an exponent (40.0, -0.0, 1e+16), an integer never gets one, and every integer of
// the U64 and I64 ranges keeps all its digits. The writer's own test reads it, and so do the
// tests of the roads that carry values out to hosts, which must give the same texts.
struct NumberText {
  Value value;
  const char* json;
};

inline const std::vector<NumberText>& number_texts() {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  static const std::vector<NumberText> rows = {
      {Value(1.0), "1.0"},
      {Value(100.0), "100.0"},
      {Value(40.0), "40.0"},
      {Value(2500.0), "2500.0"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e+16"},
      {Value(0.00001), "0.00001"},
      {Value(0.000001), "1e-6"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(123.5), "123.5"},
      {Value(0.0), "0.0"},
      {Value(-0.0), "-0.0"},
      {Value(-2.5), "-2.5"},
      {Value(-40.0), "-40.0"},
      {Value(kNaN), "null"},
      {Value(kInf), "null"},
      {Value(-kInf), "null"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(5e-324), "5e-324"},
      {Value(123456789012345680.0), "1.2345678901234568e+17"},
      {Value(0.1), "0.1"},
      {Value(1234567890123456.7), "1234567890123456.8"},
      {Value(9007199254740992.0), "9007199254740992.0"},
      {Value(18446744073709551616.0), "1.8446744073709552e+19"},
      {Value::u64(0), "0"},
      {Value::u64(40), "40"},
      {Value::u64(9007199254740993u), "9007199254740993"},
      {Value::u64(9223372036854775807u), "9223372036854775807"},
      {Value::u64(9223372036854775808u), "9223372036854775808"},
      {Value::u64(18446744073709551615u), "18446744073709551615"},
      {Value::i64(-1), "-1"},
      {Value::i64(-9007199254740993), "-9007199254740993"},
      {Value::i64(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value::i64(40), "40"},
  };
  return rows;
}

// A key interner that remembers every key (the document writers' stops when full).
class EveryKey final : public archive::KeyInterner {
 public:
  std::optional<std::uint32_t> lookup(std::string_view key) override {
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  void insert(std::string_view key, std::uint32_t pos) override { keys_.emplace(std::string(key), pos); }

 private:
  std::map<std::string, std::uint32_t, std::less<>> keys_;
};

// `owned` archived twice in one buffer (with key interning or without): the second time from
// `view` (an archived form of the same value in another buffer) when given, so that the copy
// meets the keys the first write interned. Equal outputs with and without `view` show the copy
// writes exactly the owned bytes.
template <class T, class View>
std::vector<std::uint8_t> archived_twice(const T& owned, std::optional<View> view, bool interning) {
  archive::Writer w;
  EveryKey keys;
  if (interning) w.set_key_interner(&keys);
  auto first = archive::Archive<T>::write_children(w, owned);
  archive::Archive<T>::write_record(w, owned, first);
  if (view) {
    archive::CopyStack stack;
    auto second = archive::Archive<T>::write_children(w, *view, stack);
    archive::Archive<T>::write_record(w, *view, second);
    if (!stack.empty()) w.fail(archive::Error::kInvalidValue);  // the copy left positions behind
  } else {
    auto second = archive::Archive<T>::write_children(w, owned);
    archive::Archive<T>::write_record(w, owned, second);
  }
  auto out = std::move(w).finish();
  return out ? *out : std::vector<std::uint8_t>{};
}

}  // namespace zelto::types::testing
