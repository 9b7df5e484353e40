#pragma once
// A strict JSON reader that keeps what record decoding needs and generic readers drop: every
// key of an object in document order (so a repeated key can be refused) and the line and column
// where each value ends (so errors can point at it). Writing uses nlohmann's ordered_json.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvx::util::json {

struct Pos {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Value {
  enum class Kind { null, boolean, number, string, array, object };

  // Declared here, defaulted in the .cpp: `members` holds Value while it is still incomplete,
  // which some standard libraries only accept when the special members are out of line.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;  // string contents, or the number's literal
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // document order, repeats kept
  Pos end;  // just after the value
};

// Parses exactly one JSON value surrounded by optional white space. Errors read like
// "expected value at line 1 column 1" or "trailing characters at line 1 column 8".
std::expected<Value, std::string> parse(std::string_view text);

// " at line {} column {}"
std::string at(const Pos& pos);

// How a value is named in a type error: `string "x"`, `integer `5``, `map`, ...
std::string describe(const Value& v);

// Decodes the fields of one object. Known keys are named up front; a known key that appears
// twice is refused, unknown keys are skipped whatever they hold. Each getter returns the
// field's value or the error text, position included.
class Fields {
 public:
  // Fails when `v` is not an object or repeats one of `known`.
  static std::expected<Fields, std::string> of(const Value& v,
                                               std::initializer_list<std::string_view> known);

  const Value* find(std::string_view key) const;
  std::string missing(std::string_view key) const;  // "missing field `k` at ..."

  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::string, std::string> string_or(std::string_view key, std::string dflt) const;
  std::expected<std::optional<std::string>, std::string> opt_string(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<bool, std::string> boolean_or(std::string_view key, bool dflt) const;
  std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
  std::expected<std::uint64_t, std::string> u64_or(std::string_view key, std::uint64_t dflt) const;
  std::expected<std::optional<std::uint64_t>, std::string> opt_u64(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> strings_or(std::string_view key) const;
  // One of `variants`, compared exactly; else "unknown variant `x`, expected one of `a`, `b`".
  std::expected<std::size_t, std::string> variant_or(std::string_view key,
                                                     std::span<const std::string_view> variants,
                                                     std::size_t dflt) const;

 private:
  explicit Fields(const Value& v) : obj_(&v) {}
  const Value* obj_;
};

// Type conversions of single values, with the same messages.
std::expected<std::string, std::string> as_string(const Value& v);
std::expected<bool, std::string> as_bool(const Value& v);
std::expected<std::uint64_t, std::string> as_u64(const Value& v);
std::expected<std::int64_t, std::string> as_i64(const Value& v);

}  // namespace qvx::util::json
