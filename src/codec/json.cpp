#include "codec/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/escape.hpp"
#include "core/failure.hpp"

namespace relay {
namespace json = boost::json;
namespace {

// Builds a json::value from parser events, re-reading every real from its literal text.
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return open(); }
  bool on_object_begin(json::error_code&) { return open(); }

  bool on_array_end(std::size_t n, json::error_code&) {
    json::array arr;
    arr.reserve(n);
    const std::size_t first = values_.size() - n;
    for (std::size_t i = first; i < values_.size(); ++i) arr.push_back(std::move(values_[i]));
    values_.resize(first);
    frames_.pop_back();
    return push(std::move(arr));
  }

  bool on_object_end(std::size_t n, json::error_code&) {
    json::object obj;
    obj.reserve(n);
    const std::size_t first = values_.size() - n;
    const std::size_t firstKey = keys_.size() - n;
    for (std::size_t i = 0; i < n; ++i) {
      obj.insert_or_assign(keys_[firstKey + i], std::move(values_[first + i]));
    }
    values_.resize(first);
    keys_.resize(firstKey);
    frames_.pop_back();
    return push(std::move(obj));
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    json::string str(text_);
    text_.clear();
    return push(std::move(str));
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    keys_.emplace_back(std::move(text_));
    text_.clear();
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    text_.clear();
    return push(i);
  }
  bool on_uint64(std::uint64_t u, json::string_view s, json::error_code&) {
    return push(realFromLiteral(s, static_cast<double>(u)));
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    return push(realFromLiteral(s, d));
  }
  bool on_bool(bool b, json::error_code&) { return push(b); }
  bool on_null(json::error_code&) { return push(nullptr); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  json::value take() { return std::move(values_.back()); }

 private:
  bool open() {
    frames_.push_back(values_.size());
    return true;
  }
  bool push(json::value v) {
    values_.push_back(std::move(v));
    return true;
  }
  // Correctly rounded; beyond the double range the parser's own (infinite or zero) value stands.
  double realFromLiteral(json::string_view last, double fallback) {
    text_.append(last.data(), last.size());
    double d = fallback;
    const auto result = std::from_chars(text_.data(), text_.data() + text_.size(), d);
    if (result.ec != std::errc()) d = fallback;
    text_.clear();
    return d;
  }

  std::vector<json::value> values_;
  std::vector<std::string> keys_;
  std::vector<std::size_t> frames_;
  std::string text_;
};

void appendReal(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "null";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-1e999" : "1e999";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string digits;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e = sci.find('e');
  for (; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out += std::to_string(std::abs(n - 1));
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of characters written as themselves
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        appendControlEscape(out, c);
    }
  }
  out.append(s, run);
  out.push_back('"');
}

json::value parseJson(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  json::basic_parser<ValueBuilder> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) throw FormatError(ec.message());
  return parser.handler().take();
}

void appendJson(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case json::kind::int64: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get_int64());
      (void)ec;
      out.append(buf, end);
      break;
    }
    case json::kind::uint64: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get_uint64());
      (void)ec;
      out.append(buf, end);
      break;
    }
    case json::kind::double_:
      appendReal(out, value.get_double());
      break;
    case json::kind::string:
      appendJsonString(out, value.get_string());
      break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, item);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, member.key());
        out.push_back(':');
        appendJson(out, member.value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string writeJson(const json::value& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

}  // namespace relay
