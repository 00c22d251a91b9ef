/*
 * Turns the error values of the query engine into text. An outer error visits its variant and asks
 * the error it holds, so a call on `Error` can descend through `PrepareError` and `ResolverError`
 * down to `InvalidInsertASTError`. `message()` returns wording that may quote statements and
 * values, `debug()` rebuilds the nesting of kinds with their fields, and `log_text()` withholds
 * what the other two quote. The names of resolver errors come from a table indexed by variant
 * position, which ties this code to the declaration order in the header. The closing section
 * builds the errors for values that do not fit a field's CRDT type, once as a `ResolverError` and
 * once as plain text. Nothing here keeps mutable state, so calls may come in any order.
 */
#include "zql/errors.h"

#include <array>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "logging/log.h"
#include "logging/panic.h"
#include "types/debug_text.h"
#include "zql/resolver/records/statement.h"
#include "types/overloaded.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::zql::errors {
namespace {

using zelto::types::Overloaded;

// Field renderings inside debug texts.
std::string dbg(const std::string& s) { return types::debug_quote(s); }
// These overloads have to stand above `tuple_debug`. For a `std::string` or an integer,
// argument-dependent lookup does not search this namespace, so the template finds only the
// overloads declared before it.
std::string dbg(std::int32_t n) { return std::to_string(n); }
std::string dbg(const InvalidInsertASTError& e) { return e.debug(); }

// Renders a name followed by its fields in parentheses, or the bare name when there are no fields.
// A name `WrongArguments` with a text field and the count 2 gives `WrongArguments(<quoted text>,
// 2)`.
template <class... T>
std::string tuple_debug(std::string_view name, const T&... fields) {
  std::string out(name);
  if constexpr (sizeof...(T) > 0) {
    // The comma fold below runs strictly left to right, so fields appear in argument order.
    // `first` suppresses the separator before the first field only.
    out += '(';
    bool first = true;
    ((out += first ? "" : ", ", out += dbg(fields), first = false), ...);
    out += ')';
  }
  return out;
}

// Entry i must name alternative i of `ResolverErrorKinds::Variant`. The order is kept by hand: two
// swapped names would still compile and would mislabel both errors in debug and log texts.
constexpr std::array<std::string_view, 41> kResolverVariantNames = {
    "AttachmentConversion",
    "DefineCrdtForId",
    "DuplicateDocumentId",
    "DuplicateObjectKey",
    "ExpectedUsizeArgument",
    "ExpectedNumericArgument",
    "ExpectedIntegerArgument",
    "ExpectedSystemParameterArgument",
    "ExpectedLiteralArgument",
    "ExpectedStringObjectKey",
    "ExpectedEvalValue",
    "ExprEvalFailed",
    "Forbidden",
    "ExprConverterMalformed",
    "MissingParameterError",
    "UnimplementedError",
    "UnexpectedError",
    "InvalidConflictStrategy",
    "InvalidInsert",
    "WrongArguments",
    "WrongAggregateArguments",
    "FunctionNotFound",
    "FunctionWithSideEffectsNotAllowed",
    "ImmutableDocumentId",
    "ConflictingPath",
    "InvalidMutator",
    "InvalidDynamicMutator",
    "DuplicateAlias",
    "DuplicateCollectionAlias",
    "DatasourceDisallowed",
    "ProjectionDependency",
    "ReturningDependency",
    "OrderTermDependency",
    "HavingTermDependency",
    "AggregatesNotAvailable",
    "UnsupportedDML",
    "InvalidIndexDefinition",
    "InvalidHex",
    "LikeParsingError",
    "AmbiguousFieldReference",
    "InvalidFromTerm",
};
// Compares the array's declared length with the number of alternatives, so adding a variant
// without growing the table stops the build. It checks neither the spelling nor the order of the
// names.
static_assert(kResolverVariantNames.size() == std::variant_size_v<ResolverError::Variant>);

std::string_view parser_error_kind_name(zql_parser::ParserError::Kind k) noexcept {
  switch (k) {
    case zql_parser::ParserError::Kind::DeprecatedSyntaxError: return "DeprecatedSyntaxError";
    case zql_parser::ParserError::Kind::TokenizerError: return "TokenizerError";
    case zql_parser::ParserError::Kind::ParserError: return "ParserError";
    case zql_parser::ParserError::Kind::RecursionLimitExceeded: return "RecursionLimitExceeded";
  }
  // Reached only by a value outside the listed enumerators. Without a `default` in the switch,
  // compilers that warn about unhandled enumerators can point out a newly added kind.
  return "?";
}

std::string parser_error_debug(const zql_parser::ParserError& e) {
  // This kind is rendered by its name alone and its text is left out; the other kinds show the
  // text as a quoted field.
  if (e.kind() == zql_parser::ParserError::Kind::RecursionLimitExceeded) {
    return std::string(parser_error_kind_name(e.kind()));
  }
  return tuple_debug(parser_error_kind_name(e.kind()), e.text());
}

}  // namespace

