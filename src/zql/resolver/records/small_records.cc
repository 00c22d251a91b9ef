/*
 * Holds the debug text of the smaller resolved records, the fixed description of the peers
 * collection and the conversion of a URL to a "host:port" name. The debug methods only read their
 * record, and the ones for variants choose the text by the alternative held. The URL conversion
 * gives text for every input, using "unknown" and port 0 where the URL offers nothing better.
 */
#include <array>
#include <string_view>

#include "zql/resolver/records/alter_system.h"
#include "zql/resolver/records/debug_text.h"
#include "zql/resolver/records/execute_function.h"
#include "zql/resolver/records/index_ddl.h"
#include "zql/resolver/records/node_from_url.h"
#include "zql/resolver/records/sync_context.h"

namespace zelto::zql::resolver {

using debug_text::of;

std::string system_parameter::AlterSystem::debug() const {
  // The visitor has no catch-all overload, so a new alternative in the variant stops compilation
  // here until it is given its text.
  struct V {
    std::string operator()(const Set& s) const { return debug_text::tuple("Set", {of(s.name), of(s.value)}); }
    std::string operator()(const Reset& r) const { return debug_text::tuple("Reset", {of(r.name)}); }
    std::string operator()(const ResetAll&) const { return "ResetAll"; }
  };
  return std::visit(V{}, node);
}

namespace {
std::string index_keys_debug(const std::vector<zql_shared::IndexKey>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The separator goes before every key but the first, so no trailing comma appears and an empty
    // list prints as "[]".
    if (i) out += ", ";
    out += debug_text::StructWriter("IndexKey")
               .field("key", of(keys[i].key.to_string()))
               .field("direction", of(keys[i].direction))
               .field("include_missing", of(keys[i].include_missing))
               .finish();
  }
  return out + "]";
}
}  // namespace

std::string index::CreateIndex::debug() const {
  // The keys arrive already rendered by index_keys_debug, so they are passed without another call
  // to of, which would treat the text as a string value.
  return debug_text::StructWriter("CreateIndex")
      .field("collection", collection.debug())
      .field("name", of(name))
      .field("keys", index_keys_debug(keys))
      .field("fail_if_exists", of(fail_if_exists))
      .field("directives", of(directives))
      .finish();
}

std::string index::DropIndex::debug() const {
  return debug_text::StructWriter("DropIndex")
      .field("collection", collection.debug())
      .field("name", of(name))
      .field("fail_if_not_exists", of(fail_if_not_exists))
      .field("directives", of(directives))
      .finish();
}

std::string ExecuteFunction::debug() const {
  return debug_text::StructWriter("ExecuteFunction").field("name", of(name)).field("args", of(args)).finish();
}

collection::Collection sync_context::Peers::collection() {
  collection::Collection c;
  c.name = "peers";
  c.alias = "peers";
  c.on_unknown_field_type = zql_shared::OnUnknownType::Register;
  c.ast = zql_shared::ast::Collection{zql_shared::ast::Ident::from("peers"), std::nullopt, std::nullopt, {}, std::nullopt};
  return c;
}

}  // namespace zelto::zql::resolver

namespace zelto::zql {

std::string node_from_url(const boost::urls::url_view_base& url) {
  // An absent authority and an empty host both become "unknown". The host is taken in its encoded
  // form, so percent escapes stay as written in the URL.
  std::string host = url.has_authority() && !url.encoded_host().empty() ? std::string(url.encoded_host())
                                                                        : std::string("unknown");
  std::uint64_t port = 0;
  // A URL may end its authority with a colon and no digits; has_port is then true while the port
  // text is empty, and the scheme's default must still apply.
  if (url.has_port() && !url.port().empty()) {
    port = url.port_number();
  } else {
    // Without a port the scheme decides: a wss URL with host "db" gives "db:443", and one with an
    // unlisted scheme gives "db:0".
    switch (url.scheme_id()) {
      case boost::urls::scheme::ws: port = 80; break;
      case boost::urls::scheme::wss: port = 443; break;
      case boost::urls::scheme::ftp: port = 21; break;
      case boost::urls::scheme::http: port = 80; break;
      case boost::urls::scheme::https: port = 443; break;
      default: port = 0; break;
    }
  }
  return host + ":" + std::to_string(port);
}

}  // namespace zelto::zql
