// Reading update files: whole files in both layouts, framed bodies from an outside compressor
// with padding and skippable chunks, an outside CBOR decoder walking what we write, header
// refusals, and damaged files that fail without ending the process.
#include "sync_docs/record/reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cbor/writer.h"
#include "logging/dispatch.h"
#include "snappy_frame/frame.h"
#include "sync_docs/record/v14.h"
#include "tlv/read_adapter.h"
#include "logging/test_sink.h"
#include "sync_docs/record/record_test_util.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::sync_docs::record {
namespace {

using test_support::hex;
using test_support::unhex;
using test_util::Bytes;
using test_util::doc_id;

std::vector<Record> sample_records() {
  const auto id = doc_id("doc-7");
  return {
      AssumedRecipientBasisRecord{11},
      SenderEpochRecord{12},
      SummaryRecord{CollName::owned("cars"), id, test_util::sample_summary()},
      DiffRecord{CollName::owned("cars"), id, test_util::sample_diff(3)},
      AddSubscriptionIdRecord{CollName::owned("cars"), id, types::Priority{}},
      SummaryRequestsExpectedRecord{1},
      SummaryRequestRecord{CollName::owned("bikes"), id},
      SummaryRequestsEnclosedRecord{1},
      EndSessionSyncRecord{13},
  };
}

std::vector<Record> copies(const std::vector<Record>& rs) {
  std::vector<Record> out;
  for (const auto& r : rs) out.push_back(r.deep_owned());
  return out;
}

std::expected<RecordReader, RecordError> open(Bytes file, std::optional<DocSyncRecordVersion> expected =
                                                              DocSyncRecordVersion::V14) {
  return RecordReader::open(std::make_unique<tlv::io::VecRead>(std::move(file)), expected);
}

TEST(RecordReaderFiles, BothLayoutsReadBackRecordByRecord) {
  const auto records = sample_records();
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    auto back = test_util::read_all(test_util::write_file_of(copies(records), compress));
    ASSERT_EQ(back.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(back[i].kind(), records[i].kind());
      if (records[i].kind() != RecordKind::Diff) {
        EXPECT_EQ(back[i].debug(), records[i].debug());
      }
    }
    // Any format this build reads is accepted when none is expected.
    EXPECT_EQ(test_util::read_all(test_util::write_file_of(copies(records), compress), std::nullopt).size(),
              records.size());
  }
}

// A framed body from the outside compressor, with a padding chunk and a skippable chunk put
// between its chunks by hand, reads as the records it holds.
TEST(RecordReaderFiles, OutsideCompressorOutputWithPaddingChunks) {
  std::vector<Record> records;
  for (int i = 0; i < 4000; ++i) {
    records.push_back(SenderEpochRecord{static_cast<std::uint64_t>(i) * 1000003u});
    records.push_back(SummaryRequestRecord{CollName::owned("c" + std::to_string(i % 5)), doc_id("x")});
  }
  Bytes plain = test_util::write_file_of(copies(records), false);
  test_support::TempDir dir;
  test_support::write_file(dir / "plain", std::span(plain).subspan(5));
  const std::string script = R"(
import sys, crcmod.predefined, snappy, snappy.snappy as impl
impl._crc32c = crcmod.predefined.mkCrcFun('crc-32c')  # its own CRC binding fails on this Python
d = sys.argv[1]
data = open(d + '/plain', 'rb').read()
c = snappy.StreamCompressor()
out = c.compress(data[:70000]) + b'\xfe\x03\x00\x00\x00\x00\x00' + c.compress(data[70000:]) + b'\x80\x02\x00\x00ab'
out = out[:10] + b'\xfe\x00\x00\x00' + out[10:]
open(d + '/framed', 'wb').write(out)
)";
  test_support::run_python(script, test_support::shell_quote(dir.path().string()));
  Bytes file = unhex("02c9271101");
  Bytes body = test_support::read_file(dir / "framed");
  file.insert(file.end(), body.begin(), body.end());
  auto back = test_util::read_all(file);
  ASSERT_EQ(back.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(back[i].debug(), records[i].debug()) << i;
}

