// Finding one field of a 5 KB document in place, beside decoding the whole document into a
// tree with the full CBOR codec. Each benchmark times both in the same iterations and
// reports ratio = full decode time / in-place time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cbor/cbor.h"
#include "ucbor/ucbor.h"

namespace {

using Clock = std::chrono::steady_clock;
using zelto::cbor::Item;
using zelto::cbor::Reader;
using zelto::cbor::Type;
using zelto::cbor::Writer;

// A document of about 5 KB shaped like a stored one: scalar fields, nested objects,
// arrays, text, binary.
std::vector<std::uint8_t> make_document() {
  Writer w;
  // The counts given to map and array must match what is written after them: 80 pairs here, and 6,
  // 4 and 3 entries in the nested containers. A mismatch would make the reader take later items
  // for part of the wrong container.
  w.map(80);
  for (int i = 0; i < 80; ++i) {
    w.text("field_" + std::to_string(i));
    switch (i % 5) {
      // Both keys the benchmarks look up, field_40 and field_75, have numbers divisible by 5 and
      // land here, so reading them as unsigned integers works. field_40 holds 40 * 1000003 =
      // 40000120.
      case 0: w.u64(static_cast<std::uint64_t>(i) * 1000003u); break;
      case 1: w.text("a text value of moderate length, as documents tend to hold, for field " + std::to_string(i)); break;
      case 2:
        w.array(6);
        for (int k = 0; k < 6; ++k) w.f64(k * 0.25 + i);
        break;
      case 3:
        w.map(4);
        w.text("name");
        w.text("nested " + std::to_string(i));
        w.text("count");
        // This case sees i = 3, 8, 13 and so on, so the number is below zero each time and
        // exercises the negative integer type.
        w.i64(-i);
        w.text("flag");
        w.boolean(i % 2 == 0);
        w.text("tags");
        w.array(3);
        w.text("alpha");
        w.text("beta");
        w.text("gamma");
        break;
      default: w.bytes(std::vector<std::uint8_t>(112, static_cast<std::uint8_t>(i))); break;
    }
  }
  return w.take();
}

// The full decode: a generic tree, every string copied.
struct Node {
  // A node owns its children by value, so the tree costs allocations for its containers and longer
  // strings, and releasing it is part of the time of a full decode.
  std::variant<std::monostate, std::uint64_t, std::int64_t, double, bool, std::string, std::vector<std::uint8_t>,
               std::vector<Node>, std::map<std::string, Node>>
      v;
};

// Expects `it` to be already taken from the reader, and pulls further items only for containers,
// up to and including their End. After a return of true the reader therefore stands right behind
// the value. False means that the reader gave no item inside a container.
bool decode(Reader& r, const Item& it, Node& out) {
  switch (it.type) {
    case Type::Unsigned: out.v = it.arg; return true;
    case Type::Negative: out.v = *it.as_i64(); return true;
    case Type::Float: out.v = it.f; return true;
    case Type::Bool: out.v = it.boolean(); return true;
    case Type::Text: out.v = it.text(); return true;
    case Type::Bytes: out.v = it.bytes(); return true;
    case Type::Array: {
      std::vector<Node> a;
      for (;;) {
        auto c = r.next();
        if (!c) return false;
        if (c->type == Type::End) break;
        // The element is created first and decoded in place. The recursion fills only that element
        // and does not touch `a`, so the reference from back() stays valid.
        a.emplace_back();
        if (!decode(r, *c, a.back())) return false;
      }
      out.v = std::move(a);
      return true;
    }
    case Type::Map: {
      std::map<std::string, Node> m;
      for (;;) {
        auto k = r.next();
        if (!k) return false;
        if (k->type == Type::End) break;
        auto v = r.next();
        if (!v) return false;
        // operator[] creates the entry if needed, so of two equal keys the later value replaces
        // the earlier one.
        if (!decode(r, *v, m[k->text()])) return false;
      }
      out.v = std::move(m);
      return true;
    }
    default: out.v = std::monostate{}; return true;
  }
}

// Builds the entire tree for one number and drops it on return. The key must exist and hold an
// unsigned value: a missing key or another type ends in an exception from at or get.
std::uint64_t full_decode_lookup(const std::vector<std::uint8_t>& doc, const std::string& key) {
  Reader r(doc);
  auto it = r.next();
  Node root;
  decode(r, *it, root);
  const auto& m = std::get<std::map<std::string, Node>>(root.v);
  return std::get<std::uint64_t>(m.at(key).v);
}

template <class Ours>
void compare(benchmark::State& state, const std::string& key, Ours&& ours_fn) {
  const auto doc = make_document();
  constexpr int kReps = 200;
  double ours = 0, full = 0;
  std::uint64_t sink = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Each side runs 200 times between two clock readings, so the cost of reading the clock is
    // spread thin. Summing the results into `sink`, which is used after the loop, keeps the
    // compiler from dropping the calls.
    for (int i = 0; i < kReps; ++i) sink += ours_fn(doc, key);
    const auto t1 = Clock::now();
    for (int i = 0; i < kReps; ++i) sink += full_decode_lookup(doc, key);
    const auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    full += std::chrono::duration<double>(t2 - t1).count();
  }
  benchmark::DoNotOptimize(sink);
  const double n = static_cast<double>(state.iterations()) * kReps;
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
  // Seconds over all lookups become nanoseconds for one: 3 iterations make 600 lookups, and 0.0006
  // s in total gives 1000 ns.
  state.counters["ours_ns"] = ours / n * 1e9;
  state.counters["full_decode_ns"] = full / n * 1e9;
  state.counters["ratio"] = full / ours;
}

