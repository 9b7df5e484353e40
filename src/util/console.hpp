#pragma once
// Console output. Each call is one write of the whole text, so lines printed by different
// threads never interleave.
#include <string_view>

namespace qvx::util {

void print_out(std::string_view text);
void print_err(std::string_view text);

}  // namespace qvx::util
