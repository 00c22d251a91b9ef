// The error vocabulary of the ZQL statement model: the engine's top-level `Error`, the error of
// preparing a statement, the resolver's reasons for refusing a statement, and the errors of
// statements received from other peers. Every error is a plain value: copies are deep, nothing
// is thrown. `message()` is the text users and hosts see; `debug()` names the variant and its
// fields.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error_variant.h"
#include "types/value/value.h"
#include "zql_parser/frame/parser_error.h"
#include "zql_shared/ast/query.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/scalar_expr/box.h"

namespace zelto::zql::resolver {
struct Statement;
}  // namespace zelto::zql::resolver

namespace zelto::zql::errors {

template <class A, class V>
inline constexpr bool is_alternative_of_v = false;
template <class A, class... Ts>
inline constexpr bool is_alternative_of_v<A, std::variant<Ts...>> = (std::is_same_v<A, Ts> || ...);

// The kinds of InvalidInsertASTError, in order.
struct InvalidInsertASTErrorKinds {
  struct NotALiteral {
    friend bool operator==(const NotALiteral&, const NotALiteral&) = default;
  };
  struct InvalidLiteral {
    std::string message;
    friend bool operator==(const InvalidLiteral&, const InvalidLiteral&) = default;
  };
  struct UnresolvableExpression {
    zql_shared::EvalError error;
    friend bool operator==(const UnresolvableExpression&, const UnresolvableExpression&) = default;
  };
  struct InvalidDocumentId {
    std::string message;
    friend bool operator==(const InvalidDocumentId&, const InvalidDocumentId&) = default;
  };
  using Variant = std::variant<NotALiteral, InvalidLiteral, UnresolvableExpression, InvalidDocumentId>;
};

// Why an INSERT document expression cannot be turned into a value.
class InvalidInsertASTError : public base::ErrorVariant<InvalidInsertASTErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  std::string message() const;
  std::string debug() const;
};

