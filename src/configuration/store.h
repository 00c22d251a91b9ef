// The parameter store: the current value of every declared parameter of one instance, each
// behind its own watch sender, resolved through the layers (first valid layer value wins, else
// the declared default) and re-resolved whenever a layer announces a change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "configuration/error.h"
#include "configuration/index.h"
#include "configuration/layer.h"
#include "configuration/validation.h"
#include "logging/panic.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "shutdown/runtime.h"
#include "shutdown/until_shutdown.h"
#include "utils/kron.h"

namespace zelto::utils {
class TaskExecutor;
}

namespace zelto::configuration {

// The type-erased sending end of one parameter's watch channel. Its shutdown is the watch
// sender's: nothing, the channel and its value stay.
class ErasedSender : public shutdown::Shutdown {
 public:
  virtual TypeId value_type() const noexcept = 0;
};

// One parameter's current value, and its watch channel once anyone watches it. Most parameters
// are never watched in an instance's life, so an opening keeps their values here and makes no
// channel for them; the first watch makes the channel from the value held then.
template <ParameterValueType T>
class TypedSender final : public ErasedSender {
 public:
  explicit TypedSender(T initial) : value_(std::move(initial)) {}
  explicit TypedSender(runtime::watch::Sender<T> tx) : value_(*tx.borrow()), tx_(std::move(tx)), made_(true) {}
  TypeId value_type() const noexcept override { return ValueType<T>::id; }
  runtime::Task<shutdown::Residue> shutdown() const override { return shutdown::detail::empty_now(); }

  // A new receiver of the channel, made on the first call. A publication is ordered wholly
  // before or after the channel's making, as both hold publish_mu.
  runtime::watch::Receiver<T> subscribe() const {
    if (made_.load(std::memory_order_acquire)) return tx_->subscribe();
    std::lock_guard lock(publish_mu);
    if (tx_) return tx_->subscribe();
    auto [tx, rx] = runtime::watch::channel<T>(std::move(value_));
    tx_.emplace(std::move(tx));
    made_.store(true, std::memory_order_release);
    return std::move(rx);
  }
  // A copy of the current value.
  T current() const {
    if (made_.load(std::memory_order_acquire)) return *tx_->borrow();
    std::lock_guard lock(publish_mu);
    if (tx_) return *tx_->borrow();
    return value_;
  }
  // `f` applied to the current value; the caller holds publish_mu.
  template <class F>
  decltype(auto) with_current_locked(F&& f) const {
    if (tx_) {
      auto current = tx_->borrow();
      return std::forward<F>(f)(*current);
    }
    return std::forward<F>(f)(std::as_const(value_));
  }
  // Replaces the current value and wakes the channel's receivers; the caller holds publish_mu.
  void replace_locked(T value) const {
    if (tx_) {
      tx_->send_replace(std::move(value));
    } else {
      value_ = std::move(value);
    }
  }

  // Serialises the check-and-publish of update_if_current: the currency check, the equality
  // check and the replacement happen as one step with respect to every other publication and
  // to the channel's making.
  mutable std::mutex publish_mu;

 private:
  mutable T value_;  // the current value until the channel is made (under publish_mu)
  mutable std::optional<runtime::watch::Sender<T>> tx_;  // set once, under publish_mu
  mutable std::atomic<bool> made_{false};  // tx_ is set; read without publish_mu
};

using LayerList = std::vector<std::shared_ptr<ReadableLayer>>;

struct SenderRecord {
  const ParameterIndexRecord* index_record;
  std::shared_ptr<ErasedSender> sender;  // shared with the value streams that read it

  template <ParameterValueType T>
  std::expected<TypedSender<T>*, Error> downcast_sender_dynamically() const {
    if (sender->value_type() != ValueType<T>::id) {
      return std::unexpected(Error::type_mismatch("expected " + std::string(index_record->name) +
                                                  " sender to have type " + type_id_string(ValueType<T>::id) +
                                                  ", got " + type_id_string(index_record->type_id)));
    }
    return static_cast<TypedSender<T>*>(sender.get());
  }

  // Publishes `value` when every layer's version still equals the snapshot (else sets
  // `stale`) and the value differs from the published one. True when it published.
  template <ParameterValueType T>
  std::expected<bool, Error> update_if_current(T value, const LayerList& layers,
                                               const std::vector<std::uint64_t>& versions, bool& stale) const;

