// A SELECT, UPDATE or DELETE resolved once for many executions: its named arguments stay
// parameters, which the evaluator reads from each request's arguments, so that the statement and
// its plan can be kept and run again with other arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zql/errors.h"
#include "zql/resolver/arguments/argument_documents.h"
#include "zql/resolver/records/statement.h"

namespace zelto::zql::resolver {

// Whether an argument's value makes the expressions that read it constant (NULL and false do):
// a statement resolved for it holds its value and serves no other.
inline bool folds_to_constant(const types::Value& v) { return v.is_null() || (v.if_bool() && !*v.if_bool()); }

// Which arguments a resolved statement serves.
struct ParameterUse {
  // Whether the statement serves other arguments at all: it holds no argument's value.
  bool reusable = false;
  // The parameters it reads.
  std::vector<std::string> names;
  // Those whose argument must be neither NULL nor false, values that resolve to constants.
  std::vector<std::string> guarded;
  // The statement was resolved for one run alone, and neither it nor its plan is kept for another
  // (an INSERT's never is) nor read once it ran: that run may take the values it holds.
  bool sole_run = false;

  // Whether the statement, resolved with other arguments, is the one `arguments` resolve to.
  bool serves(const Statement::Arguments& arguments) const;
};

struct Parameterised {
  Statement statement;
  ParameterUse use;
};

// Parses and resolves like Statement::parse, with the same outcome for these arguments. A plain
// SELECT, UPDATE or DELETE with arguments keeps them as parameters where its resolution needs no
// value; every other statement folds them.
std::expected<Parameterised, errors::PrepareError> parse_parameterised(std::string_view text,
                                                                       const Statement::Arguments& arguments,
                                                                       std::uint64_t flags);

// parse_parameterised for arguments the caller gives up: nothing reads their values once the
// statement is resolved, so an INSERT takes the documents of an argument it names once out of
// them rather than copying them. The resolved statement is the same.
// With `documents` (those of the arguments held as bytes, standing as null in `arguments`), an
// INSERT that only writes an argument's documents whole takes them as bytes; every other
// argument held so, and every one of any other statement, is decoded into `arguments` first.
std::expected<Parameterised, errors::PrepareError> parse_parameterised_taking(std::string_view text,
                                                                              Statement::Arguments& arguments,
                                                                              std::uint64_t flags,
                                                                              ArgumentDocuments* documents = nullptr);

// While one lives, the resolution on its thread may take values out of `arguments` (and out of
// no other arguments); resolution is synchronous, so it covers exactly that statement.
class ArgumentsGivenUp {
 public:
  explicit ArgumentsGivenUp(Statement::Arguments& arguments, ArgumentDocuments* documents = nullptr);
  ~ArgumentsGivenUp();
  ArgumentsGivenUp(const ArgumentsGivenUp&) = delete;
  ArgumentsGivenUp& operator=(const ArgumentsGivenUp&) = delete;

  // The arguments given up on this thread when they are `parameters`; none otherwise.
  static Statement::Arguments* of(const Statement::Arguments& parameters) noexcept;
  // The documents of those arguments held as bytes, when there are any.
  static ArgumentDocuments* documents_of(const Statement::Arguments& parameters) noexcept;

 private:
  ArgumentsGivenUp* previous_;
  Statement::Arguments* arguments_;
  ArgumentDocuments* documents_;
};

}  // namespace zelto::zql::resolver
