// What the link certificate tests share: keys, issuers and the virtual clock at a chosen moment.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "auth/link/issuing.h"
#include "auth/x509/issuing.h"
#include "auth/x509/x509_test_util.h"
#include "time/virtual_time.h"

namespace zelto::auth::link::testing {

using namespace std::chrono;
using namespace zelto::auth::testing;

constexpr UtcTime at(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  return sys_days{year{y} / m / d} + hours{h} + minutes{min} + seconds{s};
}
inline std::int64_t unix_of(UtcTime t) { return t.time_since_epoch().count(); }

// The virtual clock, moved on to `moment` (its wall clock starts at the epoch).
struct ClockAt {
  explicit ClockAt(UtcTime moment) { vt.advance(seconds{unix_of(moment)}); }
  void advance(seconds d) { vt.advance(d); }
  time::VirtualTime vt;
};

inline KeyPair new_key() {
  auto der = issuing::generate_key();
  EXPECT_TRUE(der.has_value());
  auto key = KeyPair::from_pkcs8_der(*der);
  EXPECT_TRUE(key.has_value());
  return *key;
}

inline EncodedP256 point_of(const KeyPair& key) { return *EncodedP256::from_point(*key.p256_public_point()); }

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline Issuer new_issuer(std::optional<std::string> app_id) {
  std::optional<std::vector<std::uint8_t>> id;
  if (app_id) id = bytes_of(*app_id);
  auto issuer = Issuer::create(new_key(), id);
  EXPECT_TRUE(issuer.has_value());
  return *issuer;
}

}  // namespace zelto::auth::link::testing
