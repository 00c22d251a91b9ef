// Helpers shared by the CRDT tests: small actor ids, record round trips and bounded property
// checks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/causal/actor_id.h"
#include "crdt/causal/dot.h"
#include "crdt/causal/summary.h"
#include "types/value/json_item.h"
#include "types/value/value_test_util.h"

#if __has_include(<rapidcheck.h>)
#include <rapidcheck.h>
#define ZELTO_CRDT_HAVE_RAPIDCHECK 1
#endif

namespace zelto::crdt::testing {

// Actor n in the compact 64-bit form (site n, epoch 1): 4 bytes for n below 128.
inline ActorId actor(std::uint64_t n) { return ActorId::from_siteid64_epoch64(n, 1); }
inline Dot dot(std::uint64_t actor_n, std::uint64_t counter) { return Dot(actor(actor_n), counter); }

// CBOR bytes of a record written by `write(writer, value)`; empty on a refused write.
template <class T>
std::vector<std::uint8_t> cbor_of(const T& v) {
  cbor::Writer w;
  auto r = write_cbor(w, v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return w.take();
}

// Reads `bytes` as one item with `read(reader)`, failing when bytes are left over.
template <class F>
auto read_all(std::span<const std::uint8_t> bytes, F&& read) -> decltype(read(std::declval<cbor::Reader&>())) {
  cbor::Reader r(bytes);
  auto v = read(r);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

template <class T>
std::string json_of(const T& v) {
  std::string out;
  auto r = append_json(out, v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return out;
}

// A value written as JSON in the test; text that does not parse fails the test.
inline types::Value json(std::string_view text) {
  auto v = types::Value::from_json_str(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : types::Value();
}

inline types::JsonItem json_item(std::string_view text) {
  auto j = types::parse_json_item(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : types::JsonItem{};
}

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK
// Runs a property with a fixed seed and a bounded number of cases, so CI runs are reproducible
// and quick. ZELTO_RC_CASES and ZELTO_RC_SEED override both for longer runs by hand.
template <class Testable>
void check_property(Testable&& testable, int cases = 100, int max_size = 40) {
  rc::detail::TestParams params;
  params.seed = 0x7a656c746fULL;
  params.maxSuccess = cases;
  params.maxSize = max_size;
  if (const char* s = std::getenv("ZELTO_RC_SEED")) params.seed = std::strtoull(s, nullptr, 10);
  if (const char* c = std::getenv("ZELTO_RC_CASES")) params.maxSuccess = std::atoi(c);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  rc::detail::TestMetadata metadata;
  metadata.id = std::string(info->test_suite_name()) + "/" + info->name();
  metadata.description = info->name();
  auto result = rc::detail::checkTestable(std::forward<Testable>(testable), metadata, params);
  if (!result.template is<rc::detail::SuccessResult>()) {
    std::ostringstream ss;
    rc::detail::printResultMessage(result, ss);
    ADD_FAILURE() << ss.str();
  }
}

// Generators of small causal values: few actors, so that collisions and ties are frequent.
inline rc::Gen<ActorId> gen_actor(std::uint64_t actors = 4) {
  return rc::gen::map(rc::gen::inRange<std::uint64_t>(0, actors), [](std::uint64_t n) { return actor(n); });
}
inline rc::Gen<Dot> gen_dot(std::uint64_t actors = 4, std::uint64_t max_counter = 8) {
  return rc::gen::apply([](ActorId a, std::uint64_t c) { return Dot(a, c); }, gen_actor(actors),
                        rc::gen::inRange<std::uint64_t>(0, max_counter));
}
inline rc::Gen<Summary> gen_summary(std::uint64_t actors = 4, std::uint64_t max_counter = 5) {
  return rc::gen::map(rc::gen::container<std::vector<Dot>>(gen_dot(actors, max_counter)),
                      [](const std::vector<Dot>& dots) {
                        Summary s;
                        for (const auto& d : dots) s.set(d.actor, d.counter);
                        return s;
                      });
}
// The same under an explicit name, at full size and with more cases: scripts drawn with pick()
// take their whole range from the first case.
template <class Prop>
void check_named_property(const char* name, Prop&& prop, std::uint64_t default_seed) {
  rc::detail::TestParams params;
  const char* seed = std::getenv("ZELTO_RC_SEED");
  const char* cases = std::getenv("ZELTO_RC_CASES");
  params.seed = seed ? std::strtoull(seed, nullptr, 10) : default_seed;
  params.maxSuccess = cases ? std::atoi(cases) : 120;
  params.maxSize = 100;
  rc::detail::TestMetadata md;
  md.id = name;
  md.description = name;
  const auto result = rc::detail::checkTestable(std::forward<Prop>(prop), md, params);
  if (!result.template is<rc::detail::SuccessResult>()) {
    std::ostringstream ss;
    rc::detail::printResultMessage(result, ss);
    FAIL() << ss.str();
  }
}

// Draws at full size: RapidCheck scales ranges with the case's size, which would leave most
// scripts short and most replicas idle.
template <class T>
T pick(rc::Gen<T> g) {
  return *rc::gen::resize(100, std::move(g));
}

#endif

}  // namespace zelto::crdt::testing
