// The encrypted block format and the file cursor over it, checked against outside implementations
// of AES-256-GCM (python3-cryptography) and of HKDF (openssl kdf).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blob_storage/encrypted/cipher.h"
#include "blob_storage/encrypted/encrypted_file.h"
#include "blob_storage/encrypted/format.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::blob_storage::encrypted {
namespace {

using test_support::hex;
using test_support::read_file;
using test_support::TempDir;
using test_support::unhex;
using test_support::write_file;
using Kind = EncryptedBlobStoreError::Kind;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The key bytes count up from 0x40, so each call gives the same key. A test can hand it to the
// Python script as hex(fixed_key().bytes()) while cipher() builds its own copy for the C++ side.
StoreKey fixed_key() {
  std::array<std::uint8_t, kKeyLength> k;
  std::iota(k.begin(), k.end(), std::uint8_t{0x40});
  return StoreKey(k);
}

Cipher cipher() { return Cipher(fixed_key()); }

// Takes the low byte of each draw of a generator with a fixed seed, so the same arguments give the
// same bytes in each run. Calls with the default seed share a prefix: pattern(40) is the start of
// pattern(64).
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Reduces a result to its error kind so a case can compare it in one line. A success is recorded
// as a test failure, and both a success and an error that is not an encrypted-format error come
// back as InvalidArguments, which no test here expects, so the caller's comparison fails as well.
template <class T>
Kind format_kind_of(const FileResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r.has_value() || r.error().encrypted() == nullptr) return Kind::InvalidArguments;
  return r.error().encrypted()->kind();
}

