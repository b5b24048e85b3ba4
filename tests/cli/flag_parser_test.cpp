/*
 * Checks GNU-style parsing by parseFlags against a fixed table of FlagRules. Long options take
 * separate or "=" values and can be shortened to a unique prefix. Short letters work only for
 * flags that declare one, and the rest kind takes every argument up to a lone "--". parsed()
 * flattens each result, or the UsageError message, into one string per case.
 */
#include "cli/flag_parser.hpp"

#include <gtest/gtest.h>

#include <array>

namespace relay {
namespace {

// One rule of each kind. "relay" and "refresh" share the prefix "re" to test ambiguity, and only
// help has a short letter, so -h works and -x does not.
constexpr std::array kSpecs = {
    FlagRule{"relay", FlagKind::value},     FlagRule{"refresh", FlagKind::value},
    FlagRule{"json", FlagKind::plain},      FlagRule{"exec", FlagKind::rest},
    FlagRule{"help", FlagKind::plain, 'h'},
};

// The parse as one text: "name=value" or "name[a|b]" per flag, or "error: <message>".
std::string parsed(const std::vector<std::string>& args) {
  try {
    std::string out;
    for (const ParsedFlag& f : parseFlags(args, kSpecs)) {
      if (!out.empty()) out += " ";
      out += std::string(f.name);
      // A plain flag has an empty value and rest, so it prints as its bare name; an --exec with
      // nothing before "--" prints as "exec".
      if (!f.value.empty()) out += "=" + f.value;
      if (!f.rest.empty()) {
        out += "[";
        // Rest arguments are joined with "|", so one holding a space or shell syntax still shows
        // as a single element.
        for (std::size_t i = 0; i < f.rest.size(); ++i) out += (i ? "|" : "") + f.rest[i];
        out += "]";
      }
    }
    return out;
  } catch (const UsageError& e) {
    return std::string("error: ") + e.what();
  }
}

// A value is taken verbatim even when it looks like a flag. A "--" outside --exec ends the
// options, so anything after it is an unexpected argument. "--exec=prog" starts the rest with
// prog.
TEST(ParseFlags, GnuForms) {
  const struct {
    std::vector<std::string> args;
    const char* result;
  } cases[] = {
      {{}, ""},
      {{"--relay", "http://r"}, "relay=http://r"},
      {{"--relay=http://r"}, "relay=http://r"},
      {{"--rel", "x"}, "relay=x"},  // an unambiguous prefix
      {{"--re", "x"}, "error: unknown or ambiguous option '--re'"},
      {{"--json", "-h"}, "json help"},
      {{"--json=yes"}, "error: option '--json' takes no value"},
      {{"--relay"}, "error: option '--relay' requires a value"},
      {{"--nope=1"}, "error: unknown or ambiguous option '--nope'"},
      {{"-x"}, "error: unknown option '-x'"},
      {{"stray"}, "error: unexpected argument 'stray'"},
      {{"--json", "--", "stray"}, "error: unexpected argument 'stray'"},
      {{"--relay", "--json"}, "relay=--json"},  // a value is taken as it stands
      // --exec takes everything up to a lone "--", flags of its program included.
      {{"--exec", "prog", "-a", "--json", "--", "--json"}, "exec[prog|-a|--json] json"},
      {{"--json", "--exec", "prog", "$(x)", "a b"}, "json exec[prog|$(x)|a b]"},
      {{"--exec=prog", "arg"}, "exec[prog|arg]"},
      {{"--exec", "--"}, "exec"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(parsed(c.args), c.result);
  }
}

// Results do not depend on earlier calls, including one that threw.
TEST(ParseFlags, KeepsNoStateBetweenCalls) {
  EXPECT_EQ(parsed({"--exec", "a", "--", "--json"}), "exec[a] json");
  EXPECT_EQ(parsed({"stray"}), "error: unexpected argument 'stray'");
  EXPECT_EQ(parsed({"--exec", "a", "--", "--json"}), "exec[a] json");
}

}  // namespace
}  // namespace relay
