#include "rotating_file/errors.h"

#include "text_utils/debug_text.h"

namespace zelto::rotating_file {

std::string quoted(const std::filesystem::path& path) { return text_utils::debug_quote(path.native()); }

namespace {
std::string text(const std::error_code& e) { return e.message(); }
}  // namespace

std::string ScanFilesError::message() const {
  switch (kind) {
    case Kind::ReadDir: return "failed to read contents of dir " + path.native() + ": " + text(error);
    case Kind::ReadDirEntry: return "failed to read dir entry: " + text(error);
    case Kind::AccessMetadata:
      return "failed to access metadata of filesystem entity at path " + path.native() + ": " + text(error);
    case Kind::NewFile: return "failed to open new output file " + quoted(path) + ": " + text(error);
  }
  return {};
}

std::string RotateError::message() const {
  switch (kind) {
    case Kind::Flush: return "failed to flush completed file " + quoted(path) + ": " + text(error);
    case Kind::Sync: return "failed to sync completed file " + quoted(path) + ": " + text(error);
    case Kind::RemoveCompressed: return "failed to remove compressed file " + quoted(path) + ": " + text(error);
    case Kind::NewFile: return "failed to open new output file " + quoted(path) + ": " + text(error);
  }
  return {};
}

std::string SetLimitError::message() const {
  if (kind == Kind::Rotate && rotate) return rotate->message();
  return "failed to remove compressed file " + quoted(path) + ": " + text(error);
}

std::string CompressError::message() const {
  const std::string p = quoted(path);
  switch (kind) {
    case Kind::OpenOutput: return "failed to open output file " + p + " for compression: " + text(error);
    case Kind::OpenInput: return "failed to open input file " + p + " for compression: " + text(error);
    case Kind::Write: return "failed to write compressed output to file " + p + ": " + text(error);
    case Kind::Flush: return "failed to flush gzip-compressed output file " + p + ": " + text(error);
    case Kind::RemoveInput: return "failed to remove compression input file " + p + ": " + text(error);
    case Kind::SyncFile: return "failed to sync file " + p + ": " + text(error);
    case Kind::SyncDirectory: return "failed to sync directory " + p + ": " + text(error);
  }
  return {};
}

std::string ExportError::message() const {
  const std::string p = quoted(path);
  switch (kind) {
    case Kind::FlushInput: return "failed to flush input file " + p + ": " + text(error);
    case Kind::SyncInput: return "failed to sync input file " + p + ": " + text(error);
    case Kind::Compress: return "a compression task failed: " + (compress ? compress->message() : std::string());
    case Kind::CreateOutput: return "failed to create output file " + p + " for export: " + text(error);
    case Kind::ParseTimestamp: return "failed to parse timestamp from input filename " + p;
    case Kind::ReadInput: return "failed to read input file " + p + " for export: " + text(error);
    case Kind::Copy:
      return "failed to copy data from input file " + p + " to output file " + quoted(output) +
             " for export: " + text(error);
    case Kind::SyncOutput: return "failed to sync output file " + p + ": " + text(error);
  }
  return {};
}

std::optional<std::error_code> ExportError::io_cause() const {
  if (kind == Kind::ParseTimestamp) return std::nullopt;
  if (kind == Kind::Compress) return compress ? std::optional(compress->error) : std::nullopt;
  return error;
}

}  // namespace zelto::rotating_file