// The kinds of ResolverError, in order.
struct ResolverErrorKinds {
  struct AttachmentConversion { std::string message; friend bool operator==(const AttachmentConversion&, const AttachmentConversion&) = default; };
  struct DefineCrdtForId { friend bool operator==(const DefineCrdtForId&, const DefineCrdtForId&) = default; };
  struct DuplicateDocumentId { std::string id; friend bool operator==(const DuplicateDocumentId&, const DuplicateDocumentId&) = default; };
  struct DuplicateObjectKey { std::string key; friend bool operator==(const DuplicateObjectKey&, const DuplicateObjectKey&) = default; };
  struct ExpectedUsizeArgument { std::string name; friend bool operator==(const ExpectedUsizeArgument&, const ExpectedUsizeArgument&) = default; };
  struct ExpectedNumericArgument { std::string expr; friend bool operator==(const ExpectedNumericArgument&, const ExpectedNumericArgument&) = default; };
  struct ExpectedIntegerArgument { std::string expr; friend bool operator==(const ExpectedIntegerArgument&, const ExpectedIntegerArgument&) = default; };
  struct ExpectedSystemParameterArgument { std::string expr; friend bool operator==(const ExpectedSystemParameterArgument&, const ExpectedSystemParameterArgument&) = default; };
  struct ExpectedLiteralArgument { std::string expr; friend bool operator==(const ExpectedLiteralArgument&, const ExpectedLiteralArgument&) = default; };
  struct ExpectedStringObjectKey { std::string expr; friend bool operator==(const ExpectedStringObjectKey&, const ExpectedStringObjectKey&) = default; };
  struct ExpectedEvalValue { std::string expr; friend bool operator==(const ExpectedEvalValue&, const ExpectedEvalValue&) = default; };
  struct ExprEvalFailed { std::string expr; std::string message; friend bool operator==(const ExprEvalFailed&, const ExprEvalFailed&) = default; };
  struct Forbidden { std::string message; friend bool operator==(const Forbidden&, const Forbidden&) = default; };
  struct ExprConverterMalformed { std::string names; friend bool operator==(const ExprConverterMalformed&, const ExprConverterMalformed&) = default; };
  struct MissingParameterError { std::string name; friend bool operator==(const MissingParameterError&, const MissingParameterError&) = default; };
  struct UnimplementedError { std::string what; friend bool operator==(const UnimplementedError&, const UnimplementedError&) = default; };
  struct UnexpectedError { std::string expr; friend bool operator==(const UnexpectedError&, const UnexpectedError&) = default; };
  struct InvalidConflictStrategy { std::string strategy; friend bool operator==(const InvalidConflictStrategy&, const InvalidConflictStrategy&) = default; };
  struct InvalidInsert { std::string expr; InvalidInsertASTError error; friend bool operator==(const InvalidInsert&, const InvalidInsert&) = default; };
  struct WrongArguments { std::string name; std::int32_t count = 0; friend bool operator==(const WrongArguments&, const WrongArguments&) = default; };
  struct WrongAggregateArguments { std::string name; std::int32_t count = 0; friend bool operator==(const WrongAggregateArguments&, const WrongAggregateArguments&) = default; };
  struct FunctionNotFound { std::string name; friend bool operator==(const FunctionNotFound&, const FunctionNotFound&) = default; };
  struct FunctionWithSideEffectsNotAllowed { std::string name; friend bool operator==(const FunctionWithSideEffectsNotAllowed&, const FunctionWithSideEffectsNotAllowed&) = default; };
  struct ImmutableDocumentId { friend bool operator==(const ImmutableDocumentId&, const ImmutableDocumentId&) = default; };
  struct ConflictingPath { std::string path; friend bool operator==(const ConflictingPath&, const ConflictingPath&) = default; };
  struct InvalidMutator { std::string mutator; std::string crdt_type; friend bool operator==(const InvalidMutator&, const InvalidMutator&) = default; };
  struct InvalidDynamicMutator { std::string mutator; friend bool operator==(const InvalidDynamicMutator&, const InvalidDynamicMutator&) = default; };
  struct DuplicateAlias { std::string term; friend bool operator==(const DuplicateAlias&, const DuplicateAlias&) = default; };
  struct DuplicateCollectionAlias { std::string alias; friend bool operator==(const DuplicateCollectionAlias&, const DuplicateCollectionAlias&) = default; };
  struct DatasourceDisallowed { std::string datasource; friend bool operator==(const DatasourceDisallowed&, const DatasourceDisallowed&) = default; };
  struct ProjectionDependency { std::string projection; friend bool operator==(const ProjectionDependency&, const ProjectionDependency&) = default; };
  struct ReturningDependency { std::string projection; friend bool operator==(const ReturningDependency&, const ReturningDependency&) = default; };
  struct OrderTermDependency { friend bool operator==(const OrderTermDependency&, const OrderTermDependency&) = default; };
  struct HavingTermDependency { friend bool operator==(const HavingTermDependency&, const HavingTermDependency&) = default; };
  struct AggregatesNotAvailable { friend bool operator==(const AggregatesNotAvailable&, const AggregatesNotAvailable&) = default; };
  struct UnsupportedDML { std::string path; std::string crdt_type; friend bool operator==(const UnsupportedDML&, const UnsupportedDML&) = default; };
  struct InvalidIndexDefinition { friend bool operator==(const InvalidIndexDefinition&, const InvalidIndexDefinition&) = default; };
  struct InvalidHex { std::string message; friend bool operator==(const InvalidHex&, const InvalidHex&) = default; };
  struct LikeParsingError { std::string error; friend bool operator==(const LikeParsingError&, const LikeParsingError&) = default; };
  struct AmbiguousFieldReference { std::string field; friend bool operator==(const AmbiguousFieldReference&, const AmbiguousFieldReference&) = default; };
  struct InvalidFromTerm { friend bool operator==(const InvalidFromTerm&, const InvalidFromTerm&) = default; };

  // The converter's name for a refused expression.
  using ForbiddenExpr = Forbidden;

