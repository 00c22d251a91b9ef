/*
 * Computes BLAKE3 hashes, keyed hashes and derived keys, with output of any length. Input given to
 * a hasher is cut into chunks: whole subtrees known not to end the input go to the widest back end
 * in use, the rest is buffered block by block. Finished chaining values wait on a stack, where
 * equal-sized neighbours merge. Finishing folds the open chunk with that stack into the root node,
 * which is then compressed once per 64 bytes of output. It leaves the hasher unchanged, so more
 * input may follow. The choice of back end is one atomic value shared by the whole process.
 */
#include "blake3/blake3.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "blake3/internal.h"

namespace zelto::blake3 {
namespace detail {
namespace {

// `n` must lie in 1 to 31, as a shift by 32 would be undefined; the callers use 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// Assembled byte by byte, so the result is little-endian on any host and `p` needs no alignment.
inline std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

void words_from_bytes(const std::uint8_t* bytes, std::size_t n_words, std::uint32_t* out) {
  for (std::size_t i = 0; i < n_words; ++i) out[i] = load32(bytes + 4 * i);
}

}  // namespace

void compress_portable(const std::uint32_t cv[8], const std::uint32_t block[16],
                       std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags,
                       std::uint32_t out[16]) {
  std::uint32_t v[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  // Each row of the schedule gives one round its order of message words. The first four calls mix
  // the columns of the 4x4 state, the last four its diagonals.
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, block[s[0]], block[s[1]]);
    g(v, 1, 5, 9, 13, block[s[2]], block[s[3]]);
    g(v, 2, 6, 10, 14, block[s[4]], block[s[5]]);
    g(v, 3, 7, 11, 15, block[s[6]], block[s[7]]);
    g(v, 0, 5, 10, 15, block[s[8]], block[s[9]]);
    g(v, 1, 6, 11, 12, block[s[10]], block[s[11]]);
    g(v, 2, 7, 8, 13, block[s[12]], block[s[13]]);
    g(v, 3, 4, 9, 14, block[s[14]], block[s[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    // The first eight words are the new chaining value; the other eight matter only for root
    // output. `out` must not overlap `cv`, because out[i] is written before cv[i] is read, hence
    // the separate arrays in the callers.
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

void hash_many_portable(const ManyArgs& a) {
  for (std::size_t i = 0; i < a.n; ++i) {
    std::uint32_t cv[8];
    std::memcpy(cv, a.key, sizeof cv);
    const std::uint8_t* in = a.input + i * a.stride;
    // Chunks are numbered by their place in the input, while parents pass `increment_counter` as
    // false and share one counter.
    std::uint64_t counter = a.counter + (a.increment_counter ? i : 0);
    for (std::size_t b = 0; b < a.blocks; ++b) {
      std::uint32_t block[16], out[16];
      words_from_bytes(in + b * kBlockLen, 16, block);
      // In a 16-block chunk, block 0 gets the start flags and block 15 the end flags; an input of
      // a single block gets both.
      std::uint32_t f =
          a.flags | (b == 0 ? a.flags_start : 0u) | (b + 1 == a.blocks ? a.flags_end : 0u);
      compress_portable(cv, block, counter, kBlockLen, f, out);
      std::memcpy(cv, out, sizeof cv);
    }
    // Written only after input i has been read in full. With one 64-byte block per input, the 32
    // bytes written never reach an input still to be read, so parents may overwrite their
    // children.
    std::memcpy(a.out + i * 8, cv, sizeof cv);
  }
}

namespace {

struct Wide {
  void (*fn)(const ManyArgs&);
  std::size_t lanes;
  Backend backend;
};

// Widest first; a run of inputs steps down to narrower back ends for its tail.
constexpr Wide kWide[] = {
    {hash_many_avx512, 16, Backend::kAvx512},
    {hash_many_avx2, 8, Backend::kAvx2},
    {hash_many_sse41, 4, Backend::kSse41},
};

bool supported(Backend b) {
  __builtin_cpu_init();
  switch (b) {
    case Backend::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    case Backend::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Backend::kSse41:
      return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
    case Backend::kPortable:
      return true;
  }
  return false;
}

Backend detect() {
  for (const Wide& w : kWide)
    if (supported(w.backend)) return w.backend;
  return Backend::kPortable;
}

// The CPU is probed once, on first use, and the local static makes that first use safe from
// several threads.
std::atomic<Backend>& active() {
  static std::atomic<Backend> a{detect()};
  return a;
}

// Back ends are ordered by width, and a CPU with a wider one has the
// narrower ones too.
void hash_many(ManyArgs a) {
  // Read once, so a run keeps its back end even if another is forced meanwhile. Relaxed order is
  // enough because no other data is published with the value.
  Backend top = active().load(std::memory_order_relaxed);
  bool usable = false;
  for (const Wide& w : kWide) {
    if (w.backend == top) usable = true;
    if (!usable) continue;
    // With AVX-512 active, 31 inputs go as 16, 8 and 4, and the last 3 to the portable code.
    while (a.n >= w.lanes) {
      ManyArgs part = a;
      part.n = w.lanes;
      w.fn(part);
      a.input += w.lanes * a.stride;
      a.n -= w.lanes;
      a.out += w.lanes * 8;
      if (a.increment_counter) a.counter += w.lanes;
    }
  }
  if (a.n > 0) hash_many_portable(a);
}

}  // namespace
}  // namespace detail

using namespace detail;

// Probes the CPU anew, so it ignores a forced back end, unlike the function below.
Backend detected_backend() { return detect(); }
Backend active_backend() { return active().load(std::memory_order_relaxed); }

// Changes the back end for every hasher in the process. An unsupported one is refused and the
// current choice stays.
bool force_backend(Backend b) {
  if (!supported(b)) return false;
  active().store(b, std::memory_order_relaxed);
  return true;
}

const char* backend_name(Backend b) {
  switch (b) {
    case Backend::kAvx512:
      return "avx512";
    case Backend::kAvx2:
      return "avx2";
    case Backend::kSse41:
      return "sse4.1";
    case Backend::kPortable:
      break;
  }
  return "portable";
}

// The last compression of a node, kept open so the caller picks its role: a
// chaining value for a parent, or root output bytes at any position.
struct Hasher::Output {
  std::uint32_t input_cv[8];
  std::uint32_t block[16];
  std::uint32_t block_len;
  std::uint64_t counter;
  std::uint32_t flags;

  void chaining_value(std::uint32_t cv[8]) const {
    std::uint32_t out[16];
    compress_portable(input_cv, block, counter, block_len, flags, out);
    std::memcpy(cv, out, 8 * sizeof(std::uint32_t));
  }
};

namespace {


// Order matters: `left` must cover the earlier input, since swapped children give another hash.
void parent_block(const std::uint32_t left[8], const std::uint32_t right[8],
                  std::uint32_t block[16]) {
  std::memcpy(block, left, 32);
  std::memcpy(block + 8, right, 32);
}

}  // namespace

Hasher::Hasher() : Hasher(kIv, 0) {}

// `key_` is the starting value of every chunk and parent, and is kIv when there is no key. It must
// be set before reset, which copies it into the chunk state.
Hasher::Hasher(const std::uint32_t key[8], std::uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  reset();
}

Hasher Hasher::keyed(std::span<const std::uint8_t, kKeyLen> key) {
  std::uint32_t words[8];
  words_from_bytes(key.data(), 8, words);
  return Hasher(words, kKeyedHash);
}

// Two stages: the context is hashed under its own flag, and that digest becomes the key under
// which the material is hashed.
Hasher Hasher::derive_key(std::string_view context) {
  Hasher ctx(kIv, kDeriveKeyContext);
  ctx.update(context);
  Digest context_key = ctx.finalize();
  std::uint32_t words[8];
  words_from_bytes(context_key.data(), 8, words);
  return Hasher(words, kDeriveKeyMaterial);
}

// Key and flags stay, so a keyed hasher can be used again under the same key. Old stack entries
// need no clearing once the length is 0.
void Hasher::reset() {
  std::memcpy(chunk_cv_, key_, sizeof chunk_cv_);
  chunk_counter_ = 0;
  std::memset(buf_, 0, sizeof buf_);
  buf_len_ = 0;
  blocks_compressed_ = 0;
  cv_stack_len_ = 0;
}

std::uint64_t Hasher::count() const {
  // After exactly 1024 bytes this is 0 + 15 * 64 + 64, because the last block and its chunk stay
  // open until more input comes.
  return chunk_counter_ * kChunkLen + blocks_compressed_ * kBlockLen + buf_len_;
}

Hasher::Output Hasher::chunk_output() const {
  Output o;
  std::memcpy(o.input_cv, chunk_cv_, sizeof o.input_cv);
  // Only `buf_len_` bytes are copied, since `buf_` may still hold bytes of an earlier block behind
  // them. The rest is zero, and `block_len` tells that padding from real zeros.
  std::uint8_t block[kBlockLen] = {};
  std::memcpy(block, buf_, buf_len_);
  words_from_bytes(block, 16, o.block);
  o.block_len = buf_len_;
  o.counter = chunk_counter_;
  o.flags = flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0u) | kChunkEnd;
  return o;
}

// The caller must not pass more than the room left in the current chunk; nothing here starts a new
// one.
void Hasher::chunk_update(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    if (buf_len_ == kBlockLen) {
      // More input follows, so this block is not the chunk's last.
      std::uint32_t block[16], out[16];
      words_from_bytes(buf_, 16, block);
      std::uint32_t f = flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0u);
      compress_portable(chunk_cv_, block, chunk_counter_, kBlockLen, f, out);
      std::memcpy(chunk_cv_, out, sizeof chunk_cv_);
      ++blocks_compressed_;
      buf_len_ = 0;
    }
    std::size_t take = std::min(kBlockLen - buf_len_, len);
    std::memcpy(buf_ + buf_len_, data, take);
    buf_len_ = static_cast<std::uint8_t>(buf_len_ + take);
    data += take;
    len -= take;
  }
}

// `total` counts the subtrees of this CV's size completed so far, this one
// included. Each trailing zero bit of it closes one more level; the merges
// happen only once later input exists, so none of these parents is the root.
void Hasher::push_cv(const std::uint32_t cv[8], std::uint64_t total) {
  std::uint32_t cur[8];
  std::memcpy(cur, cv, sizeof cur);
  // For total = 4 the stack holds the values of chunks 0-1 and of chunk 2. Chunk 3 merges with
  // chunk 2, then that parent with 0-1, leaving one entry. `total` must not be 0, or the loop
  // would not end.
  while ((total & 1) == 0) {
    std::uint32_t block[16], out[16];
    parent_block(cv_stack_[cv_stack_len_ - 1], cur, block);
    compress_portable(key_, block, 0, kBlockLen, flags_ | kParent, out);
    std::memcpy(cur, out, sizeof cur);
    --cv_stack_len_;
    total >>= 1;
  }
  std::memcpy(cv_stack_[cv_stack_len_], cur, sizeof cur);
  ++cv_stack_len_;
}

namespace {

constexpr std::size_t kMaxSubtreeChunks = 64;

// The chaining value of a complete, non-root subtree of `chunks` (a power of
// two, at least 2) whole chunks: all chunks side by side, then each level of
// parents side by side, in place.
void subtree_cv(const std::uint8_t* input, std::size_t chunks, const std::uint32_t key[8],
                std::uint64_t counter, std::uint32_t flags, std::uint32_t out[8]) {
  alignas(64) std::uint32_t cvs[kMaxSubtreeChunks * 8];
  hash_many({input, chunks, kChunkLen, 16, key, counter, true, flags, kChunkStart, kChunkEnd, cvs});
  // Eight chunks give 8 values, then 4, 2 and 1. Each pass reads pairs of 32-byte values as
  // 64-byte blocks and writes the parents to the front of the same array.
  for (std::size_t n = chunks; n > 1; n /= 2) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(cvs);
    hash_many({bytes, n / 2, kBlockLen, 1, key, 0, false, flags | kParent, 0, 0, cvs});
  }
  std::memcpy(out, cvs, 32);
}

}  // namespace

Hasher& Hasher::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    std::size_t chunk_len = blocks_compressed_ * kBlockLen + buf_len_;
    // A full chunk is closed only here, where more input is known to follow; until then it might
    // be the last one, or even the root.
    if (chunk_len == kChunkLen) {
      Output o = chunk_output();
      std::uint32_t cv[8];
      o.chaining_value(cv);
      push_cv(cv, chunk_counter_ + 1);
      std::memcpy(chunk_cv_, key_, sizeof chunk_cv_);
      ++chunk_counter_;
      buf_len_ = 0;
      blocks_compressed_ = 0;
      chunk_len = 0;
    }
    if (chunk_len == 0 && len > kChunkLen) {
      // Whole subtrees that are certainly not the end of the input: the final
      // chunk always stays buffered for finishing. A subtree must sit at a
      // multiple of its own size in the chunk sequence.
      std::size_t whole = (len - 1) / kChunkLen;
      // For 4096 bytes from the start, `whole` is 3, so 2 chunks are taken, then 1, and the last
      // 1024 bytes stay buffered.
      std::size_t size = kMaxSubtreeChunks;
      while (size > whole) size /= 2;
      if (chunk_counter_ != 0) {
        // The lowest set bit of the counter: at chunk 6 it is 2, so at most 2 chunks are taken.
        // Counter 0 is skipped because it would give 0 and shrink `size` to nothing.
        std::uint64_t align = chunk_counter_ & (~chunk_counter_ + 1);
        while (size > align) size /= 2;
      }
      std::uint32_t cv[8];
      if (size == 1) {
        hash_many_portable({p, 1, kChunkLen, 16, key_, chunk_counter_, true, flags_, kChunkStart,
                            kChunkEnd, cv});
      } else {
        subtree_cv(p, size, key_, chunk_counter_, flags_, cv);
      }
      chunk_counter_ += size;
      // The counter already includes this subtree, and alignment makes the division exact: 2
      // chunks taken at chunk 4 give 6 / 2 = 3, which is odd, so nothing merges yet.
      push_cv(cv, chunk_counter_ / size);
      p += size * kChunkLen;
      len -= size * kChunkLen;
      continue;
    }
    std::size_t take = std::min(kChunkLen - chunk_len, len);
    chunk_update(p, take);
    p += take;
    len -= take;
  }
  return *this;
}

