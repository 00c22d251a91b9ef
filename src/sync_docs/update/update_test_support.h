// Two peers in one process for the tests that follow an update from one to the other: each has
// its own runtime and registry (parameter store, executor, a stand-in identity source), a
// document store on SQLite, the doc-sync blob store and a session storage for the other peer.
// Update files move between them as bytes (what the stream would carry), and both stores are
// read back as JSON per collection to compare. The update machinery itself (documents peers,
// creation, integration, acknowledgement) is driven by the tests over these pieces.
//
// The benchmarks of the update machinery (bench/sync_update_bench.cc) run over the same pieces:
// with ZELTO_UPDATE_SUPPORT_BENCH defined nothing here needs GoogleTest, and a step that fails
// ends the run instead of failing a test. The bodies are compiled once, in
// update_test_support.cc (the test-support library; the benchmarks compile it themselves with
// the same definition), so the definition must be the same for the file and its users.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/testing/fake_identity_source.h"
#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "configuration/host_test_support.h"
#include "lume_peer_store/lume_peer_store.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "sync_docs/documents_peer/documents_peer.h"
#include "sync_docs/error/error.h"
#include "sync_docs/local_subscriptions/local_subscriptions.h"
#include "sync_docs/message/values.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/record/writer.h"
#include "sync_docs/storage/layout.h"
#include "sync_docs/storage/session_storage.h"
#include "sync_docs/subscription/query_set.h"
#include "sync_docs/update/create/create.h"
#include "sync_docs/update/create/options.h"
#include "sync_docs/update/integrate/receive.h"
#include "tlv/envelope.h"
#include "types/ids/document_id.h"
#include "types/ids/peer_id.h"
#include "types/ids/priority.h"

#if defined(ZELTO_UPDATE_SUPPORT_BENCH)
#include <sstream>

#include "logging/panic.h"

namespace zelto::sync_docs::update::testing::detail {
// A failed step of a benchmark: the message, then the end of the run.
class Failure {
 public:
  explicit Failure(const char* what) { os_ << "update benchmark step failed: " << what << " "; }
  Failure(const Failure&) = delete;
  template <class T>
  Failure& operator<<(const T& v) {
    os_ << v;
    return *this;
  }
  [[noreturn]] ~Failure() { zelto::panic(os_.str()); }

