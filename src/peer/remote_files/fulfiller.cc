#include "peer/remote_files/fulfiller.h"

#include <random>

namespace zelto::peer::remote_files {

std::expected<TempDirectory, std::error_code> TempDirectory::create_in(const std::filesystem::path& working_directory) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  // Names are drawn until one is free; a bounded number of draws keeps a full directory from
  // looping forever.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(rng)];
    auto path = working_directory / name;
    std::error_code ec;
    if (std::filesystem::create_directory(path, ec)) return TempDirectory(std::move(path));
    if (ec) return std::unexpected(ec);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

TempDirectory& TempDirectory::operator=(TempDirectory&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void TempDirectory::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace zelto::peer::remote_files
