#include "wire/registration.hpp"

#include <array>
#include <boost/json/basic_parser_impl.hpp>

#include "codec/json.hpp"
#include "core/failure.hpp"

namespace relay::wire {
namespace json = boost::json;
namespace {

constexpr std::array<std::string_view, 4> kFields = {"ip", "port", "method", "endpoint"};

// Parser events to the four members: only the top-level object's members are looked at; every
// other value is checked for syntax by the parser and then left alone.
class RegistrationFields {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    if (depth_ == 0) topIsObject_ = true;
    return open();
  }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) { return open(); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    if (part_.empty()) {
      field_ = fieldIndex({s.data(), s.size()});
    } else {
      part_.append(s.data(), s.size());
      field_ = fieldIndex(part_);
      part_.clear();
    }
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1 && field_ >= 0) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1 || field_ < 0) return true;
    std::string& value = values_[static_cast<std::size_t>(field_)];
    value.assign(part_).append(s.data(), s.size());
    part_.clear();
    valid_[static_cast<std::size_t>(field_)] = !value.empty();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return notAString(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return notAString(); }
  bool on_double(double, json::string_view, json::error_code&) { return notAString(); }
  bool on_bool(bool, json::error_code&) { return notAString(); }
  bool on_null(json::error_code&) { return notAString(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  Registration take() {
    if (!topIsObject_) throw FormatError(kBodyNotAnObject);
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (!valid_[i]) throwMissingField(kFields[i]);
    }
    return Registration{std::move(values_[0]), std::move(values_[1]), std::move(values_[2]),
                        std::move(values_[3])};
  }

 private:
  static int fieldIndex(std::string_view key) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] == key) return static_cast<int>(i);
    }
    return -1;
  }
  bool open() {
    if (depth_ == 1) notAString();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // A member value other than a string: the member is invalid until a later string replaces it.
  bool notAString() {
    if (depth_ == 1 && field_ >= 0) valid_[static_cast<std::size_t>(field_)] = false;
    return true;
  }

  std::size_t depth_ = 0;
  int field_ = -1;  // the member whose value comes next, when it is one of kFields
  bool topIsObject_ = false;
  std::array<bool, 4> valid_{};
  std::array<std::string, 4> values_;
  std::string part_;  // a key or string value that arrives in parts
};

}  // namespace

Registration readRegistration(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  json::basic_parser<RegistrationFields> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) throw FormatError(ec.message());
  return parser.handler().take();
}

std::string writeRegistration(const Registration& registration) {
  std::string body = R"({"ip":)";
  appendJsonString(body, registration.ip);
  body += R"(,"port":)";
  appendJsonString(body, registration.port);
  body += R"(,"method":)";
  appendJsonString(body, registration.method);
  body += R"(,"endpoint":)";
  appendJsonString(body, registration.endpoint);
  body += '}';
  return body;
}

}  // namespace relay::wire
