// Digests checked against sha256sum, b3sum and xxhsum over the stream's bytes
// followed by their count as 8 little-endian bytes.
#include "hashio/hashio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "snappy_frame/frame.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "tlv/io.h"

namespace zelto::hashio {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test_support::hex;
using test_support::run_checked;

// The hex digest the outside tool gives for data ++ le64(size), in the byte
// order the digest envelope stores.
std::string oracle(tlv::TypeTag tag, const Bytes& data) {
  Bytes in = data;
  // Appends the count least significant byte first: for 1000 bytes, E8 03 and then six zero bytes.
  for (int i = 0; i < 8; ++i) in.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(data.size()) >> (8 * i)));
  test_support::TempDir dir("zelto-hashio");
  const std::string tmpl = dir.file("in").string();
  test_support::write_file(tmpl, in);
  std::string out;
  switch (tag) {
    case tlv::TypeTag::Sha2256:
      // The tool prints the file name after the digest; 64 hex digits are the 32 digest bytes.
      out = run_checked(std::string("sha256sum ") + tmpl).substr(0, 64);
      break;
    case tlv::TypeTag::Blake3:
      out = run_checked(std::string("b3sum --no-names ") + tmpl).substr(0, 64);
      break;
    default: {
      // Any tag other than the two above lands here, so callers must pass only hash tags. The
      // 128-bit digest is 32 hex digits.
      std::string canon = run_checked(std::string("xxhsum -H2 ") + tmpl).substr(0, 32);
      // Copies the digit pairs from last to first, which reverses the bytes but keeps the two
      // digits of each byte in order.
      for (int i = 15; i >= 0; --i) out += canon.substr(2 * i, 2);  // stored least significant first
    }
  }
  return out;
}

