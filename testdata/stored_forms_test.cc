// Every stored form under testdata/ (documents and diffs of versions 3 to 6 in their single,
// slim, archived and container forms, written once by earlier writers) still reads back to the
// checked-in text. A change that stops reading old data, or reads it differently, fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "stored_forms.h"

namespace zelto::testdata {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StoredForms, EveryFileReadsBackAsExpected) {
  fs::path root = fs::path(ZELTO_SOURCE_DIR) / "testdata";
  std::size_t files = 0;
  for (auto kind : kKinds) {
    fs::path dir = root / kind;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".bin") continue;
      ++files;
      std::string bytes = slurp(e.path());
      fs::path want = e.path();
      want.replace_extension(".expected");
      ASSERT_TRUE(fs::exists(want)) << want;
      std::string got = describe(kind, std::span<const std::uint8_t>(
                                           reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      EXPECT_EQ(got, slurp(want)) << kind << "/" << e.path().filename().string();
      EXPECT_EQ(got.find("error"), std::string::npos) << kind << "/" << e.path().filename().string();
    }
  }
  EXPECT_GE(files, 60u);
}

}  // namespace
}  // namespace zelto::testdata
