// The encrypted blob store's sequential 64 MiB write and read, whole and in 1 MiB pieces at their
// offsets, beside raw AES-256-GCM (EVP) sealing and opening the same bytes in blocks of the same
// size (goal: the store at half the raw speed or better), and beside the plain-file store; and the
// name registry's lookups and registrations with 1,000 and 10,000 names in it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "blob_storage/encrypted/filename_store.h"
#include "blob_storage/encrypted/store.h"
#include "blob_storage/fs/fs_blob_store.h"
#include "blob_store_env.h"

namespace {

namespace fs = std::filesystem;
namespace bs = zelto::blob_storage;
namespace enc = zelto::blob_storage::encrypted;

// Times blob stores and raw AES-256-GCM over one shared 64 MiB buffer, then times a name registry
// filled in advance. The store cases go through two templates, sequential and positional, which
// take the store type plus flags for encryption and direction, and put the blob in place before
// timing starts. The raw case drives EVP directly on the calling thread and gives the encrypted
// store's figures their yardstick. The registry cases write a sealed registry file by hand and
// open a store on it with the same cipher. kSize has to stay a multiple of 8 for the fill loop and
// of 1 MiB for the positional pieces.
constexpr std::size_t kSize = 64u << 20;
constexpr std::size_t kBlock = 4064;

// Filled on first use from a fixed seed, so runs work on the same bytes. The callers touch it
// before their timed loop, which keeps the filling out of the figures, and being static it
// outlives the readers and spans made over it.
const std::vector<std::uint8_t>& data() {
  static std::vector<std::uint8_t> d = [] {
    std::vector<std::uint8_t> b(kSize);
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
      std::uint64_t r = rng();
      std::memcpy(b.data() + i, &r, 8);
    }
    return b;
  }();
  return d;
}

// The shared environment; the encrypted store's configuration carries a passphrase.
struct Env : zelto::bench::BlobStoreEnv {
  // Hides the base class's config and calls it for the common part; without encryption the storage
  // choice is left as the base set it.
  bs::BlobStoreConfig config(const std::string& sub, bool encrypted) {
    auto c = BlobStoreEnv::config(sub);
    if (encrypted) c.storage_choice = bs::DynStorageChoice::encrypted(bs::Passphrase("benchmark passphrase"));
    return c;
  }
};