// ---- InvalidInsertASTError ----

std::string InvalidInsertASTError::message() const {
  // The lambdas take concrete types and there is no catch-all, so a new alternative does not
  // compile until it is given a text here. The same holds for the other visits in this code that
  // use `Overloaded`.
  return std::visit(Overloaded{
                        [](const NotALiteral&) { return std::string("Cannot convert to a literal."); },
                        [](const InvalidLiteral& v) { return v.message; },
                        [](const UnresolvableExpression& v) { return v.error.message(); },
                        [](const InvalidDocumentId& v) { return fmt::format("Invalid document id: `{}`", v.message); },
                    },
                    get());
}

std::string InvalidInsertASTError::debug() const {
  return std::visit(Overloaded{
                        [](const NotALiteral&) { return std::string("NotALiteral"); },
                        [](const InvalidLiteral& v) { return tuple_debug("InvalidLiteral", v.message); },
                        [](const UnresolvableExpression& v) {
                          // The inner debug text goes in unquoted, because it is already a
                          // rendering. Passing it to `tuple_debug` would quote it a second time as
                          // if it were a plain string.
                          return fmt::format("UnresolvableExpression({})", v.error.debug());
                        },
                        [](const InvalidDocumentId& v) { return tuple_debug("InvalidDocumentId", v.message); },
                    },
                    get());
}

// ---- ResolverError ----

ResolverError ResolverError::invalid_mutator(const zql_shared::ast::Mutation& mutation, types::CrdtType crdt_type) {
  // The mutation is printed into an owned string at once, so the error does not depend on the
  // syntax tree staying alive. The type is stored under its `crdt_type_name` spelling, and
  // upper-casing is left to `message()`.
  std::string text;
  zql_shared::ast::print(text, mutation);
  return InvalidMutator{std::move(text), std::string(types::crdt_type_name(crdt_type))};
}

// The array access is unchecked and relies on the table having one entry for each alternative,
// which the assertion beside the table guards.
std::string_view ResolverError::variant_name() const noexcept { return kResolverVariantNames[index()]; }

