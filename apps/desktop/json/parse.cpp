#include "json/parse.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavelo::json {
namespace {

using njson = nlohmann::json;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// " at line L column C" for the byte at `index` (index == size means the end of the input).
std::string where(std::string_view t, std::size_t index) {
  if (index > t.size()) index = t.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (t[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, index - line_start + 1);
}

std::size_t skip_string(std::string_view t, std::size_t i) {  // i at the opening quote
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

std::size_t skip_digits(std::string_view t, std::size_t i) {
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  return i;
}

// End of the first value of a text whose first value is known to be well formed.
std::size_t end_of_first_value(std::string_view t) {
  std::size_t i = skip_ws(t, 0);
  if (i >= t.size()) return i;
  const char c = t[i];
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char d = t[i];
      if (d == '"') {
        i = skip_string(t, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  if (c == '"') return skip_string(t, i);
  if (c == 't' || c == 'n') return i + 4;
  if (c == 'f') return i + 5;
  // A number: -? digits (. digits)? ([eE] [+-]? digits)?
  if (t[i] == '-') ++i;
  // A leading zero stands alone: "01" is the number 0 followed by other text.
  i = (i < t.size() && t[i] == '0') ? i + 1 : skip_digits(t, i);
  if (i < t.size() && t[i] == '.') i = skip_digits(t, i + 1);
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    i = skip_digits(t, i);
  }
  return i;
}

// Where the first array or object deeper than max_depth opens.
std::size_t too_deep_at(std::string_view t) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      i = skip_string(t, i) - 1;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return i;
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
    }
  }
  return t.size();
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Turns nlohmann's report into one short sentence of ours.
std::string syntax_message(std::string_view what, int id) {
  if (id == 406) return "number out of range";
  if (contains(what, "; last read:")) {  // the lexer refused the token
    if (contains(what, "ill-formed UTF-8")) return "invalid UTF-8 in a string";
    if (contains(what, "control character")) return "unescaped control character in a string";
    if (contains(what, "missing closing quote")) return "unterminated string";
    if (contains(what, "surrogate")) return "unpaired surrogate in a string escape";
    if (contains(what, "'\\u' must be followed")) return "invalid unicode escape in a string";
    if (contains(what, "after backslash")) return "invalid escape in a string";
    if (contains(what, "invalid number")) return "invalid number";
    if (contains(what, "invalid BOM")) return "invalid byte order mark";
    return "expected value";
  }
  if (contains(what, "unexpected end of input")) return "unexpected end of input";
  if (contains(what, "while parsing object key")) return "expected a string as object key";
  if (contains(what, "while parsing object separator")) return "expected `:` after object key";
  if (contains(what, "while parsing object -")) return "expected `,` or `}` after object member";
  if (contains(what, "while parsing array -")) return "expected `,` or `]` after array element";
  return "expected value";
}

// Builds a Value from nlohmann's SAX events.
class Builder {
 public:
  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value::make_bool(b)); }
  bool number_integer(njson::number_integer_t n) { return put(Value::make_int(n)); }
  bool number_unsigned(njson::number_unsigned_t n) { return put(Value::make_uint(n)); }
  bool number_float(njson::number_float_t d, const njson::string_t&) {
    return put(Value::make_float(d));
  }
  bool string(njson::string_t& s) { return put(Value::make_string(std::move(s))); }
  bool binary(njson::binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(Value::make_object()); }
  bool key(njson::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::make_array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const njson::exception& ex) {
    error_position_ = position;
    // Only the sentence is kept: nlohmann's own text quotes the whole token it stopped in.
    error_what_ = syntax_message(ex.what(), ex.id);
    error_id_ = ex.id;
    return false;
  }

  bool done() const { return root_.has_value(); }
  bool too_deep() const { return too_deep_; }
  Value take() { return std::move(*root_); }
  std::size_t error_position() const { return error_position_; }
  const std::string& error_what() const { return error_what_; }
  int error_id() const { return error_id_; }

 private:
  struct Frame {
    Value value;
    std::string key;
  };

  bool open(Value container) {
    if (stack_.size() >= max_depth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.array().push_back(std::move(v));
    } else {
      top.value.object().emplace_back(std::move(top.key), std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::optional<Value> root_;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
  std::string error_what_;
  int error_id_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  if (skip_ws(text, 0) == text.size()) {
    return std::unexpected(Error{"expected a JSON value, found an empty input"});
  }

  // nlohmann skips a byte order mark; a strict reader does not, as it is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error{"expected value" + where(text, 0)});
  }

  Builder builder;
  bool ok = false;
  try {
    ok = njson::sax_parse(text.begin(), text.end(), &builder, njson::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // The SAX parser reports through the handler; this only guards against library surprises.
    return std::unexpected(Error{fmt::format("invalid JSON: {}", e.what())});
  }
  if (ok && builder.done()) {
    // nlohmann stops at a NUL byte as if the input ended there; the rest must still be blank.
    const std::size_t rest = skip_ws(text, end_of_first_value(text));
    if (rest == text.size()) return builder.take();
    return std::unexpected(Error{"trailing characters" + where(text, rest)});
  }

  if (builder.too_deep()) {
    return std::unexpected(Error{
        fmt::format("nesting deeper than {} levels{}", max_depth, where(text, too_deep_at(text)))});
  }
  if (builder.done()) {
    // The document was complete; whatever follows it is the fault.
    const std::size_t at = skip_ws(text, end_of_first_value(text));
    return std::unexpected(Error{"trailing characters" + where(text, at)});
  }
  // nlohmann counts the character it stopped on as read, so the last one read is one before.
  const std::size_t pos = builder.error_position();
  const std::size_t at = pos == 0 ? 0 : pos - 1;
  return std::unexpected(Error{builder.error_what() + where(text, at)});
}

}  // namespace tavelo::json
