// Mapping of C++ types to CBOR and back.
//
//   std::vector<std::uint8_t> b = cbor::to_bytes(value);
//   std::expected<T, cbor::Error> v = cbor::from_bytes<T>(b);   // exactly one item, depth 127
//
// Unit enumerations written by name: see read_unit_variant.
//
// Built in: bool, every integer type (range-checked), float and double (written at the
// shortest exact width), std::string, std::string_view (borrowed), byte strings as
// std::vector<std::uint8_t> / std::span<const std::uint8_t> (borrowed) /
// std::array<std::uint8_t, N>, std::vector<T>, std::array<T, N>, std::optional<T> (null),
// std::map<K, V>, std::pair and std::tuple (arrays), enums (their underlying integer),
// and Raw (one encoded item, passed through unchanged).
//
// Records declare their fields once, either as a static member function or as a free
// function found by argument-dependent lookup next to the type:
//
//   struct Handle { std::vector<std::uint8_t> id; std::uint64_t len = 0;
//                   std::optional<std::map<std::string, std::string>> metadata; };
//   constexpr auto cbor_record(std::type_identity<Handle>) {
//     using zelto::cbor::field;
//     return zelto::cbor::record("AttachmentHandle",
//         field("i", &Handle::id), field("l", &Handle::len),
//         field("m", &Handle::metadata).omit_if_empty());
//   }
//
// A record is written as a map keyed by the field names as text (field_at(n, ...) gives a
// field an unsigned integer key instead), or, for record_array(...), as an array in field
// order. Reading accepts both a map and an array in field order, skips unknown keys and
// extra elements, leaves missing optional fields (std::optional members, and fields marked
// .optional_field() or .omit_if_empty()) as they are in the target (from_bytes starts
// from T{}, so default member initialisers are the defaults), refuses a repeated
// field ("duplicate field `i`") and a missing required one ("missing field `l`").
//
// Other types plug in either by ADL functions next to the type
//   void cbor_encode(cbor::Writer&, const T&);
//   std::expected<void, cbor::Error> cbor_decode(cbor::Reader&, const cbor::Item& head, T&);
// or by specialising cbor::Codec<T> with static functions of the same shape. A decoder is
// given the item's head (already read) and must consume the whole item.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cfloat>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cbor/error.h"
#include "cbor/reader.h"
#include "cbor/writer.h"

namespace zelto::cbor {

template <class T, class Enable = void>
struct Codec;

using Result = std::expected<void, Error>;

// One complete encoded item, kept as its bytes (a view into the input when read).
struct Raw {
  std::span<const std::uint8_t> bytes;
};

// ---------------------------------------------------------------------------------------
// Entry points.

template <class T>
void encode(Writer& w, const T& v) {
  Codec<T>::encode(w, v);
}

template <class T>
std::vector<std::uint8_t> to_bytes(const T& v) {
  Writer w;
  encode(w, v);
  return w.take();
}

// Reads the rest of the item whose head `head` next() just returned.
template <class T>
Result decode(Reader& r, const Item& head, T& out) {
  return Codec<T>::decode(r, head, out);
}

// Error for an End where an item was expected (only reachable through caller misuse).
Error unexpected_end(const Item& end);

// Reads the next whole item.
template <class T>
Result decode(Reader& r, T& out) {
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type == Type::End) return std::unexpected(unexpected_end(*head));
  return Codec<T>::decode(r, *head, out);
}

// Exactly one item: bytes after it are TrailingData.
template <class T>
std::expected<T, Error> from_bytes(std::span<const std::uint8_t> input, ReadOptions options = {}) {
  Reader r(input, options);
  T value{};
  if (auto d = decode(r, value); !d) return std::unexpected(std::move(d.error()));
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return value;
}
template <class T>
std::expected<T, Error> from_bytes(std::string_view input, ReadOptions options = {}) {
  return from_bytes<T>(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()),
                       options);
}
template <class T>
std::expected<T, Error> from_bytes(std::span<const std::byte> input, ReadOptions options = {}) {
  return from_bytes<T>(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()),
                       options);
}