std::string ResolverError::message() const {
  using fmt::format;
  return std::visit(
      Overloaded{
          [](const AttachmentConversion& v) { return format("Attachment input error: {}", v.message); },
          [](const DefineCrdtForId&) {
            // The explicit `std::string` matters: `std::visit` requires the same return type from
            // all lambdas, and a bare literal would make this one return `const char*`.
            return std::string("No CRDT type definition can be specified for the document identifier `_id`");
          },
          [](const DuplicateDocumentId& v) {
            return format("Expected unique document identifiers. Document id {} is a duplicate", v.id);
          },
          [](const DuplicateObjectKey& v) { return format("{} is a duplicate object key", v.key); },
          [](const ExpectedUsizeArgument& v) { return format("Expected parameter {} to be a usize", v.name); },
          [](const ExpectedNumericArgument& v) { return format("Expected {} to be a numeric value", v.expr); },
          [](const ExpectedIntegerArgument& v) { return format("Expected {} to be an integer value", v.expr); },
          [](const ExpectedSystemParameterArgument& v) {
            return format("Expected {} to be a valid value for a system parameter", v.expr);
          },
          [](const ExpectedLiteralArgument& v) {
            return format("Expected {} to be a literal or to statically evaluate to a value", v.expr);
          },
          [](const ExpectedStringObjectKey& v) {
            return format("Expected {} to be a string because it is an object key", v.expr);
          },
          [](const ExpectedEvalValue& v) { return format("Expected {} to evaluate to a value.", v.expr); },
          [](const ExprEvalFailed& v) { return format("Evaluation of {} failed: {}", v.expr, v.message); },
          [](const Forbidden& v) { return format("Forbidden: {}", v.message); },
          [](const ExprConverterMalformed& v) {
            return format(
                "Some must-have fields without reasonable defaults were missed out while building expression "
                "converter: {}",
                v.names);
          },
          [](const MissingParameterError& v) { return format("Parameter {} was not provided", v.name); },
          [](const UnimplementedError& v) { return format("{} is not supported", v.what); },
          [](const UnexpectedError& v) { return format("Unexpected AST expression {}", v.expr); },
          [](const InvalidConflictStrategy& v) { return format("Invalid ON ID CONFLICT strategy {}", v.strategy); },
          [](const InvalidInsert& v) { return format("{} is an invalid insert expression: {}", v.expr, v.error.message()); },
          [](const WrongArguments& v) { return format("Wrong number of arguments for function {}(): {}", v.name, v.count); },
          [](const WrongAggregateArguments& v) {
            return format("Aggregate {} requires one argument, found {}", v.name, v.count);
          },
          [](const FunctionNotFound& v) { return format("Function \"{}\" not found", v.name); },
          [](const FunctionWithSideEffectsNotAllowed& v) {
            return format("functions with side effects are not allowed inside expressions: {}", v.name);
          },
          [](const ImmutableDocumentId&) { return std::string("The document id `_id` cannot be modified"); },
          [](const ConflictingPath& v) { return format("More than one modification specified for the path {}", v.path); },
          [](const InvalidMutator& v) {
            // Only the message upper-cases the type name. The stored field keeps its original
            // case, and that is what `debug()` and equality comparison see.
            return format("The mutator {} is not supported for the {} type", v.mutator, to_upper(v.crdt_type));
          },
          [](const InvalidDynamicMutator& v) {
            return format("The mutator {} is not supported for fields with unknown type", v.mutator);
          },
          [](const DuplicateAlias& v) { return format("Duplicate term \"{}\" in projection list", v.term); },
          [](const DuplicateCollectionAlias& v) { return format("Duplicate collection alias \"{}\"", v.alias); },
          [](const DatasourceDisallowed& v) {
            return format("Datasource \"{}\" not allowed in this statement", v.datasource);
          },
          [](const ProjectionDependency& v) {
            return format("Projection \"{}\" must depend only on group keys or aggregates", v.projection);
          },
          [](const ReturningDependency& v) {
            return format("Returning projection \"{}\" is not permitted with aggregates", v.projection);
          },
          [](const OrderTermDependency&) {
            return std::string("ORDER BY clause terms must depend only on group keys, aggregates or projections");
          },
          [](const HavingTermDependency&) {
            return std::string("HAVING clause terms must depend only on group keys or aggregates");
          },
          [](const AggregatesNotAvailable&) {
            return std::string("Use of aggregates in an ORDER BY clause requires a GROUP BY clause");
          },
          [](const UnsupportedDML& v) {
            // The type is printed before the path, the reverse of the field order in the struct.
            // Path `a` with type `pn_counter` gives: Unsupported DML operation on PN_COUNTER field
            // "a".
            return format("Unsupported DML operation on {} field \"{}\"", to_upper(v.crdt_type), v.path);
          },
          [](const InvalidIndexDefinition&) { return std::string("Invalid index definition"); },
          [](const InvalidHex& v) { return format("Invalid hexadecimal - {}", v.message); },
          [](const LikeParsingError& v) { return format("Error parsing like pattern: {}", v.error); },
          [](const AmbiguousFieldReference& v) { return format("Ambiguous reference to field: {}", v.field); },
          [](const InvalidFromTerm&) { return std::string("Invalid from term"); },
      },
      get());
}

