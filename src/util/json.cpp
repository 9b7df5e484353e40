/*
 * Parses JSON text into a Value tree by recursive descent, and reads typed fields from it with
 * error texts that carry a line and column. Parser walks the input with index i_ and position
 * pos_, which only advance() moves. Many failures step past the offending character first, so the
 * reported column includes it. Numbers stay as their source text until as_u64 or as_i64 converts
 * them. Fields::of checks that a value is an object without repeated known keys; its getters then
 * look keys up and convert, and the _or and opt_ forms decide what an absent or null member
 * yields.
 */
#include "util/json.hpp"

#include <charconv>
#include <fmt/format.h>

#include "util/text.hpp"

namespace qvx::util::json {
namespace {

// Bounds recursion so deep nesting cannot exhaust the stack; the top value has depth 0 and each
// array or object adds one, so a value inside 129 nested brackets is refused.
constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::expected<Value, std::string> document() {
    skip_ws();
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (i_ != s_.size()) {
      // The stray character is consumed first so the reported column includes it, as with the
      // other errors here.
      advance();
      return fail("trailing characters");
    }
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  Pos pos_;

  bool eof() const { return i_ >= s_.size(); }
  // Unchecked; callers test eof() or already know a character is there.
  char peek() const { return s_[i_]; }
  void advance() {
    if (s_[i_++] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
  }
  // Every error text ends with the position reached so far, formatted by at().
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(std::string(what) + at(pos_));
  }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  // Consumes one character at a time and stops at the first mismatch after consuming it, so "nulx"
  // fails with the column on x; running out of input also fails.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (eof()) return false;
      advance();
      if (s_[i_ - 1] != c) return false;
    }
    return true;
  }

  // The first character picks the kind; v.end records where the value ended so later type errors
  // can point at it.
  std::expected<Value, std::string> value(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    if (eof()) return fail("EOF while parsing a value");
    Value v;
    switch (peek()) {
      case 'n':
        if (!literal("null")) return fail("expected ident");
        v.kind = Value::Kind::null;
        break;
      case 't':
        if (!literal("true")) return fail("expected ident");
        v.kind = Value::Kind::boolean, v.boolean = true;
        break;
      case 'f':
        if (!literal("false")) return fail("expected ident");
        v.kind = Value::Kind::boolean, v.boolean = false;
        break;
      case '"': {
        auto str = string();
        if (!str) return std::unexpected(str.error());
        v.kind = Value::Kind::string, v.text = std::move(*str);
        break;
      }
      case '[': {
        advance();
        v.kind = Value::Kind::array;
        skip_ws();
        // Empty arrays are handled apart because the loop needs a value before each separator; so
        // "[1,]" fails with expected value at the closing bracket.
        if (!eof() && peek() == ']') {
          advance();
          break;
        }
        for (;;) {
          skip_ws();
          auto item = value(depth + 1);
          if (!item) return item;
          v.items.push_back(std::move(*item));
          skip_ws();
          if (eof()) return fail("EOF while parsing a list");
          char c = peek();
          advance();
          if (c == ']') break;
          if (c != ',') return fail("expected `,` or `]`");
        }
        break;
      }
      case '{': {
        advance();
        v.kind = Value::Kind::object;
        skip_ws();
        if (!eof() && peek() == '}') {
          advance();
          break;
        }
        for (;;) {
          skip_ws();
          if (eof()) return fail("EOF while parsing an object");
          if (peek() != '"') {
            advance();
            return fail("key must be a string");
          }
          auto key = string();
          if (!key) return std::unexpected(key.error());
          skip_ws();
          if (eof()) return fail("EOF while parsing an object");
          if (peek() != ':') {
            advance();
            return fail("expected `:`");
          }
          advance();
          skip_ws();
          auto member = value(depth + 1);
          if (!member) return member;
          // Members keep source order, duplicates included; Fields::of later rejects repeats of
          // known keys.
          v.members.emplace_back(std::move(*key), std::move(*member));
          skip_ws();
          if (eof()) return fail("EOF while parsing an object");
          char c = peek();
          advance();
          if (c == '}') break;
          if (c != ',') return fail("expected `,` or `}`");
        }
        break;
      }
      default:
        // A leading '+' or '.' does not start a number and falls through to expected value.
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          auto num = number();
          if (!num) return std::unexpected(num.error());
          v.kind = Value::Kind::number, v.text = std::move(*num);
          break;
        }
        advance();
        return fail("expected value");
    }
    v.end = pos_;
    return v;
  }

  // Checks the JSON number grammar without converting and returns the exact source slice:
  // "-0.5e+3" is accepted, while "01", "1.", "1e" and a lone "-" fail.
  std::expected<std::string, std::string> number() {
    std::size_t start = i_;
    auto digits = [&] {
      std::size_t n = 0;
      while (!eof() && peek() >= '0' && peek() <= '9') advance(), ++n;
      return n;
    };
    if (peek() == '-') advance();
    if (eof()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!eof() && peek() >= '0' && peek() <= '9') return fail("invalid number");
    } else if (digits() == 0) {
      return fail("invalid number");
    }
    if (!eof() && peek() == '.') {
      advance();
      if (digits() == 0) return fail("invalid number");
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!eof() && (peek() == '+' || peek() == '-')) advance();
      if (digits() == 0) return fail("invalid number");
    }
    return std::string(s_.substr(start, i_ - start));
  }

  // Reads exactly four hex digits in either case, most significant first: "00e9" gives 0xE9.
  std::expected<unsigned, std::string> hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail("EOF while parsing a string");
      char c = peek();
      advance();
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return fail("invalid escape");
      v = v << 4 | static_cast<unsigned>(d);
    }
    return v;
  }

  // Encodes the code point as UTF-8 in 1 to 4 bytes; U+00E9 becomes 0xC3 0xA9.
  static void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::expected<std::string, std::string> string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (eof()) return fail("EOF while parsing a string");
      char c = peek();
      advance();
      if (c == '"') break;
      // Raw control characters must be escaped; raw bytes 0x80 and above are copied as they are
      // and checked at the end.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (eof()) return fail("EOF while parsing a string");
      char e = peek();
      advance();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          char32_t cp = *hi;
          // A low surrogate cannot start a pair.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) return fail("unexpected end of hex escape");
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
    // Raw input bytes were copied without checks, so the finished string is validated as a whole.
    if (!is_valid_utf8(out)) return fail("invalid unicode code point");
    return out;
  }
};

