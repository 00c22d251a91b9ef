#pragma once
// A component over a fresh attachments directory on virtual time, for the tests of every area
// that works on attachments: the parameter store and the executor registered, a plain-file blob
// store rooted at the directory, and helpers to run tasks and to open the component again over
// the same directory (a restart).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blob_storage/config.h"
#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "configuration/layer.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "logging/panic.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/model/error.h"
#include "service_registry/service_registry.h"
#include "sync_docs/engine/engine_test_support.h"
#include "test_support/temp_dir.h"
#include "time/virtual_time.h"
#include "types/ids/peer_id.h"
#include "utils/task_executor.h"

namespace zelto::peer::attachments::testing {

inline types::PeerId test_peer(std::uint8_t fill) {
  return types::PeerId{base::PeerPubkey(std::vector<std::uint8_t>(33, fill))};
}

// The short form of a peer id that log lines begin with.
inline std::string prefix(const types::PeerId& peer) { return types::PrefixPeerId{peer}.to_string(); }

class ComponentEnv {
 public:
  ComponentEnv() {
    auto file = std::make_shared<configuration::PersistableFileLayer>(root_.file("overrides.json"),
                                                                      configuration::PersistableFileLayer::Map{}, 2);
    params_.emplace(configuration::ParameterStore::create(executor_, {file}, file));
    (void)registry_.register_service(*params_);
    (void)registry_.register_service(executor_);
    std::filesystem::create_directories(directory());
  }
  ~ComponentEnv() {
    close();
    sync_docs::engine::testing::quiesce(vt_);
  }
  ComponentEnv(const ComponentEnv&) = delete;
  ComponentEnv& operator=(const ComponentEnv&) = delete;

  std::filesystem::path directory() const { return root_.path() / "zelto_attachments"; }
  const std::filesystem::path& root() const { return root_.path(); }
  time::VirtualTime& vt() { return vt_; }
  const configuration::ParameterStore& params() const { return *params_; }
  const service_registry::ServiceRegistry& registry() const { return registry_; }

  template <class T>
  T run(runtime::Task<T> task, sync_docs::engine::testing::Clock clock = sync_docs::engine::testing::Clock::Still) {
    return sync_docs::engine::testing::drive(vt_, std::move(task), clock);
  }
  void settle() { sync_docs::engine::testing::quiesce(vt_); }

  // Builds the component over the directory (closing one built before).
  // With a passphrase the blob store is the encrypted one, and the metadata database is encrypted.
  std::expected<std::shared_ptr<Attachments>, AttachmentPeerError> try_open(
      std::shared_ptr<const SharedBlobStore> shared = nullptr, std::optional<std::string> passphrase = std::nullopt) {
    close();
    std::filesystem::create_directories(root_.path() / "tmp");
    blob_storage::BlobStoreConfig config{
        .working_dir = directory(),
        .temp_dir = root_.path() / "tmp",
        .storage_choice = std::nullopt,
        .registry = registry_,
    };
    auto store = run(blob_storage::DynamicBlobStore::create(
        std::move(config).dyn_storage_choice(
            passphrase ? blob_storage::DynStorageChoice::encrypted(blob_storage::Passphrase(*passphrase))
                       : blob_storage::DynStorageChoice::fs())));
    if (!store) zelto::panic("the test blob store: " + store.error().message());
    auto built = run(Attachments::create(Attachments::Parts{
        .local_peer_id = test_peer(1),
        .blob_store = std::move(*store),
        .shared_blob_store = std::move(shared),
        .directory = directory(),
        .registry = registry_,
        .passphrase = passphrase ? std::optional<text_utils::Passphrase>(text_utils::Passphrase(*passphrase)) : std::nullopt,
        .metadata_ahead = nullptr,
    }));
    if (built) component_ = *built;
    settle();
    return built;
  }
  const std::shared_ptr<Attachments>& open(std::shared_ptr<const SharedBlobStore> shared = nullptr,
                                           std::optional<std::string> passphrase = std::nullopt) {
    auto built = try_open(std::move(shared), std::move(passphrase));
    if (!built) zelto::panic("the test component: " + built.error().message());
    return component_;
  }
  const std::shared_ptr<Attachments>& component() const { return component_; }

  // Shuts the component down and lets it go.
  void close() {
    if (!component_) return;
    auto residue = run(component_->shutdown());
    component_.reset();
    settle();
  }

 private:
  test_support::TempDir root_{"attachments"};
  time::VirtualTime vt_;
  utils::TaskExecutor executor_{vt_.handle()};
  std::optional<configuration::ParameterStore> params_;
  service_registry::ServiceRegistry registry_;
  std::shared_ptr<Attachments> component_;
};

}  // namespace zelto::peer::attachments::testing
