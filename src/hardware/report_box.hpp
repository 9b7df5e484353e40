#pragma once
// Lines of the framed root-of-trust report. Each call prints one whole line on standard error.
#include <cstddef>
#include <string>
#include <string_view>

namespace qvx::hardware::box {

// `text` left-aligned and filled with spaces to at least `width` characters (code points).
std::string pad(std::string_view text, std::size_t width);

void top();
void separator();
void bottom();
void empty();
// "║  " + text, no right bar.
void line(std::string_view text);

}  // namespace qvx::hardware::box