// Takes no key: the size comes from the open descriptor alone. Open failures are passed on as they
// are, so format_kind_of can judge both steps.
FileResult<std::uint64_t> size_of(const std::filesystem::path& p) {
  auto fd = open_file(p, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return file_plain_text_size(fd->get());
}

// `path_text` is the path the blocks are bound to, not the place of the file on disk, which is
// `p`. It has to equal the text given to write_blob or the first block fails to open; the shared
// default keeps the two in step. No block size is passed, as the reader takes it from the header.
FileResult<std::vector<std::uint8_t>> read_back(const std::filesystem::path& p, std::string path_text = "a/b.bin") {
  auto f = EncryptedFile::open_read_only(std::move(path_text), p, cipher(), 0);
  if (!f) return std::unexpected(f.error());
  return std::move(*f).read_all();
}

// Returns void because the ASSERT macros need it. A failed ASSERT here ends this helper and not
// the calling test, which then goes on with whatever is on disk. Empty data leaves a file with the
// 7-byte header and no block.
void write_blob(const std::filesystem::path& p, std::span<const std::uint8_t> data, std::uint32_t block_size,
                std::string path_text = "a/b.bin") {
  auto f = EncryptedFile::create(std::move(path_text), p, cipher(), block_size);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_TRUE(f->write_all_at(data, 0).has_value());
}

TEST(EncryptedKeyTest, HkdfExtractMatchesRfc5869AndOpenssl) {
  // RFC 5869, test case 1: the pseudorandom key of the extract step.
  const auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const auto salt = unhex("000102030405060708090a0b0c");
  // The salt comes first and the input key second. Both are byte strings, so swapped arguments
  // would compile and show up just as a wrong digest.
  auto prk = hkdf_sha256_extract(salt, ikm);
  ASSERT_TRUE(prk.has_value());
  EXPECT_EQ(hex(prk->bytes()), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");

  // The store key of a passphrase (empty, ASCII, non-ASCII) under a 16-byte salt, beside openssl.
  const auto store_salt = unhex("f00dfeedc0ffee00112233445566aabb");
  for (std::string passphrase : {std::string(""), std::string("correct horse battery staple"),
                                 std::string("p\xC3\xA4ss \xE2\x82\xAC")}) {
    // The span has a fixed extent, so the salt must hold exactly kSaltLength bytes; the hex
    // literal above spells 16.
    auto key = derive_store_key(std::span<const std::uint8_t, kSaltLength>(store_salt.data(), kSaltLength), passphrase);
    ASSERT_TRUE(key.has_value()) << passphrase;
    // Extract-only mode stops after the HMAC step, which is what derive_store_key is compared
    // with. For the empty passphrase the key 00 merely lets the command run; its output is
    // replaced further down.
    const std::string expected = test_support::run_checked(
        "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt mode:EXTRACT_ONLY -kdfopt hexkey:" +
        (passphrase.empty() ? std::string("00") : hex(bytes_of(passphrase))) + " -kdfopt hexsalt:" + hex(store_salt) +
        " HKDF");
    // openssl prints the key as upper-case hex pairs with colons between them. Keeping the hex
    // digits and lowering them gives the form that hex() produces.
    std::string compact;
    for (char c : expected)
      if (std::isxdigit(static_cast<unsigned char>(c))) compact.push_back(static_cast<char>(std::tolower(c)));
    if (passphrase.empty()) {
      // openssl kdf cannot take an empty key; HKDF-Extract is HMAC-SHA256(salt, ikm) by definition.
      compact = test_support::run_checked("printf '' | openssl dgst -sha256 -mac HMAC -macopt hexkey:" +
                                          hex(store_salt) + " | sed 's/.*= //'");
      compact.erase(std::remove(compact.begin(), compact.end(), '\n'), compact.end());
    }
    EXPECT_EQ(hex(key->bytes()), compact) << passphrase;
  }
}

// Pins what the size query and the cursor refuse, and that they refuse it with the same kind. No
// case holds a valid tag, so each refusal has to come from the header or from the file's length.
TEST(EncryptedFormatTest, HeaderAndSizeRefuseMalformedFiles) {
  TempDir dir;
  const auto p = dir / "f";
  // Three fixed bytes, then the block size as a 32-bit little-endian number. With B = 16 a block
  // on disk takes 16 + 32 = 48 bytes.
  const std::vector<std::uint8_t> good_header = {7, 0, 0, 0x10, 0, 0, 0};  // B = 16
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    Kind expected;
  };
  std::vector<Case> cases;
  // Takes the prefixes of 0 to 6 bytes. The whole 7-byte header is left out because it is a valid
  // empty blob, which is checked after the loop.
  for (std::size_t n = 0; n < 7; ++n)
    cases.push_back({"short " + std::to_string(n), {good_header.begin(), good_header.begin() + n}, Kind::BadHeader});
  cases.push_back({"first byte", {8, 0, 0, 0x10, 0, 0, 0}, Kind::BadHeader});
  cases.push_back({"second byte", {7, 1, 0, 0x10, 0, 0, 0}, Kind::BadHeader});
  cases.push_back({"third byte", {7, 0, 1, 0x10, 0, 0, 0}, Kind::BadHeader});
  cases.push_back({"block size 0", {7, 0, 0, 0, 0, 0, 0}, Kind::BadHeader});
  // A whole block would be 48 bytes. The lengths are one byte, a length field and nonce with a
  // little ciphertext, and 47 bytes, one short of a block, so a check that merely asks for some
  // minimum would be caught.
  for (std::size_t extra : {1u, 20u, 16u + 31u}) {
    auto bytes = good_header;
    bytes.resize(bytes.size() + extra, 0);
    cases.push_back({"partial block " + std::to_string(extra), bytes, Kind::ReadInvalidBlock});
  }
  for (const auto& c : cases) {
    write_file(p, c.bytes);
    EXPECT_EQ(format_kind_of(size_of(p)), c.expected) << c.name;
    EXPECT_EQ(format_kind_of(EncryptedFile::open_read_only("x", p, cipher(), 0)), c.expected) << c.name;
  }
  // A header with no block after it is a valid blob of size 0, not a truncated one.
  write_file(p, good_header);
  EXPECT_EQ(size_of(p).value(), 0u);
  EXPECT_EQ(read_back(p).value(), std::vector<std::uint8_t>{});

  // The default block size's header bytes.
  write_blob(p, {}, 4064);
  // 4064 is 0x0FE0, stored low byte first as e0 0f 00 00 after the three fixed bytes. With the 32
  // bytes of overhead a block on disk then takes 4096 bytes.
  EXPECT_EQ(hex(read_file(p)), "070000e00f0000");
}

// Block by block, a Python reading of the layout (with its own AES-GCM) opens what we wrote, and
// we open what it wrote.
constexpr const char* kPythonBlocks = R"PY(
import struct, sys, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, path, assoc, keyhex = sys.argv[1], sys.argv[2], sys.argv[3].encode(), sys.argv[4]
aes = AESGCM(bytes.fromhex(keyhex))
def ad(i, b, n):
    return struct.pack('<QII', i, b, n) + b'\x00' + assoc
if mode == 'read':
    data = open(path, 'rb').read()
    assert data[0] == 7 and data[1] == 0 and data[2] == 0
    b = struct.unpack('<I', data[3:7])[0]
    out, i, off = b'', 0, 7
    while off < len(data):
        blk = data[off:off + b + 32]
        n = struct.unpack('<I', blk[:4])[0]
        plain = aes.decrypt(blk[4:16], blk[16:16 + b] + blk[16 + b:], ad(i, b, n))
        assert plain[n:] == bytes(b - n)
        out += plain[:n]
        i, off = i + 1, off + b + 32
    print(out.hex())
else:
    b, payload = int(sys.argv[5]), bytes.fromhex(sys.argv[6])
    out = bytes([7, 0, 0]) + struct.pack('<I', b)
    for i in range(0, max(1, (len(payload) + b - 1) // b)):
        chunk = payload[i * b:(i + 1) * b]
        nonce = os.urandom(12)
        sealed = aes.encrypt(nonce, chunk + bytes(b - len(chunk)), ad(i, b, len(chunk)))
        out += struct.pack('<I', len(chunk)) + nonce + sealed
    open(path, 'wb').write(out)
)PY";

// Each side writes what the other reads, so a mistake made alike in our sealing and opening code
// still shows. The script rebuilds the associated data itself: block index, block size and length,
// a zero byte, then the path.
TEST(EncryptedFormatTest, BlocksOpenWithAnOutsideAesGcmBothWays) {
  TempDir dir;
  const std::string key = hex(fixed_key().bytes());
  // Covers no block, a one-byte block, a partial block, exactly one full block, and 10000 = 2 *
  // 4064 + 1872 bytes, which is two full blocks and a partial one.
  for (std::size_t n : {0u, 1u, 100u, 4064u, 10000u}) {
    const auto data = pattern(n);
    const auto ours = dir / ("ours" + std::to_string(n));
    write_blob(ours, data, 4064, "photos/cat.jpg");
    EXPECT_EQ(test_support::run_python(kPythonBlocks, "read " + ours.string() + " photos/cat.jpg " + key),
              hex(data) + "\n")
        << n;
    // With no data the script's last argument would be empty. Its write mode also emits one block
    // of length zero for an empty payload, where write_blob leaves the header alone.
    if (n == 0) continue;
    const auto theirs = dir / ("theirs" + std::to_string(n));
    // The script writes 256-byte blocks while our own files here use 4064, so reading this one
    // back shows that the block size is taken from the header. 10000 bytes make 39 full blocks and
    // a last one of 16.
    test_support::run_python(kPythonBlocks, "write " + theirs.string() + " photos/cat.jpg " + key + " 256 " + hex(data));
    EXPECT_EQ(read_back(theirs, "photos/cat.jpg").value(), data) << n;
    EXPECT_EQ(size_of(theirs).value(), n);
  }
}

// Byte surgery on a written file: each change is refused when the block is read.
TEST(EncryptedFormatTest, MovedShortenedOrForeignBlocksAreRefused) {
  TempDir dir;
  const auto p = dir / "f";
  constexpr std::uint32_t kB = 64;
  constexpr std::size_t kStride = kB + 32;
  // 182 bytes: two full blocks and a last one of 54. The blocks start at bytes 7, 103 and 199, and
  // the file is 7 + 3 * 96 = 295 bytes long.
  const auto data = pattern(3 * kB - 10);
  write_blob(p, data, kB);
  const auto original = read_file(p);
  ASSERT_EQ(original.size(), 7 + 3 * kStride);

  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    Kind expected;
  };
  // The expected kind tells which check has to catch the change. A length of 53 in place of 54 is
  // plausible and fails at the tag, since the length is authenticated; 54 + 256 = 310 exceeds the
  // block and is refused as invalid. Halving the block size makes the stride 64, and 288 bytes of
  // blocks leave half a block over.
  const std::vector<Case> cases = {
      {"swap blocks 0 and 1",
       [](auto& f) { std::swap_ranges(f.begin() + 7, f.begin() + 7 + kStride, f.begin() + 7 + kStride); },
       Kind::Crypto},
      {"shorten the last block's length",
       [](auto& f) { f[7 + 2 * kStride] -= 1; }, Kind::Crypto},
      {"shorten a full block's length to zero",
       [](auto& f) { std::fill_n(f.begin() + 7, 4, 0); }, Kind::Crypto},
      {"length beyond the block", [](auto& f) { f[7 + 2 * kStride + 1] = 1; }, Kind::ReadInvalidBlock},
      {"flip a ciphertext bit", [](auto& f) { f[7 + kStride + 20] ^= 1; }, Kind::Crypto},
      {"flip a tag bit", [](auto& f) { f[7 + kStride - 1] ^= 1; }, Kind::Crypto},
      {"header block size changed", [](auto& f) { f[3] = kB / 2; }, Kind::ReadInvalidBlock},
      {"header block size changed to a fitting stride",  // three blocks read as one of 256 bytes
       [](auto& f) {
         // The header now says 256, so one block takes 288 bytes, exactly what follows the header.
         // Every length check passes, and just the authenticated data, which includes the block
         // size, can refuse the file.
         f[3] = 0;
         f[4] = 1;
       },
       Kind::Crypto},
      {"last block cut short", [](auto& f) { f.resize(f.size() - 1); }, Kind::ReadInvalidBlock},
  };
  for (const auto& c : cases) {
    // Starts each case from the untouched bytes, so that changes do not add up.
    auto bytes = original;
    c.change(bytes);
    write_file(p, bytes);
    EXPECT_EQ(format_kind_of(read_back(p)), c.expected) << c.name;
  }
  // The unchanged file must still open; otherwise the refusals above could come from the setup.
  // The same bytes opened under another path text then fail.
  write_file(p, original);
  EXPECT_EQ(read_back(p).value(), data);
  EXPECT_EQ(format_kind_of(read_back(p, "a/c.bin")), Kind::Crypto) << "another associated path";

  // The same block copied into a file of another path fails although its tag is intact.
  const auto other = dir / "other";
  write_blob(other, data, kB, "x/y.bin");
  auto bytes = read_file(other);
  // Block 0 keeps its index, block size, length and key in the new file. The path is the one thing
  // that differs, so this refusal can come from nothing else.
  std::copy(original.begin() + 7, original.begin() + 7 + kStride, bytes.begin() + 7);
  write_file(other, bytes);
  EXPECT_EQ(format_kind_of(read_back(other, "x/y.bin")), Kind::Crypto);
}

// Runs of blocks written or read with one call each against blocks written and read one at a time
// by the single-block primitives, and against the Python reading of the layout.
TEST(EncryptedFormatTest, RunsAndSingleBlocksReadEachOther) {
  TempDir dir;
  constexpr std::uint32_t kB = 4064;
  const auto data = pattern(600 * kB + 1234);  // three runs of blocks and a partial block
  // 601 blocks. Adding one for the partial block is right because the size is no multiple of kB;
  // for an exact multiple it would count a block too many.
  const std::uint64_t blocks = data.size() / kB + 1;
  Cipher c = cipher();

  const auto runs = dir / "runs";
  // Every block written, in one file and over it again, has a nonce of its own.
  std::set<std::string> nonces;
  // Writes the same data to the same file twice and collects the 12 nonce bytes that follow each
  // block's 4-byte length. With 4096 bytes to a block, the nonce of block i starts at 11 + i *
  // 4096.
  for (int round = 0; round < 2; ++round) {
    write_blob(runs, data, kB, "photos/cat.jpg");
    const auto bytes = read_file(runs);
    ASSERT_EQ(bytes.size(), 7 + blocks * (kB + 32));
    for (std::uint64_t i = 0; i < blocks; ++i) nonces.insert(hex(std::span(bytes).subspan(7 + i * (kB + 32) + 4, 12)));
  }
  // The set drops duplicates, so one repeated nonce in either round leaves fewer than 1202
  // entries. Reusing a nonce under one key breaks AES-GCM, hence a check over all blocks of both
  // rounds.
  EXPECT_EQ(nonces.size(), 2 * blocks);
  {
    auto fd = open_file(runs, O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    const auto header = HeaderContents::read_header(fd->get()).value();
    Block block;
    block.reset(header);
    for (std::uint64_t i = 0; i < blocks; ++i) {
      ASSERT_TRUE(read_and_decrypt_block(i, header, "photos/cat.jpg", fd->get(), c, block).has_value()) << i;
      // kB for the first 600 blocks and 1234 for the last.
      const std::size_t expected = std::min<std::size_t>(kB, data.size() - i * kB);
      ASSERT_EQ(block.length, expected) << i;
      EXPECT_TRUE(std::equal(block.buffer.begin(), block.buffer.begin() + expected, data.begin() + i * kB)) << i;
      // The bytes after the length must be zero in the opened block; the Python reading asserts
      // the same of its own plaintext.
      EXPECT_TRUE(std::all_of(block.buffer.begin() + expected, block.buffer.end(), [](auto x) { return x == 0; })) << i;
    }
  }
  const std::string key = hex(fixed_key().bytes());
  EXPECT_EQ(test_support::run_python(kPythonBlocks, "read " + runs.string() + " photos/cat.jpg " + key),
            hex(data) + "\n");

  // Written one block at a time, as files were before runs: read back whole and in one large read.
  const auto single = dir / "single";
  {
    auto fd = open_file(single, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd.has_value());
    // From here on the file is built from the header and the single-block primitive, without
    // EncryptedFile, so the reads below meet blocks that no run has written.
    const auto header = HeaderContents::write_header(fd->get(), kB).value();
    Block block;
    block.reset(header);
    for (std::uint64_t i = 0; i < blocks; ++i) {
      block.clear();
      block.length = static_cast<std::uint32_t>(std::min<std::size_t>(kB, data.size() - i * kB));
      std::copy_n(data.begin() + i * kB, block.length, block.buffer.begin());
      ASSERT_TRUE(encrypt_and_write_block(header, "photos/cat.jpg", fd->get(), i, c, block).has_value()) << i;
    }
  }
  EXPECT_EQ(read_back(single, "photos/cat.jpg").value(), data);
  auto f = EncryptedFile::open_read_only("photos/cat.jpg", single, cipher(), 0);
  ASSERT_TRUE(f.has_value());
  // The read starts at byte 999, inside block 0, and ends one byte before the end of the data,
  // inside the partial last block. Both ends therefore need part of a block while the middle can
  // be read in runs.
  std::vector<std::uint8_t> out(data.size() - 1000);
  ASSERT_EQ(f->read(out, 999).value(), out.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 999));
}

// Data, key, path and block size are the same in both writes, so any difference between the files
// has to come from the nonce.
TEST(EncryptedFormatTest, RewritingABlockDrawsAFreshNonce) {
  TempDir dir;
  const auto p = dir / "f";
  const auto data = pattern(40);
  write_blob(p, data, 64);
  const auto first = read_file(p);
  write_blob(p, data, 64);
  const auto second = read_file(p);
  ASSERT_EQ(first.size(), second.size());
  // Bytes 11 to 22 hold the nonce, after the 7-byte header and the 4-byte length. Ciphertext and
  // tag start at byte 23.
  EXPECT_NE(hex(std::span(first).subspan(11, 12)), hex(std::span(second).subspan(11, 12)));
  EXPECT_NE(hex(std::span(first).subspan(23)), hex(std::span(second).subspan(23)));
  EXPECT_EQ(read_back(p).value(), data);
}

TEST(EncryptedFileTest, WritePastTheEndFillsTheGapWithZeros) {
  TempDir dir;
  const auto p = dir / "f";
  constexpr std::uint32_t kB = 4064;
  {
    auto f = EncryptedFile::open_or_create_at("a/b.bin", p, cipher(), kB, 5000);
    ASSERT_TRUE(f.has_value());
    // Offset 5000 lies 936 bytes into block 1 of a file that does not exist yet. The result counts
    // the 10 bytes handed in and not the zeros put before them.
    ASSERT_EQ(f->write_all_at(bytes_of("0123456789"), 5000).value(), 10u);
  }
  EXPECT_EQ(size_of(p).value(), 5010u);
  EXPECT_EQ(read_file(p).size(), 7 + 2 * (kB + 32));
  auto all = read_back(p).value();
  std::vector<std::uint8_t> expected(5000, 0);
  for (char c : std::string("0123456789")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(all, expected);

  // Exactly one block at 0: one full block on disk and nothing for the next.
  const auto q = dir / "g";
  auto f = EncryptedFile::open_or_create_at("a/b.bin", q, cipher(), kB, 0);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write_all_at(pattern(kB), 0).has_value());
  // After a write that fills its block, the cursor stands at the start of the next one with
  // nothing in it. That empty block must not reach the disk, which the file length below confirms.
  EXPECT_EQ(f->block().index, 1u);
  EXPECT_EQ(f->block().length, 0u);
  EXPECT_EQ(read_file(q).size(), 7 + kB + 32);
  EXPECT_EQ(size_of(q).value(), kB);
}

// Random-access writes through several objects against an in-memory model, then reads at every
// kind of offset.
TEST(EncryptedFileTest, RandomAccessWritesAndReadsMatchAModel) {
  TempDir dir;
  const auto p = dir / "f";
  // Blocks of 16 bytes make writes of up to 50 bytes start, end and cross block boundaries often.
  constexpr std::uint32_t kB = 16;
  std::vector<std::uint8_t> model;
  std::mt19937 rng(42);
  for (int step = 0; step < 200; ++step) {
    // Positions run up to 39 bytes past the end, so some writes overlap old data and others leave
    // a gap of more than two blocks. On the first step the model is empty and the file is absent.
    const std::size_t pos = rng() % (model.size() + 40);
    // Never empty: the store writes nothing through the cursor for an empty buffer.
    const std::size_t len = 1 + rng() % 50;
    // The step number is the seed, so later writes carry other bytes than earlier ones and a lost
    // overwrite shows up in the final comparison.
    const auto data = pattern(len, static_cast<std::uint32_t>(step));
    auto f = EncryptedFile::open_or_create_at("a/b.bin", p, cipher(), kB, pos);
    ASSERT_TRUE(f.has_value()) << step;
    ASSERT_EQ(f->write_all_at(data, pos).value(), len);
    // The first resize stands for the zero-filled gap, the second for growth through the data
    // itself. A write wholly inside the model needs neither.
    if (model.size() < pos) model.resize(pos, 0);
    if (model.size() < pos + len) model.resize(pos + len, 0);
    std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(pos));
    ASSERT_EQ(size_of(p).value(), model.size()) << step;
  }
  EXPECT_EQ(read_back(p).value(), model);

  // One object serves all 200 reads, so the cursor has to move backwards as well as forwards and
  // must not hand out a block it holds for another position.
  auto f = EncryptedFile::open_read_only("a/b.bin", p, cipher(), 0);
  ASSERT_TRUE(f.has_value());
  for (int i = 0; i < 200; ++i) {
    const std::size_t pos = rng() % (model.size() + 5);
    std::vector<std::uint8_t> out(rng() % 60);
    const auto n = f->read(out, pos).value();
    const std::size_t expected = pos >= model.size() ? 0 : std::min(out.size(), model.size() - pos);
    ASSERT_EQ(n, expected) << pos;
    // For a position past the end n is 0, and the min keeps the model iterator within the vector
    // for that empty comparison.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, model.begin() + std::min(pos, model.size())));
  }
}

