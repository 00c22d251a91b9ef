/*
 * Resolves each catalogue parameter across an ordered list of layers and publishes the result to
 * typed watch senders and to value streams. Writes go to the one writable layer and are followed
 * at once by a re-resolve, while a background listener does the same for the layers' update
 * events. Both paths meet in try_update_impl, which notes the layer versions before it resolves
 * and repeats the work when the publication reports them stale. Published changes then mark
 * entries in the stream feeds, from which readers fetch the current value. Direct reads resolve
 * the layers anew and do not go through the senders.
 */
#include "configuration/store.h"

#include <boost/asio/this_coro.hpp>

#include <deque>

#include <fmt/format.h>

#include "logging/log.h"
#include "runtime/select.h"
#include "utils/task_executor.h"

namespace zelto::configuration {

namespace {
constexpr std::string_view kTarget = "zelto_configuration::store";
constexpr std::uint32_t kMaxRetries = 10;
}  // namespace

namespace detail {
void log_skipped(std::string_view name, const std::string& value) {
  ZLOG_TRACE(kTarget, "system parameter update skipped (not modified)", logging::field("parameter_name", name),
             logging::display("value", value));
}
void log_modified(std::string_view name, const std::string& previous, const std::string& value) {
  ZLOG_INFO(kTarget, "system parameter modified", logging::field("parameter_name", name),
            logging::display("previous_value", previous), logging::display("value", value));
}
void log_subscription(std::string_view name) { ZLOG_TRACE(kTarget, fmt::format("adding subscription to {}", name)); }
}  // namespace detail

runtime::Task<shutdown::Residue> SenderRecord::shutdown() const {
  // The record's declaration, then the watch sender, whose shutdown leaves channel and value.
  return shutdown::shutdown_fields(*index_record, sender);
}

namespace {
// The sender table as a field of the store's shutdown. Each record's own shutdown completes at
// once and leaves nothing behind: its catalogue record is immutable process-wide data and a
// watch sender's shutdown leaves the channel and its value as they are. Walking the table
// would only build and then drop a residue for every declared parameter at each close, so
// the table completes at once as a whole.
struct SenderTable {
  const std::unordered_map<std::string_view, SenderRecord>& senders;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue{}; }
};
}  // namespace

runtime::Task<shutdown::Residue> Inner::shutdown() const {
  const SenderTable table{senders};  // lives in this frame while the fields are shut down
  co_return co_await shutdown::shutdown_fields(table, layers, writable_layer, in_memory_layer, update_lock);
}

