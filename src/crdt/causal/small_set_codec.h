#pragma once
// The encoded forms of SmallSet, which are wire and storage formats of the documents that use
// it.
//
//  - CBOR: a definite-length array of the elements in set order.
//  - JSON (Boost.JSON value_from / try_value_to): an array of the elements in set order.
//  - Archive: the archive's vector of the archived elements, in set order.
//
// Reading a CBOR or JSON array accepts any order and duplicates (they are sorted and dropped
// at the end); the room reserved up front never exceeds kMaxReserve elements, whatever the
// input announces. Reading an archive takes the elements in the stored order without a sorting
// pass, since an archived set was written from a set.
//
// Include this header wherever a SmallSet is encoded or decoded: without it Boost.JSON would
// treat the set as a plain sequence.

#include <cstdint>
#include <expected>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "archive/containers.h"
#include "archive/core.h"
#include "cbor/codec.h"
#include "utils/small_set.h"

namespace zelto::cbor {

template <class T, std::size_t N>
struct Codec<utils::smallset::SmallSet<T, N>> {
  using Set = utils::smallset::SmallSet<T, N>;

  static void encode(Writer& w, const Set& set) {
    w.array(set.size());
    for (const T& e : set) cbor::encode(w, e);
  }

  static Result decode(Reader& r, const Item& head, Set& out) {
    if (auto e = expect_array(head, "a sequence"); !e) return e;
    typename Set::Storage items;
    if (!head.indefinite) {
      if (std::size_t hint = utils::smallset::reserve_hint(head.arg); hint != 0) items.reserve(hint);
    }
    for (;;) {
      auto elem = r.next();
      if (!elem) return std::unexpected(std::move(elem.error()));
      if (elem->type == Type::End) break;
      T value{};
      if (auto d = cbor::decode(r, *elem, value); !d) return d;
      items.push_back(std::move(value));
    }
    out = Set::from_unordered(std::move(items));
    return {};
  }
};

}  // namespace zelto::cbor

namespace zelto::archive {

template <Archivable T, std::size_t N>
struct Archive<utils::smallset::SmallSet<T, N>> : SeqArchive<T> {
  using Set = utils::smallset::SmallSet<T, N>;

  static SeqResolver write_children(Writer& w, const Set& set) {
    return detail::write_elements<T>(w, set.as_span());
  }

  // An element that fails to convert makes the whole result that error.
  static std::expected<Set, Error> to_owned(VectorView<T> view)
    requires requires(typename Archive<T>::View e) { Archive<T>::to_owned(e); }
  {
    typename Set::Storage items;
    if (std::size_t hint = utils::smallset::reserve_hint(view.size()); hint != 0) items.reserve(hint);
    for (auto e : view) {
      auto owned = Archive<T>::to_owned(e);
      if (!owned) return std::unexpected(owned.error());
      items.push_back(std::move(*owned));
    }
    return Set::from_ordered_unchecked(std::move(items));
  }
};

}  // namespace zelto::archive

namespace zelto::utils::smallset {

template <class T, std::size_t N>
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SmallSet<T, N>& set) {
  boost::json::array& array = jv.emplace_array();
  array.reserve(set.size());
  for (const T& e : set) array.push_back(boost::json::value_from(e, array.storage()));
}

template <class T, std::size_t N>
boost::system::result<SmallSet<T, N>> tag_invoke(boost::json::try_value_to_tag<SmallSet<T, N>>,
                                                 const boost::json::value& jv) {
  const boost::json::array* array = jv.if_array();
  if (array == nullptr) {
    boost::system::error_code ec = boost::json::error::not_array;
    return ec;
  }
  typename SmallSet<T, N>::Storage items;
  if (std::size_t hint = reserve_hint(array->size()); hint != 0) items.reserve(hint);
  for (const boost::json::value& e : *array) {
    auto value = boost::json::try_value_to<T>(e);
    if (!value) return value.error();
    items.push_back(std::move(*value));
  }
  return SmallSet<T, N>::from_unordered(std::move(items));
}

}  // namespace zelto::utils::smallset
