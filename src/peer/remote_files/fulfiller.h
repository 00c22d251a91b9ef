// What produces the file of one kind of remote file request, and the temporary directory the file
// lives in until the handler has moved it into the attachment store.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <boost/json/object.hpp>

#include "peer/remote_files/records.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "types/value/value.h"

namespace zelto::peer::remote_files {

// A fresh directory ".tmp" and six random letters or digits inside a working directory, removed
// with everything in it when the last owner lets go.
class TempDirectory {
 public:
  static std::expected<TempDirectory, std::error_code> create_in(const std::filesystem::path& working_directory);
  TempDirectory(TempDirectory&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDirectory& operator=(TempDirectory&& o) noexcept;
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory() { remove(); }

  const std::filesystem::path& path() const noexcept { return path_; }
  // Removes the directory now; a failure is left for nobody (the working directory is scratch).
  void remove() noexcept;

 private:
  explicit TempDirectory(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// A produced file: its directory, the file inside it and the attachment's metadata (an object of
// texts).
struct TempfileAndMetadata {
  TempDirectory directory;
  std::filesystem::path file;
  types::Value metadata = types::Value::object();
  // The metadata as its own JSON form, for archives that carry it beside the file.
  boost::json::value metadata_json = boost::json::object();
};

struct FulfillError {
  std::string message;
  // "failed requested attachment: " and the message.
  std::string to_string() const { return "failed requested attachment: " + message; }
};

using FulfillResult = std::expected<TempfileAndMetadata, FulfillError>;

class RemoteFileFulfiller {
 public:
  virtual ~RemoteFileFulfiller() = default;
  virtual FileKind kind() const noexcept = 0;
  // Dropping the task at any wait removes everything it created.
  virtual runtime::Task<FulfillResult> fulfill(service_registry::ServiceRegistry registry,
                                               std::optional<FlamegraphParameters> parameters) const = 0;
  // Extra information the answer's status carries; only some kinds have any.
  virtual std::optional<boost::json::object> get_diagnostics() const { return std::nullopt; }
};

}  // namespace zelto::peer::remote_files