// The outside CBOR decoder walks a whole plain file after its header: one item per record, in
// order, each a one-entry map with its letter, NoOp the bare text "n".
TEST(RecordReaderFiles, OutsideCborDecoderWalksAWholeFile) {
  Bytes file = test_util::write_file_of(copies(sample_records()));
  Bytes with_noop = test_util::write_file_of({SenderEpochRecord{1}, AssumedRecipientEpochRecord{2}});
  test_support::TempDir dir;
  test_support::write_file(dir / "a", std::span(file).subspan(5));
  test_support::write_file(dir / "b", std::span(with_noop).subspan(5));
  const std::string script = R"(
import sys, io, cbor2
for name in ('a', 'b'):
    f = open(sys.argv[1] + '/' + name, 'rb')
    size = len(f.read()); f.seek(0)
    dec = cbor2.CBORDecoder(f)
    out = []
    while f.tell() < size:
        item = dec.decode()
        if isinstance(item, str):
            out.append(item)
            continue
        assert isinstance(item, dict) and len(item) == 1, item
        (k, v), = item.items()
        if isinstance(v, list):
            v = '/'.join(x.hex() if isinstance(x, bytes) else str(len(x)) if isinstance(x, list) else str(x) for x in v)
        out.append(k + '=' + str(v))
    print(' '.join(out))
)";
  std::string out = test_support::run_python(script, test_support::shell_quote(dir.path().string()));
  const std::string id = hex(doc_id("doc-7").bytes());
  auto lines = out.substr(0, out.find('\n'));
  // The diff's byte string is the diff's own TLV; only its presence is checked here.
  EXPECT_TRUE(lines.starts_with("m=11 e=12 s=cars/" + id + "/2 d=cars/" + id + "/")) << lines;
  EXPECT_TRUE(lines.ends_with(" a=cars/" + id + " p=1 q=bikes/" + id + " u=1 z=13")) << lines;
  EXPECT_EQ(out.substr(out.find('\n') + 1), "e=1 n\n");
}