std::string ResolverError::debug() const {
  std::string_view name = variant_name();
  // Selects the rendering by which members a variant has, not by its type. Variants of the same
  // shape share a branch, as `WrongArguments` and `WrongAggregateArguments` do. A `requires` test
  // on a missing member is simply false here, because the type of `v` is a template parameter.
  return std::visit(
      [name](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        // Matches `InvalidInsert`, whose `error` is itself a variant; the `dbg` overload for
        // `InvalidInsertASTError` renders it nested and unquoted. `LikeParsingError` also has an
        // `error` member but no `expr`, so it falls through to the single-text branch.
        if constexpr (requires { v.expr; v.error; }) {
          return tuple_debug(name, v.expr, v.error);
        } else if constexpr (requires { v.expr; v.message; }) {
          return tuple_debug(name, v.expr, v.message);
        } else if constexpr (requires { v.name; v.count; }) {
          return tuple_debug(name, v.name, v.count);
        } else if constexpr (requires { v.mutator; v.crdt_type; }) {
          return tuple_debug(name, v.mutator, v.crdt_type);
        } else if constexpr (requires { v.path; v.crdt_type; }) {
          return tuple_debug(name, v.path, v.crdt_type);
        } else if constexpr (std::is_empty_v<V>) {
          // Variants without fields must be caught before the last branch, since a structured
          // binding with one name cannot bind an empty struct.
          return std::string(name);
        } else {
          // Every other variant holds exactly one text.
          const auto& [text] = v;
          // The single binding also acts as a check: a new variant with two fields that fits none
          // of the branches above fails to compile here and needs a branch of its own.
          return tuple_debug(name, text);
        }
      },
      get());
}

// ---- PrepareError ----

const ResolverError* PrepareError::resolver_error() const noexcept {
  // Inside the class the bare name `ResolverError` means the nested kind that holds the box, while
  // the return type, written ahead of the class scope, means `errors::ResolverError`.
  const auto* r = get_if<ResolverError>();
  // The pointer leads to the error held by this object, so it must not be used after this object
  // is destroyed or assigned to. It is null for the other kinds.
  return r ? r->error.get() : nullptr;
}

// Adds no prefix for the layer: a resolver or parser error reads the same here as when it stands
// alone.
std::string PrepareError::message() const {
  return std::visit(Overloaded{
                        [](const DeserializeError& v) { return v.text; },
                        [](const ParameterDeserializationError& v) { return v.text; },
                        [](const ParserError& v) { return v.error.to_string(); },
                        [](const ResolverError& v) { return v.error->message(); },
                        [](const PlannerModeNotSet&) { return std::string("Planner mode not set"); },
                    },
                    get());
}

// Unlike the message, this shows the layers. An unsupported feature wrapped as a resolver error
// comes out as `ResolverError(UnimplementedError(<quoted text>))`.
std::string PrepareError::debug() const {
  return std::visit(Overloaded{
                        [](const DeserializeError& v) { return tuple_debug("DeserializeError", v.text); },
                        [](const ParameterDeserializationError& v) {
                          return tuple_debug("ParameterDeserializationError", v.text);
                        },
                        [](const ParserError& v) { return fmt::format("ParserError({})", parser_error_debug(v.error)); },
                        [](const ResolverError& v) { return fmt::format("ResolverError({})", v.error->debug()); },
                        [](const PlannerModeNotSet&) { return std::string("PlannerModeNotSet"); },
                    },
                    get());
}