OutputReader Hasher::finalize_xof() const {
  Output o = chunk_output();
  // Folds from the top of the stack, the nearest left neighbour first. With three chunks, the open
  // chunk 2 becomes the right child of the entry for chunks 0-1. With an empty stack the chunk
  // itself is the root.
  for (int i = cv_stack_len_ - 1; i >= 0; --i) {
    std::uint32_t right[8];
    o.chaining_value(right);
    std::memcpy(o.input_cv, key_, sizeof o.input_cv);
    parent_block(cv_stack_[i], right, o.block);
    o.block_len = kBlockLen;
    o.counter = 0;
    o.flags = flags_ | kParent;
  }
  OutputReader r;
  std::memcpy(r.input_cv_.data(), o.input_cv, sizeof o.input_cv);
  std::memcpy(r.block_.data(), o.block, sizeof o.block);
  r.block_len_ = o.block_len;
  // The root flag is added only after the fold, as the chaining values taken in the loop belong to
  // nodes that are not the root.
  r.flags_ = o.flags | kRoot;
  return r;
}

void Hasher::finalize_xof(std::span<std::uint8_t> out) const { finalize_xof().fill(out); }

Digest Hasher::finalize() const {
  Digest d;
  finalize_xof(d);
  return d;
}

// Successive calls continue one stream. At position 70 the block index is 1 and the offset 6, so
// at most 58 bytes come from that block; a call that stops inside a block makes the next one
// compress it again.
void OutputReader::fill(std::span<std::uint8_t> out) {
  std::uint8_t* p = out.data();
  std::size_t len = out.size();
  while (len > 0) {
    std::uint64_t block_index = position_ / 64;
    std::size_t offset = position_ % 64;
    std::uint32_t words[16];
    compress_portable(input_cv_.data(), block_.data(), block_index, block_len_, flags_, words);
    std::uint8_t bytes[64];
    for (int i = 0; i < 16; ++i) store32(bytes + 4 * i, words[i]);
    std::size_t take = std::min<std::size_t>(64 - offset, len);
    std::memcpy(p, bytes + offset, take);
    p += take;
    len -= take;
    position_ += take;
  }
}

Digest hash(std::span<const std::uint8_t> data) { return Hasher().update(data).finalize(); }

Digest keyed_hash(std::span<const std::uint8_t, kKeyLen> key, std::span<const std::uint8_t> data) {
  return Hasher::keyed(key).update(data).finalize();
}

Digest derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  return Hasher::derive_key(context).update(key_material).finalize();
}

}  // namespace zelto::blake3
