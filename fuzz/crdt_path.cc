// Document paths from hosts: a path that parses, written back as an access expression (every
// name quoted, in brackets: the only place a document path takes a quoted name), parses to the
// same path.
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "crdt/error.h"
#include "crdt/read/path.h"
#include "harness.h"

namespace {
using namespace zelto;

std::string render(const crdt::Path& p) {
  std::string out;
  for (const auto& e : p) {
    if (const auto* f = std::get_if<crdt::FieldName>(&e)) {
      out += '[' + boost::json::serialize(boost::json::string(f->name)) + ']';
    } else if (const auto* i = std::get_if<crdt::ArrayIndex>(&e)) {
      out += '[' + std::to_string(i->index) + ']';
    }
  }
  return out.empty() ? "@" : out;
}
}  // namespace

ZELTO_FUZZ_TARGET(crdt_path) {
  auto text = fuzz::text(data, size);
  auto p = crdt::parse_path(text);
  if (!p) return 0;
  FUZZ_CHECK(!p->empty() && std::holds_alternative<crdt::CurrentNode>(p->front()));
  for (std::size_t i = 1; i < p->size(); ++i) FUZZ_CHECK(!std::holds_alternative<crdt::CurrentNode>((*p)[i]));
  std::string again = render(*p);
  auto back = crdt::parse_path(again);
  FUZZ_CHECK_MSG(back.has_value(), again);
  FUZZ_CHECK_MSG(*back == *p, crdt::debug_string(*p) + " vs " + crdt::debug_string(*back));
  return 0;
}
