// The failures of the rotating file set, its compression and its export. Every variant keeps
// the path (or paths) and the input/output error it met; message() gives the fixed text with
// the paths quoted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace zelto::rotating_file {

// The path between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(const std::filesystem::path& path);

struct ScanFilesError {
  enum class Kind { ReadDir, ReadDirEntry, AccessMetadata, NewFile };
  Kind kind;
  std::filesystem::path path;
  std::error_code error;
  std::string message() const;
};

// try_init could not collect what the directory holds.
struct NewError {
  ScanFilesError scan;  // CollectExistingFiles
  std::string message() const { return scan.message(); }
  std::error_code io_cause() const { return scan.error; }
};

struct RotateError {
  enum class Kind { Flush, Sync, RemoveCompressed, NewFile };
  Kind kind;
  std::filesystem::path path;
  std::error_code error;
  std::string message() const;
};

struct SetLimitError {
  enum class Kind { Rotate, RemoveCompressed };
  Kind kind;
  std::optional<RotateError> rotate;  // Rotate
  std::filesystem::path path;         // RemoveCompressed
  std::error_code error;              // RemoveCompressed
  std::string message() const;
};

struct CompressError {
  enum class Kind { OpenOutput, OpenInput, Write, Flush, RemoveInput, SyncFile, SyncDirectory };
  Kind kind;
  std::filesystem::path path;
  std::error_code error;
  std::string message() const;
};

struct ExportError {
  enum class Kind { FlushInput, SyncInput, Compress, CreateOutput, ParseTimestamp, ReadInput, Copy, SyncOutput };
  Kind kind;
  std::filesystem::path path;    // the input, the live file or the export file (see message())
  std::filesystem::path output;  // Copy: the export file
  std::error_code error;
  std::optional<CompressError> compress;  // Compress
  std::string message() const;
  // The input/output error underneath, if any (none for ParseTimestamp).
  std::optional<std::error_code> io_cause() const;
};

}  // namespace zelto::rotating_file
