#include "ffi/store/zql/ffi_access.h"

#include <string>
#include <utility>

#include "movel_ffi/char_p.h"
#include "types/value/value.h"
#include "zql/access/argument_nodes.h"
#include "zql/errors.h"

namespace zelto::ffi {

namespace {

using core::store_access::CoreError;

std::string prepare_message(const zql::errors::PrepareError& e) { return core::session::prepare_error_text(e); }

}  // namespace

std::expected<StatementArguments, QueryArgsError> args_from_cbor_bytes(std::span<const std::uint8_t> bytes) {
  auto value = types::Value::from_cbor_bytes(bytes);
  if (!value) return std::unexpected(QueryArgsError{std::move(value.error())});
  if (!value->is_object()) {
    return std::unexpected(QueryArgsError{QueryArgsError::NotAMap{std::string(zql::errors::value_kind_word(*value))}});
  }
  StatementArguments out;
  // The object's members are in key order and each once, as the map keeps them.
  for (auto& [name, v] : value->object_ref()) zql::access::append_argument(out, name, std::move(v));
  return out;
}

FfiError from_core_error(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::Store: {
      const auto& store = *error.store_error();
      if (store.kind() == store::error::Error::Kind::NoWriteTransactionActive) {
        return FfiError::store_transaction_read_only();
      }
      return FfiError::store_database(store);
    }
    case CoreError::Kind::NoTransaction: return FfiError::store_no_transaction();
    case CoreError::Kind::Eval: return FfiError::zql_evaluation(error.eval_error()->message());
    case CoreError::Kind::PrepareUnsupported: {
      // The engine's own "not supported" refusal, rendered as every preparation failure is.
      const auto unimplemented = zql::errors::Error::unimplemented(*error.text());
      return FfiError::zql_query_compilation(prepare_message(unimplemented.get_if<zql::errors::Error::Prepare>()->error));
    }
    case CoreError::Kind::Unsupported: return FfiError::zql_unsupported(*error.text());
    case CoreError::Kind::Parameter: return FfiError::parameter_query(*error.parameter_error());
  }
  return FfiError::unknown();
}

FfiError from_all_errors(const zql::access::AllErrors& error) {
  if (const auto* store = error.store_error()) {
    if (const auto* core = store->get_if<CoreError>()) return from_core_error(*core);
    // Another store access's error: the engine shows it as a store failure.
    return FfiError::zql_embedded_store(store->message());
  }
  const auto& engine = *error.engine_error();
  if (const auto* prepare = engine.get_if<zql::errors::Error::Prepare>()) {
    return FfiError::zql_query_compilation(prepare_message(prepare->error));
  }
  if (const auto* eval = engine.get_if<zql::errors::Error::Eval>()) return FfiError::zql_evaluation(eval->error.message());
  return FfiError::zql_embedded_store(engine.get_if<zql::errors::Error::Store>()->text);
}

FfiError from_session_error(const core::session::Error& error) {
  using core::session::Error;
  if (const auto* statement = error.get_if<Error::Statement>()) return from_all_errors(statement->error);
  if (const auto* store = error.get_if<Error::Store>()) return FfiError::store_database(store->error);
  // The host is told nothing more of a call on a closed instance.
  return FfiError::unknown();
}

std::expected<std::string_view, FfiError> statement_text(std::string_view bytes) {
  if (!movel_ffi::is_valid_utf8(bytes)) {
    return std::unexpected(FfiError::zql_query_compilation("the statement text is not valid UTF-8"));
  }
  return bytes;
}

std::expected<zql::resolver::Statement, FfiError> ffi_parse_zql(std::string_view text,
                                                                const std::span<const std::uint8_t>* args,
                                                                std::uint64_t feature_flags, std::string_view context) {
  StatementArguments arguments;
  if (args != nullptr) {
    auto decoded = args_from_cbor_bytes(*args);
    if (!decoded) return std::unexpected(FfiError::zql_invalid_query_args(std::move(decoded.error())));
    arguments = std::move(*decoded);
  }
  auto checked = statement_text(text);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto statement = core::session::parse_select(text, arguments, feature_flags, context);
  if (!statement) return std::unexpected(select_refusal_error(std::move(statement.error())));
  return std::move(*statement);
}

FfiError select_refusal_error(core::session::SelectRefusal refusal) {
  if (refusal.kind == core::session::SelectRefusal::Kind::Unsupported) {
    return FfiError::zql_unsupported(std::move(refusal.message));
  }
  return FfiError::zql_query_compilation(std::move(refusal.message));
}

}  // namespace zelto::ffi