// parse (flat index, entry list reused) + get_field.
void BM_ParseGetField_vs_FullDecode(benchmark::State& state) {
  std::vector<zelto::ucbor::PartLink> entries;
  // The first key lies halfway through the 80 fields and the second near the end, which shows how
  // the cost depends on the position of the field.
  const std::string key = state.range(0) == 0 ? "field_40" : "field_75";
  compare(state, key, [&](const std::vector<std::uint8_t>& doc, const std::string& k) {
    auto root = zelto::ucbor::Atom::parse(doc, entries);
    return *root->get_field(k)->as_u64();
  });
}
BENCHMARK(BM_ParseGetField_vs_FullDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The walker: no index at all.
void BM_SeekOffset_vs_FullDecode(benchmark::State& state) {
  const std::string key = state.range(0) == 0 ? "field_40" : "field_75";
  compare(state, key, [&](const std::vector<std::uint8_t>& doc, const std::string& k) {
    const std::string_view path[] = {k};
    auto off = zelto::ucbor::Atom::seek_offset(doc, path);
    // Two layers are unwrapped, the result of the call and the offset inside it. What is summed is
    // the offset of the field, not its value, so this row does not include reading the number.
    return static_cast<std::uint64_t>(**off);
  });
}
BENCHMARK(BM_SeekOffset_vs_FullDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// get_field on an index already built (the query path's repeated lookups).
void BM_GetFieldOnIndex_vs_FullDecode(benchmark::State& state) {
  std::vector<zelto::ucbor::PartLink> entries;
  const auto doc = make_document();
  // Parsed once, before the timing starts. `entries` must not be parsed into again while `root` is
  // in use, since it holds the index.
  auto root = *zelto::ucbor::Atom::parse(doc, entries);
  // The lambda ignores the document passed to it and queries the prepared one. Both have the same
  // content, because make_document uses no random input.
  compare(state, "field_75", [&](const std::vector<std::uint8_t>&, const std::string& k) {
    return *root.get_field(k)->as_u64();
  });
}
BENCHMARK(BM_GetFieldOnIndex_vs_FullDecode)->Unit(benchmark::kMillisecond);

// Validating the whole document: the codec's reader walking every item (strings checked as
// UTF-8) beside the flat-index parse.
void BM_CodecValidate_vs_ParseIndex(benchmark::State& state) {
  const auto doc = make_document();
  std::vector<zelto::ucbor::PartLink> entries;
  constexpr int kReps = 200;
  double codec = 0, parse = 0;
  std::size_t sink = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kReps; ++i) {
      Reader r(doc);
      sink += r.read_raw()->size();
    }
    const auto t1 = Clock::now();
    // Parses into the same list each time, so its storage can be reused. A failed parse would add
    // 0 to the sum.
    for (int i = 0; i < kReps; ++i) sink += zelto::ucbor::Atom::parse(doc, entries) ? entries.size() : 0;
    const auto t2 = Clock::now();
    codec += std::chrono::duration<double>(t1 - t0).count();
    parse += std::chrono::duration<double>(t2 - t1).count();
  }
  benchmark::DoNotOptimize(sink);
  const double n = static_cast<double>(state.iterations()) * kReps;
  state.counters["codec_walk_ns"] = codec / n * 1e9;
  state.counters["parse_index_ns"] = parse / n * 1e9;
  // Above 1 means that building the index takes less time than the codec's walk.
  state.counters["ratio"] = codec / parse;
}
BENCHMARK(BM_CodecValidate_vs_ParseIndex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
