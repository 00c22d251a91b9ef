/*
 * Merges sampled call stacks into a tree keyed by frame name and draws it as an SVG, with the root
 * at the bottom and callees above their callers. The tree is built first, because the image height
 * needs its depth and the horizontal scale needs the total count; only then does `Layout::frame`
 * walk it and append the markup. Text is first made valid for XML and escaped last, with labels
 * cut in between, so that a cut splits neither a character nor an entity.
 */
#include "profiler/flamegraph_svg.h"

#include <algorithm>
#include <map>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "text_utils/utf8.h"

namespace zelto::profiler {
namespace {

constexpr double kWidth = 1200;
constexpr double kPad = 10;
constexpr double kFrameHeight = 16;
constexpr double kTop = 40;
// Narrower rectangles are invisible and only make the file large.
constexpr double kMinWidth = 0.1;
constexpr double kCharWidth = 7;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `count` includes the samples of all descendants, so the children's counts never add up to more
// than it.
struct Node {
  std::uint64_t count = 0;
  std::map<std::string, std::unique_ptr<Node>> children;  // ordered, so the output is stable
};

std::size_t depth_of(const Node& n) {
  std::size_t d = 0;
  for (const auto& [name, child] : n.children) d = std::max(d, depth_of(*child));
  return d + 1;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Valid UTF-8 of characters XML allows: what is not UTF-8, the C0 controls other than tab and line
// ends, and U+FFFE and U+FFFF become U+FFFD.
std::string xml_safe(std::string_view raw) {
  const std::string s =
      text_utils::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass for control
    // characters below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += kReplacement;
    } else if (c == 0xEF && i + 2 < s.size() && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF')) {
      // U+FFFE is EF BF BE and U+FFFF is EF BF BF; U+FFFD itself, EF BF BD, does not match and is
      // copied as it is.
      out += kReplacement;
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string escape_markup(std::string_view safe) {
  std::string out;
  out.reserve(safe.size());
  for (const char c : safe) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The byte length of the first `chars` characters of valid UTF-8.
std::size_t prefix_bytes(std::string_view safe, std::size_t chars) {
  // Counts lead bytes and stops at the one after the last wanted character. For a two-byte
  // character followed by "a", one character gives 2; a text with no more than `chars` characters
  // gives its whole size.
  std::size_t i = 0;
  for (std::size_t n = 0; i < safe.size(); ++i) {
    if (!continuation(safe[i]) && n++ == chars) break;
  }
  return i;
}

// The name as it fits `max_chars` characters, cut with ".." when it does not.
std::string label_for(std::string_view safe, std::size_t max_chars) {
  if (prefix_bytes(safe, max_chars) == safe.size()) return escape_markup(safe);
  // There is no room for a character and the two dots. Otherwise "main_loop" at 6 characters keeps
  // 4 and becomes "main..".
  if (max_chars < 3) return {};
  return escape_markup(safe.substr(0, prefix_bytes(safe, max_chars - 2))) + "..";
}

// A warm colour that stays the same for the same name from one graph to the next.
std::string colour_of(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  // Red stays within 205 to 254, green within 0 to 229 and blue within 0 to 54.
  const int r = 205 + static_cast<int>(h % 50);
  const int g = static_cast<int>((h >> 8) % 230);
  const int b = static_cast<int>((h >> 16) % 55);
  return fmt::format("rgb({},{},{})", r, g, b);
}

// `total`, `scale` and `depth` must be set before `frame` runs: it divides by `total`, and `depth
// - 1 - level` is unsigned and would wrap if `depth` were too small.
struct Layout {
  std::string out;
  std::uint64_t total = 0;
  double scale = 0;
  std::size_t depth = 0;

  void frame(std::string_view name, const Node& n, double x, std::size_t level) {
    const double w = static_cast<double>(n.count) * scale;
    // This skips the whole subtree, and rightly so: no descendant can be wider than its ancestor.
    if (w < kMinWidth) return;
    const double y = kTop + static_cast<double>(depth - 1 - level) * kFrameHeight;
    const double percent = 100.0 * static_cast<double>(n.count) / static_cast<double>(total);
    const std::string safe = xml_safe(name);
    out += fmt::format("<g><title>{} ({} samples, {:.2f}%)</title>", escape_markup(safe), n.count, percent);
    out += fmt::format(R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" fill="{}" rx="2" ry="2"/>)", x, y, w,
                       kFrameHeight - 1, colour_of(name));
    // Leaves 3 units free on each side, so a width of 76 fits 10 characters. The clamp matters
    // because converting a negative double to an unsigned type is undefined.
    const auto fits = static_cast<std::size_t>(std::max(0.0, (w - 6) / kCharWidth));
    const std::string label = label_for(safe, fits);
    if (!label.empty()) out += fmt::format(R"(<text x="{:.1f}" y="{:.1f}">{}</text>)", x + 3, y + kFrameHeight - 4, label);
    out += "</g>\n";
    double cx = x;
    for (const auto& [child_name, child] : n.children) {
      frame(child_name, *child, cx, level + 1);
      // Moves on even when the child was too narrow to draw, so its siblings keep their true
      // positions. What stays uncovered on the right is the samples that ended in this frame
      // itself.
      cx += static_cast<double>(child->count) * scale;
    }
  }
};

}  // namespace

std::string xml_text(std::string_view text) { return escape_markup(xml_safe(text)); }

std::string render_flamegraph_svg(const std::vector<StackCount>& stacks, const std::string& title) {
  Node root;
  for (const auto& s : stacks) {
    if (s.count == 0) continue;
    root.count += s.count;
    Node* at = &root;
    for (const auto& f : s.frames) {
      auto& child = at->children[f];
      // `operator[]` has just inserted a null pointer if the name is new under this parent.
      if (!child) child = std::make_unique<Node>();
      child->count += s.count;
      at = child.get();
    }
  }
  Layout l;
  l.total = root.count;
  l.depth = depth_of(root);
  const double height = kTop + static_cast<double>(l.depth) * kFrameHeight + kPad;
  l.out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
      "<svg version=\"1.1\" width=\"{0:.0f}\" height=\"{1:.0f}\" viewBox=\"0 0 {0:.0f} {1:.0f}\" "
      "xmlns=\"http://www.w3.org/2000/svg\">\n"
      "<style>text {{ font-family: monospace; font-size: 12px; fill: rgb(0,0,0); }}</style>\n"
      "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"rgb(250,250,240)\"/>\n"
      "<text x=\"{2:.0f}\" y=\"24\" text-anchor=\"middle\" style=\"font-size: 17px\">{3}</text>\n",
      kWidth, height, kWidth / 2, xml_text(title));
  // Without samples the scale below would divide by zero, so the image carries a notice instead.
  if (l.total == 0) {
    l.out += fmt::format("<text x=\"{:.0f}\" y=\"{:.0f}\" text-anchor=\"middle\">no samples</text>\n", kWidth / 2,
                         kTop + kFrameHeight);
  } else {
    l.scale = (kWidth - 2 * kPad) / static_cast<double>(l.total);
    l.frame("all", root, kPad, 0);
  }
  l.out += "</svg>\n";
  // A member of a local is not moved implicitly on return; without the move the whole text would
  // be copied.
  return std::move(l.out);
}

}  // namespace zelto::profiler