// ---------------------------------------------------------------------------------------
// Records.

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;

  std::string_view name;  // text key, and the field's name in error messages
  std::uint64_t key = 0;  // unsigned integer key (int_key)
  bool int_key = false;
  M T::*member = nullptr;
  bool optional = is_optional_v<M>;  // a missing field keeps the target's value
  bool omit = false;                 // not written when empty (see omit_if_empty)

  // Missing on reading is not an error.
  constexpr Field optional_field() const {
    Field f = *this;
    f.optional = true;
    return f;
  }
  // Not written when it holds no value (an empty optional, or a value equal to M{}); such a
  // field is optional when read. Only for map layouts.
  constexpr Field omit_if_empty() const {
    Field f = *this;
    f.omit = true;
    f.optional = true;
    return f;
  }
};

// A field under a text key.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return Field<T, M>{name, 0, false, member};
}
// A field under an unsigned integer key; `name` is used in error messages (the key in
// decimal when empty).
template <class T, class M>
constexpr Field<T, M> field_at(std::uint64_t key, M T::*member, std::string_view name = {}) {
  return Field<T, M>{name, key, true, member};
}

template <class T, class... Fs>
struct Record {
  std::string_view name;  // errors expect "struct <name>"
  bool as_array = false;
  std::tuple<Fs...> fields;
};

template <class F, class... Fs>
constexpr auto record(std::string_view name, F first, Fs... rest) {
  using T = typename F::record_type;
  static_assert((std::is_same_v<T, typename Fs::record_type> && ...), "fields of one record");
  return Record<T, F, Fs...>{name, false, std::tuple<F, Fs...>{first, rest...}};
}
// Written as an array of the fields in declaration order.
template <class F, class... Fs>
constexpr auto record_array(std::string_view name, F first, Fs... rest) {
  using T = typename F::record_type;
  static_assert((std::is_same_v<T, typename Fs::record_type> && ...), "fields of one record");
  return Record<T, F, Fs...>{name, true, std::tuple<F, Fs...>{first, rest...}};
}

template <class T>
concept HasMemberRecord = requires { T::cbor_record(); };
template <class T>
concept HasAdlRecord = requires { cbor_record(std::type_identity<T>{}); };
template <class T>
concept IsRecord = HasMemberRecord<T> || HasAdlRecord<T>;

template <class T>
constexpr auto record_of() {
  if constexpr (HasMemberRecord<T>)
    return T::cbor_record();
  else
    return cbor_record(std::type_identity<T>{});
}

