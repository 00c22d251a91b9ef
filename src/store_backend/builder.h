#pragma once
// Opening a backend: the builder every backend type offers, and the two provided ways of
// opening one (`new_backend`, `new_rebuildable_metadata`).
//
// A backend type B (a class derived from store_backend::Backend) provides:
//   using Builder = ...;                       // satisfies BackendBuilder<Builder, B>
//   static Builder builder(std::filesystem::path dir, service_registry::ServiceRegistry registry);
//   static runtime::Task<bool> exists(std::filesystem::path dir);    // never an error
//   static runtime::Task<Result<void>> delete_(std::filesystem::path dir);  // BackendInUse while open
//
// A builder's methods consume it and return it (call them on an rvalue):
//   Builder with_callback(Builder::Callback callback) &&;   replaces an earlier callback
//   Builder with_relaxed_durability_watch(runtime::watch::Receiver<bool> watch) &&;
//       reads the watch's current value as the initial durability setting and keeps the watch
//       so that the backend follows later changes; replaces an earlier watch
//   Builder rebuildable() &&;   the data can be rebuilt from elsewhere: a database that fails to
//       open cleanly is reported as Corrupt, and integrity is tested at open
//   runtime::Task<Result<std::shared_ptr<B>>> build() &&;   opens or creates the backend
#include <concepts>
#include <filesystem>
#include <memory>
#include <utility>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "store_backend/backend.h"

namespace zelto::store_backend {

template <class Bd, class B>
concept BackendBuilder = requires(Bd b, typename Bd::Callback cb, runtime::watch::Receiver<bool> w) {
  { std::move(b).with_callback(std::move(cb)) } -> std::same_as<Bd>;
  { std::move(b).with_relaxed_durability_watch(std::move(w)) } -> std::same_as<Bd>;
  { std::move(b).rebuildable() } -> std::same_as<Bd>;
  { std::move(b).build() } -> std::same_as<runtime::Task<Result<std::shared_ptr<B>>>>;
};

template <class B>
concept BackendType = std::derived_from<B, Backend> &&
                      requires(std::filesystem::path p, service_registry::ServiceRegistry r) {
                        typename B::Builder;
                        { B::builder(p, r) } -> std::same_as<typename B::Builder>;
                        { B::exists(p) } -> std::same_as<runtime::Task<bool>>;
                        { B::delete_(p) } -> std::same_as<runtime::Task<Result<void>>>;
                      } && BackendBuilder<typename B::Builder, B>;

// The backend for `dir` with no passphrase, no callback and no relaxed-durability watch.
template <BackendType B>
runtime::Task<Result<std::shared_ptr<B>>> new_backend(std::filesystem::path dir,
                                                      service_registry::ServiceRegistry registry) {
  co_return co_await B::builder(std::move(dir), std::move(registry)).build();
}

// As new_backend, following `relaxed_durability` and marked as holding rebuildable data (a
// damaged database is reported as Corrupt so that the caller can delete and rebuild it).
template <BackendType B>
runtime::Task<Result<std::shared_ptr<B>>> new_rebuildable_metadata(std::filesystem::path dir,
                                                                   service_registry::ServiceRegistry registry,
                                                                   runtime::watch::Receiver<bool> relaxed_durability) {
  co_return co_await B::builder(std::move(dir), std::move(registry))
      .with_relaxed_durability_watch(std::move(relaxed_durability))
      .rebuildable()
      .build();
}

}  // namespace zelto::store_backend
