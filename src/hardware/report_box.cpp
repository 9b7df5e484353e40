/*
 * Prints the framed report on standard error. Borders are 62 "═" between two corner glyphs, and
 * the blank line is 62 spaces between bars. pad fills text to a width counted in code points
 * rather than bytes, so multibyte glyphs take one column each.
 */
#include "hardware/report_box.hpp"

#include "util/console.hpp"

namespace qvx::hardware::box {
namespace {

std::string border(std::string_view left, std::string_view right) {
  std::string s(left);
  for (int i = 0; i < 62; ++i) s += "═";
  s += right;
  s += '\n';
  return s;
}

// Counts every byte except UTF-8 continuation bytes (10xxxxxx). For example, "═" is three bytes
// and counts as one, and "ab" counts as two.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string pad(std::string_view text, std::size_t width) {
  std::string s(text);
  for (std::size_t n = code_points(text); n < width; ++n) s += ' ';
  return s;
}

void top() { util::print_err(border("╔", "╗")); }
void separator() { util::print_err(border("╠", "╣")); }
void bottom() { util::print_err(border("╚", "╝")); }
void empty() { util::print_err("║" + std::string(62, ' ') + "║\n"); }
void line(std::string_view text) { util::print_err("║  " + std::string(text) + "\n"); }

}  // namespace qvx::hardware::box