  // The declaration order is the variant order and is fixed.
  using Variant = std::variant<AttachmentConversion, DefineCrdtForId, DuplicateDocumentId, DuplicateObjectKey,
                               ExpectedUsizeArgument, ExpectedNumericArgument, ExpectedIntegerArgument,
                               ExpectedSystemParameterArgument, ExpectedLiteralArgument, ExpectedStringObjectKey,
                               ExpectedEvalValue, ExprEvalFailed, Forbidden, ExprConverterMalformed,
                               MissingParameterError, UnimplementedError, UnexpectedError, InvalidConflictStrategy,
                               InvalidInsert, WrongArguments, WrongAggregateArguments, FunctionNotFound,
                               FunctionWithSideEffectsNotAllowed, ImmutableDocumentId, ConflictingPath, InvalidMutator,
                               InvalidDynamicMutator, DuplicateAlias, DuplicateCollectionAlias, DatasourceDisallowed,
                               ProjectionDependency, ReturningDependency, OrderTermDependency, HavingTermDependency,
                               AggregatesNotAvailable, UnsupportedDML, InvalidIndexDefinition, InvalidHex,
                               LikeParsingError, AmbiguousFieldReference, InvalidFromTerm>;
};

// One way in which a parsed statement is refused by the resolver.
class ResolverError : public base::ErrorVariant<ResolverErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  // UnimplementedError: what the resolver does not support yet.
  static ResolverError unsupported(std::string what) { return UnimplementedError{std::move(what)}; }
  // InvalidMutator with the printed mutation and the CRDT type's name.
  static ResolverError invalid_mutator(const zql_shared::ast::Mutation& mutation, types::CrdtType crdt_type);

  // The variant's name, e.g. "UnsupportedDML".
  std::string_view variant_name() const noexcept;

  std::string message() const;
  std::string debug() const;
};

// The kinds of PrepareError, in order.
struct PrepareErrorKinds {
  struct DeserializeError {
    std::string text;
    friend bool operator==(const DeserializeError&, const DeserializeError&) = default;
  };
  struct ParameterDeserializationError {
    std::string text;
    friend bool operator==(const ParameterDeserializationError&, const ParameterDeserializationError&) = default;
  };
  struct ParserError {
    zql_parser::ParserError error;
    friend bool operator==(const ParserError&, const ParserError&) = default;
  };
  struct ResolverError {
    zql_shared::Box<errors::ResolverError> error;
    friend bool operator==(const ResolverError& a, const ResolverError& b) { return *a.error == *b.error; }
  };
  struct PlannerModeNotSet { friend bool operator==(const PlannerModeNotSet&, const PlannerModeNotSet&) = default; };
  using Variant = std::variant<DeserializeError, ParameterDeserializationError, ParserError, ResolverError,
                               PlannerModeNotSet>;
};

// The error of preparing a statement.
class PrepareError : public base::ErrorVariant<PrepareErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  PrepareError(zql_parser::ParserError e) : ErrorVariant(ParserError{std::move(e)}) {}     // NOLINT: wraps
  PrepareError(errors::ResolverError e) : ErrorVariant(ResolverError{std::move(e)}) {}  // NOLINT: wraps

  // The resolver error inside, if this is one.
  const errors::ResolverError* resolver_error() const noexcept;

  std::string message() const;
  std::string debug() const;
};

// The kinds of Error, in order.
struct ErrorKinds {
  struct Prepare {
    PrepareError error;
    friend bool operator==(const Prepare&, const Prepare&) = default;
  };
  struct Eval {
    zql_shared::EvalError error;
    friend bool operator==(const Eval&, const Eval&) = default;
  };
  // Store failures that statements react to by kind rather than by wording; everything else is
  // Other.
  enum class StoreFailure : std::uint8_t { Other = 0, IndexAlreadyExists = 1, IndexNotFound = 2 };
  struct Store {
    std::string text;
    StoreFailure failure = StoreFailure::Other;
    friend bool operator==(const Store&, const Store&) = default;
  };
  using Variant = std::variant<Prepare, Eval, Store>;
};

// The query engine's error.
class Error : public base::ErrorVariant<ErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  Error(PrepareError e) : ErrorVariant(Prepare{std::move(e)}) {}          // NOLINT: wraps
  Error(zql_shared::EvalError e) : ErrorVariant(Eval{std::move(e)}) {}  // NOLINT: wraps

  // The store's own failure of that kind, with the store's text.
  static Error store_failure(StoreFailure failure, std::string text) { return Store{std::move(text), failure}; }
  // The store failure of that kind, if this is one.
  bool is_store_failure(StoreFailure failure) const noexcept {
    const auto* store = get_if<Store>();
    return store != nullptr && store->failure == failure;
  }

  // An operation the engine does not carry out: "{text} is not supported".
  static Error unimplemented(std::string_view text);

  std::string message() const;
};