std::string type_error(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}{}", describe(v), expected, at(v.end));
}

// Only the text decides: "1e3" counts as floating point and is refused by as_u64 and as_i64 even
// though its value is whole.
bool is_integer_literal(const std::string& t) {
  return t.find_first_of(".eE") == std::string::npos;
}

}  // namespace

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// Whitespace around the single top-level value is allowed; anything else after it is an error.
std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).document(); }

std::string at(const Pos& pos) { return fmt::format(" at line {} column {}", pos.line, pos.column); }

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Value::Kind::number:
      // Numbers are labelled by their text, e.g. integer `42` or floating point `4.2`.
      return fmt::format("{} `{}`", is_integer_literal(v.text) ? "integer" : "floating point", v.text);
    case Value::Kind::string: return fmt::format("string \"{}\"", v.text);
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return "value";
}

std::expected<std::string, std::string> as_string(const Value& v) {
  if (v.kind != Value::Kind::string) return std::unexpected(type_error(v, "a string"));
  return v.text;
}

std::expected<bool, std::string> as_bool(const Value& v) {
  if (v.kind != Value::Kind::boolean) return std::unexpected(type_error(v, "a boolean"));
  return v.boolean;
}

std::expected<std::uint64_t, std::string> as_u64(const Value& v) {
  if (v.kind != Value::Kind::number || !is_integer_literal(v.text))
    return std::unexpected(type_error(v, "u64"));
  std::uint64_t out = 0;
  // For an unsigned type from_chars refuses a leading '-', so "-1" and anything above
  // 18446744073709551615 give the invalid value text.
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || p != v.text.data() + v.text.size())
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64{}", v.text, at(v.end)));
  return out;
}

