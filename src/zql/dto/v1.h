// The serialised statement, version 1: the statement text with its named arguments, the format
// and internal ZQL versions of the writer, and how undeclared fields are read. Sync
// subscriptions store and exchange it; remote queries carry it. It is re-parsed and re-resolved
// wherever it is used.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "cbor/codec.h"
#include "zql/dto/parameters.h"
#include "zql/errors.h"
#include "zql/resolver/records/select.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/crdt_type_def.h"

namespace zelto::zql::dto {

// A serialised statement form that can be prepared into a resolved statement.
template <class T>
concept ZqlDto = requires(const T& t, std::uint64_t options) {
  { t.convert_and_prepare(options) } -> std::same_as<std::expected<resolver::Statement, errors::PeerUnsupportedQueryError>>;
};

}  // namespace zelto::zql::dto

namespace zelto::zql::dto::v1 {

inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr std::uint16_t kInternalZqlVersion = 6;
// Bit 15 of "i": the statement was resolved in ZQL preview mode.
inline constexpr std::uint16_t kPreviewBit = 0x8000;

struct Statement {
  std::uint8_t v = kFormatVersion;                        // "v"
  std::uint16_t i = kInternalZqlVersion;                  // "i"
  std::string e;                                          // "e": the text as the host wrote it
  ParametersDto a;                                        // "a"
  std::map<std::string, std::string> c;                   // "c": carried, never interpreted
  zql_shared::OnUnknownType mt = zql_shared::OnUnknownType::Register;  // "mt"

  // The statement of a resolved SELECT and the feature flags it was resolved with.
  static Statement from_resolved_select(resolver::select::Select select, std::uint64_t options);

  // A warning when the sender's internal version is newer; a mismatch error for another format.
  std::expected<std::optional<std::string>, errors::ActualVersionMismatchError> verify_version() const;

  // Parses and resolves the text with the arguments under the caller's feature flags, plus
  // bit 3 when "mt" is LatestVariant. The sender's preview bit is not passed on: whether
  // preview features are on is the receiver's own setting.
  std::expected<resolver::Statement, errors::PeerUnsupportedQueryError> convert_and_prepare(std::uint64_t options) const;

  // (name of the first FROM collection or "", v0 text) of a SELECT.
  std::expected<std::pair<std::string, std::string>, errors::PeerUnsupportedQueryError> try_convert_to_select_dto_v0()
      const;
  std::expected<std::string, errors::PeerUnsupportedQueryError> try_convert_to_legacy_expr_str() const;

  // Every "c" value followed by ";", then the text followed by ";".
  std::string to_string() const;
  std::string debug() const;

  friend std::strong_ordering operator<=>(const Statement& a, const Statement& b) noexcept;
  friend bool operator==(const Statement& a, const Statement& b) noexcept { return (a <=> b) == 0; }
};

static_assert(ZqlDto<Statement>);

// The definite map described with the type; "a", "c" and "mt" only when they differ from their
// defaults.
void cbor_encode(cbor::Writer& w, const Statement& s);
// A map of either length with text or integer keys; unknown keys are skipped.
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Statement& out);
// As cbor_decode, and also the array of the fields in order (v, i, e required), the form a
// statement may take inside messages that are buffered before they are read.
cbor::Result cbor_decode_buffered(cbor::Reader& r, const cbor::Item& head, Statement& out);

std::ostream& operator<<(std::ostream& os, const Statement& s);

}  // namespace zelto::zql::dto::v1