// What a log line may say of an error, never the expressions, ids, values or statement lines its
// message quotes: the engine's internal faults and the store's failures by their messages with
// every literal withheld (names only without an encrypted instance, logging::schema_text), every
// other error by its kinds, e.g. "WrongArguments" or "Prepare(ResolverError(DuplicateDocumentId))".
std::string log_text(const zql_shared::EvalError& e);
std::string log_text(const PrepareError& e);
std::string log_text(const Error& e);

// The local version of the statement format, format version "." internal version.
std::string local_zql_version_text();

// A serialised statement whose format version this peer cannot read.
struct ActualVersionMismatchError {
  std::string version;    // the statement's "format.internal"
  std::string statement;  // its text

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const ActualVersionMismatchError&, const ActualVersionMismatchError&) = default;
};

// The kinds of PeerUnsupportedQueryError, in order.
struct PeerUnsupportedQueryErrorKinds {
  struct DtoError {
    ActualVersionMismatchError error;
    friend bool operator==(const DtoError&, const DtoError&) = default;
  };
  struct PrepareMinorBehindError {
    PrepareError prepare_error;
    std::optional<std::string> minor_message;
    friend bool operator==(const PrepareMinorBehindError&, const PrepareMinorBehindError&) = default;
  };
  struct UnsupportedStatement {
    std::string kind;
    friend bool operator==(const UnsupportedStatement&, const UnsupportedStatement&) = default;
  };
  using Variant = std::variant<DtoError, PrepareMinorBehindError, UnsupportedStatement>;
};

// A statement received from another peer, or read back from stored subscriptions, that cannot
// be prepared here.
class PeerUnsupportedQueryError : public base::ErrorVariant<PeerUnsupportedQueryErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  std::string message() const;
  std::string debug() const;
};

// The text the core's store adapter turns into its refusal of a mutating statement while sync
// with the V3 protocol generation is still enabled.
std::string mutation_unsupported_in_sdk_v3_error(const resolver::Statement& statement);

// The ZQL name of a CRDT type ("map", "register", "pn_counter", "attachment", "counter", "set").
std::string_view zql_crdt_type_name(types::CrdtType t) noexcept;
// The word a value's kind is named by in messages ("object", "number", "binary", ...).
std::string_view value_kind_word(const types::Value& v) noexcept;
// Full Unicode upper-casing.
std::string to_upper(std::string_view text);

std::ostream& operator<<(std::ostream& os, const InvalidInsertASTError& e);
std::ostream& operator<<(std::ostream& os, const ResolverError& e);
std::ostream& operator<<(std::ostream& os, const PrepareError& e);
std::ostream& operator<<(std::ostream& os, const Error& e);
std::ostream& operator<<(std::ostream& os, const PeerUnsupportedQueryError& e);

}  // namespace zelto::zql::errors

namespace zelto::zql::resolver::modification {

// How the map-mutator builder reports a value that does not fit a field's declared CRDT type;
// the builder is generic over the error type E and calls ValueResolverError<E>. `path` is the
// field's path as compact text.
template <class E>
struct ValueResolverError;

// While an UPDATE's document of new values is resolved.
template <>
struct ValueResolverError<errors::ResolverError> {
  static errors::ResolverError on_invalid_counter_value(std::string_view path, const types::Value& value);
  static errors::ResolverError on_unsupported_crdt_type(std::string_view path, types::CrdtType crdt_type);
  static errors::ResolverError on_map_update_with_non_map(std::string_view path, const types::Value& value);
};

// While an INSERT document is turned into its payload, and at execution time.
template <>
struct ValueResolverError<std::string> {
  static std::string on_invalid_counter_value(std::string_view path, const types::Value& value);
  static std::string on_unsupported_crdt_type(std::string_view path, types::CrdtType crdt_type);
  static std::string on_map_update_with_non_map(std::string_view path, const types::Value& value);
};

}  // namespace zelto::zql::resolver::modification