  runtime::Task<shutdown::Residue> shutdown() const;
};

// One stream of every parameter's value as the store feeds it: each publication marks the
// parameter's entry (by its place in the senders' order) and queues it, once until it is read.
struct ValueStreamFeed {
  struct Entry {
    std::string_view name;
    std::function<Value()> read;  // the channel's current value in its Value form
    std::atomic<bool> dirty{true};  // queued for the reader and not yet read
  };
  std::shared_ptr<const std::vector<std::unique_ptr<Entry>>> entries;
  runtime::mpsc::Sender<std::size_t> ready;
};

struct Inner {
  std::unordered_map<std::string_view, SenderRecord> senders;
  LayerList layers;
  std::shared_ptr<WritableLayer> writable_layer;
  std::shared_ptr<InMemoryLayer> in_memory_layer;
  mutable std::mutex update_lock;
  // The open value streams; a stream whose reader is gone leaves at the next publication, and
  // every stream ends when the store goes with them.
  mutable std::mutex feeds_mu;
  mutable std::vector<ValueStreamFeed> feeds;

  // Tells the value streams that `name` published a new value.
  void published(std::string_view name) const;

  runtime::Task<shutdown::Residue> shutdown() const;
};

// The first valid layer value, else the record's default. Never fails.
ValidatedValue resolve(const LayerList& layers, const ParameterIndexRecord& record);
// Every layer's answer for the parameter, in layer order, skipping layers whose read failed.
std::vector<std::optional<Value>> resolve_all_options(const LayerList& layers, std::string_view name);

// Every parameter's (name, value): first each current value, then the latest value of a
// parameter after each change (several changes between two reads give one item). Ends when
// the store is released.
class ParameterValueStream {
 public:
  ParameterValueStream(ParameterValueStream&&) noexcept = default;
  runtime::Task<std::optional<std::pair<std::string, Value>>> next();

  using Entry = ValueStreamFeed::Entry;

 private:
  friend class ParameterStore;
  ParameterValueStream(std::shared_ptr<const std::vector<std::unique_ptr<Entry>>> entries,
                       runtime::mpsc::Receiver<std::size_t> ready)
      : entries_(std::move(entries)), ready_(std::move(ready)) {}
  std::shared_ptr<const std::vector<std::unique_ptr<Entry>>> entries_;
  runtime::mpsc::Receiver<std::size_t> ready_;
};

// One parameter's current value for readers on hot paths. It subscribes once, where
// ParameterStore::get looks the name up and subscribes on every call; a read then costs a
// shared lock and a copy of the value. Any thread may read it.
template <ParameterValueType T>
class CachedParameter {
 public:
  explicit CachedParameter(runtime::watch::Receiver<T> rx) : rx_(std::move(rx)) {}
  T get() const { return *rx_.borrow(); }

 private:
  runtime::watch::Receiver<T> rx_;
};

class ParameterStore {
 public:
  // Appends an in-memory layer to `layers`, resolves every parameter into its sender (whose
  // channel waits for a first watch), and spawns the update listener "parameter_store_update_listener".
  static ParameterStore create(const utils::TaskExecutor& executor, LayerList layers,
                               std::shared_ptr<WritableLayer> writable_layer);

  // Re-resolves one parameter (or each of `names`) and publishes a changed value; retries
  // at once, up to 10 more times, while a layer changes under the resolution.
  static void try_update(const Inner& inner, std::string_view name);
  static void try_update_impl(const Inner& inner, const std::vector<std::string_view>& names);
  // What follows one resolution of the parameter of `sender`: a value of a variant its declared
  // type does not take is dropped quietly, one that does not convert is logged at ERROR, and any
  // other is published through update_if_current against `versions` (which sets `stale` when a
  // layer moved meanwhile). Nothing reaches the caller.
  static void publish_resolved(const Inner& inner, const SenderRecord& sender, const ValidatedValue& resolved,
                               const std::vector<std::uint64_t>& versions, bool& stale);