// ---- Error ----

Error Error::unimplemented(std::string_view text) {
  // The wrapping is spelled out because C++ applies at most one user-defined conversion
  // implicitly, and this goes through several layers. Its message is then the text followed by "is
  // not supported".
  return Error(PrepareError(ResolverError(ResolverError::UnimplementedError{std::string(text)})));
}

// Only store failures get a prefix. `failure` appears in no text, so callers that must tell the
// kinds apart use `is_store_failure` instead of searching the message.
std::string Error::message() const {
  return std::visit(Overloaded{
                        [](const Prepare& v) { return v.error.message(); },
                        [](const Eval& v) { return v.error.message(); },
                        [](const Store& v) { return fmt::format("Store error: {}", v.text); },
                    },
                    get());
}

std::string log_text(const zql_shared::EvalError& e) {
  // An internal fault is told by the engine's own text, with whatever it quotes of a row or a
  // statement withheld; every other kind by its name alone, since its message shows the row's
  // values or the statement's expressions as they are.
  if (e.kind() == zql_shared::EvalErrorKind::InternalExecutionError) {
    // Literals are taken out first, and `schema_text` then works on what is left. The store branch
    // of `log_text(const Error&)` applies the same two steps in the same order.
    return logging::schema_text(zql_parser::without_literals(e.message()));
  }
  return std::string(zql_shared::eval_error_kind_name(e.kind()));
}

// Uses kind names only and never calls `message()` or `debug()`, both of which can carry quoted
// input. A parser error is reduced to one word, without even its own kind.
std::string log_text(const PrepareError& e) {
  // The kinds are qualified because this is a free function: a bare `ResolverError` would name the
  // class here, not the alternative stored in the variant.
  return std::visit(Overloaded{
                        [](const PrepareErrorKinds::DeserializeError&) { return std::string("DeserializeError"); },
                        [](const PrepareErrorKinds::ParameterDeserializationError&) {
                          return std::string("ParameterDeserializationError");
                        },
                        [](const PrepareErrorKinds::ParserError&) { return std::string("ParserError"); },
                        [](const PrepareErrorKinds::ResolverError& v) {
                          // `variant_name()` leaves the fields out. A `WrongArguments` error is
                          // logged as `ResolverError(WrongArguments)`, while `debug()` would add
                          // the function name and the count.
                          return fmt::format("ResolverError({})", v.error->variant_name());
                        },
                        [](const PrepareErrorKinds::PlannerModeNotSet&) { return std::string("PlannerModeNotSet"); },
                    },
                    e.get());
}

// The inner calls depend on the overloads for `PrepareError` and `EvalError`. Both types convert
// implicitly to `Error`, so if one of those overloads were removed, the call would wrap the value
// again and recurse into this function without end.
std::string log_text(const Error& e) {
  return std::visit(Overloaded{
                        [](const ErrorKinds::Prepare& v) { return fmt::format("Prepare({})", log_text(v.error)); },
                        [](const ErrorKinds::Eval& v) { return log_text(v.error); },
                        [](const ErrorKinds::Store& v) {
                          return "Store error: " + logging::schema_text(zql_parser::without_literals(v.text));
                        },
                    },
                    e.get());
}

// ---- Errors of received statements ----

namespace {
constexpr unsigned kZqlFormatVersion = 1;
constexpr unsigned kZqlInternalVersion = 6;
}  // namespace

// Gives "1.6" with the present constants, the same dotted form as
// `ActualVersionMismatchError::version`, so the two can be compared by eye in the message.
std::string local_zql_version_text() { return fmt::format("{}.{}", kZqlFormatVersion, kZqlInternalVersion); }

