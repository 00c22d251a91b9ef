// What the encrypted-store tests share: their environment, and the Python reading of a store
// directory (its own HMAC-SHA256 for the key, its own AES-GCM).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "blob_storage/config.h"
#include "blob_storage/encrypted/store.h"
#include "blob_storage/test_env.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "test_support/run.h"

namespace zelto::blob_storage::encrypted::testing {

// The blob-store tests' environment (virtual clock, registry with a parameter store) with the
// encrypted choice and a block size.
struct StoreEnv : blob_storage::testing::StoreEnv {
  explicit StoreEnv(std::uint64_t block_size = 4064) {
    const auto params = registry.get<configuration::ParameterStore>();
    EXPECT_TRUE(params->set<std::uint64_t>(std::string(kBlockSizeParameter), block_size).has_value());
  }

  BlobStoreConfig config(std::optional<std::filesystem::path> dir, std::string passphrase = "secret one") const {
    BlobStoreConfig c = blob_storage::testing::StoreEnv::config(std::move(dir));
    c.storage_choice = DynStorageChoice::encrypted(Passphrase(std::move(passphrase)));
    return c;
  }

  EncryptedBlobStore open(const std::filesystem::path& dir, std::string passphrase = "secret one") {
    auto s = run(EncryptedBlobStore::create(config(dir, std::move(passphrase))));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return std::move(*s);
  }
};

// Prints, for a store directory and passphrase: "keys <first> <second>" of the registry's JSON,
// then for each plain file path given its plaintext in hex, read through the registry.
inline constexpr const char* kPythonStoreReader = R"PY(
import sys, json, hmac, hashlib, struct
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
wd, passphrase = sys.argv[1], sys.argv[2].encode()
salt = open(wd + '/__zelto_blob_store_salt', 'rb').read()[:16]
aes = AESGCM(hmac.new(salt, passphrase, hashlib.sha256).digest())
reg = open(wd + '/__zelto_filename_registry_V1', 'rb').read()
text = aes.decrypt(reg[:12], reg[12:], b'__zelto_filename_registry_V1')
pairs = json.loads(text, object_pairs_hook=lambda p: p)
print('keys', pairs[0][0], pairs[1][0])
files = dict(pairs[0][1])
for plain in sys.argv[3:]:
    data = open(wd + '/' + files[plain], 'rb').read()
    b = struct.unpack('<I', data[3:7])[0]
    out, i, off = b'', 0, 7
    while off < len(data):
        blk = data[off:off + b + 32]
        n = struct.unpack('<I', blk[:4])[0]
        ad = struct.pack('<QII', i, b, n) + b'\x00' + plain.encode()
        out += aes.decrypt(blk[4:16], blk[16:], ad)[:n]
        i, off = i + 1, off + b + 32
    print(out.hex())
)PY";

inline std::string python_read_store(const std::filesystem::path& dir, const std::string& passphrase,
                                     const std::string& plain_paths) {
  return test_support::run_python(kPythonStoreReader, test_support::shell_quote(dir.string()) + " " +
                                                          test_support::shell_quote(passphrase) + " " + plain_paths);
}

}  // namespace zelto::blob_storage::encrypted::testing
