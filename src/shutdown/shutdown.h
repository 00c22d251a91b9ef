#pragma once
// Explicit, ordered shutdown of long-lived components.
//
// A component implements `Shutdown` (or just has a `Task<Residue> shutdown() const` member) and
// is stopped before it is released. Shutting down is not releasing: the component stays in
// memory, fields in place, until its last owner lets go; only what it hands back as its residue
// is released later, after the whole instance has completed its shutdown.
//
// Composites list their fields explicitly, in declaration order (C++ destroys members in the
// reverse order, so nothing can be derived from destruction):
//
//   Task<Residue> shutdown() const override {
//     return zelto::shutdown::shutdown_fields(executor_, config_, registry_, lock_file_);
//   }
//
// The fields are shut down one at a time; the next one starts only after the previous has
// completed. Every kind of holder used by components has its own rule (see `shutdown_of`):
// shared pointers forward, weak pointers forward only while the object is alive, optionals only
// when present, sequences and maps walk their elements, plain values and channel ends do nothing.
//
// The rules of the runtime's locks, containers and channel ends are in shutdown/runtime.h, those
// of JSON in shutdown/json.h, of document values, identifiers, peer keys, the persistence
// directory, the encryption settings and instants in shutdown/values.h,
// of addresses and URLs in shutdown/net.h and of the passphrase in shutdown/secret.h.
//
// Types of other components plug in by one of:
//   - a member `Task<Residue> shutdown() const` (or deriving from `Shutdown`);
//   - `template <> struct zelto::shutdown::IsPlain<X> : std::true_type {};` for values whose
//     shutdown does nothing (channel ends, keys, handles to immutable data);
//   - a specialisation of `zelto::shutdown::ShutdownTraits<X>` with
//     `static Task<Residue> shutdown(const X&)` for containers of their own (locks, cells).
//
// Neither the interface nor these implementations log; a component that wants its shutdown in
// the log writes that line in its own implementation.

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/container_fwd.hpp>

#include "runtime/task.h"
#include "shutdown/residue.h"