// Opening: what the header must be. Nothing here ends the process.
TEST(RecordReaderOpen, HeaderRefusalsTable) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<DocSyncRecordVersion> expected;
    RecordError::Kind kind;
    std::string message;
  };
  const std::string v13 = "Replication records were incompatible with this SDK version: "
                          "Unsupported replication records in update file (";
  const Case cases[] = {
      {"empty file", "", DocSyncRecordVersion::V14, RecordError::Kind::DeserializationError,
       "Replication records could not be deserialized: The provided TLV data was incomplete"},
      {"cut inside the tags", "02c9", DocSyncRecordVersion::V14, RecordError::Kind::DeserializationError,
       "Replication records could not be deserialized: The provided TLV data was incomplete"},
      {"no length", "02c92711", DocSyncRecordVersion::V14, RecordError::Kind::DeserializationError,
       "Replication records could not be deserialized: The provided TLV data was incomplete"},
      {"unknown tag", "02f701", DocSyncRecordVersion::V14, RecordError::Kind::DeserializationError,
       "Replication records could not be deserialized: An unrecognized type tag was found with value 0x7B"},
      {"semantic tag only", "02c801", DocSyncRecordVersion::V14, RecordError::Kind::DeserializationError,
       "Replication records could not be deserialized: The provided TLV data contained no type tags"},
      {"too many type tags", "27272727272727271101", DocSyncRecordVersion::V14,
       RecordError::Kind::DeserializationError,
       "Replication records could not be deserialized: Malformed TLV \u2014 excessively nested containers"},
      {"version 13 file", "02c7271101", DocSyncRecordVersion::V14, RecordError::Kind::IncompatibleError,
       v13 + "Some(ZeltoDocSyncRecordsV13))"},
      {"version 8 file, 9 expected", "02a9271101", DocSyncRecordVersion::V9, RecordError::Kind::IncompatibleError,
       v13 + "Some(ZeltoDocSyncRecordsV8))"},
      {"version 14 file, 12 expected", "02c9271101", DocSyncRecordVersion::V12, RecordError::Kind::IncompatibleError,
       v13 + "Some(ZeltoDocSyncRecordsV14))"},
      {"another kind of value", "028f271101", std::nullopt, RecordError::Kind::IncompatibleError,
       v13 + "Some(ZeltoDiff5))"},
      {"no semantic tag", "271101", std::nullopt, RecordError::Kind::IncompatibleError, v13 + "None)"},
      {"JSON records", "02c9233101", DocSyncRecordVersion::V14, RecordError::Kind::DeserializationError,
       "Replication records could not be deserialized: update file records are encoded as JSON, not CBOR"},
      {"a layer nobody stacks", "02c9278101", DocSyncRecordVersion::V14, RecordError::Kind::DeserializationError,
       ""},
  };
  for (const auto& c : cases) {
    auto r = open(unhex(c.file), c.expected);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

// A stream that goes wrong yields its good records, then one error, then its end.
TEST(RecordReaderDamage, DamagedStreamsFailAtTheDamage) {
  Bytes plain = test_util::write_file_of({SenderEpochRecord{1}, SenderEpochRecord{2}, EndSessionSyncRecord{3}});
  Bytes framed = test_util::write_file_of({SenderEpochRecord{1}, SenderEpochRecord{2}, EndSessionSyncRecord{3}}, true);
  Bytes truncated(plain.begin(), plain.end() - 1);
  Bytes unknown_key = plain;
  unknown_key.insert(unknown_key.begin() + 9, {0xa1, 0x61, 0x78, 0x05});  // {"x": 5} between records
  Bytes bad_text = plain;
  bad_text.insert(bad_text.begin() + 9, {0xa1, 0x61, 0x65, 0x61, 0xff});  // {"e": text that is not UTF-8}
  Bytes bad_crc = framed;
  bad_crc[5 + 10 + 4] ^= 0x01;  // first data chunk's checksum
  Bytes cut_frame(framed.begin(), framed.end() - 2);
  Bytes trailing_break = plain;
  trailing_break.push_back(0xff);
  struct Case {
    const char* name;
    Bytes file;
    std::vector<RecordKind> good;
    bool error;
  };
  const Case cases[] = {
      {"whole", plain, {RecordKind::SenderEpoch, RecordKind::SenderEpoch, RecordKind::EndSessionSync}, false},
      {"newer record kind", unknown_key,
       {RecordKind::SenderEpoch, RecordKind::NoOp, RecordKind::SenderEpoch, RecordKind::EndSessionSync}, false},
      {"payload not UTF-8", bad_text, {RecordKind::SenderEpoch}, true},
      {"cut inside the last record", truncated, {RecordKind::SenderEpoch, RecordKind::SenderEpoch}, true},
      {"stray break", trailing_break,
       {RecordKind::SenderEpoch, RecordKind::SenderEpoch, RecordKind::EndSessionSync}, true},
      {"checksum of the only chunk", bad_crc, {}, true},
      {"cut inside the chunk", cut_frame, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = open(c.file);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    std::vector<RecordKind> got;
    bool error = false;
    Record rec = NoOpRecord{};
    for (int i = 0; i < 100; ++i) {
      auto r = reader->next(rec);
      if (!r) break;
      if (!*r) {
        EXPECT_FALSE(error) << "a second error";
        EXPECT_EQ(r->error().kind(), RecordError::Kind::DeserializationError);
        error = true;
        continue;
      }
      EXPECT_FALSE(error) << "a record after the error";
      got.push_back(rec.kind());
    }
    EXPECT_EQ(got, c.good);
    EXPECT_EQ(error, c.error);
  }
}

// Random damage anywhere in either layout: every read ends, with records or errors.
TEST(RecordReaderDamage, RandomCorruptionNeverEndsTheProcess) {
  // Damaged diffs are logged where they are refused; keep that out of the test output.
  logging::ScopedSinks quiet({std::make_shared<logging::CaptureSink>()});
  std::mt19937 rng(20261219);
  const Bytes files[] = {test_util::write_file_of(copies(sample_records())),
                         test_util::write_file_of(copies(sample_records()), true)};
  int opened = 0;
  for (int round = 0; round < 400; ++round) {
    Bytes f = files[round % 2];
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) f[rng() % f.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    if (round % 5 == 0) f.resize(rng() % f.size());
    auto reader = open(f);
    if (!reader) continue;
    ++opened;
    int items = 0;
    Record rec = NoOpRecord{};
    while (auto r = reader->next(rec)) ASSERT_LT(++items, 1000);
  }
  EXPECT_GT(opened, 100);
}

// What a reading gives, one line per step: the record's kind with its bytes as the writer makes
// them again (which shows every field), or the error's text and debug form.
std::string seen_record(const Record& r) {
  if (r.kind() == RecordKind::NoOp) return "NoOp";
  Bytes out;
  cbor::Writer w(out);
  auto ok = v14::encode_record(r, {}, w);
  return std::string(kind_name(r.kind())) + " " + (ok ? hex(out) : "unwritable") + " " + r.debug();
}
std::string seen_error(const RecordError& e) { return "error " + e.message() + " / " + e.debug(); }

// The road every file took before records were read in place: the generic record stream over
// the file's layers, each item read as a record that owns its keys, its errors given with their
// causes as the reader gives them.
std::vector<std::string> read_the_old_way(const Bytes& file) {
  auto src = std::make_unique<tlv::io::VecRead>(file);
  auto h = tlv::decode_header_from_reader<tlv::SemanticTag, tlv::TypeTag>(*src);
  if (!h) return {"open failed"};
  auto items = tlv::read_adapter::adapt_reader<detail::V14Item>(h->first, std::move(src));
  if (!items) return {"open failed"};
  std::vector<std::string> out;
  for (int guard = 0; guard < 100000; ++guard) {
    auto item = (*items)->next();
    if (!item) break;
    if (!*item) {
      std::string m = item->error().message();
      if (const auto* c = item->error().cause()) m += ": " + c->message();
      out.push_back(seen_error(RecordError::deserialization(std::move(m), item->error().debug())));
      continue;
    }
    out.push_back(seen_record((*item)->record));
  }
  return out;
}

std::vector<std::string> read_in_place(const Bytes& file) {
  auto reader = open(file);
  if (!reader) return {"open failed"};
  std::vector<std::string> out;
  Record rec = NoOpRecord{};
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = reader->next(rec);
    if (!r) break;
    out.push_back(*r ? seen_record(rec) : seen_error(r->error()));
  }
  return out;
}

// Items beside the writer's records: other spellings of records that the item-wise reading
// takes, items that are no record, and faults that end the stream. `$` stands for an id's bytes.
struct HandMade {
  const char* hex;
  bool fault;
};
const HandMade kHandMadeItems[] = {
    {"a1617805", false},                    // a newer record kind
    {"bf616505ff", false},                  // an indefinite map
    {"a161651b0000000000000005", false},    // a number in a wider head than needed
    {"a1416505", false},                    // a byte-string key
    {"c0a1616505", false},                  // a tagged record
    {"616e", false},                        // NoOp
    {"05", false},                          // a bare number
    {"a16171827f626361627273ff$", false},   // a chunked collection name
    {"a1617182616343010203", false},        // a key record whose id is no id
    {"a1617182616340", false},              // an empty id
    {"a16161826163$00", false},             // a key record with one element too many
    {"a16165a0", false},                    // a number record with a map for its number
    {"a161618261ff$", true},                // a name that is not UTF-8
    {"ff", true},                           // a stray break
};

// The stream of a random file: the writer's records of every common kind, keys repeating as
// in real files, with hand-made items between them.
Bytes random_stream(std::mt19937& rng, std::size_t records) {
  const std::string names[] = {"cars", "c", "bikes", "h\xc3\xa9llo", std::string(300, 'n')};
  const types::DocumentId ids[] = {doc_id("doc-1"), doc_id("doc-2"), doc_id(std::string(200, 'x')),
                                   types::DocumentId::from_label_and_nanos(7, 9)};
  const std::uint64_t numbers[] = {0, 23, 24, 255, 65535, 65536, 0xffffffffull, UINT64_MAX};
  Bytes out;
  cbor::Writer w(out);
  for (std::size_t i = 0; i < records; ++i) {
    const std::string_view name = names[rng() % std::size(names)];
    const auto& id = ids[rng() % std::size(ids)];
    const std::uint64_t n = numbers[rng() % std::size(numbers)] - rng() % 2;
    const unsigned pick = rng() % 20;
    std::optional<Record> r;
    switch (pick) {
      case 0: r = SenderEpochRecord{n}; break;
      case 1: r = AssumedRecipientBasisRecord{n}; break;
      case 2: r = SummaryRequestsExpectedRecord{n}; break;
      case 3: r = SummaryRequestsEnclosedRecord{n}; break;
      case 4: r = EndSessionSyncRecord{n}; break;
      case 5: case 6: r = SummaryRequestRecord{name, DocIdRef::borrowed(id)}; break;
      case 7: case 8: r = AddSubscriptionIdRecord{name, DocIdRef::borrowed(id), {}}; break;
      case 9: r = RemoveSubscriptionIdRecord{name, DocIdRef::borrowed(id), {}}; break;
      case 10: r = SummaryRecord{name, DocIdRef::borrowed(id), test_util::sample_summary()}; break;
      case 11: r = DiffRecord{name, DocIdRef::borrowed(id), test_util::sample_diff(static_cast<std::int64_t>(n % 9))}; break;
      case 12: {
        const auto& made = kHandMadeItems[rng() % std::size(kHandMadeItems)];
        // Faults end the stream: only some files carry one.
        if (made.fault && rng() % 8 != 0) break;
        std::string text = made.hex;
        if (auto at = text.find('$'); at != std::string::npos) {
          Bytes head;
          cbor::append_head(head, cbor::Major::Bytes, id.bytes().size());
          text.replace(at, 1, hex(head) + hex(id.bytes()));
        }
        const Bytes item = unhex(text);
        out.insert(out.end(), item.begin(), item.end());
        break;
      }
      default: r = SenderEpochRecord{i}; break;
    }
    if (r) {
      EXPECT_TRUE(v14::encode_record(*r, {}, w).has_value());
    }
  }
  return out;
}

// A file around the stream: plain, or framed in chunks of random sizes (so items and the
// reader's buffer fills straddle chunk boundaries anywhere).
Bytes file_of_stream(std::mt19937& rng, const Bytes& stream, bool framed) {
  // The writer's header (it writes one with the first record).
  const Bytes written = test_util::write_file_of({SenderEpochRecord{1}}, framed);
  auto h = tlv::decode_header<tlv::SemanticTag, tlv::TypeTag>(written);
  EXPECT_TRUE(h.has_value());
  Bytes file(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(h->second));
  if (!framed) {
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
  }
  snappy_frame::append_stream_identifier(file);
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min(stream.size() - at, rng() % 2 ? snappy_frame::kMaxBlock : 1 + rng() % 70000 % snappy_frame::kMaxBlock);
    snappy_frame::append_data_chunk(std::span(stream).subspan(at, n), file);
    at += n;
  }
  return file;
}