TEST(EncryptedFileTest, ReadsAtAndPastTheEnd) {
  TempDir dir;
  const auto p = dir / "f";
  const auto data = pattern(100);
  write_blob(p, data, 16);
  std::vector<std::uint8_t> one(1);
  {
    // An offset equal to the size is a valid place to open and reads as end of file. One byte
    // further, at 101, opening is refused, as the last check shows.
    auto at_end = EncryptedFile::open_read_only("a/b.bin", p, cipher(), 100);
    ASSERT_TRUE(at_end.has_value());
    EXPECT_EQ(at_end->read(one, 100).value(), 0u);
    // An empty exact read succeeds at any offset, even far past the end, since there is nothing to
    // fill.
    EXPECT_TRUE(at_end->read_exact_at({}, 1'000'000).has_value());
    EXPECT_EQ(format_kind_of(at_end->read_exact_at(one, 100)), Kind::FailedToFillBuffer);
    std::vector<std::uint8_t> ten(10);
    // 95 + 10 runs five bytes past the end. The exact read fails where a plain read would return a
    // short count, and the object stays usable for the read at 90.
    EXPECT_EQ(format_kind_of(at_end->read_exact_at(ten, 95)), Kind::FailedToFillBuffer);
    ASSERT_TRUE(at_end->read_exact_at(ten, 90).has_value());
    EXPECT_TRUE(std::equal(ten.begin(), ten.end(), data.begin() + 90));
  }
  EXPECT_EQ(format_kind_of(EncryptedFile::open_read_only("a/b.bin", p, cipher(), 101)), Kind::InvalidOffset);
}

