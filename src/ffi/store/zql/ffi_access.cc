#include "ffi/store/zql/ffi_access.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <utility>

#include "cbor/head.h"
#include "movel_ffi/char_p.h"
#include "types/value/value.h"
#include "types/value/value_cbor_prefix.h"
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

namespace {

// The bytes of held documents with their objects' top levels.
struct HeldBytes {
  std::vector<std::uint8_t> bytes;
  std::vector<types::CheckedMember> members;
};

// args_from_cbor_bytes keeping documents: false, with nothing kept, where the arguments are not
// in the shapes it reads or hold no array of objects.
bool args_keeping_documents(std::span<const std::uint8_t> bytes, StatementArguments& out,
                            core::session::ArgumentDocuments& documents) {
  using Bytes = std::span<const std::uint8_t>;
  struct Member {
    std::string_view name;
    Bytes value;
    // The objects of an array of objects, each with where its members start among the held ones
    // and how many they are (the span is made once they stop growing).
    struct Object {
      types::CheckedObject object;
      std::size_t first;
      std::size_t count;
    };
    std::vector<Object> objects;
  };
  cbor::Head h{};
  {
    const std::uint8_t* p = bytes.data();
    if (!cbor::read_definite_head(p, p + bytes.size(), h) || h.major != 5 || h.arg > bytes.size() / 2) return false;
  }
  // The objects are read after the call's bytes are gone (a statement's record may hold them),
  // and from the copy that outlives the call, so that what is read of them points into it.
  auto held_bytes = std::make_shared<HeldBytes>();
  held_bytes->bytes.assign(bytes.begin(), bytes.end());
  const std::uint8_t* p = held_bytes->bytes.data();
  const std::uint8_t* const end = p + held_bytes->bytes.size();
  (void)cbor::read_definite_head(p, end, h);
  const std::uint64_t count = h.arg;
  std::vector<Member> members;
  members.reserve(static_cast<std::size_t>(count));
  bool kept = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!cbor::read_definite_head(p, end, h) || h.major != 3 || h.arg > static_cast<std::size_t>(end - p)) {
      return false;
    }
    const std::uint64_t length = h.arg;
    Member m;
    m.name = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
    if (!movel_ffi::is_valid_utf8(m.name)) return false;
    // In order and each once, the names are the map's as the whole decoding would make it.
    if (!members.empty() && !(members.back().name < m.name)) return false;
    p += length;
    const std::uint8_t* const value = p;
    const std::uint8_t* q = p;
    if (cbor::read_definite_head(q, end, h) && h.major == 4 && h.arg > 0) {
      const std::uint64_t elements = h.arg;
      // The members sit one level below the arguments, an array's elements two.
      bool objects = true;
      for (std::uint64_t e = 0; e < elements; ++e) {
        const Bytes rest(q, static_cast<std::size_t>(end - q));
        if (objects && q != end && (*q >> 5) == 5) {
          const std::size_t first = held_bytes->members.size();
          types::CheckedObject object;
          auto extent = types::check_direct_cbor_object(rest, types::kDirectCborDepth - 2, held_bytes->members, object);
          if (!extent) return false;
          const std::size_t read = held_bytes->members.size() - first;
          if (e == 0) {
            // An array's objects mostly share their keys: room for as many members in each as in
            // the first, never for more than the bytes left could hold.
            const std::size_t left = static_cast<std::size_t>(end - q - *extent) / 2;
            const std::uint64_t more = std::min<std::uint64_t>((elements - 1) * std::min<std::uint64_t>(read, left), left);
            m.objects.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(elements, left + 1)));
            held_bytes->members.reserve(held_bytes->members.size() + static_cast<std::size_t>(more));
          }
          m.objects.push_back({object, first, read});
          q += *extent;
          continue;
        }
        auto extent = types::direct_cbor_extent(rest, types::kDirectCborDepth - 2);
        if (!extent) return false;
        objects = false;
        q += *extent;
      }
      p = q;
      if (!objects) m.objects.clear();
      kept = kept || objects;
    } else {
      auto extent = types::direct_cbor_extent(Bytes(p, static_cast<std::size_t>(end - p)), types::kDirectCborDepth - 1);
      if (!extent) return false;
      p += *extent;
    }
    m.value = Bytes(value, static_cast<std::size_t>(p - value));
    members.push_back(std::move(m));
  }
  if (p != end || !kept) return false;
  const std::shared_ptr<const std::vector<std::uint8_t>> owner(held_bytes, &held_bytes->bytes);
  core::session::ArgumentDocuments held(owner);
  const types::CheckedMember* const all = held_bytes->members.data();
  for (auto& m : members) {
    if (m.objects.empty()) {
      auto v = types::Value::from_cbor_bytes(m.value);
      if (!v) return false;
      zql::access::append_argument(out, m.name, std::move(*v));
      continue;
    }
    std::vector<types::CheckedObject> objects;
    objects.reserve(m.objects.size());
    for (auto& o : m.objects) {
      o.object.members = std::span<const types::CheckedMember>(all + o.first, o.count);
      objects.push_back(o.object);
    }
    zql::access::append_argument(out, m.name, types::Value::null());
    held.add(std::string(m.name), std::move(objects));
  }
  documents = std::move(held);
  return true;
}

}  // namespace

std::expected<StatementArguments, QueryArgsError> args_from_cbor_bytes(std::span<const std::uint8_t> bytes,
                                                                      core::session::ArgumentDocuments& documents) {
  StatementArguments out;
  if (args_keeping_documents(bytes, out, documents)) return out;
  documents = core::session::ArgumentDocuments();
  zql::access::keep_argument_nodes(out);
  return args_from_cbor_bytes(bytes);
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