// Reading in place gives, for every file, what the old road gave: the same records with every
// field, the same errors with their texts, at the same places, damaged files included.
TEST(RecordReaderInPlace, ReadsWhatTheOldRoadRead) {
  logging::ScopedSinks quiet({std::make_shared<logging::CaptureSink>()});
  std::mt19937 rng(20261228);
  int errors = 0, records = 0;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    const bool framed = round % 2 == 1;
    // Some files pass the reader's 64 KiB buffer several times.
    Bytes stream = random_stream(rng, round % 10 == 0 ? 6000 + rng() % 3000 : 1 + rng() % 200);
    Bytes file = file_of_stream(rng, stream, framed);
    switch (round % 4) {
      case 0: break;
      case 1:
        for (int k = 0; k < 3; ++k) file[rng() % file.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2: file.resize(file.size() - rng() % std::min<std::size_t>(file.size(), 40)); break;
      case 3: file.insert(file.begin() + static_cast<std::ptrdiff_t>(rng() % file.size()), static_cast<std::uint8_t>(rng())); break;
    }
    const auto got = read_in_place(file);
    // A damaged header is refused on opening, as it was.
    if (got == std::vector<std::string>{"open failed"}) continue;
    const auto want = read_the_old_way(file);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "step " << i;
    for (const auto& line : got) (line.starts_with("error") ? errors : records) += 1;
  }
  // The files held both, plenty of each.
  EXPECT_GT(errors, 20);
  EXPECT_GT(records, 10000);
}

