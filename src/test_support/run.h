#pragma once
// Running outside tools (the oracles of our tests: python3 with cbor2 or snappy, sqlite3,
// openssl, b3sum, xxhsum...) through the shell.
#include <optional>
#include <string>

namespace zelto::test_support {

// The command's standard output; nothing when it cannot be started or exits with a status other
// than 0.
std::optional<std::string> run(const std::string& command);

// For oracles that must be there: a command that fails fails the test and gives an empty output.
std::string run_checked(const std::string& command);

// The standard output whatever the exit; the status as pclose reports it goes to *status.
std::string run_status(const std::string& command, int* status);

// run_checked on a Python script written to a temporary file, given `argument` (shell-quoted by
// the caller when needed), with the system interpreter that has the oracle modules.
std::string run_python(const std::string& script, const std::string& argument = "");

}  // namespace zelto::test_support
