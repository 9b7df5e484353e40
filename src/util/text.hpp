#pragma once
// Text helpers shared by every layer: Unicode-aware trimming, UTF-8 checks, short identifiers.
#include <string>
#include <string_view>

namespace qvx::util {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode white space. Input that is not valid UTF-8 is trimmed
// of ASCII white space only at the ends where it cannot split a sequence.
std::string_view trim(std::string_view s);

bool is_valid_utf8(std::string_view s);

// The first `n` characters (code points) of `s`, or all of it when shorter.
std::string_view first_chars(std::string_view s, std::size_t n);

// The console's short form of an identifier: its first 16 characters.
inline std::string_view short_id(std::string_view s) { return first_chars(s, 16); }

// Replaces every invalid UTF-8 sequence by U+FFFD, as a lossy text conversion does.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qvx::util