// A record read in place borrows its keys until the next one; one kept longer owns them.
TEST(RecordReaderInPlace, KeptRecordsOwnTheirKeys) {
  const auto id = doc_id("doc-9");
  Bytes file = test_util::write_file_of({SummaryRequestRecord{CollName::owned("cars"), id}, SenderEpochRecord{3}});
  auto reader = open(file);
  ASSERT_TRUE(reader.has_value());
  Record rec = NoOpRecord{};
  ASSERT_TRUE(reader->next(rec).value().has_value());
  const auto* req = rec.get_if<SummaryRequestRecord>();
  ASSERT_NE(req, nullptr);
  EXPECT_FALSE(req->coll.is_owned());
  EXPECT_FALSE(req->doc_id.is_owned());
  Record kept = std::move(rec).into_owned();
  ASSERT_TRUE(reader->next(rec).value().has_value());
  EXPECT_EQ(rec.kind(), RecordKind::SenderEpoch);
  EXPECT_FALSE(reader->next(rec).has_value());
  reader = std::unexpected(RecordError::poisoned_writer());  // the reader and its buffer are gone
  const auto* k = kept.get_if<SummaryRequestRecord>();
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->coll.is_owned());
  EXPECT_EQ(k->coll.view(), "cars");
  EXPECT_EQ(k->doc_id.to_owned(), id);
}