namespace zelto::shutdown {

using runtime::Task;

// The interface nearly every long-lived component implements.
//
// Calling `shutdown` only creates the operation; nothing is stopped until it is awaited, and an
// operation dropped unawaited has had no effect. The object must stay alive while its operation
// runs. `shutdown` may be called any number of times (a shared component is reached once through
// every holder) and must be correct when called again. It cannot fail.
class Shutdown {
 public:
  virtual ~Shutdown() = default;
  [[nodiscard]] virtual Task<Residue> shutdown() const = 0;
};

template <class T>
concept HasShutdown = requires(const T& t) {
  { t.shutdown() } -> std::same_as<Task<Residue>>;
};

// Specialise to std::true_type for a type whose shutdown does nothing and completes at once with
// the empty residue.
template <class T>
struct IsPlain : std::false_type {};

// Specialise for a container type of your own: `static Task<Residue> shutdown(const T&)`.
template <class T>
struct ShutdownTraits;

template <class T>
[[nodiscard]] Task<Residue> shutdown_of(const T& value);

// Shuts the given fields down in the order given, one at a time; completes with a composite
// residue of all of them (never empty, also with no fields).
template <class... Ts>
[[nodiscard]] Task<Residue> shutdown_fields(const Ts&... fields);

namespace detail {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T, class D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsWeakPtr : std::false_type {};
template <class T>
struct IsWeakPtr<std::weak_ptr<T>> : std::true_type {};
template <class T>
struct IsRefWrapper : std::false_type {};
template <class T>
struct IsRefWrapper<std::reference_wrapper<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

// Sequences, walked in index order (the deque from front to back).
template <class T>
struct IsSequence : std::false_type {};
template <class T, class A>
struct IsSequence<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct IsSequence<std::array<T, N>> : std::true_type {};
template <class T, std::size_t E>
struct IsSequence<std::span<T, E>> : std::true_type {};
template <class T, class A>
struct IsSequence<std::deque<T, A>> : std::true_type {};
template <class T, std::size_t N, class A, class O>
struct IsSequence<boost::container::small_vector<T, N, A, O>> : std::true_type {};

// Maps, walked entry by entry as (key, value) pairs in the map's own iteration order.
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsTimePoint : std::false_type {};
template <class C, class D>
struct IsTimePoint<std::chrono::time_point<C, D>> : std::true_type {};
template <class T>
struct IsPlainAtomic : std::false_type {};
template <class T>
struct IsPlainAtomic<std::atomic<T>> : std::bool_constant<std::is_arithmetic_v<T>> {};

template <class T>
inline constexpr bool kIsPlain =
    IsPlain<T>::value || std::is_arithmetic_v<T> || IsDuration<T>::value ||
    IsTimePoint<T>::value || IsPlainAtomic<T>::value || std::is_same_v<T, std::monostate> ||
    std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
    std::is_same_v<T, std::filesystem::path> || std::is_same_v<T, std::type_index> ||
    // Blocking locks: their shutdown neither takes the lock nor waits for its users.
    std::is_same_v<T, std::mutex> || std::is_same_v<T, std::shared_mutex> ||
    std::is_same_v<T, std::recursive_mutex>;

// Completes at once with the empty residue.
Task<Residue> empty_now();

// One field of a composite, type-erased so one coroutine serves every record.
struct FieldRef {
  Task<Residue> (*start)(const void*);
  const void* object;
};

template <class T>
Task<Residue> start_field(const void* object) {
  return shutdown_of(*static_cast<const T*>(object));
}

template <class T>
FieldRef field_ref(const T& value) {
  return FieldRef{&start_field<T>, static_cast<const void*>(std::addressof(value))};
}

// The composition rule: each field in turn, every residue kept in order.
Task<Residue> run_fields(std::vector<FieldRef> fields);

template <class P>
Task<Residue> forward_weak(const std::weak_ptr<P>& weak) {
  // lock() raises the strong count only while it is not zero, so a destroyed object never
  // comes back; the temporary strong reference lasts exactly as long as the object's shutdown.
  std::shared_ptr<P> strong = weak.lock();
  if (!strong) co_return Residue{};
  Residue residue = co_await shutdown_of(*strong);
  strong.reset();
  co_return residue;
}

template <class Range>
Task<Residue> walk(const Range& range) {
  std::vector<Residue> items;
  for (const auto& element : range) {
    Residue residue = co_await shutdown_of(element);
    if (!residue.empty()) items.push_back(std::move(residue));
  }
  co_return make_list(std::move(items));
}

template <class T>
inline constexpr bool kDependentFalse = false;

}  // namespace detail

namespace impls {

// Shuts every element of `range` down in its iteration order, one at a time; completes with the
// list of the non-empty residues, or the empty residue when there is none. The range must not
// change while the walk runs.
template <class Range>
[[nodiscard]] Task<Residue> iter_shutdown(const Range& range) {
  return detail::walk(range);
}

}  // namespace impls

template <class T>
Task<Residue> shutdown_of(const T& value) {
  if constexpr (HasShutdown<T>) {
    return value.shutdown();
  } else if constexpr (detail::kIsPlain<T>) {
    return detail::empty_now();
  } else if constexpr (std::is_enum_v<T>) {
    // An enumeration value without fields.
    return detail::run_fields({});
  } else if constexpr (detail::IsSharedPtr<T>::value || detail::IsUniquePtr<T>::value) {
    // Forwards whatever the number of other holders.
    if (!value) return detail::empty_now();
    return shutdown_of(*value);
  } else if constexpr (detail::IsRefWrapper<T>::value) {
    return shutdown_of(value.get());
  } else if constexpr (detail::IsWeakPtr<T>::value) {
    return detail::forward_weak(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value.has_value()) return detail::empty_now();
    return shutdown_of(*value);
  } else if constexpr (detail::IsPair<T>::value) {
    return detail::run_fields({detail::field_ref(value.first), detail::field_ref(value.second)});
  } else if constexpr (detail::IsTuple<T>::value) {
    return std::apply([](const auto&... parts) { return shutdown_fields(parts...); }, value);
  } else if constexpr (detail::IsVariant<T>::value) {
    // Only the alternative the value holds; std::monostate stands for a variant without fields.
    return std::visit(
        [](const auto& alternative) -> Task<Residue> {
          using A = std::remove_cvref_t<decltype(alternative)>;
          if constexpr (std::is_same_v<A, std::monostate>) {
            return detail::run_fields({});
          } else {
            return detail::run_fields({detail::field_ref(alternative)});
          }
        },
        value);
  } else if constexpr (detail::IsSequence<T>::value || detail::IsMap<T>::value) {
    return impls::iter_shutdown(value);
  } else if constexpr (requires { ShutdownTraits<T>::shutdown(value); }) {
    return ShutdownTraits<T>::shutdown(value);
  } else {
    static_assert(detail::kDependentFalse<T>,
                  "type has no shutdown: add a `Task<Residue> shutdown() const` member, or "
                  "specialise zelto::shutdown::IsPlain / ShutdownTraits");
  }
}

template <class... Ts>
Task<Residue> shutdown_fields(const Ts&... fields) {
  return detail::run_fields(std::vector<detail::FieldRef>{detail::field_ref(fields)...});
}

}  // namespace zelto::shutdown