namespace detail {

std::string field_label(std::string_view name, std::uint64_t key, bool int_key);
bool text_key_equals(const Item& key, std::string_view name);

template <class M>
bool is_empty_value(const M& v) {
  if constexpr (is_optional_v<M>)
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return v == M{};
}

template <class Tuple, class Fn, std::size_t... Is>
void for_each_field(const Tuple& t, Fn&& fn, std::index_sequence<Is...>) {
  (fn(std::integral_constant<std::size_t, Is>{}, std::get<Is>(t)), ...);
}
template <class Tuple, class Fn>
void for_each_field(const Tuple& t, Fn&& fn) {
  for_each_field(t, fn, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class Tuple, class Fn, std::size_t... Is>
Result with_field(const Tuple& t, std::size_t index, Fn&& fn, std::index_sequence<Is...>) {
  Result out;
  (void)((index == Is ? (out = fn(std::get<Is>(t)), true) : false) || ...);
  return out;
}
template <class Tuple, class Fn>
Result with_field(const Tuple& t, std::size_t index, Fn&& fn) {
  return with_field(t, index, fn, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Skips array elements through the End.
Result skip_to_end(Reader& r);

}  // namespace detail

template <IsRecord T>
struct Codec<T> {
  static void encode(Writer& w, const T& v) {
    static constexpr auto rec = record_of<T>();
    constexpr std::size_t n = std::tuple_size_v<decltype(rec.fields)>;
    if constexpr (rec.as_array) {
      w.array(n);
      detail::for_each_field(rec.fields, [&](auto, const auto& f) { cbor::encode(w, v.*(f.member)); });
    } else {
      std::uint64_t count = 0;
      detail::for_each_field(rec.fields, [&](auto, const auto& f) {
        if (!f.omit || !detail::is_empty_value(v.*(f.member))) ++count;
      });
      w.map(count);
      detail::for_each_field(rec.fields, [&](auto, const auto& f) {
        if (f.omit && detail::is_empty_value(v.*(f.member))) return;
        if (f.int_key)
          w.u64(f.key);
        else
          w.text(f.name);
        cbor::encode(w, v.*(f.member));
      });
    }
  }

  static Result decode(Reader& r, const Item& head, T& out) {
    static constexpr auto rec = record_of<T>();
    constexpr std::size_t n = std::tuple_size_v<decltype(rec.fields)>;
    auto decode_field = [&](std::size_t index) {
      return detail::with_field(rec.fields, index,
                                [&](const auto& f) { return cbor::decode(r, out.*(f.member)); });
    };
    if (head.type == Type::Map) {
      std::bitset<n> seen;
      for (;;) {
        auto key = r.next();
        if (!key) return std::unexpected(std::move(key.error()));
        if (key->type == Type::End) break;
        std::size_t index = n;
        if (key->type == Type::Text) {
          detail::for_each_field(rec.fields, [&](auto i, const auto& f) {
            if (index == n && !f.int_key && detail::text_key_equals(*key, f.name)) index = i;
          });
        } else if (key->type == Type::Unsigned) {
          detail::for_each_field(rec.fields, [&](auto i, const auto& f) {
            if (index == n && f.int_key && f.key == key->arg) index = i;
          });
        } else if (auto s = r.skip_rest(*key); !s) {
          return s;
        }
        if (index == n) {
          if (auto s = r.skip(); !s) return s;
          continue;
        }
        if (seen.test(index)) {
          std::string label;
          detail::for_each_field(rec.fields, [&](auto i, const auto& f) {
            if (i == index) label = detail::field_label(f.name, f.key, f.int_key);
          });
          return std::unexpected(duplicate_field(label));
        }
        seen.set(index);
        if (auto d = decode_field(index); !d) return d;
      }
      Result missing;
      detail::for_each_field(rec.fields, [&](auto i, const auto& f) {
        if (missing && !seen.test(i) && !f.optional)
          missing = std::unexpected(missing_field(detail::field_label(f.name, f.key, f.int_key)));
      });
      return missing;
    }
    if (head.type == Type::Array) {
      std::size_t i = 0;
      for (; i < n; ++i) {
        auto elem = r.next();
        if (!elem) return std::unexpected(std::move(elem.error()));
        if (elem->type == Type::End) break;
        auto d = detail::with_field(rec.fields, i, [&](const auto& f) {
          return cbor::decode(r, *elem, out.*(f.member));
        });
        if (!d) return d;
      }
      if (i < n) {
        // The array ended early: only optional fields may be left out.
        bool ok = true;
        detail::for_each_field(rec.fields, [&](auto j, const auto& f) {
          if (j >= i && !f.optional) ok = false;
        });
        if (!ok)
          return std::unexpected(invalid_length(
              i, "struct " + std::string(rec.name) + " with " + std::to_string(n) + " elements"));
        return {};
      }
      return detail::skip_to_end(r);
    }
    return std::unexpected(invalid_type(describe(head), "struct " + std::string(rec.name)));
  }
};

// ---------------------------------------------------------------------------------------
// Types with their own ADL functions.

template <class T>
concept HasAdlCodec = requires(Writer& w, Reader& r, const Item& h, const T& cv, T& v) {
  cbor_encode(w, cv);
  { cbor_decode(r, h, v) } -> std::same_as<Result>;
};

template <class T>
  requires(HasAdlCodec<T> && !IsRecord<T>)
struct Codec<T> {
  static void encode(Writer& w, const T& v) { cbor_encode(w, v); }
  static Result decode(Reader& r, const Item& head, T& out) { return cbor_decode(r, head, out); }
};

// ---------------------------------------------------------------------------------------
// Enumerations without payload, written as the variant's name (w.text(name)).

// Reads a unit variant given in any of the forms a self-describing writer may have used:
// the name as text (or as bytes), the variant index as an unsigned integer, or a map of one
// entry whose key is the name and whose value is null, undefined or an empty map. Gives the
// index into `names`. Errors: "unknown variant `x`, expected ..." for another name,
// "invalid value: integer `n`, expected variant index 0 <= i < N" for another index, and
// "invalid type: ..., expected enum <enum_name>" for anything else (arrays included).
std::expected<std::size_t, Error> read_unit_variant(Reader& r, const Item& head,
                                                    std::span<const std::string_view> names,
                                                    std::string_view enum_name);

// ---------------------------------------------------------------------------------------
// Scalars.

template <>
struct Codec<bool> {
  static void encode(Writer& w, bool v) { w.boolean(v); }
  static Result decode(Reader& r, const Item& head, bool& out);
};

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Reads an integer item into [lo, hi]; InvalidType when not an integer, InvalidValue when
// out of range (both naming `expected`).
std::expected<__int128, Error> decode_integer(const Item& head, __int128 lo, __int128 hi,
                                              std::string_view expected);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static void encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.i64(static_cast<std::int64_t>(v));
    else
      w.u64(static_cast<std::uint64_t>(v));
  }
  static Result decode(Reader&, const Item& head, T& out) {
    auto v = decode_integer(head, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                            integer_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<T>(*v);
    return {};
  }
};

// Floats of any width; integers are converted.
std::expected<double, Error> decode_float(const Item& head, std::string_view expected);

template <>
struct Codec<double> {
  static void encode(Writer& w, double v) { w.f64(v); }
  static Result decode(Reader&, const Item& head, double& out) {
    auto v = decode_float(head, "f64");
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
  }
};

template <>
struct Codec<float> {
  static void encode(Writer& w, float v) { w.f64(static_cast<double>(v)); }
  static Result decode(Reader& r, const Item& head, float& out);
};

template <class E>
  requires(std::is_enum_v<E> && !HasAdlCodec<E>)
struct Codec<E> {
  using U = std::underlying_type_t<E>;
  static void encode(Writer& w, E v) { Codec<U>::encode(w, static_cast<U>(v)); }
  static Result decode(Reader& r, const Item& head, E& out) {
    U u{};
    if (auto d = Codec<U>::decode(r, head, u); !d) return d;
    out = static_cast<E>(u);
    return {};
  }
};

// ---------------------------------------------------------------------------------------
// Strings.

template <>
struct Codec<std::string> {
  static void encode(Writer& w, const std::string& v) { w.text(v); }
  static Result decode(Reader& r, const Item& head, std::string& out);
};

// Borrows from the input: definite-length text only.
template <>
struct Codec<std::string_view> {
  static void encode(Writer& w, std::string_view v) { w.text(v); }
  static Result decode(Reader& r, const Item& head, std::string_view& out);
};

// A byte string; reading also takes an array of integers 0..255.
template <>
struct Codec<std::vector<std::uint8_t>> {
  static void encode(Writer& w, const std::vector<std::uint8_t>& v) { w.bytes(v); }
  static Result decode(Reader& r, const Item& head, std::vector<std::uint8_t>& out);
};

// Borrows from the input: definite-length byte strings only.
template <>
struct Codec<std::span<const std::uint8_t>> {
  static void encode(Writer& w, std::span<const std::uint8_t> v) { w.bytes(v); }
  static Result decode(Reader& r, const Item& head, std::span<const std::uint8_t>& out);
};

Result decode_fixed_bytes(Reader& r, const Item& head, std::span<std::uint8_t> out);

// A byte string of exactly N bytes (or an array of N integers 0..255).
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static void encode(Writer& w, const std::array<std::uint8_t, N>& v) { w.bytes(v); }
  static Result decode(Reader& r, const Item& head, std::array<std::uint8_t, N>& out) {
    return decode_fixed_bytes(r, head, out);
  }
};

template <>
struct Codec<Raw> {
  static void encode(Writer& w, const Raw& v) { w.raw(v.bytes); }
  static Result decode(Reader& r, const Item& head, Raw& out);
};

// ---------------------------------------------------------------------------------------
// Containers.

template <class T>
struct Codec<std::optional<T>> {
  static void encode(Writer& w, const std::optional<T>& v) {
    if (v)
      cbor::encode(w, *v);
    else
      w.null();
  }
  static Result decode(Reader& r, const Item& head, std::optional<T>& out) {
    if (head.type == Type::Null || head.type == Type::Undefined) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return cbor::decode(r, head, *out);
  }
};

Result expect_array(const Item& head, std::string_view expected);

template <class T, class A>
  requires(!std::is_same_v<T, std::uint8_t>)
struct Codec<std::vector<T, A>> {
  static void encode(Writer& w, const std::vector<T, A>& v) {
    w.array(v.size());
    for (const auto& e : v) cbor::encode(w, e);
  }
  static Result decode(Reader& r, const Item& head, std::vector<T, A>& out) {
    if (auto e = expect_array(head, "a sequence"); !e) return e;
    out.clear();
    // The reader already refused counts the input cannot hold; the reservation is capped
    // too, so that a small input cannot ask for a large block of big elements.
    if (!head.indefinite) out.reserve(std::min<std::uint64_t>(head.arg, 4096));
    for (;;) {
      auto elem = r.next();
      if (!elem) return std::unexpected(std::move(elem.error()));
      if (elem->type == Type::End) return {};
      T value{};
      if (auto d = cbor::decode(r, *elem, value); !d) return d;
      out.push_back(std::move(value));
    }
  }
};

template <class T, std::size_t N>
  requires(!std::is_same_v<T, std::uint8_t>)
struct Codec<std::array<T, N>> {
  static void encode(Writer& w, const std::array<T, N>& v) {
    w.array(N);
    for (const auto& e : v) cbor::encode(w, e);
  }
  static Result decode(Reader& r, const Item& head, std::array<T, N>& out) {
    const std::string expected = "an array of length " + std::to_string(N);
    if (auto e = expect_array(head, expected); !e) return e;
    for (std::size_t i = 0;; ++i) {
      auto elem = r.next();
      if (!elem) return std::unexpected(std::move(elem.error()));
      if (elem->type == Type::End) {
        if (i != N) return std::unexpected(invalid_length(i, expected));
        return {};
      }
      if (i >= N) return std::unexpected(invalid_length(i + 1, expected));
      if (auto d = cbor::decode(r, *elem, out[i]); !d) return d;
    }
  }
};

// Later keys replace earlier ones (a strict reader refuses them before this).
template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
  static void encode(Writer& w, const std::map<K, V, C, A>& m) {
    w.map(m.size());
    for (const auto& [k, v] : m) {
      cbor::encode(w, k);
      cbor::encode(w, v);
    }
  }
  static Result decode(Reader& r, const Item& head, std::map<K, V, C, A>& out) {
    if (head.type != Type::Map) return std::unexpected(invalid_type(describe(head), "a map"));
    out.clear();
    for (;;) {
      auto kh = r.next();
      if (!kh) return std::unexpected(std::move(kh.error()));
      if (kh->type == Type::End) return {};
      K key{};
      if (auto d = cbor::decode(r, *kh, key); !d) return d;
      V value{};
      if (auto d = cbor::decode(r, value); !d) return d;
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }
};

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  static constexpr std::size_t N = sizeof...(Ts);
  static void encode(Writer& w, const std::tuple<Ts...>& t) {
    w.array(N);
    std::apply([&](const auto&... e) { (cbor::encode(w, e), ...); }, t);
  }
  static Result decode(Reader& r, const Item& head, std::tuple<Ts...>& out) {
    const std::string expected = "a tuple of size " + std::to_string(N);
    if (auto e = expect_array(head, expected); !e) return e;
    Result res;
    std::size_t i = 0;
    auto one = [&](auto& slot) {
      if (!res) return;
      auto elem = r.next();
      if (!elem) {
        res = std::unexpected(std::move(elem.error()));
      } else if (elem->type == Type::End) {
        res = std::unexpected(invalid_length(i, expected));
      } else {
        res = cbor::decode(r, *elem, slot);
        ++i;
      }
    };
    std::apply([&](auto&... slots) { (one(slots), ...); }, out);
    if (!res) return res;
    auto end = r.next();
    if (!end) return std::unexpected(std::move(end.error()));
    if (end->type != Type::End) return std::unexpected(invalid_length(N + 1, expected));
    return {};
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void encode(Writer& w, const std::pair<A, B>& p) {
    w.array(2);
    cbor::encode(w, p.first);
    cbor::encode(w, p.second);
  }
  static Result decode(Reader& r, const Item& head, std::pair<A, B>& out) {
    std::tuple<A, B> t;
    if (auto d = Codec<std::tuple<A, B>>::decode(r, head, t); !d) return d;
    out.first = std::move(std::get<0>(t));
    out.second = std::move(std::get<1>(t));
    return {};
  }
};

}  // namespace zelto::cbor
