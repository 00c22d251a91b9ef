// What the encrypted-store tests share: a runtime with a parameter store in a service registry,
// and the Python reading of a store directory (its own HMAC-SHA256 for the key, its own AES-GCM).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "blob_storage/config.h"
#include "blob_storage/encrypted/store.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "test_support/run.h"
#include "utils/task_executor.h"

namespace zelto::blob_storage::encrypted::testing {

struct StoreEnv {
  explicit StoreEnv(std::uint64_t block_size = 4064) {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    rt.emplace(std::move(*runtime::Runtime::create(o)));
    executor.emplace(rt->handle());
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    params.emplace(configuration::ParameterStore::create(*executor, {file}, file));
    EXPECT_TRUE(params->set<std::uint64_t>(std::string(kBlockSizeParameter), block_size).has_value());
    // A held lock is reported after one quick retry.
    EXPECT_TRUE(params->set<configuration::Milliseconds>("filelock_retry_delay", {1}).has_value());
    EXPECT_TRUE(params->set<configuration::Usize>("filelock_retry_maximum", {1}).has_value());
    EXPECT_TRUE(registry.register_service(*params).has_value());
  }
  ~StoreEnv() {
    params.reset();
    registry = service_registry::ServiceRegistry();
    executor.reset();
    rt.reset();
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt->block_on(std::move(task));
  }

  BlobStoreConfig config(std::optional<std::filesystem::path> dir, std::string passphrase = "secret one") {
    BlobStoreConfig c{std::move(dir), std::nullopt, DynStorageChoice::encrypted(Passphrase(std::move(passphrase))),
                      registry};
    return c;
  }

  EncryptedBlobStore open(const std::filesystem::path& dir, std::string passphrase = "secret one") {
    auto s = run(EncryptedBlobStore::create(config(dir, std::move(passphrase))));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return std::move(*s);
  }

  std::optional<runtime::Runtime> rt;
  std::optional<utils::TaskExecutor> executor;
  std::optional<configuration::ParameterStore> params;
  service_registry::ServiceRegistry registry;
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
