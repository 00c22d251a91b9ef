// The SVG flame graph of a set of sampled call stacks: one rectangle per distinct call path, as wide
// as the share of samples that passed through it, callers below their callees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelto::profiler {

// One distinct call stack, outermost caller first, and how many samples ended in it.
struct StackCount {
  std::vector<std::string> frames;
  std::uint64_t count = 0;
};

// The whole document. Frame names are arbitrary bytes (symbols of foreign code): they are
// escaped for XML, and bytes that are not UTF-8 or not allowed in XML become U+FFFD.
std::string render_flamegraph_svg(const std::vector<StackCount>& stacks, const std::string& title);

// `text` as XML character data or attribute value.
std::string xml_text(std::string_view text);

}  // namespace zelto::profiler
