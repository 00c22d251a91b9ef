#include "profiler/flamegraph_svg.h"

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>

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

struct Node {
  std::uint64_t count = 0;
  std::map<std::string, std::unique_ptr<Node>> children;  // ordered, so the output is stable
};

std::size_t depth_of(const Node& n) {
  std::size_t d = 0;
  for (const auto& [name, child] : n.children) d = std::max(d, depth_of(*child));
  return d + 1;
}

// Decodes one UTF-8 code point at `i`; 0 bytes when the sequence is invalid (overlong, surrogate,
// past U+10FFFF or cut short).
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool xml_allowed(char32_t cp) {
  if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
  return cp != 0xFFFE && cp != 0xFFFF;
}

// The first `max_chars` code points of the escaped text's source, with ".." when cut.
std::string label_for(std::string_view name, std::size_t max_chars) {
  std::size_t chars = 0, i = 0;
  while (i < name.size() && chars < max_chars) {
    char32_t cp = 0;
    const std::size_t n = utf8_length(name, i, cp);
    i += n == 0 ? 1 : n;
    ++chars;
  }
  if (i >= name.size()) return xml_text(name);
  if (max_chars < 3) return {};
  // Cut two code points earlier to make room for the dots.
  std::size_t keep = 0, kept = 0;
  while (keep < name.size() && kept + 2 < max_chars) {
    char32_t cp = 0;
    const std::size_t n = utf8_length(name, keep, cp);
    keep += n == 0 ? 1 : n;
    ++kept;
  }
  return xml_text(name.substr(0, keep)) + "..";
}

// A warm colour that stays the same for the same name from one graph to the next.
std::string colour_of(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  const int r = 205 + static_cast<int>(h % 50);
  const int g = static_cast<int>((h >> 8) % 230);
  const int b = static_cast<int>((h >> 16) % 55);
  return fmt::format("rgb({},{},{})", r, g, b);
}

struct Layout {
  std::string out;
  std::uint64_t total = 0;
  double scale = 0;
  std::size_t depth = 0;

  void frame(std::string_view name, const Node& n, double x, std::size_t level) {
    const double w = static_cast<double>(n.count) * scale;
    if (w < kMinWidth) return;
    const double y = kTop + static_cast<double>(depth - 1 - level) * kFrameHeight;
    const double percent = 100.0 * static_cast<double>(n.count) / static_cast<double>(total);
    const std::string escaped = xml_text(name);
    out += fmt::format("<g><title>{} ({} samples, {:.2f}%)</title>", escaped, n.count, percent);
    out += fmt::format(R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" fill="{}" rx="2" ry="2"/>)", x, y, w,
                       kFrameHeight - 1, colour_of(name));
    const auto fits = static_cast<std::size_t>(std::max(0.0, (w - 6) / kCharWidth));
    const std::string label = label_for(name, fits);
    if (!label.empty()) out += fmt::format(R"(<text x="{:.1f}" y="{:.1f}">{}</text>)", x + 3, y + kFrameHeight - 4, label);
    out += "</g>\n";
    double cx = x;
    for (const auto& [child_name, child] : n.children) {
      frame(child_name, *child, cx, level + 1);
      cx += static_cast<double>(child->count) * scale;
    }
  }
};

}  // namespace

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_length(text, i, cp);
    if (n == 0 || !xml_allowed(cp)) {
      out += kReplacement;
      i += n == 0 ? 1 : n;
      continue;
    }
    switch (cp) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string render_flamegraph_svg(const std::vector<StackCount>& stacks, const std::string& title) {
  Node root;
  for (const auto& s : stacks) {
    if (s.count == 0) continue;
    root.count += s.count;
    Node* at = &root;
    for (const auto& f : s.frames) {
      auto& child = at->children[f];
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
  if (l.total == 0) {
    l.out += fmt::format("<text x=\"{:.0f}\" y=\"{:.0f}\" text-anchor=\"middle\">no samples</text>\n", kWidth / 2,
                         kTop + kFrameHeight);
  } else {
    l.scale = (kWidth - 2 * kPad) / static_cast<double>(l.total);
    l.frame("all", root, kPad, 0);
  }
  l.out += "</svg>\n";
  return std::move(l.out);
}

}  // namespace zelto::profiler