std::string ActualVersionMismatchError::message() const {
  // The arguments follow the wording, not the struct: statement, received version, local version.
  // The local version is not stored in the error but read when the text is built, so it is that of
  // the peer producing the message.
  return fmt::format(
      "The received ZQL statement is incompatible due to breaking changes in ZQL between sending and receiving "
      "peers. Statement: {}\n Debug info: internal ZQL version of the serialized statement {}, while the actual "
      "local ZQL version is {}. ",
      statement, version, local_zql_version_text());
}

std::string ActualVersionMismatchError::debug() const {
  // Shows just the stored fields, in declaration order; the local version is left out.
  return tuple_debug("ActualVersionMismatchError", version, statement);
}

std::string PeerUnsupportedQueryError::message() const {
  return std::visit(Overloaded{
                        [](const DtoError& v) { return v.error.message(); },
                        [](const PrepareMinorBehindError& v) {
                          std::string out = v.prepare_error.message();
                          // Tests whether the note is present, not whether it has content: an
                          // empty note still adds the line break, while an absent one leaves the
                          // prepare message unchanged.
                          if (v.minor_message) {
                            out += '\n';
                            out += *v.minor_message;
                          }
                          return out;
                        },
                        [](const UnsupportedStatement& v) {
                          return fmt::format("Expected SELECT statement, found {}", v.kind);
                        },
                    },
                    get());
}

std::string PeerUnsupportedQueryError::debug() const {
  return std::visit(
      Overloaded{
          [](const DtoError& v) { return fmt::format("DtoError({})", v.error.debug()); },
          [](const PrepareMinorBehindError& v) {
            // Doubled braces print as single ones in fmt. Without a note the text ends in
            // `minor_message: None }`; with one it ends in `minor_message: Some(<quoted note>) }`.
            return fmt::format("PrepareMinorBehindError {{ prepare_error: {}, minor_message: {} }}",
                               v.prepare_error.debug(),
                               v.minor_message ? fmt::format("Some({})", dbg(*v.minor_message)) : std::string("None"));
          },
          [](const UnsupportedStatement& v) { return tuple_debug("UnsupportedStatement", v.kind); },
      },
      get());
}

std::string mutation_unsupported_in_sdk_v3_error(const resolver::Statement& statement) {
  // `statement_type_word` needs the full `Statement` type, which the header only declares; the
  // include of `statement.h` above supplies it.
  return fmt::format(
      "Encountered `{}` statement. Mutating ZQL statements require that your application is updated to the latest "
      "version. Please configure your app to disable sync with V3 to use ZQL",
      resolver::statement_type_word(statement));
}

// ---- Helpers ----

std::string_view zql_crdt_type_name(types::CrdtType t) noexcept {
  // `Counter` is named `pn_counter`, and the plain word `counter` belongs to `StCounter`. The
  // returned views point at string literals, so they stay valid for the life of the program.
  switch (t) {
    case types::CrdtType::Map: return "map";
    case types::CrdtType::Register: return "register";
    case types::CrdtType::Counter: return "pn_counter";
    case types::CrdtType::Attachment: return "attachment";
    case types::CrdtType::StCounter: return "counter";
    case types::CrdtType::Set: return "set";
  }
  return "?";
}

std::string_view value_kind_word(const types::Value& v) noexcept {
  switch (v.kind()) {
    case types::ValueKind::Object: return "object";
    case types::ValueKind::Array: return "array";
    // The three numeric kinds share one word, so a message built from it does not tell an integer
    // from a floating-point value.
    case types::ValueKind::U64:
    case types::ValueKind::I64:
    case types::ValueKind::F64: return "number";
    case types::ValueKind::Bool: return "boolean";
    case types::ValueKind::String: return "string";
    case types::ValueKind::Binary: return "binary";
    case types::ValueKind::Null: return "null";
  }
  return "?";
}

