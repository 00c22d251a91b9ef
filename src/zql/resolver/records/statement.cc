/*
 * Renders resolved statements as debug text and names them for messages. Each function visits the
 * statement's variant with a local visitor that has one overload per alternative, so the compiler
 * reports a kind that was forgotten. Debug text recurses into the statement inside EXPLAIN and
 * ADVISE, whereas the two naming functions answer for the outer statement alone. The names are
 * views of string literals, so they remain valid after the statement is gone.
 */
#include "zql/resolver/records/statement.h"

#include "text_utils/utf8.h"
#include "zql/resolver/records/debug_text.h"

namespace zelto::zql::resolver {

using debug_text::of;

Statement::Statement() : node(select::Select{}) {}

std::string Show::debug() const {
  struct V {
    std::string operator()(const All&) const { return "All"; }
    std::string operator()(const Parameter& p) const { return debug_text::tuple("Parameter", {of(p.name)}); }
    std::string operator()(const Pattern& p) const {
      // Built by hand because the escape character is a single code point: it is encoded as UTF-8
      // first, then quoted like any other string. Without one the text stays "None".
      std::string escape = "None";
      if (p.escape_char) {
        std::string s;
        text_utils::append_utf8(s, *p.escape_char);
        escape = "Some(" + of(s) + ")";
      }
      return debug_text::StructWriter("Pattern")
          .field("pattern", of(p.pattern))
          .field("case_insensitive", of(p.case_insensitive))
          .field("escape_char", escape)
          .finish();
    }
  };
  return std::visit(V{}, node);
}

std::string Statement::debug() const {
  struct V {
    // Calls Statement::debug again on the boxed statement, so the depth of recursion equals the
    // depth of nesting. An EXPLAIN of a SELECT shows the Explain tuple around the Select tuple.
    std::string operator()(const Explain& e) const { return debug_text::tuple("Explain", {e.statement->debug()}); }
    std::string operator()(const select::Select& s) const { return debug_text::tuple("Select", {s.debug()}); }
    std::string operator()(const modification::Insert& s) const { return debug_text::tuple("Insert", {s.debug()}); }
    std::string operator()(const modification::Update& s) const { return debug_text::tuple("Update", {s.debug()}); }
    std::string operator()(const modification::Remove& s) const { return debug_text::tuple("Remove", {s.debug()}); }
    std::string operator()(const system_parameter::AlterSystem& s) const {
      return debug_text::tuple("AlterSystem", {s.debug()});
    }
    std::string operator()(const Show& s) const { return debug_text::tuple("Show", {s.debug()}); }
    std::string operator()(const index::CreateIndex& s) const { return debug_text::tuple("CreateIndex", {s.debug()}); }
    std::string operator()(const index::DropIndex& s) const { return debug_text::tuple("DropIndex", {s.debug()}); }
    std::string operator()(const Advise& a) const {
      // ADVISE carries data of its own, so its text and flag follow the inner statement, in the
      // order they are declared.
      return debug_text::tuple("Advise", {a.statement->debug(), of(a.text), of(a.flag)});
    }
    std::string operator()(const ExecuteFunction& s) const { return debug_text::tuple("ExecuteFunction", {s.debug()}); }
  };
  return std::visit(V{}, node);
}

// Coarser than statement_type_word: INSERT, UPDATE and all removals share "mutation", so the
// result cannot be used to tell them apart.
std::string_view statement_kind_name(const Statement& s) noexcept {
  struct V {
    std::string_view operator()(const Statement::Explain&) const { return "explain"; }
    std::string_view operator()(const select::Select&) const { return "select"; }
    std::string_view operator()(const modification::Insert&) const { return "mutation"; }
    std::string_view operator()(const modification::Update&) const { return "mutation"; }
    std::string_view operator()(const modification::Remove&) const { return "mutation"; }
    std::string_view operator()(const system_parameter::AlterSystem&) const { return "system"; }
    std::string_view operator()(const Show&) const { return "show"; }
    std::string_view operator()(const index::CreateIndex&) const { return "create_index"; }
    std::string_view operator()(const index::DropIndex&) const { return "drop_index"; }
    std::string_view operator()(const Statement::Advise&) const { return "advise"; }
    std::string_view operator()(const ExecuteFunction&) const { return "execute_function"; }
  };
  // The function is noexcept, so a variant left without a value by a failed assignment would end
  // the program here instead of throwing to the caller.
  return std::visit(V{}, s.node);
}

// Finer than statement_kind_name: each mutation has its own word, and a removal is split further
// by its mode. With remove_mode Tombstone the word is "TOMBSTONE", while the kind name is still
// "mutation".
std::string_view statement_type_word(const Statement& s) noexcept {
  struct V {
    std::string_view operator()(const Statement::Explain&) const { return "EXPLAIN"; }
    std::string_view operator()(const select::Select&) const { return "SELECT"; }
    std::string_view operator()(const modification::Insert&) const { return "INSERT"; }
    std::string_view operator()(const modification::Update&) const { return "UPDATE"; }
    std::string_view operator()(const modification::Remove& r) const {
      // There is no default case, which lets compilers that check enum switches point out a mode
      // added later.
      switch (r.remove_mode) {
        case zql_shared::ast::RemoveMode::Evict: return "EVICT";
        case zql_shared::ast::RemoveMode::Delete: return "DELETE";
        case zql_shared::ast::RemoveMode::Tombstone: return "TOMBSTONE";
      }
      // Reached only if remove_mode holds a value outside the three enumerators; it keeps the
      // function from ending without a return.
      return "?";
    }
    std::string_view operator()(const system_parameter::AlterSystem&) const { return "ALTER"; }
    std::string_view operator()(const Show&) const { return "SHOW"; }
    std::string_view operator()(const index::CreateIndex&) const { return "CREATE_INDEX"; }
    std::string_view operator()(const index::DropIndex&) const { return "DROP_INDEX"; }
    std::string_view operator()(const Statement::Advise&) const { return "ADVISE"; }
    std::string_view operator()(const ExecuteFunction&) const { return "EXECUTE_FUNCTION"; }
  };
  return std::visit(V{}, s.node);
}

}  // namespace zelto::zql::resolver