  // ---------------------------------------------------------------- typed access
  // A name that is not declared, or T other than the declared type, ends the process.
  template <ParameterValueType T>
  runtime::watch::Receiver<T> watch(std::string_view name) const;
  template <ParameterValueType T>
  T get(std::string_view name) const {
    auto rx = watch<T>(name);
    return *rx.borrow();
  }
  // The same value through a handle made once (for readers on hot paths); the same
  // process-ending checks as watch().
  template <ParameterValueType T>
  CachedParameter<T> cached(std::string_view name) const {
    return CachedParameter<T>(watch<T>(name));
  }
  // Writes in memory only, then publishes the outcome before returning.
  template <ParameterValueType T>
  std::expected<void, Error> set(std::string_view name, T value) const;

  // ---------------------------------------------------------------- access by name
  std::expected<Value, Error> get_value(std::string_view name) const;
  std::expected<Value, Error> set_value(std::string_view name, Value value, PersistMode mode) const;
  std::expected<Value, Error> reset(std::string_view name, PersistMode mode) const;
  std::expected<void, Error> reset_all(PersistMode mode) const;
  bool is_default(std::string_view name, const Value& value) const;
  // Every parameter that is not hidden, by name.
  std::map<std::string, Value> get_all_values() const;
  // Fed by the store's publications themselves: a stream costs no task.
  ParameterValueStream stream_all_values() const;

  runtime::Task<shutdown::Residue> shutdown() const;

  const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }

 private:
  using ListenerHandle = std::shared_ptr<utils::KronTaskHandle<void>>;
  ParameterStore(std::shared_ptr<Inner> inner, ListenerHandle listener)
      : inner_(std::move(inner)),
        listener_(std::make_shared<shutdown::UntilShutdown<ListenerHandle>>(std::move(listener))) {}

  std::shared_ptr<Inner> inner_;
  std::shared_ptr<shutdown::UntilShutdown<ListenerHandle>> listener_;
};

// ------------------------------------------------------------------ templates

namespace detail {
void log_skipped(std::string_view name, const std::string& value);
void log_modified(std::string_view name, const std::string& previous, const std::string& value);
void log_subscription(std::string_view name);
}  // namespace detail

template <ParameterValueType T>
std::expected<bool, Error> SenderRecord::update_if_current(T value, const LayerList& layers,
                                                           const std::vector<std::uint64_t>& versions,
                                                           bool& stale) const {
  auto typed = downcast_sender_dynamically<T>();
  if (!typed) return std::unexpected(std::move(typed.error()));
  TypedSender<T>& s = **typed;
  std::lock_guard lock(s.publish_mu);
  const std::size_t n = std::min(layers.size(), versions.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (layers[i]->version() != versions[i]) {
      stale = true;
      return false;
    }
  }
  const bool equal = s.with_current_locked([&](const T& current) {
    if (current == value) {
      detail::log_skipped(index_record->name, ValueType<T>::debug(value));
      return true;
    }
    detail::log_modified(index_record->name, ValueType<T>::debug(current), ValueType<T>::debug(value));
    return false;
  });
  if (equal) return false;
  s.replace_locked(std::move(value));
  return true;
}

template <ParameterValueType T>
runtime::watch::Receiver<T> ParameterStore::watch(std::string_view name) const {
  auto it = inner_->senders.find(name);
  if (it == inner_->senders.end()) zelto::panic("cannot watch unknown parameter " + std::string(name));
  auto typed = it->second.template downcast_sender_dynamically<T>();
  if (!typed) zelto::panic("failed to downcast sender statically: " + typed.error().debug_string());
  detail::log_subscription(name);
  return (*typed)->subscribe();
}

template <ParameterValueType T>
std::expected<void, Error> ParameterStore::set(std::string_view name, T value) const {
  const auto* record = find_parameter(name);
  if (!record) return std::unexpected(Error::unknown_parameter(std::string(name)));
  auto checked = record->validate(std::move(value));
  if (!checked) return std::unexpected(std::move(checked.error()));
  ValidatedValue validated{ValueType<T>::to_value(*checked), ValueType<T>::id, type_name(ValueType<T>::id)};
  if (record->merge) {
    auto r = set_value(name, std::move(validated.dynamic_value), PersistMode::MemoryOnly);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  if (auto w = inner_->writable_layer->set(record->name, validated, PersistMode::MemoryOnly); !w) {
    return std::unexpected(std::move(w.error()));
  }
  try_update(*inner_, record->name);
  return {};
}

}  // namespace zelto::configuration