// Handles pure ASCII in place and passes anything else to ICU. The result can be longer than the
// input, so callers must not assume equal lengths.
std::string to_upper(std::string_view text) {
  std::string out(text);
  bool ascii = true;
  for (char& c : out) {
    // The cast is needed because `char` may be signed, in which case bytes of 0x80 and above would
    // compare as negative. Such a byte belongs to a multi-byte UTF-8 sequence and cannot be
    // converted on its own.
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    // Lower and upper case ASCII letters lie 32 apart: `a` is 97 and becomes 65, `A`. The explicit
    // range keeps the C locale out of the result.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (ascii) return out;
  // ICU takes lengths as 32-bit signed integers, so the size is checked before it is narrowed
  // below. The limit is 1073741823 bytes and affects only text with non-ASCII bytes, since pure
  // ASCII has already returned.
  if (text.size() > static_cast<std::size_t>(INT32_MAX) / 2) zelto::panic("upper-casing an oversized text");
  // The root locale gives the default full mappings (ß becomes SS), whatever the device's locale.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  // `toUTF8String` appends, and `out` still holds the partly converted copy. For "aß" the loop
  // leaves "Aß"; without this line the result would be "AßASS" instead of "ASS".
  out.clear();
  u.toUTF8String(out);
  return out;
}

// Streaming writes the full `message()`, including any quoted ids, values and expressions. A log
// line should be built with `log_text` where that overload exists.
std::ostream& operator<<(std::ostream& os, const InvalidInsertASTError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const ResolverError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const PrepareError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const PeerUnsupportedQueryError& e) { return os << e.message(); }

}  // namespace zelto::zql::errors

namespace zelto::zql::resolver::modification {

using errors::ResolverError;

// The offending value is ignored: the resulting error carries only the path and the counter type,
// and its message does not say what was passed.
ResolverError ValueResolverError<ResolverError>::on_invalid_counter_value(std::string_view path,
                                                                          const types::Value&) {
  // Both fields are strings and are filled by position, path first. Swapping them would compile
  // and exchange path and type in the message.
  return ResolverError::UnsupportedDML{std::string(path), std::string(types::crdt_type_name(types::CrdtType::StCounter))};
}

ResolverError ValueResolverError<ResolverError>::on_unsupported_crdt_type(std::string_view path,
                                                                          types::CrdtType crdt_type) {
  // Takes the ZQL spelling, unlike the two neighbouring functions, which use `crdt_type_name`.
  // `Counter` therefore reads PN_COUNTER in the message and `StCounter` reads COUNTER.
  return ResolverError::UnsupportedDML{std::string(path), std::string(errors::zql_crdt_type_name(crdt_type))};
}

ResolverError ValueResolverError<ResolverError>::on_map_update_with_non_map(std::string_view path,
                                                                            const types::Value&) {
  // Names the type the field was expected to have, `Map`, not the kind of value that was found.
  return ResolverError::UnsupportedDML{std::string(path), std::string(types::crdt_type_name(types::CrdtType::Map))};
}

std::string ValueResolverError<std::string>::on_invalid_counter_value(std::string_view path,
                                                                      const types::Value& value) {
  // The text form does report the value, but by kind only. A floating-point value at path `n`
  // gives: Expected an integer (not number) value for counter field `n`.
  return fmt::format("Expected an integer (not {}) value for counter field `{}`", errors::value_kind_word(value),
                     path);
}

std::string ValueResolverError<std::string>::on_unsupported_crdt_type(std::string_view,
                                                                      types::CrdtType crdt_type) {
  // The path is not part of this text, so a caller that needs to identify the field has to add it.
  return fmt::format("Documents with {} CRDT fields are not supported when inserting with inline expressions",
                     types::crdt_type_name(crdt_type));
}

std::string ValueResolverError<std::string>::on_map_update_with_non_map(std::string_view path,
                                                                        const types::Value& value) {
  // An array passed at path `a` gives: `a` should be MAP type, but the corresponding value passed
  // in is a(n) array instead of an object.
  return fmt::format("`{}` should be MAP type, but the corresponding value passed in is a(n) {} instead of an object",
                     path, errors::value_kind_word(value));
}

}  // namespace zelto::zql::resolver::modification
