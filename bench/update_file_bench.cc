// Update files written and read back (record version 14, Snappy-framed) beside Snappy framing of
// the same record-stream bytes alone, in the same run. Two files: /0 holds 2,000 documents of a
// collection, each as a summary record and a diff record of a small document (about 0.7 MB of
// record stream), so it includes the diffs' own encoding (slim CBOR and the container hash) and,
// reading, the diff and document-id checks; /1 holds 20,000 records that carry only keys and
// numbers (summary requests, subscription ids, epochs), which shows what the container itself
// costs. Throughput is counted over the uncompressed record-stream bytes for all, so the ratios
// ours / bare framing compare like with like.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crdt/causal/actor_id.h"
#include "crdt/document/v5_document.h"
#include "snappy_frame/frame.h"
#include "sync_docs/record/reader.h"
#include "sync_docs/record/writer.h"
#include "tlv/io.h"
#include "types/value/value.h"

namespace {

namespace rec = zelto::sync_docs::record;
using Bytes = std::vector<std::uint8_t>;
using zelto::types::Value;

constexpr int kDocs = 2000;

// Collects the file in memory, so that no disk time enters the figures. Writes report success, and
// flush has nothing to do.
class VecSink final : public rec::UpdateSink {
 public:
  Bytes bytes;
  std::expected<void, zelto::blob_storage::IoError> write_all(std::span<const std::uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  std::expected<void, zelto::blob_storage::IoError> flush() override { return {}; }
};

struct Doc {
  zelto::types::DocumentId id;
  zelto::crdt::Summary summary;
  zelto::crdt::document::DocumentDiff diff;
};

// Built on the first call and kept until the program ends. The records written below only borrow
// ids, summaries and diffs from this list, so it must not change while a writer uses them.
const std::vector<Doc>& docs() {
  static const std::vector<Doc> all = [] {
    std::vector<Doc> out;
    auto actor = zelto::crdt::ActorId::from_siteid64_epoch64(7, 1);
    // The content depends on i alone, which makes the input the same in each run. Document 45 gets
    // "make-5" and the year 1990 + 15 = 2005, so makes and years repeat while the ids and notes
    // differ.
    for (int i = 0; i < kDocs; ++i) {
      auto d = zelto::crdt::v5::document::Document::from_actor_and_value(
          actor, Value(Value::Object({{"make", Value("make-" + std::to_string(i % 40))},
                                      {"year", Value(std::int64_t{1990 + i % 30})},
                                      {"note", Value("a short note about car number " + std::to_string(i))}})));
      auto diff = zelto::crdt::document::DocumentDiff::from_v5(zelto::crdt::CRDTVersion::V6, d->diff({}));
      out.push_back(Doc{zelto::types::DocumentId::from_trusted_str("car-" + std::to_string(i)), d->summary,
                        std::move(diff)});
    }
    return out;
  }();
  return all;
}

// Produces a complete file in memory. The sink is declared before the writer that refers to it,
// and its bytes are taken only after finalize has consumed the writer.
Bytes write_file(bool compress, int kind) {
  VecSink sink;
  rec::RecordWriter w(sink, zelto::sync_docs::protocol::ProtocolVersion::V27, {}, compress,
                      rec::UpdateFlavor::DiffSync);
  (void)w.write(rec::SenderEpochRecord{1});
  if (kind == 1) {
    // Multiplied by a large odd constant, the running number gives epochs that use the full 64
    // bits instead of small similar integers. The product wraps: for n = 2 it is
    // 0x3C6EF372FE94F82A. Since the constant is odd, different n give different epochs.
    std::uint64_t n = 0;
    // Four rounds over 2,000 documents with three records each make 24,000 records, after the
    // epoch record written first.
    for (int round = 0; round < 4; ++round) {
      for (const auto& d : docs()) {
        (void)w.write(rec::SummaryRequestRecord{"cars", rec::DocIdRef::borrowed(d.id)});
        (void)w.write(rec::AddSubscriptionIdRecord{"cars", rec::DocIdRef::borrowed(d.id), {}});
        (void)w.write(rec::SenderEpochRecord{++n * 0x9E3779B97F4A7C15ull});
      }
    }
    (void)std::move(w).finalize();
    // A member of a local variable is not moved on return by itself, so without std::move the
    // whole file would be copied within the measured time.
    return std::move(sink.bytes);
  }
  for (const auto& d : docs()) {
    (void)w.write(rec::SummaryRecord{"cars", rec::DocIdRef::borrowed(d.id),
                                     rec::Held<zelto::crdt::Summary>::borrowed(d.summary)});
    (void)w.write(rec::DiffRecord{"cars", rec::DocIdRef::borrowed(d.id),
                                  rec::Held<zelto::crdt::document::DocumentDiff>::borrowed(d.diff)});
  }
  (void)std::move(w).finalize();
  return std::move(sink.bytes);
}

// The record stream alone: what both sides frame.
const Bytes& plain_stream(int kind) {
  // Both streams are made on the first call, whichever is asked for. They are written
  // uncompressed, and the first 5 bytes, which stand before the record stream, are cut off. `kind`
  // is used as the index and must be 0 or 1.
  static const Bytes s[2] = {[] {
                               Bytes f = write_file(false, 0);
                               return Bytes(f.begin() + 5, f.end());
                             }(),
                             [] {
                               Bytes f = write_file(false, 1);
                               return Bytes(f.begin() + 5, f.end());
                             }()};
  return s[kind];
}

void set_bytes(benchmark::State& state) {
  // Uses the uncompressed length for the reading and writing rows alike, not the size of the
  // framed output. It is called after the timed loop, so building the stream here does not count.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(plain_stream(static_cast<int>(state.range(0))).size()));
}

void BM_UpdateFileWrite(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(write_file(true, kind));
  set_bytes(state);
}

void BM_UpdateFileRead(benchmark::State& state) {
  const Bytes file = write_file(true, static_cast<int>(state.range(0)));
  std::size_t records = 0;
  for (auto _ : state) {
    auto r = rec::RecordReader::open(std::make_unique<zelto::tlv::io::SliceRead>(file),
                                     zelto::sync_docs::protocol::DocSyncRecordVersion::V14);
    // One record object is passed to each call of next, which fills it again, so its content must
    // be used before the following call.
    rec::Record record = rec::NoOpRecord{};
    while (auto item = r->next(record)) {
      benchmark::DoNotOptimize(item);
      benchmark::DoNotOptimize(record);
      ++records;
    }
  }
  // The total grows over all iterations, so the division gives the records of a single file.
  state.counters["records"] = static_cast<double>(records) / static_cast<double>(state.iterations());
  set_bytes(state);
}

// Holds a pointer to the output, so the object can be moved into the framing writer and still
// append to the caller's vector.
struct VecWrite {
  Bytes* out;
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> b) {
    out->insert(out->end(), b.begin(), b.end());
    return {};
  }
};

void BM_BareFramingCompress(benchmark::State& state) {
  const Bytes& plain = plain_stream(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Starts empty in each iteration, so growing the buffer is part of the time, just as it is for
    // the sink in write_file.
    Bytes out;
    zelto::snappy_frame::Writer<VecWrite> w(VecWrite{&out});
    (void)w.write_all(plain);
    (void)w.finish();
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}

void BM_BareFramingDecompress(benchmark::State& state) {
  // Compressed once outside the loop, so only decompression is timed. `framed` must outlive the
  // readers, which work on a view of it.
  const Bytes framed = zelto::snappy_frame::compress(plain_stream(static_cast<int>(state.range(0))));
  Bytes buf(64 * 1024);
  for (auto _ : state) {
    zelto::snappy_frame::Reader<zelto::tlv::io::SliceRead> r(zelto::tlv::io::SliceRead{framed});
    std::size_t total = 0;
    for (;;) {
      auto n = r.read(buf);
      // Stops at the end of the data, reported as 0 bytes, and also on an error.
      if (!n || *n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
  }
  set_bytes(state);
}

// The argument is the file kind handed to write_file and plain_stream. Each of our rows is
// followed by the bare framing row it is compared with.
BENCHMARK(BM_UpdateFileWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFramingCompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateFileRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFramingDecompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
