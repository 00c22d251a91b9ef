// The flame graph read back by XML tools nobody here wrote: xmllint for well-formedness, Python's
// XML parser for what each rectangle says and how wide it is.
#include "profiler/flamegraph_svg.h"

#include <gtest/gtest.h>

#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::profiler {
namespace {

// U+FFFD in UTF-8, the three bytes expected wherever the renderer has to replace a byte.
constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

// "title|width" of every frame, in document order.
std::string frames_of(const std::filesystem::path& svg) {
  // The path reaches the script as argv[1]. Only g elements directly under the root count, and one
  // without a title or rect makes the script fail. Writing encoded bytes to the buffer keeps the
  // output UTF-8 whatever the locale.
  return test_support::run_python(R"(
import sys, xml.etree.ElementTree as ET
ns = {"s": "http://www.w3.org/2000/svg"}
for g in ET.parse(sys.argv[1]).getroot().iterfind("s:g", ns):
    sys.stdout.buffer.write((g.find("s:title", ns).text + "|" + g.find("s:rect", ns).get("width") + "\n").encode())
)",
                                  svg.string());
}

TEST(FlamegraphSvg, WellFormedWhateverTheNames) {
  ASSERT_TRUE(test_support::tool_available("xmllint"));
  // Long tail for the truncation case: 40 + 6 + 200 = 246 bytes. With one sample beside 1000 for
  // "b", that frame gets only about 1.2 of the 1180 units.
  const std::string deep(200, 'x');
  const struct Case {
    std::string_view what;
    std::vector<StackCount> stacks;
  } cases[] = {
      {"no samples", {}},
      {"markup characters", {{{"main", "operator<<(std::ostream&, \"q\")", "f<'a'&b>"}, 3}}},
      {"invalid UTF-8", {{{"\xff\xfe", "\xc0\xaf", "\xed\xa0\x80", "cut \xe2\x82"}, 1}}},
      {"control characters", {{{std::string("nul\0x", 5), "\x01\x1b[31m", "\xef\xbf\xbe"}, 2}}},
      {"long names cut inside a multibyte character", {{{std::string(40, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9" + deep}, 1},
                                                      {{"b"}, 1000}}},
      {"a stack as deep as the profiler keeps", {{std::vector<std::string>(64, "recurse"), 5}}},
      {"many narrow siblings", [] {
         // 3000 leaves of one sample beside one of 100000 make 103000 samples, so a leaf's share
         // is about 0.011 units.
         std::vector<StackCount> v;
         for (int i = 0; i < 3000; ++i) v.push_back({{"root", "leaf" + std::to_string(i)}, 1});
         v.push_back({{"root", "wide"}, 100000});
         return v;
       }()},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir{"flamegraph"};
    const auto svg = dir / "graph.svg";
    // The title carries markup characters and a byte that is not UTF-8, so its escaping is
    // exercised even by the case without samples.
    test_support::write_file(svg, render_flamegraph_svg(c.stacks, "title <&\"'> \xff"));
    int status = 0;
    // Standard error is merged into the output so that a failure shows what xmllint complained
    // about.
    const std::string out = test_support::run_status("xmllint --noout " + test_support::shell_quote(svg.string()) + " 2>&1",
                                                     &status);
    EXPECT_EQ(test_support::exit_code(status), 0) << c.what << ": " << out;
  }
}

// One sample is 1180 / 8 = 147.5 units, so 3 samples give 442.5. The two stacks starting with "a"
// must merge into one frame of 3 + 1 = 4.
TEST(FlamegraphSvg, WidthsFollowSampleCountsAndNamesSurviveEscaping) {
  test_support::TempDir dir{"flamegraph"};
  const auto svg = dir / "graph.svg";
  // 8 samples over 1180 units: "a" 4, of which "<b>" 3 and "c&'d'" 1, and "\xff" 4.
  test_support::write_file(svg, render_flamegraph_svg({{{"a", "<b>"}, 3}, {{"a", "c&'d'"}, 1}, {{"\xff"}, 4}}, "t"));
  // The comparison is of exact text, so it also fixes the order (a parent before its children) and
  // the one decimal of the widths.
  EXPECT_EQ(frames_of(svg),
            "all (8 samples, 100.00%)|1180.0\n"
            "a (4 samples, 50.00%)|590.0\n"
            "<b> (3 samples, 37.50%)|442.5\n"
            "c&'d' (1 samples, 12.50%)|147.5\n" +
                std::string(kFFFD) + " (4 samples, 50.00%)|590.0\n");
}

// Invalid sequences are replaced byte by byte: the overlong three-byte form gives three U+FFFD,
// and F4 90 80 80, which would be 0x110000, gives four. Tab and 0x7F are allowed in XML 1.0 and
// pass, while 0x08 is not.
TEST(FlamegraphSvg, XmlText) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"<&>\"'", "&lt;&amp;&gt;&quot;&apos;"},
      {"caf\xc3\xa9 \xf0\x9f\x94\xa5", "caf\xc3\xa9 \xf0\x9f\x94\xa5"},
      {"\xc3", std::string(kFFFD)},                                         // cut short
      {"\xe0\x80\xaf", std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD)},  // overlong
      {"\xf4\x90\x80\x80", std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD)},
      {"tab\tok\x7f", "tab\tok\x7f"},
      {"\x08", std::string(kFFFD)},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelto::profiler