// The path is part of what each tag covers, so a byte copy would not open under a new name.
// copy_file has to open each block under the old path and seal it again, and the old path must
// then fail on the copy.
TEST(EncryptedFileTest, CopyReSealsUnderTheNewPath) {
  TempDir dir;
  const auto src = dir / "src";
  const auto dst = dir / "dst";
  const auto data = pattern(1000);
  write_blob(src, data, 64, "tmp/Xyz");
  auto f = EncryptedFile::open_read_only("tmp/Xyz", src, cipher(), 0);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(std::move(*f).copy_file(dst, "docs/final.bin", true).value(), 1000u);
  EXPECT_EQ(read_back(dst, "docs/final.bin").value(), data);
  EXPECT_EQ(format_kind_of(read_back(dst, "tmp/Xyz")), Kind::Crypto);
}

// One damaged block amid a run fails the reads that cover it with the error, and its text, that a
// read of that block alone gives; the blocks around it still read.
TEST(EncryptedFileTest, ADamagedBlockInsideARunIsReported) {
  TempDir dir;
  const auto p = dir / "f";
  const auto copy = dir / "copy";
  constexpr std::uint32_t kB = 64;
  constexpr std::size_t kStride = kB + 32;
  constexpr std::size_t kBad = 17;
  const auto data = pattern(40 * kB + 5);
  write_blob(p, data, kB);
  const auto original = read_file(p);
  // Block 17 starts at byte 7 + 17 * 96 = 1639. The file has 41 blocks, so good ones lie on both
  // sides.
  const std::size_t at = 7 + kBad * kStride;
  struct Case {
    std::string name;
    std::size_t byte;
    std::uint8_t flip;
    Kind expected;
  };
  // Each case hits another field: the last tag byte, byte 30 of the ciphertext, the first nonce
  // byte, and the second length byte. The last turns 64 into 320, which is refused for its size
  // before the tag matters.
  const std::vector<Case> cases = {
      {"tag", at + kStride - 1, 0x01, Kind::Crypto},
      {"ciphertext", at + 16 + 30, 0x80, Kind::Crypto},
      {"nonce", at + 4, 0x01, Kind::Crypto},
      {"length beyond the block", at + 1, 0x01, Kind::ReadInvalidBlock},
  };
  Cipher c = cipher();
  for (const auto& cs : cases) {
    auto bytes = original;
    bytes[cs.byte] ^= cs.flip;
    write_file(p, bytes);
    auto fd = open_file(p, O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    const auto header = HeaderContents::read_header(fd->get()).value();
    Block block;
    block.reset(header);
    // The single-block primitive gives the reference: the bulk paths below must fail with the same
    // kind and the same text.
    const auto alone = read_and_decrypt_block(kBad, header, "a/b.bin", fd->get(), c, block);
    ASSERT_EQ(format_kind_of(alone), cs.expected) << cs.name;
    const std::string text = alone.error().message();

    auto all = read_back(p);
    EXPECT_EQ(format_kind_of(all), cs.expected) << cs.name;
    // EXPECT does not stop the test, and asking a successful result for its error is undefined, so
    // the text is compared just on failure.
    if (!all) {
      EXPECT_EQ(all.error().message(), text) << cs.name;
    }
    auto f = EncryptedFile::open_read_only("a/b.bin", p, cipher(), 0);
    ASSERT_TRUE(f.has_value());
    std::vector<std::uint8_t> out(data.size());
    auto whole = f->read(out, 3);
    EXPECT_EQ(format_kind_of(whole), cs.expected) << cs.name;
    if (!whole) {
      EXPECT_EQ(whole.error().message(), text) << cs.name;
    }
    // `before` ends at byte 1088, where block 17 begins, and `after` starts at byte 1152, where
    // block 18 begins. Neither touches the damaged block, and both use the object whose large read
    // has just failed.
    std::vector<std::uint8_t> before(kBad * kB - 3), after(data.size() - (kBad + 1) * kB);
    ASSERT_EQ(f->read(before, 3).value(), before.size()) << cs.name;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), data.begin() + 3)) << cs.name;
    ASSERT_EQ(f->read(after, (kBad + 1) * kB).value(), after.size()) << cs.name;
    EXPECT_TRUE(std::equal(after.begin(), after.end(), data.begin() + (kBad + 1) * kB)) << cs.name;
    // copy_file consumes its object, so it gets a fresh one. It decrypts on the way and therefore
    // reports the damage too.
    auto again = EncryptedFile::open_read_only("a/b.bin", p, cipher(), 0);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(format_kind_of(std::move(*again).copy_file(copy, "c/d.bin", false)), cs.expected) << cs.name;
  }
}

