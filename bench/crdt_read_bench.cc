// Reading one field of a stored 200-field document: walking the slim CBOR bytes, reading the
// archive in place, and decoding the whole document first; beside them the raw CBOR readers
// going over the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cbor/reader.h"
#include "crdt/archived/archived_document.h"
#include "crdt/read/doc_read.h"
#include "crdt/records/v5_records.h"
#include "types/value/value.h"
#include "ucbor/ucbor.h"

namespace {

using namespace zelto::crdt;
using zelto::types::Value;
namespace tlv = zelto::tlv;
namespace zs = zelto::zql_shared;

Value object_of(int fields) {
  Value::Object o;
  for (int i = 0; i < fields; ++i) {
    o.emplace(fmt::format("field{:03}", i),
              Value(Value::Object{{"n", Value(i)}, {"s", Value(fmt::format("some text of field {}", i))}}));
  }
  return Value(std::move(o));
}

v5::document::Document sample_of(std::uint64_t site) {
  auto r = v5::document::Document::from_actor_and_value(ActorId::from_siteid64_epoch64(site, 1), object_of(200));
  if (!r) std::abort();
  return std::move(*r);
}

const v5::document::Document& sample() {
  static const v5::document::Document d = sample_of(7);
  return d;
}

std::vector<std::uint8_t> slim_bytes(const v5::document::Document& d = sample()) {
  auto b = v5::document::to_cbor_bytes(d);
  if (!b) std::abort();
  return *b;
}

document::Document held(document::DocTLVMarker::Kind kind) {
  std::vector<std::uint8_t> bytes;
  tlv::SemanticTag sem = tlv::SemanticTag::ZeltoCRDT6Slim;
  tlv::TypeTag type = tlv::TypeTag::CBOR;
  if (kind == document::DocTLVMarker::Kind::Slim) {
    bytes = slim_bytes();
  } else {
    auto a = v5::document::archive_document(sample());
    if (!a) std::abort();
    bytes = std::move(*a);
    sem = tlv::SemanticTag::ZeltoCRDT6Arkv;
    type = tlv::TypeTag::ARKV;
  }
  return document::Document::from_stored_member(
      CRDTVersion::V6, document::DocTLVMarker{kind, tlv::TLV(sem, {type}, tlv::Value(std::move(bytes)))},
      std::nullopt);
}

const zs::CrdtPath kPath = {{"field137", std::nullopt}, {"s", std::nullopt}};

void check(const zelto::types::EvalValue<Value>& v) {
  if (v.is_missing() || *v.get() != Value("some text of field 137")) std::abort();
}

// The same record read again and again: after the first read its index is kept.
void BM_SlimWalk(benchmark::State& state) {
  const auto doc = held(document::DocTLVMarker::Kind::Slim);
  for (auto _ : state) {
    auto v = document::materialize_crdt_path(doc, kPath, {}, zs::OnUnknownType::LatestVariant);
    benchmark::DoNotOptimize(v);
  }
  check(*document::materialize_crdt_path(doc, kPath, {}, zs::OnUnknownType::LatestVariant));
  if (doc.is_decoded()) std::abort();
}

// Records of eight documents read in turn, each once before the next, as a scan reads its rows.
void BM_SlimWalkRows(benchmark::State& state) {
  std::vector<document::Document> rows;
  for (std::uint64_t site = 1; site <= 8; ++site) {
    rows.push_back(document::Document::from_stored_member(
        CRDTVersion::V6,
        document::DocTLVMarker{document::DocTLVMarker::Kind::Slim,
                               tlv::TLV(tlv::SemanticTag::ZeltoCRDT6Slim, {tlv::TypeTag::CBOR},
                                        tlv::Value(slim_bytes(sample_of(site))))},
        std::nullopt));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = document::materialize_crdt_path(rows[i], kPath, {}, zs::OnUnknownType::LatestVariant);
    benchmark::DoNotOptimize(v);
    i = (i + 1) % rows.size();
  }
  for (const auto& doc : rows) check(*document::materialize_crdt_path(doc, kPath, {}, zs::OnUnknownType::LatestVariant));
}

void BM_ArchivedAccess(benchmark::State& state) {
  const auto doc = held(document::DocTLVMarker::Kind::Arkv);
  for (auto _ : state) {
    auto v = document::materialize_crdt_path(doc, kPath, {}, zs::OnUnknownType::LatestVariant);
    benchmark::DoNotOptimize(v);
  }
  check(*document::materialize_crdt_path(doc, kPath, {}, zs::OnUnknownType::LatestVariant));
  if (doc.is_decoded()) std::abort();
}

// The stored slim record decoded into the document, then the field read.
void BM_FullDecodeThenRead(benchmark::State& state) {
  const auto doc = held(document::DocTLVMarker::Kind::Slim);
  for (auto _ : state) {
    auto d = doc.decode_transient();
    auto v = materialize_crdt_path(*document::Document::from_latest(CRDTVersion::V6, std::move(*d)), kPath, {},
                                   zs::OnUnknownType::LatestVariant);
    benchmark::DoNotOptimize(v);
  }
}

// Baselines of the raw readers over the same bytes: the CBOR reader stepping over every item
// without building anything, and the zero-copy reader indexing every item.
void BM_RawCborSkipAll(benchmark::State& state) {
  const auto bytes = slim_bytes();
  for (auto _ : state) {
    zelto::cbor::Reader r(bytes);
    auto ok = r.skip();
    if (!ok) std::abort();
    benchmark::DoNotOptimize(ok);
  }
}

void BM_RawUcborIndex(benchmark::State& state) {
  const auto bytes = slim_bytes();
  std::vector<zelto::ucbor::PartLink> entries;
  for (auto _ : state) {
    auto a = zelto::ucbor::Atom::parse(bytes, entries);
    if (!a) std::abort();
    benchmark::DoNotOptimize(a);
  }
  state.counters["record_bytes"] = static_cast<double>(bytes.size());
}

}  // namespace

BENCHMARK(BM_SlimWalk);
BENCHMARK(BM_SlimWalkRows);
BENCHMARK(BM_ArchivedAccess);
BENCHMARK(BM_FullDecodeThenRead);
BENCHMARK(BM_RawCborSkipAll);
BENCHMARK(BM_RawUcborIndex);
BENCHMARK_MAIN();
