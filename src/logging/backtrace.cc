// Stack capture and the filtered rendering used by panic reports.
//
// Symbols come from the binary's own debug information (libbacktrace under Boost.Stacktrace),
// not from the dynamic symbol table: the library hides every non-exported symbol, so a
// dladdr-based resolver would name almost nothing.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/stacktrace.hpp>
#include <string_view>

#include "logging/panic.h"

namespace zelto::logging {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

// A demangled template function's name starts with its return type ("void ns::f<T>(...)");
// the name rules look at the qualified name after it.
std::string_view bare_name(std::string_view name) {
  int depth = 0;
  std::size_t split = std::string_view::npos;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (c == '(' && depth == 0) {
      break;
    } else if (c == ' ' && depth == 0) {
      split = i;
    }
  }
  return split == std::string_view::npos ? name : name.substr(split + 1);
}

// Paths are shortened to begin at the source tree's "src/" directory.
std::string_view short_path(std::string_view path) {
  std::size_t pos = path.rfind("/src/");
  if (pos != std::string_view::npos) return path.substr(pos + 1);
  return path;
}

void render_frame(std::string& out, std::size_t index, const StackFrame& frame) {
  out += fmt::format("{:>4}: ", index);
  out += frame.name;
  if (!frame.file.empty() && frame.line != 0) {
    out += "\n             at ";
    out += short_path(frame.file);
    out += fmt::format(":{}", frame.line);
  }
  out += '\n';
}

}  // namespace

Backtrace Backtrace::capture() {
  std::vector<StackFrame> frames;
  try {
    // Skip this function's own frame.
    boost::stacktrace::stacktrace trace(1, static_cast<std::size_t>(-1));
    frames.reserve(trace.size());
    bool innermost = true;
    for (const auto& captured : trace) {
      // Outer frames hold return addresses, which point past the call; after a call to a
      // no-return function (zelto::panic) that is already the next function. Resolve the
      // call instruction itself.
      boost::stacktrace::frame f = captured;
      if (!innermost && captured.address() != nullptr) {
        f = boost::stacktrace::frame(static_cast<const char*>(captured.address()) - 1);
      }
      innermost = false;
      StackFrame frame;
      frame.name = f.name();
      frame.file = f.source_file();
      frame.line = static_cast<unsigned>(f.source_line());
      frames.push_back(std::move(frame));
    }
  } catch (...) {
    // A capture that fails leaves what it had; the report says when nothing was captured.
  }
  return Backtrace(std::move(frames));
}

std::string Backtrace::to_string() const {
  std::string out;
  std::size_t index = 0;
  for (const auto& frame : frames_) render_frame(out, index++, frame);
  if (index == 0) out += "   <no frames captured>\n";
  return out;
}

bool FilteredBacktrace::keep(const StackFrame& frame) {
  std::string file = frame.file;
  for (char& c : file) {
    if (c == '\\') c = '/';
  }
  std::string_view name = bare_name(frame.name);
  if (file.empty() && name.empty()) return false;
  if (!file.empty()) {
    // The toolchain and the C and C++ standard libraries.
    if (file.starts_with("/usr/include/c++/") || file.starts_with("/usr/lib/gcc/") ||
        file.starts_with("/usr/lib/llvm") ||
        contains_any(file, {"/sysdeps/", "/csu/", "/nptl/", "/libio/", "/stdlib/", "/libgcc/",
                            "/libstdc++-v3/", "/compiler-rt/", "/sanitizer_common/"})) {
      return false;
    }
    // The stack capturer itself.
    if (contains(file, "/boost/stacktrace")) return false;
    // The panic machinery's own sources.
    if (file.ends_with("logging/panic.cc") || file.ends_with("logging/backtrace.cc") ||
        file.ends_with("ffi/frame/panic.cc")) {
      return false;
    }
    // The async runtime's scheduler and completion-handler plumbing.
    if (contains(file, "/boost/asio/detail/") || contains(file, "/boost/asio/impl/")) return false;
    return true;
  }
  if (name.starts_with("boost::stacktrace::")) return false;
  // No file: keep only names that say something about our code.
  if (name.starts_with("_") || name.starts_with("testing::") || name.starts_with("std::") ||
      name.starts_with("boost::asio::detail::") || name.starts_with("zelto::panic(") ||
      name == "abort" || name.starts_with("raise") || name.starts_with("clone")) {
    return false;
  }
  if (contains(name, "zelto::logging::") && contains(name, "anic")) return false;
  if (contains(name, "zelto::ffi::") && contains(name, "anic")) return false;
  return true;
}

std::string FilteredBacktrace::to_string() const {
  std::string out;
  std::size_t index = 0;
  for (const auto& frame : backtrace_.frames()) {
    if (keep(frame)) render_frame(out, index++, frame);
  }
  if (index == 0) out += "   <no frames captured>\n";
  return out;
}

}  // namespace zelto::logging