// The blob forms: a reader that owns its blob and one that borrows it.
struct MemBlob {
  Bytes bytes;
  std::size_t pos = 0;
  std::expected<std::size_t, blob_storage::IoError> read(std::span<std::uint8_t> buf) {
    std::size_t n = std::min({buf.size(), bytes.size() - pos, std::size_t{7}});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
    pos += n;
    return n;
  }
};
struct FailingBlob {
  std::expected<std::size_t, blob_storage::IoError> read(std::span<std::uint8_t>) {
    return std::unexpected(blob_storage::IoError{std::make_error_code(std::errc::io_error), "gone"});
  }
};

TEST(RecordReaderOpen, OwnedAndBorrowedBlobs) {
  Bytes file = test_util::write_file_of(copies(sample_records()), true);
  auto owned = RecordReader::open_blob(MemBlob{file}, DocSyncRecordVersion::V14);
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->record_version(), DocSyncRecordVersion::V14);
  MemBlob lent{file};
  auto borrowed = RecordReader::open_borrowed(lent, std::nullopt);
  ASSERT_TRUE(borrowed.has_value());
  std::size_t a = 0, b = 0;
  Record rec = NoOpRecord{};
  while (auto r = owned->next(rec)) a += r->has_value();
  while (auto r = borrowed->next(rec)) b += r->has_value();
  EXPECT_EQ(a, sample_records().size());
  EXPECT_EQ(b, a);
  EXPECT_EQ(lent.pos, file.size());
  auto failing = RecordReader::open_blob(FailingBlob{}, std::nullopt);
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().kind(), RecordError::Kind::DeserializationError);
}

}  // namespace
}  // namespace zelto::sync_docs::record