std::expected<std::int64_t, std::string> as_i64(const Value& v) {
  if (v.kind != Value::Kind::number || !is_integer_literal(v.text))
    return std::unexpected(type_error(v, "i64"));
  std::int64_t out = 0;
  // Accepts -9223372036854775808 through 9223372036854775807; text outside that range gives the
  // invalid value error.
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || p != v.text.data() + v.text.size())
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64{}", v.text, at(v.end)));
  return out;
}

std::expected<Fields, std::string> Fields::of(const Value& v,
                                              std::initializer_list<std::string_view> known) {
  if (v.kind != Value::Kind::object) return std::unexpected(type_error(v, "a map"));
  // Only keys in known are checked, so unknown keys pass untouched whether repeated or not; the
  // pairwise scan reports the second occurrence at the end of its value.
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    const auto& key = v.members[i].first;
    bool is_known = false;
    for (auto k : known) is_known |= (k == key);
    if (!is_known) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (v.members[j].first == key)
        return std::unexpected(fmt::format("duplicate field `{}`{}", key, at(v.members[i].second.end)));
    }
  }
  return Fields(v);
}

const Value* Fields::find(std::string_view key) const {
  // Linear search returning the first member with the key.
  for (const auto& [k, v] : obj_->members)
    if (k == key) return &v;
  return nullptr;
}

std::string Fields::missing(std::string_view key) const {
  // The member is absent, so the position given is the end of the whole object.
  return fmt::format("missing field `{}`{}", key, at(obj_->end));
}

std::expected<std::string, std::string> Fields::string(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return std::unexpected(missing(key));
  return as_string(*v);
}

std::expected<std::string, std::string> Fields::string_or(std::string_view key, std::string dflt) const {
  const Value* v = find(key);
  // Absent gives dflt, but a present null is a type error here, unlike in opt_string.
  if (!v) return dflt;
  return as_string(*v);
}

std::expected<std::optional<std::string>, std::string> Fields::opt_string(std::string_view key) const {
  const Value* v = find(key);
  // Absent and null both give an empty optional.
  if (!v || v->kind == Value::Kind::null) return std::optional<std::string>{};
  auto s = as_string(*v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<bool, std::string> Fields::boolean(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return std::unexpected(missing(key));
  return as_bool(*v);
}

std::expected<bool, std::string> Fields::boolean_or(std::string_view key, bool dflt) const {
  const Value* v = find(key);
  if (!v) return dflt;
  return as_bool(*v);
}

std::expected<std::uint64_t, std::string> Fields::u64(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return std::unexpected(missing(key));
  return as_u64(*v);
}

std::expected<std::uint64_t, std::string> Fields::u64_or(std::string_view key, std::uint64_t dflt) const {
  const Value* v = find(key);
  if (!v) return dflt;
  return as_u64(*v);
}

std::expected<std::optional<std::uint64_t>, std::string> Fields::opt_u64(std::string_view key) const {
  const Value* v = find(key);
  // As in opt_string, absent and null both give an empty optional; any other non-integer is a type
  // error.
  if (!v || v->kind == Value::Kind::null) return std::optional<std::uint64_t>{};
  auto n = as_u64(*v);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>(*n);
}

std::expected<std::vector<std::string>, std::string> Fields::strings_or(std::string_view key) const {
  const Value* v = find(key);
  // Absent gives an empty list; the first non-string item fails the whole read.
  if (!v) return std::vector<std::string>{};
  if (v->kind != Value::Kind::array) return std::unexpected(type_error(*v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v->items) {
    auto s = as_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::size_t, std::string> Fields::variant_or(std::string_view key,
                                                           std::span<const std::string_view> variants,
                                                           std::size_t dflt) const {
  const Value* v = find(key);
  if (!v) return dflt;
  if (v->kind != Value::Kind::string) return std::unexpected(type_error(*v, "a string"));
  // Returns the index into variants of an exact, case-sensitive match.
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == v->text) return i;
  std::string list;
  for (std::size_t i = 0; i < variants.size(); ++i)
    list += fmt::format("{}`{}`", i ? ", " : "", variants[i]);
  // With variants a and b and the text c, the error reads: unknown variant `c`, expected one of
  // `a`, `b`, followed by the position.
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}{}", v->text, list, at(v->end)));
}

}  // namespace qvx::util::json