 private:
  std::ostringstream os_;
};
}  // namespace zelto::sync_docs::update::testing::detail
#define ZELTO_UPDATE_CHECK(cond) \
  if (cond) {                    \
  } else                         \
    ::zelto::sync_docs::update::testing::detail::Failure(#cond)
#else
#include <gtest/gtest.h>
#define ZELTO_UPDATE_CHECK(cond) EXPECT_TRUE(cond)
#endif

namespace zelto::sync_docs::update::testing {

// A directory of its own under $TMPDIR (or /tmp), removed with everything in it at the end.
class OwnedDir {
 public:
  explicit OwnedDir(std::string_view tag);
  ~OwnedDir();
  OwnedDir(const OwnedDir&) = delete;
  OwnedDir& operator=(const OwnedDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// A runtime with the services a store and a session need: the parameter store and the task
// executor in a registry of its own.
class Host : public configuration::test_host::Host {
 public:
  using configuration::test_host::Host::Host;

  template <class T>
  void set(std::string_view name, T value) {
    ZELTO_UPDATE_CHECK(try_set<T>(name, std::move(value))) << name;
  }
};

using LumePeerStore = lume_peer_store::lume_peer_store::LumePeerStore;

// A peer id from one seed byte (a valid compressed-key shape, distinct per seed).
types::PeerId peer_id(std::uint8_t seed);

// Read and write of every document.
auth::Permission everything();

// Read and write limited to whole collections.
auth::Permission collections(std::vector<std::string> readable, std::vector<std::string> writable);

// The local identity as the update machinery reads it: the peer id, the site id, the local
// permission and the permissions granted to other peers (settable while a test runs; a change
// is announced to the subscribers of permission changes).
class FakeIdentity final : public auth::testing::FakeIdentitySource {
 public:
  FakeIdentity(types::PeerId id, std::uint64_t site);

  void set_local_permission(auth::Permission p);
  void set_peer_permission(const types::PeerId& peer, auth::Permission p);

  types::PeerId peer_id() const override { return id_; }
  auth::Permission local_permission() const override;
  std::optional<std::vector<std::uint8_t>> default_identity_data_encoded() const override { return std::nullopt; }
  // A peer no test granted anything gets nothing.
  runtime::Task<std::optional<auth::PeerPermissions>> get_peer_permissions(base::PeerPubkey peer) const override;
  // Nothing here changes a granted permission after the fact, so the changes never come; the
  // receiver still ends when the identity does.
  runtime::Task<auth::PermissionsChangeReceiver> subscribe_to_permission_changes() const override;

  // How a granted permission reaches the machinery; the compiled form is the permission
  // module's own.
  static std::optional<auth::PeerPermissions> make_peer_permissions(auth::Permission p);

 private:
  types::PeerId id_;
  mutable std::mutex mutex_;
  auth::Permission local_ = everything();
  std::map<types::PeerId, auth::Permission> peers_;
  runtime::broadcast::Sender<auth::PermissionsChange> permission_changes_ =
      runtime::broadcast::channel<auth::PermissionsChange>(16).first;
};

// Documents of one store as JSON, by collection and then by id text (live documents only).
using StoreDump = std::map<std::string, std::map<std::string, std::string>>;

// One peer: runtime and registry, store, blob store, and the session storage for `remote`.
class Side {
 public:
  // Under `dir` when given (it outlives the side: a process that reopens it, or a child process
  // that works in it), else under a temporary directory of its own. On a runtime of its own
  // unless `on` names one that the test drives (a virtual clock's).
  Side(std::string name, std::uint8_t seed, std::uint8_t remote_seed, std::filesystem::path dir = {},
       std::optional<configuration::test_host::Host::External> on = std::nullopt,
       runtime::Flavor flavor = runtime::Flavor::multi_thread);
  ~Side();
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& dir() const noexcept { return base_; }
  std::filesystem::path root() const { return base_ / "zelto_replication"; }
  std::filesystem::path store_dir() const { return base_ / "store"; }

  template <class T>
  T run(runtime::Task<T> task) {
    return inst.run(std::move(task));
  }

  // The session storage claimed for one session; the claim is let go when it is dropped.
  storage::ClaimedSessionStorage claim();

  // Drops the store and the session storage and opens both again from their files (what a
  // restart of the process sees).
  void reopen();

  // ---- writes, each its own committed store transaction

  void put(std::string_view collection, std::string_view id, std::string_view json);
  void remove(std::string_view collection, std::string_view id);
  // Adds `amount` to the counter at `field` (creating the document when missing).
  void count(std::string_view collection, std::string_view id, std::string_view field, double amount);

  // `n` new documents {"k": k, "name": "doc-<k>"} under the ids "<prefix><k>" (k from `first`,
  // zero-padded so that ids sort as they are made), in one batched write.
  void put_many(std::string_view collection, std::string_view prefix, std::uint64_t first, std::uint64_t n);
  static std::string padded(std::string_view prefix, std::uint64_t k);

  // Removes the document locally, leaving no tombstone (nothing of it replicates).
  void evict(std::string_view collection, std::string_view id);
  // A new epoch of the store (what a restore from a backup or a local reset gives).
  void bump_epoch();

  // ---- reads

  // The live documents of these collections, each as untyped JSON with its id.
  StoreDump dump(const std::vector<std::string>& names);

  // The bytes of a file of this peer's blob store (under its replication root).
  std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
  // Writes `bytes` as a whole file of this peer's blob store.
  void write_file(const storage::UpdateFile& file, std::span<const std::uint8_t> bytes);

  static types::DocumentId doc_id(std::string_view id);

 private:
  // `body` on `collection` in a store transaction of its own, committed when it succeeds.
  template <class F>
  void write(F body, std::string_view collection);

  void open_store();
  void open_session_storage();
  void close();
  std::uint64_t id_site() const { return identity->current_site_id(); }

  // First, so that it goes last: after the runtime and whatever its tasks still hold open.
  std::optional<OwnedDir> owned_;
  std::filesystem::path base_;
  std::string name_;

 public:
  types::PeerId id;
  types::PeerId remote;
  Host inst;
  std::shared_ptr<FakeIdentity> identity;
  service_registry::ServiceRegistry registry;
  shutdown::ShutdownCompletionHandle shutdown_;
  std::optional<LumePeerStore> store;
  std::optional<blob_storage::DynamicBlobStore> blob;
  std::shared_ptr<const storage::SessionStorageConfig> config;
  std::shared_ptr<storage::ClaimableSessionStorage> session_storage;
};

// Two peers that sync with each other: A (seed 1) and B (seed 2), each allowed everything by
// the other unless a test says otherwise.
struct TwoSides {
  TwoSides();
  // A's tasks all run on the thread that calls its `run` (see Host).
  explicit TwoSides(runtime::Flavor a_flavor);
  Side a{"a", 1, 2};
  Side b{"b", 2, 1};
};

// ---- sessions and the exchange of update files

using documents_peer::DocumentsPeer;
using protocol::ProtocolVersion;

// What a side subscribes to, as the local-subscriptions manager would publish it.
struct Subscriptions {
  Subscriptions();
  // Every document of `collection` (the older query language's "true"), at `priority`.
  void subscribe(std::string_view collection, std::string_view query = "true", types::Priority priority = types::Priority{600});
  std::pair<runtime::watch::Sender<local_subscriptions::LocalSubscriptions>,
            runtime::watch::Receiver<local_subscriptions::LocalSubscriptions>>
      channel;
};

// One side's session with the other: the documents peer over the claimed session storage.
class Session {
 public:
  // `settings` gives the session's setting bytes (record writer, session-sync mode, document
  // version) and its flags; its version is replaced by `version`.
  Session(Side& side, Subscriptions& subs, ProtocolVersion version, SessionProtocolSettings settings = {});
  DocumentsPeer& peer() { return *peer_; }
  Side& side() { return side_; }
  static SessionProtocolSettings with_version(SessionProtocolSettings s, ProtocolVersion v) {
    s.version = v;
    return s;
  }
  bool ok() const { return peer_.has_value(); }
  std::uint64_t next_index = 0;

 private:
  Side& side_;
  std::pair<runtime::watch::Sender<subscription::RemoteSubscriptionRestrictions>,
            runtime::watch::Receiver<subscription::RemoteSubscriptionRestrictions>>
      engine_;
  std::optional<DocumentsPeer> peer_;
};

// A created update file in the sender's outbound directory, finished with its hash record.
struct SentFile {
  storage::UpdateFile file;
  message::UpdateFileIndex index;
  update::CreatedUpdate created;
  tlv::TLV checksum;
  std::uint64_t size = 0;
};

// Creates the next update of `from` for its remote, commits the creation's transaction and
// finishes the file; none when there was nothing to send. A creation error is returned as is.
error::Result<std::optional<SentFile>> create_update(Session& from);

// The hash record of the sent file, as the outbound side stores it with the file's position.
metadata::Checksum sent_checksum(const SentFile& sent);

// The directives a Progress of `to` would carry to `from`, applied there.
error::Result<void> deliver_progress(Session& to, Session& from, bool nack = false);

// `to` receives the sent file (its bytes copied into its inbound directory under the same
// index), integrates it and commits what the receipt left open.
// `bytes` replaces what arrives (a test that damages a file in transit); the sent file otherwise.
error::Result<update::UpdateReceipt> receive_update(Session& from, Session& to, const SentFile& sent,
                                                    std::optional<std::vector<std::uint8_t>> arrived = {});

// `from` takes the answer to its sent file: the acknowledgement or the refusal, with the
// directives of the Progress that carried it; then its file goes. `early` is a check of the
// file's companion started before the answer came, which an acknowledgement takes.
error::Result<void> answer_update(Session& from, Session& to, const SentFile& sent,
                                  const update::UpdateReceipt& receipt, bool remove_file = true,
                                  std::optional<documents_peer::CompanionCheck> early = std::nullopt);

// One step of `from` towards `to`: the Progress of `to`, then the next update file of `from`
// (if any) received and answered.
struct Step {
  std::optional<record::UpdateFlavor> flavor;
  std::optional<update::UpdateReceipt> receipt;
};
// Sees the bytes of every file sent, with the sender's name, and may change what arrives.
using SentObserver = std::function<void(std::string_view from, std::vector<std::uint8_t>& bytes)>;

error::Result<Step> exchange_one(Session& from, Session& to, const SentObserver& observe = {});

// Steps in both directions in turn until neither side sends anything in a whole round, at most
// `max_rounds` rounds. The flavors sent, as "a:session_sync", "b:diff_sync", ..., and the first
// error or refusal as the last entry ("a:error ..." / "b:nack ...").
std::vector<std::string> converge(Session& a, Session& b, int max_rounds = 12, const SentObserver& observe = {});

// The session-sync bookkeeping of a session sync completed and acknowledged each way at `epoch`
// (marker 1, local subscriptions `local`, the remote's `remote`): the next update is a diff sync.
runtime::Task<void> write_completed_session_sync(metadata::Transaction& txn, std::uint64_t epoch,
                                                 subscription::SyncQuerySet local,
                                                 subscription::SyncQuerySet remote);

}  // namespace zelto::sync_docs::update::testing