// A file that stops taking bytes inside a run (here: the file size limit, its signal ignored, so
// the write returns a short count) fails the write with the text naming the field it stopped in.
TEST(EncryptedFileTest, AShortWriteOfARunIsNamedByTheFieldItStoppedIn) {
  TempDir dir;
  constexpr std::uint32_t kB = 64;
  constexpr std::size_t kStride = kB + 32;
  const auto data = pattern(10 * kB);
  const std::size_t block5 = 7 + 5 * kStride;
  // Block 5 starts at byte 487. The limits fall inside its length (bytes 0 to 3), nonce (4 to 15),
  // ciphertext (16 to 79) and tag (80 to 95).
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {block5 + 2, "Failed to write full buffer"},
      {block5 + 10, "Failed to write full IV"},
      {block5 + 16 + 30, "Failed to write full block"},
      {block5 + 16 + kB + 3, "Failed to write full auth tag"},
  };
  for (const auto& [limit, text] : cases) {
    const auto p = dir / ("f" + std::to_string(limit));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The size limit holds for a whole process, so the write runs in a child and the test process
    // keeps its own limit. The child's message comes back through the pipe.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{limit, limit};
      std::string message = "(no failure)";
      // The chain keeps setup failures apart from the failure under test. If the write goes
      // through, the message stays "(no failure)" and the comparison in the parent shows it.
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) {
        message = "(setrlimit failed)";
      } else if (auto f = EncryptedFile::create("a/b.bin", p, cipher(), kB); !f) {
        message = "(create failed)";
      } else if (auto w = f->write_all_at(data, 0); !w) {
        message = w.error().message();
      }
      (void)!::write(fds[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so read returns 0 once the child has exited, and the
    // loop ends.
    std::string got;
    char buf[256];
    for (int i = 0; i < 100; ++i) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(got, text) << limit;
  }
}

TEST(EncryptedFileTest, AFailedLoadIsNotReusedAsPlaintext) {
  TempDir dir;
  const auto p = dir / "f";
  const auto data = pattern(64);
  write_blob(p, data, 16);
  auto f = EncryptedFile::open_read_only("a/b.bin", p, cipher(), 0);
  ASSERT_TRUE(f.has_value());
  // Damage block 1 behind the open file; reading it fails, and so does every later read of it.
  auto bytes = read_file(p);
  // With B = 16 a block takes 48 bytes. Byte 30 of block 1 lies in its ciphertext, which covers
  // bytes 16 to 31.
  bytes[7 + 48 + 30] ^= 1;
  write_file(p, bytes);
  std::vector<std::uint8_t> out(4);
  EXPECT_EQ(format_kind_of(f->read(out, 16)), Kind::Crypto);
  // Offset 20 is in the same block as 16. Had the failed load left its buffer marked as block 1,
  // this read would be served from it without an error.
  EXPECT_EQ(format_kind_of(f->read(out, 20)), Kind::Crypto);
  ASSERT_EQ(f->read(out, 0).value(), 4u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
}

}  // namespace
}  // namespace zelto::blob_storage::encrypted