// Hands out at most `step` bytes per read; can fail with `fail` once it has
// delivered `fail_at` bytes, and can report one interrupted read first.
class MemReader {
 public:
  // The default step sets no limit, so a read is bounded by the buffer and the data left.
  explicit MemReader(Bytes d, std::size_t step = SIZE_MAX) : d_(std::move(d)), step_(step) {}
  std::optional<std::error_code> fail;
  std::size_t fail_at = 0;
  bool interrupt_once = false;

  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) {
    // Reported before any byte is handed out and without moving pos_, so a repeated read loses
    // nothing.
    if (interrupt_once) {
      interrupt_once = false;
      return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
    // Comes before the length is worked out: past this line pos_ is below fail_at whenever fail is
    // set, so the subtraction below cannot wrap.
    if (fail && pos_ >= fail_at) return std::unexpected(*fail);
    std::size_t n = std::min({buf.size(), step_, d_.size() - pos_});
    // Stops a read exactly at the failure point. With fail_at 40 and a 100-byte buffer, the first
    // read delivers 40 bytes and the next one fails.
    if (fail) n = std::min(n, fail_at - pos_);
    // An empty vector or span may have a null data pointer, which memcpy must not be given even
    // for zero bytes.
    if (n > 0) std::memcpy(buf.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Shows how far the stream was consumed once a hashing or verifying reader has handed this
  // reader back.
  std::size_t pos() const { return pos_; }

 private:
  Bytes d_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// The generator's sequence is fixed by the standard, so one seed gives the same bytes on every run
// and a failure can be repeated.
Bytes sample(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// Drains a reader over data in pieces of at most step bytes and returns the envelope. It also
// checks that the bytes pass through unaltered and that total() leaves out the 8 length bytes,
// which are hashed only in finalize.
template <hashes::TLVSupportedHash H>
tlv::TLV digest_by_reading(const Bytes& data, std::size_t step) {
  HashedReader<H, MemReader> r(MemReader(data, step));
  Bytes sink;
  EXPECT_EQ(r.read_to_end(sink).value(), data.size());
  EXPECT_EQ(sink, data);
  EXPECT_EQ(r.total(), data.size());
  return std::move(r).finalize().first;
}

template <hashes::TLVSupportedHash H>
void check_against_oracle() {
  // Size 0 hashes nothing but the length, and 70000 lies beyond 64 KiB, so longer input is covered
  // too.
  for (std::size_t n : {0u, 1u, 1000u, 70000u}) {
    SCOPED_TRACE(n);
    Bytes data = sample(n, static_cast<unsigned>(n));
    tlv::TLV whole = digest_by_reading<H>(data, SIZE_MAX);
    // Single-byte reads for the small sizes; 777 keeps the large one quick and does not divide
    // 70000, so the pieces end unevenly. How a stream is split must not change its digest.
    tlv::TLV bytewise = digest_by_reading<H>(data, n <= 1000 ? 1 : 777);
    EXPECT_EQ(whole, bytewise);
    // A fresh digest envelope is bare: no semantic tag and one type tag, which is what
    // new_from_tlv later uses to pick the hash.
    EXPECT_FALSE(whole.semantic_tag);
    ASSERT_EQ(whole.type_tags.size(), 1u);
    EXPECT_EQ(whole.type_tags[0], H::kTag);
    EXPECT_EQ(whole.value.size(), H::kDigestLen);
    EXPECT_EQ(hex(whole.value.bytes()), oracle(H::kTag, data));
  }
}

TEST(HashedReader, DigestsMatchOutsideToolsInOneReadOrByteByByte) {
  check_against_oracle<hashes::Sha256>();
  check_against_oracle<hashes::Blake3>();
  check_against_oracle<hashes::Xxh3_128>();
}

TEST(HashedReader, InnerErrorsPassUnchangedAndHashNothing) {
  Bytes data = sample(100, 1);
  MemReader inner(data);
  inner.fail = std::make_error_code(std::errc::io_error);
  inner.fail_at = 40;
  HashedReader<hashes::Blake3, MemReader> r(std::move(inner));
  std::uint8_t buf[100];
  EXPECT_EQ(r.read(buf).value(), 40u);
  auto e = r.read(buf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), std::errc::io_error);
  // The failed read added nothing, so the reader can still be finalized over what came before it.
  EXPECT_EQ(r.total(), 40u);
  // The digest covers exactly the 40 delivered bytes.
  Bytes first(data.begin(), data.begin() + 40);
  EXPECT_EQ(hex(std::move(r).finalize().first.value.bytes()), oracle(tlv::TypeTag::Blake3, first));
}

TEST(HashedReader, ReadExactRetriesInterruptsAndReportsEarlyEnd) {
  Bytes data = sample(10, 2);
  MemReader inner(data, 3);
  // The 8-byte read below therefore sees an interruption, then 3, 3 and 2 bytes.
  inner.interrupt_once = true;
  HashedReader<hashes::Sha256, MemReader> r(std::move(inner));
  std::uint8_t buf[8];
  ASSERT_TRUE(r.read_exact(buf));
  EXPECT_EQ(Bytes(buf, buf + 8), Bytes(data.begin(), data.begin() + 8));
  // Two bytes are left for a buffer of eight: they are delivered and hashed before the end is
  // noticed, which is why the total is 10 although the call fails.
  auto e = r.read_exact(buf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), make_error_code(IoErrc::kUnexpectedEof));
  EXPECT_EQ(r.total(), 10u);

  std::string text;
  HashedReader<hashes::Sha256, MemReader> t(MemReader(Bytes{'h', 0xC3, 0xA9, '!'}));
  // The result counts bytes, not characters: the accented letter takes two of the four.
  EXPECT_EQ(t.read_to_string(text).value(), 4u);
  EXPECT_EQ(text, "h\xC3\xA9!");
  // 0xFF occurs nowhere in valid UTF-8.
  HashedReader<hashes::Sha256, MemReader> bad(MemReader(Bytes{'a', 0xFF}));
  EXPECT_EQ(bad.read_to_string(text).error(), make_error_code(IoErrc::kInvalidUtf8));
  // Bytes are hashed as they are read, before the text is judged, so a refused string still counts
  // in the total.
  EXPECT_EQ(bad.total(), 2u);
}

TEST(HashedReader, VectoredReadFillsTheFirstNonEmptyBuffer) {
  HashedReader<hashes::Xxh3_128, MemReader> r(MemReader(sample(50, 3)));
  std::uint8_t a[4], b[10];
  // The empty span is passed over. The call then makes one read into a, giving 4 bytes, and leaves
  // b untouched although 46 bytes remain.
  std::span<std::uint8_t> bufs[] = {std::span<std::uint8_t>(), std::span(a), std::span(b)};
  EXPECT_FALSE(r.is_read_vectored());
  EXPECT_EQ(r.read_vectored(bufs).value(), 4u);
  EXPECT_EQ(r.total(), 4u);
}

struct VerifyCase {
  tlv::TypeTag tag;
};

// Makes the stored envelope with the reading side itself; the outside tools vouch for those
// digests in the tests above. Any tag but the first two gives XXH3-128.
tlv::TLV expected_for(tlv::TypeTag tag, const Bytes& data) {
  switch (tag) {
    case tlv::TypeTag::Sha2256:
      return digest_by_reading<hashes::Sha256>(data, SIZE_MAX);
    case tlv::TypeTag::Blake3:
      return digest_by_reading<hashes::Blake3>(data, SIZE_MAX);
    default:
      return digest_by_reading<hashes::Xxh3_128>(data, SIZE_MAX);
  }
}

// A read error is recorded as a test failure but does not stop the test, and the bytes read so far
// are returned.
Bytes read_all(VerifyingReader<MemReader>& v) {
  Bytes out;
  EXPECT_TRUE(v.read_to_end(out));
  return out;
}

TEST(VerifyingReader, MatchesWholeStreamsOnlyAndIgnoresTags) {
  Bytes data = sample(5000, 4);
  for (auto tag : {tlv::TypeTag::Sha2256, tlv::TypeTag::Blake3, tlv::TypeTag::XXH3_128}) {
    SCOPED_TRACE(static_cast<int>(tag));
    tlv::TLV want = expected_for(tag, data);

    // new_from_tlv takes the envelope by value, so want is cloned here to remain usable for the
    // cases that follow.
    auto v = VerifyingReader<MemReader>::new_from_tlv(want.clone(), MemReader(data, 777));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->is_verifying());
    EXPECT_EQ(read_all(*v), data);
    EXPECT_TRUE(std::move(*v).finalize().first);

    // Stopping early is a mismatch, not an error.
    auto part = VerifyingReader<MemReader>::new_from_tlv(want.clone(), MemReader(data));
    std::uint8_t buf[100];
    ASSERT_TRUE(part->read_exact(buf));
    // The digest covers 100 bytes and the count 100, not the 5000 of the envelope. Finalizing does
    // not read on to the end, as the inner position shows.
    auto [ok, inner] = std::move(*part).finalize();
    EXPECT_FALSE(ok);
    EXPECT_EQ(inner.pos(), 100u);

    // One changed byte is a mismatch.
    Bytes changed = data;
    // The last byte, so the change is missed unless the stream is hashed to its very end.
    changed[4999] ^= 1;
    auto c = VerifyingReader<MemReader>::new_from_tlv(want.clone(), MemReader(changed));
    read_all(*c);
    EXPECT_FALSE(std::move(*c).finalize().first);

    // A semantic tag and extra type tags on the expected envelope play no part.
    tlv::TLV tagged = want.clone();
    tagged.semantic_tag = tlv::SemanticTag::ZeltoContainerHash;
    // Added at the back on purpose: the hash is picked by the first type tag, and BinaryLiteral in
    // front would be refused.
    tagged.type_tags.push_back(tlv::TypeTag::BinaryLiteral);
    auto t = VerifyingReader<MemReader>::new_from_tlv(std::move(tagged), MemReader(data));
    read_all(*t);
    EXPECT_TRUE(std::move(*t).finalize().first);
  }
}

TEST(VerifyingReader, WorksOverABoxedReader) {
  Bytes data = sample(3000, 11);
  // Here the inner reader is a pointer, so reads must go through it, and finalize must move it
  // back out to the caller.
  auto v = VerifyingReader<tlv::io::DynRead>::new_from_tlv(expected_for(tlv::TypeTag::Sha2256, data),
                                                           std::make_unique<tlv::io::VecRead>(data));
  ASSERT_TRUE(v);
  Bytes got;
  ASSERT_TRUE(v->read_to_end(got));
  EXPECT_EQ(got, data);
  auto [ok, inner] = std::move(*v).finalize();
  EXPECT_TRUE(ok);
  // The moved pointer has to come back still owning its reader.
  ASSERT_NE(inner, nullptr);
}

TEST(VerifyingReader, DigestOfAnotherLengthIsAMismatch) {
  // A 16-byte value under the SHA-256 tag can never match.
  Bytes data = sample(10, 5);
  tlv::TLV x = expected_for(tlv::TypeTag::XXH3_128, data);
  // Puts a genuine 16-byte digest under another tag. The tag makes the reader compute 32 bytes of
  // SHA-256, so the lengths differ and no bytes are compared.
  tlv::TLV wrong(std::nullopt, {tlv::TypeTag::Sha2256}, tlv::Value(x.value.take()));
  auto v = VerifyingReader<MemReader>::new_from_tlv(std::move(wrong), MemReader(data));
  read_all(*v);
  EXPECT_FALSE(std::move(*v).finalize().first);
}

TEST(VerifyingReader, EmptyStreamIsTheHashOfEightZeroBytes) {
  // With no data, the only input to the hash is the count 0 as eight zero bytes, which the last
  // check hashes directly.
  auto v = VerifyingReader<MemReader>::new_from_tlv(expected_for(tlv::TypeTag::Blake3, {}), MemReader({}));
  EXPECT_TRUE(read_all(*v).empty());
  EXPECT_TRUE(std::move(*v).finalize().first);
  EXPECT_EQ(hex(expected_for(tlv::TypeTag::Blake3, {}).value.bytes()),
            hex(blake3::hash(Bytes(8, 0))));
}

TEST(VerifyingReader, RefusesTagsThatNameNoHash) {
  // The value has the length of a SHA-256 or BLAKE3 digest, so the refusal can come only from the
  // tag.
  tlv::TLV cbor(std::nullopt, {tlv::TypeTag::CBOR}, tlv::Value(Bytes(32, 0)));
  auto v = VerifyingReader<MemReader>::new_from_tlv(std::move(cbor), MemReader(sample(10, 6)));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "TLV tag CBOR is not a hash function");
  EXPECT_EQ(v.error().tag(), tlv::TypeTag::CBOR);

  // The hash tag in a later slot does not count: the first type tag decides.
  tlv::TLV later(std::nullopt, {tlv::TypeTag::BinaryLiteral, tlv::TypeTag::Blake3}, tlv::Value(Bytes(32, 0)));
  auto w = VerifyingReader<MemReader>::new_from_tlv(std::move(later), MemReader({}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "TLV tag BinaryLiteral is not a hash function");

  // A default envelope has no type tag to pick a hash by, so it is refused as well.
  auto none = VerifyingReader<MemReader>::new_from_tlv(tlv::TLV(), MemReader({}));
  ASSERT_FALSE(none);
}

TEST(VerifyingReader, PassThroughAlwaysMatches) {
  Bytes data = sample(300, 7);
  auto v = VerifyingReader<MemReader>::pass_through(MemReader(data));
  EXPECT_FALSE(v.is_verifying());
  std::uint8_t buf[10];
  // Reads 10 of 300 bytes; a verifying reader stopped here would report a mismatch, but this form
  // has nothing to compare.
  ASSERT_TRUE(v.read_exact(buf));
  auto [ok, inner] = std::move(v).finalize();
  EXPECT_TRUE(ok);
  EXPECT_EQ(inner.pos(), 10u);
}

// Accepts at most `step` bytes per write and replays scripted results first.
struct ScriptedSink {
  Bytes out;
  std::size_t step = SIZE_MAX;
  std::deque<std::expected<std::size_t, std::error_code>> script;  // value: a cap for that call

  std::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> b) {
    std::size_t cap = step;
    if (!script.empty()) {
      // Copied out first, because pop_front destroys the element. A scripted error takes no bytes,
      // and a scripted value replaces step for this one call.
      auto s = script.front();
      script.pop_front();
      if (!s) return std::unexpected(s.error());
      cap = *s;
    }
    std::size_t n = std::min(cap, b.size());
    out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
};

TEST(HashedWriter, ChecksumOfPartialWritesVerifiesOnReadBack) {
  Bytes data = sample(40000, 8);
  ScriptedSink sink;
  sink.step = 1000;
  // The first write is interrupted and repeated, the next two take 1 and 7 bytes, and later ones
  // up to 1000.
  sink.script = {std::unexpected(std::make_error_code(std::errc::interrupted)), 1, 0u + 7};
  HashedWriter<hashes::Xxh3_128, ScriptedSink> w(std::move(sink));
  ASSERT_TRUE(w.write_all(std::span(data).first(20000)));
  // Continues the same hash: the split into two calls must leave no trace in the checksum, and the
  // length is hashed once, in finish.
  ASSERT_TRUE(w.write_all(std::span(data).subspan(20000)));
  auto [checksum, inner] = std::move(w).finish();
  EXPECT_EQ(inner.out, data);
  // Matches only if each accepted byte was hashed once; hashing the offered buffer instead would
  // count the tail of each short write again.
  EXPECT_EQ(hex(checksum.value.bytes()), oracle(tlv::TypeTag::XXH3_128, data));

  auto v = VerifyingReader<MemReader>::new_from_tlv(std::move(checksum), MemReader(inner.out, 4096));
  read_all(*v);
  EXPECT_TRUE(std::move(*v).finalize().first);
}

TEST(HashedWriter, ZeroWritesAndErrorsStopAfterHashingAcceptedBytes) {
  Bytes data = sample(100, 9);
  {
    ScriptedSink sink;
    // The sink takes 30 bytes and then none. Without the zero check, write_all would go on
    // offering the remaining 70.
    sink.script = {30, 0};
    HashedWriter<hashes::Sha256, ScriptedSink> w(std::move(sink));
    auto r = w.write_all(data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(IoErrc::kWriteZero));
    EXPECT_EQ(w.total(), 30u);
  }
  {
    ScriptedSink sink;
    // Unlike an interruption, this error is not retried, so write_all returns after the first 25
    // bytes.
    sink.script = {25, std::unexpected(std::make_error_code(std::errc::no_space_on_device))};
    HashedWriter<hashes::Blake3, ScriptedSink> w(std::move(sink));
    auto r = w.write_all(data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_space_on_device);
    EXPECT_EQ(w.total(), 25u);
    // A failed write_all leaves the writer usable: the digest describes exactly what reached the
    // sink.
    auto [digest, inner] = std::move(w).finish();
    EXPECT_EQ(inner.out.size(), 25u);
    EXPECT_EQ(hex(digest.value.bytes()), oracle(tlv::TypeTag::Blake3, inner.out));
  }
}

// The update-file path: records framed with Snappy, fingerprinted as written,
// then verified while the framed stream is read back and decoded.
TEST(HashedWriter, FramedStreamIsFingerprintedAndVerifiedInOnePass) {
  Bytes records = sample(150000, 10);
  // Every third byte becomes the same letter, while the rest stays random.
  for (std::size_t i = 0; i < records.size(); i += 3) records[i] = 'x';  // partly compressible
  snappy_frame::Writer<HashedWriter<hashes::Xxh3_128, ScriptedSink>> w{
      HashedWriter<hashes::Xxh3_128, ScriptedSink>(ScriptedSink{})};
  ASSERT_TRUE(w.write_all(records));
  // The framing must be finished before the hashing writer is taken out, so that whatever it still
  // holds is written and hashed first.
  ASSERT_TRUE(w.finish());
  auto [checksum, sink] = std::move(w).into_inner().finish();
  // The checksum covers the framed bytes in the sink, not the records that went in.
  EXPECT_EQ(hex(checksum.value.bytes()), oracle(tlv::TypeTag::XXH3_128, sink.out));

  auto v = VerifyingReader<MemReader>::new_from_tlv(std::move(checksum), MemReader(sink.out, 5000));
  ASSERT_TRUE(v);
  // Lends the verifying reader to the decoder without giving it up, since finalize is needed
  // afterwards. It holds a bare pointer, so v must outlive the decoder.
  struct Ref {
    VerifyingReader<MemReader>* v;
    std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> b) { return v->read(b); }
  };
  snappy_frame::Reader<Ref> r{Ref{&*v}};
  Bytes got;
  // Decoding to the end also draws the framed stream through the hash; stopping sooner would leave
  // bytes unhashed and make the last check fail.
  ASSERT_TRUE(read_to_end(r, got));
  EXPECT_EQ(got, records);
  EXPECT_TRUE(std::move(*v).finalize().first);
}

}  // namespace
}  // namespace zelto::hashio