template <class Store>
void sequential(benchmark::State& state, bool encrypted, bool write) {
  // Declared before the store so that it is destroyed after it: the store's work runs on this
  // environment's runtime.
  Env env;
  auto store = *env.rt->block_on(Store::create(env.config("store", encrypted)));
  (void)env.rt->block_on(store.write_all("blob", std::make_unique<bs::SliceReader>(std::span(data())), false));
  // The blob already exists here, so reads have something to fetch and the write case rewrites an
  // existing name from the first iteration on.
  for (auto _ : state) {
    if (write) {
      auto n = env.rt->block_on(store.write_all("blob", std::make_unique<bs::SliceReader>(std::span(data())), false));
      benchmark::DoNotOptimize(n);
    } else {
      auto bytes = env.rt->block_on(store.read_blob("blob"));
      // A failed or short read would otherwise pass for a very fast one.
      if (!bytes || bytes->size() != kSize) state.SkipWithError("read back a different size");
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  // Outside the timed loop, and while the runtime is still there to run it.
  env.rt->block_on(store.shutdown()).release();
}

// The same bytes moved in 1 MiB pieces at their offsets, as a received attachment is written and
// as a peer reads one to send it.
template <class Store>
void positional(benchmark::State& state, bool encrypted, bool write) {
  constexpr std::size_t kPiece = 1u << 20;
  Env env;
  auto store = *env.rt->block_on(Store::create(env.config("store", encrypted)));
  (void)env.rt->block_on(store.write_all("blob", std::make_unique<bs::SliceReader>(std::span(data())), false));
  for (auto _ : state) {
    // 64 separate block_on calls per iteration, so the cost of entering the store is paid 64
    // times, against once in sequential. 1 MiB is 258 × 4,064 + 64 bytes, so with blocks of kBlock
    // bytes the pieces do not start and end on block boundaries.
    for (std::size_t off = 0; off < kSize; off += kPiece) {
      if (write) {
        auto n = env.rt->block_on(store.write_all_at("blob", std::span(data()).subspan(off, kPiece), off, false));
        if (!n) state.SkipWithError("write failed");
      } else {
        auto bytes = env.rt->block_on(store.read_exact_at_vec("blob", off, kPiece));
        if (!bytes || bytes->size() != kPiece) state.SkipWithError("read back a different size");
        benchmark::DoNotOptimize(bytes);
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  env.rt->block_on(store.shutdown()).release();
}

// The store type and the first flag must agree, because the flag decides whether the configuration
// carries a passphrase; the second flag selects writing.
void BM_Write_Encrypted(benchmark::State& s) { sequential<enc::EncryptedBlobStore>(s, true, true); }
void BM_Read_Encrypted(benchmark::State& s) { sequential<enc::EncryptedBlobStore>(s, true, false); }
void BM_Write_FileStore(benchmark::State& s) { sequential<bs::FsBlobStore>(s, false, true); }
void BM_Read_FileStore(benchmark::State& s) { sequential<bs::FsBlobStore>(s, false, false); }
void BM_WriteAt_Encrypted(benchmark::State& s) { positional<enc::EncryptedBlobStore>(s, true, true); }
void BM_ReadAt_Encrypted(benchmark::State& s) { positional<enc::EncryptedBlobStore>(s, true, false); }
void BM_WriteAt_FileStore(benchmark::State& s) { positional<bs::FsBlobStore>(s, false, true); }
void BM_ReadAt_FileStore(benchmark::State& s) { positional<bs::FsBlobStore>(s, false, false); }

// Raw EVP AES-256-GCM over the same bytes in blocks of the store's size, each with its own nonce,
// associated data and tag, in memory.
void raw(benchmark::State& state, bool seal) {
  unsigned char key[32], nonce[12], tag[16], ad[40] = {};
  RAND_bytes(key, sizeof key);
  RAND_bytes(nonce, sizeof nonce);
  // One block of output, overwritten each time, so the raw figure includes no 64 MiB destination.
  std::vector<std::uint8_t> out(kBlock);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (seal) {
    // Sets the cipher and key once. The calls in the loop pass null for both and so keep the
    // expanded key, and a block pays for its nonce set-up but not for a key schedule.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  } else {
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  }
  const auto& d = data();
  for (auto _ : state) {
    for (std::size_t off = 0; off < kSize; off += kBlock) {
      // The last block is short: 67,108,864 = 16,513 × 4,064 + 32, so it holds 32 bytes.
      const std::size_t n = std::min(kBlock, kSize - off);
      int len = 0;
      if (seal) {
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        // A null output pointer tells EVP that these bytes are associated data: authenticated, but
        // not encrypted. They must go in before the block's text.
        EVP_EncryptUpdate(ctx, nullptr, &len, ad, sizeof ad);
        EVP_EncryptUpdate(ctx, out.data(), &len, d.data() + off, static_cast<int>(n));
        // GCM adds no bytes here, but this call completes the tag, which can be fetched only
        // afterwards.
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
      } else {
        // Opening costs what sealing does; the tag check is not the point here.
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(ctx, nullptr, &len, ad, sizeof ad);
        EVP_DecryptUpdate(ctx, out.data(), &len, d.data() + off, static_cast<int>(n));
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Write_RawAesGcm(benchmark::State& s) { raw(s, true); }
void BM_Read_RawAesGcm(benchmark::State& s) { raw(s, false); }

// The store cases use wall time because work on other threads and waits for the disk do not show
// in the calling thread's CPU time. The raw cases run entirely on the calling thread, so the
// default CPU time covers them.
BENCHMARK(BM_Write_Encrypted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Write_RawAesGcm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_FileStore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read_Encrypted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read_RawAesGcm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_FileStore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteAt_Encrypted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteAt_FileStore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAt_Encrypted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAt_FileStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// Registry operations on a registry of state.range(0) names.
struct Registry {
  explicit Registry(std::int64_t names) {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/zelto-bench-registry-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::array<std::uint8_t, enc::kKeyLength> k{};
    RAND_bytes(k.data(), static_cast<int>(k.size()));
    enc::Cipher cipher{enc::StoreKey(k)};
    // Sealed here in the registry's own format, as a long-lived store would have grown it.
    enc::FilenameStoreContents contents;
    // The names f0 to f(names - 1) are the ones BM_Registry_Lookup asks for. Building the contents
    // directly avoids one registration through the store per name.
    for (std::int64_t i = 0; i < names; ++i) contents.filename_translation.insert("f" + std::to_string(i), enc::random_name());
    const std::string json = enc::contents_to_json(contents);
    // Layout of the file: nonce, then the encrypted JSON, then the tag. GCM keeps the length of
    // the text, so the JSON can be encrypted where it lies.
    std::vector<std::uint8_t> bytes(enc::kNonceLength + json.size() + enc::kTagLength);
    const auto nonce = enc::random_nonce();
    std::memcpy(bytes.data(), nonce.data(), nonce.size());
    std::memcpy(bytes.data() + enc::kNonceLength, json.data(), json.size());
    // The file's name is the associated data, so whoever opens the file must supply the same name
    // or the tag does not match.
    const std::string_view ad = enc::kRegistryFileName;
    auto tag = cipher.encrypt_in_place(nonce, std::span(reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size()),
                                       std::span(bytes.data() + enc::kNonceLength, json.size()));
    std::memcpy(bytes.data() + enc::kNonceLength + json.size(), tag->data(), enc::kTagLength);
    FILE* f = std::fopen((dir / std::string(enc::kRegistryFileName)).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // Comes last: the file has to be complete and closed, and the cipher that sealed it is moved
    // into the store, which needs the same key.
    store.emplace(dir, std::move(cipher));
  }
  ~Registry() {
    // The error_code overload reports a failed removal without throwing, as an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  // Optional because it can be built only after the constructor's body has written the file.
  std::optional<enc::EncryptedFileNameStore> store;
};

void BM_Registry_Lookup(benchmark::State& state) {
  Registry r(state.range(0));
  std::int64_t i = 0;
  for (auto _ : state) {
    // Wraps around so that the lookups find a registered name: with 1,000 names, i = 1000 asks for
    // f0 again.
    auto p = r.store->find_filename("f" + std::to_string(i++ % state.range(0)));
    benchmark::DoNotOptimize(p);
  }
}

void BM_Registry_Register(benchmark::State& state) {
  Registry r(state.range(0));
  std::int64_t i = 0;
  for (auto _ : state) {
    auto p = r.store->encrypt_filename("new" + std::to_string(i++));
    benchmark::DoNotOptimize(p);
    // The new name is removed with the clock stopped, so the registry is back at its nominal size
    // for the next registration. i has already advanced: after registering new0 it is 1, and i - 1
    // names new0 again.
    state.PauseTiming();
    (void)r.store->remove_filename("new" + std::to_string(i - 1));
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Registry_Lookup)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Registry_Register)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