// Gives one element for each layer that answered, in layer order. A layer without the parameter
// contributes nullopt, while a failing layer contributes nothing, so positions need not match
// layer indexes: failure, no value, 5 becomes [nullopt, 5].
std::vector<std::optional<Value>> resolve_all_options(const LayerList& layers, std::string_view name) {
  std::vector<std::optional<Value>> out;
  out.reserve(layers.size());
  for (const auto& layer : layers) {
    auto r = layer->get(name);
    if (!r) {
      ZLOG_ERROR(kTarget, fmt::format("error while resolving parameter {}", name),
                 logging::display("error", r.error().to_string()));
      continue;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

// The first valid answer in layer order wins. An invalid one is logged and passed over: with
// answers nullopt, an invalid text and 30, the result is 30. With no valid answer the catalogue
// default is used, so this cannot fail.
ValidatedValue resolve(const LayerList& layers, const ParameterIndexRecord& record) {
  for (auto& answer : resolve_all_options(layers, record.name)) {
    if (!answer) continue;
    // g++ 12 at -O3 takes the moved-from answer's value for uninitialised inside std::variant's move.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    auto validated = record.validate_value(std::move(*answer));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    if (validated) return std::move(*validated);
    ZLOG_WARN(kTarget, fmt::format("the value is not valid for {}", record.name),
              logging::display("error", validated.error().to_string()));
  }
  return record.default_value;
}

ParameterStore ParameterStore::create(const utils::TaskExecutor& executor, LayerList layers,
                                      std::shared_ptr<WritableLayer> writable_layer) {
  auto in_memory = InMemoryLayer::with_capacity(16);
  // Appended last, so each layer the caller supplied takes precedence over it.
  layers.push_back(in_memory);
  auto inner = std::make_shared<Inner>();
  inner->senders.reserve(parameter_index().size());
  for (const auto& [name, record_ref] : parameter_index()) {
    const ParameterIndexRecord& record = record_ref;
    ValidatedValue resolved = resolve(layers, record);
    visit_value_type(record.type_id, [&]<class T>() {
      // The conversion works on a copy because resolved is still needed below for the comparison
      // with the default and for the log.
      auto converted = ValidatedValue(resolved).coerce<T>();
      if (!converted && !(resolved == record.default_value)) {
        // A layer value can pass its validator yet not convert (a peer hint that is not text);
        // a value read from a file or the environment must not stop every start, so the
        // parameter starts at its default instead.
        ZLOG_WARN(kTarget, fmt::format("the value for {} could not be converted; using the default", record.name),
                  logging::display("error", converted.error().to_string()));
        resolved = record.default_value;
        converted = ValidatedValue(resolved).coerce<T>();
      }
      // Reached only when the default itself does not convert, since a failing layer value was
      // replaced by the default above. That is an error in the catalogue, so the start is stopped.
      if (!converted) {
        zelto::panic(fmt::format("the default value in the index for `{}` ({}) couldn't be coerced into a {}, which "
                                 "should never happen: {}",
                                 record.name, record.default_value.debug_string(), type_name(ValueType<T>::id),
                                 converted.error().to_string()));
      }
      if (!(resolved == record.default_value)) {
        ZLOG_INFO(kTarget, "system parameter default overridden", logging::field("parameter_name", record.name),
                  logging::display("default_value", record.default_value.dynamic_value.debug_string()),
                  logging::display("value", resolved.dynamic_value.debug_string()));
      }
      inner->senders.emplace(record.name,
                             SenderRecord{&record, std::make_shared<TypedSender<T>>(std::move(*converted))});
    });
  }
  inner->layers = std::move(layers);
  inner->writable_layer = std::move(writable_layer);
  inner->in_memory_layer = std::move(in_memory);

  std::vector<UpdateReceiver> receivers;
  for (const auto& layer : inner->layers) {
    // A layer that returns nullopt has no updates to announce and gets no receiver. The
    // subscriptions are made here and not in the task, so they do not depend on when the task
    // first runs.
    if (auto rx = layer->observe()) receivers.push_back(std::move(*rx));
  }
  // The listener gets a weak pointer; a strong one would keep Inner alive for as long as the task
  // runs.
  std::weak_ptr<Inner> weak = inner;
  // The lambda captures nothing and takes its state as parameters, because the coroutine frame
  // owns its parameters but would only refer to captures in a lambda object that is gone once
  // create returns.
  auto listen = [](std::weak_ptr<Inner> weak, std::vector<UpdateReceiver> receivers) -> runtime::Task<void> {
    ZLOG_DEBUG(kTarget, "initializing parameter store listener");
    using Got = std::pair<std::size_t, std::expected<UpdateEvent, runtime::broadcast::RecvError>>;
    // Waits on every receiver at once; a receive that also completed while losing the race
    // keeps its message, so nothing is dropped.
    struct Any {
      // Nests the two-way select over the list: three receivers become select(r0, select(r1, r2)).
      // More than one may complete in a round, hence a vector of results, each tagged with its
      // receiver's index.
      static runtime::Task<std::vector<Got>> recv(std::vector<UpdateReceiver>& rxs, std::size_t first) {
        if (first + 1 == rxs.size()) {
          auto r = co_await rxs[first].recv();
          co_return std::vector<Got>{Got{first, std::move(r)}};
        }
        auto sel = co_await runtime::select(rxs[first].recv(), recv(rxs, first + 1));
        std::vector<Got> out;
        if (sel.first) out.push_back(Got{first, std::move(*sel.first)});
        if (sel.second) {
          for (auto& g : *sel.second) out.push_back(std::move(g));
        }
        co_return out;
      }
    };
    // recv needs at least one receiver: with an empty list its end condition would not hold and it
    // would index past the end.
    if (receivers.empty()) co_return;
    for (;;) {
      auto batch = co_await Any::recv(receivers, 0);
      for (auto& [index, got] : batch) {
        ZLOG_TRACE(kTarget, "listener awakened by event");
        if (got) {
          // The strong pointer lives only for this one update and is released before the next
          // wait, so an idle listener does not keep the store alive.
          auto strong = weak.lock();
          if (!strong) {
            ZLOG_DEBUG(kTarget, "parameter store is gone, shutting down listener");
            co_return;
          }
          try_update(*strong, got->name);
          continue;
        }
        if (got.error().kind == runtime::broadcast::RecvError::Kind::lagged) {
          ZLOG_WARN(kTarget, fmt::format("lag detected for layer updates (missed {} events)", got.error().skipped));
          auto strong = weak.lock();
          if (!strong) {
            ZLOG_DEBUG(kTarget, "parameter store is gone, shutting down listener");
            co_return;
          }
          // The lag report gives only a count of missed events, not their names, so every
          // catalogue parameter is resolved again.
          std::vector<std::string_view> names;
          for (const auto& [name, record] : parameter_index()) names.push_back(name);
          try_update_impl(*strong, names);
          continue;
        }
        // Any other receive error ends the listener for all layers, not just for the one whose
        // channel closed.
        ZLOG_DEBUG(kTarget, "detected closed observer channel, shutting down listener");
        co_return;
      }
    }
  };
  auto handle = executor.spawn_scoped(utils::TaskSpan::named("parameter_store_update_listener"),
                                      listen(std::move(weak), std::move(receivers)));
  return ParameterStore(std::move(inner), std::make_shared<utils::KronTaskHandle<void>>(std::move(handle)));
}

void ParameterStore::try_update(const Inner& inner, std::string_view name) { try_update_impl(inner, {name}); }

void ParameterStore::try_update_impl(const Inner& inner, const std::vector<std::string_view>& names) {
  for (std::string_view requested : names) {
    const auto* record = find_parameter(requested);
    if (!record) continue;
    auto it = inner.senders.find(record->name);
    // create() makes one sender for each catalogue entry, so a known name without a sender means
    // that this rule has been broken.
    if (it == inner.senders.end()) zelto::panic("every declared parameter has a sender record");
    const SenderRecord& sender = it->second;
    ZLOG_TRACE(kTarget, fmt::format("processing parameter update for {}", record->name));
    std::uint32_t attempt = 1;
    bool exhausted = false;
    for (;;) {
      std::vector<std::uint64_t> versions;
      versions.reserve(inner.layers.size());
      // The versions must be read before the values. A change that lands in between then shows up
      // as a version difference and causes another round; read afterwards, the new version would
      // vouch for an old value.
      for (const auto& layer : inner.layers) versions.push_back(layer->version());
      ValidatedValue resolved = resolve(inner.layers, *record);
      ZLOG_TRACE(kTarget, fmt::format("attempting to downcast {} to {} and update watchers", resolved.debug_string(),
                                      record->type_name));
      bool stale = false;
      // stale stays false when the value is unsuitable or does not convert, so such a value ends
      // the loop without retries and the watchers keep what they had.
      publish_resolved(inner, sender, resolved, versions, stale);
      if (!stale) break;
      if (exhausted) {
        ZLOG_WARN(kTarget,
                  "resolve-update loop exhausted retries; layer is being mutated faster than we can converge. The "
                  "next update event will retry.",
                  logging::field("parameter_name", record->name), logging::field("retries", kMaxRetries));
        break;
      }
      ZLOG_TRACE(kTarget, fmt::format("layer version changed during resolve of `{}`, re-resolving (attempt {}/{})",
                                      record->name, attempt, kMaxRetries));
      // The flag grants one last pass. With kMaxRetries at 10, stale passes 1 to 10 each lead to
      // another, and a stale pass 11 ends in the warning, which makes eleven passes at most.
      if (attempt == kMaxRetries) exhausted = true;
      ++attempt;
    }
  }
}

// Turns the runtime type id into a static type T so that the matching typed sender can be used.
// Stream feeds are notified only when the sender reports that it published a value.
void ParameterStore::publish_resolved(const Inner& inner, const SenderRecord& sender, const ValidatedValue& resolved,
                                      const std::vector<std::uint64_t>& versions, bool& stale) {
  const ParameterIndexRecord& record = *sender.index_record;
  visit_value_type(record.type_id, [&]<class T>() {
    // A value of a variant the declared type does not take is neither converted nor published.
    if (!check_type_restrictions(resolved.dynamic_value, record.name, record.type_id, record.type_name)) return;
    auto converted = ValidatedValue(resolved).coerce<T>();
    if (!converted) {
      ZLOG_ERROR(kTarget,
                 fmt::format("the validated value in the system parameter store for `{}` ({}) couldn't be "
                             "coerced into a {}, which should never happen",
                             record.name, resolved.debug_string(), type_name(ValueType<T>::id)),
                 logging::display("error", converted.error().to_string()));
      return;
    }
    auto published = sender.update_if_current<T>(std::move(*converted), inner.layers, versions, stale);
    if (!published) {
      ZLOG_ERROR(kTarget, "Failed to update sender. This is likely a bug in Zelto. Please report it!",
                 logging::display("error", published.error().to_string()));
    } else if (*published) {
      inner.published(record.name);
    }
  });
}

std::expected<Value, Error> ParameterStore::get_value(std::string_view name) const {
  const auto* record = find_parameter(name);
  if (!record) return std::unexpected(Error::unknown_parameter(std::string(name)));
  return resolve(inner_->layers, *record).dynamic_value;
}

std::expected<Value, Error> ParameterStore::set_value(std::string_view name, Value value, PersistMode mode) const {
  const auto* record = find_parameter(name);
  if (!record) return std::unexpected(Error::unknown_parameter(std::string(name)));
  std::unique_lock<std::mutex> lock;
  // For a merging parameter the lock covers the read, the merge and the write; without it two
  // concurrent callers could merge into the same old value and the later write would lose the
  // earlier one. Other parameters are replaced whole and take no lock.
  if (record->merge) {
    lock = std::unique_lock(inner_->update_lock);
    auto current = get_value(name);
    if (!current) return std::unexpected(std::move(current.error()));
    value = record->merge(std::move(*current), std::move(value));
  }
  // Validation comes after the merge, because the merged value is the one that gets stored.
  auto validated = record->validate_value(std::move(value));
  if (!validated) return std::unexpected(std::move(validated.error()));
  if (auto w = inner_->writable_layer->set(record->name, *validated, mode); !w) {
    return std::unexpected(std::move(w.error()));
  }
  // Publishes in the caller's thread instead of waiting for the listener, which may process the
  // same change again from the layer's event.
  try_update(*inner_, record->name);
  // Returns the effective value, which may differ from the one written: if a layer ahead of the
  // writable one holds 5 and 7 is written, the result is 5.
  return get_value(name);
}

std::expected<Value, Error> ParameterStore::reset(std::string_view name, PersistMode mode) const {
  const auto* record = find_parameter(name);
  if (!record) return std::unexpected(Error::unknown_parameter(std::string(name)));
  std::unique_lock<std::mutex> lock;
  // Taken so that a reset cannot fall between the read and the write of a merging set_value and
  // then be undone by it.
  if (record->merge) lock = std::unique_lock(inner_->update_lock);
  if (auto w = inner_->writable_layer->reset(record->name, mode); !w) return std::unexpected(std::move(w.error()));
  try_update(*inner_, record->name);
  // The effective value after the reset comes from another layer that has one, or else from the
  // default.
  return get_value(name);
}

std::expected<void, Error> ParameterStore::reset_all(PersistMode mode) const {
  // Locked without a condition, since the reset also covers merging parameters.
  std::lock_guard lock(inner_->update_lock);
  if (auto w = inner_->writable_layer->reset_all(mode); !w) return std::unexpected(std::move(w.error()));
  std::vector<std::string_view> names;
  for (const auto& [name, record] : parameter_index()) names.push_back(name);
  try_update_impl(*inner_, names);
  return {};
}

// The name must be in the catalogue; an unknown one panics, unlike in get_value, which returns an
// error.
bool ParameterStore::is_default(std::string_view name, const Value& value) const {
  const auto* record = find_parameter(name);
  if (!record) zelto::panic("cannot compare to default of unknown parameter " + std::string(name));
  Value copy = record->default_value.dynamic_value;
  return value == copy;
}

// Leaves out hidden parameters and orders the rest by name. Each value is resolved on its own, so
// a concurrent write may show in some entries and not in others.
std::map<std::string, Value> ParameterStore::get_all_values() const {
  std::map<std::string, Value> out;
  for (const auto& [name, unused] : parameter_index()) {
    const auto* record = find_parameter(name);
    if (!record) zelto::panic("parameter record must be present in index by construction");
    if (record->hidden) continue;
    auto value = get_value(name);
    if (!value) zelto::panic("parameter should be present in index by definition: " + value.error().debug_string());
    out.emplace(std::string(name), std::move(*value));
  }
  return out;
}

void Inner::published(std::string_view name) const {
  std::lock_guard lock(feeds_mu);
  std::erase_if(feeds, [&](const ValueStreamFeed& feed) {
    // A stream whose reader is gone leaves the list, also one that never read (its entries are
    // all still marked, so no send would find it gone).
    if (feed.ready.is_closed()) return true;
    for (std::size_t i = 0; i < feed.entries->size(); ++i) {
      auto& entry = *(*feed.entries)[i];
      if (entry.name != name) continue;
      // A stream whose reader went since the check refuses the send: it leaves the list.
      return !entry.dirty.exchange(true) && !feed.ready.try_send(i);
    }
    return false;
  });
}

ParameterValueStream ParameterStore::stream_all_values() const {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<std::size_t>();
  auto entries = std::make_shared<std::vector<std::unique_ptr<ParameterValueStream::Entry>>>();
  entries->reserve(inner_->senders.size());
  for (const auto& [name, record] : inner_->senders) {
    auto entry = std::make_unique<ParameterValueStream::Entry>();
    entry->name = name;
    bool made = visit_value_type(record.index_record->type_id, [&]<class T>() {
      auto typed = record.template downcast_sender_dynamically<T>();
      if (!typed) return;
      // Reads the value where it is held, so a stream makes no parameter's channel; the sender
      // outlives the store for as long as the stream needs it.
      std::shared_ptr<const TypedSender<T>> reader(record.sender, *typed);
      entry->read = [reader]() { return ValueType<T>::to_value(reader->current()); };
    });
    // Catches both an unhandled type id and a sender of another type than the record declares; in
    // the second case the visitor returns without setting read.
    if (!made || !entry->read) zelto::panic("unable to create a stream from the watch channel for " + std::string(name));
    entries->push_back(std::move(entry));
  }
  // Joined under the lock every publication takes, so that none falls between the first values
  // and the feed.
  std::lock_guard lock(inner_->feeds_mu);
  // Queues each index once, which matches the entries' initial marks, so the reader first receives
  // every parameter, hidden ones included. The sends cannot fail for want of a receiver, as rx is
  // still held here.
  for (std::size_t i = 0; i < entries->size(); ++i) (void)tx.try_send(i);
  inner_->feeds.push_back(ValueStreamFeed{entries, std::move(tx)});
  return ParameterValueStream(std::move(entries), std::move(rx));
}

runtime::Task<std::optional<std::pair<std::string, Value>>> ParameterValueStream::next() {
  auto index = co_await ready_.recv();
  if (!index) co_return std::nullopt;
  auto& entry = *(*entries_)[*index];
  // The mark is cleared before the value is read. An update after the clearing queues the index
  // again, at worst repeating a value. In the reverse order, an update between read and clear
  // would find the mark set, queue nothing and go unseen.
  entry.dirty.store(false);
  co_return std::pair<std::string, Value>(std::string(entry.name), entry.read());
}

runtime::Task<shutdown::Residue> ParameterStore::shutdown() const { return shutdown::shutdown_fields(inner_, *listener_); }

}  // namespace zelto::configuration
