#include "cli/flag_parser.hpp"

#include <getopt.h>

#include "core/console.hpp"

namespace relay {
namespace {

constexpr int kLongBase = 256;

std::string flagName(const FlagRule& rule) {
  return "--" + std::string(rule.name);
}

std::string withoutValue(std::string_view arg) {
  return std::string(arg.substr(0, arg.find('=')));
}

// The arguments as getopt reads them: argv[0] first, then `args`, then a null pointer.
class GetoptArguments {
 public:
  explicit GetoptArguments(const std::vector<std::string>& args) {
    storage_.reserve(args.size() + 1);
    storage_.emplace_back("program");
    storage_.insert(storage_.end(), args.begin(), args.end());
    for (auto& s : storage_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
  }
  GetoptArguments(const GetoptArguments&) = delete;
  GetoptArguments& operator=(const GetoptArguments&) = delete;

  int count() const { return static_cast<int>(storage_.size()); }
  char** argv() { return argv_.data(); }
  const std::string& at(int index) const { return storage_[static_cast<std::size_t>(index)]; }
  // The argument getopt read last.
  std::string current() const { return optind - 1 < count() ? at(optind - 1) : std::string(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> argv_;
};

// The rules as getopt takes them: long flag number i gives the code kLongBase + i, a letter its
// own character.
struct GetoptRules {
  explicit GetoptRules(std::span<const FlagRule> rules) {
    names.reserve(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const FlagRule& rule = rules[i];
      names.emplace_back(rule.name);
      const int has = rule.kind == FlagKind::value  ? required_argument
                      : rule.kind == FlagKind::rest ? optional_argument
                                                    : no_argument;
      longs.push_back(option{nullptr, has, nullptr, kLongBase + static_cast<int>(i)});
      if (rule.letter != 0) {
        letters.push_back(rule.letter);
        if (rule.kind == FlagKind::value) letters.push_back(':');
      }
    }
    for (std::size_t i = 0; i < rules.size(); ++i) longs[i].name = names[i].c_str();
    longs.push_back(option{nullptr, 0, nullptr, 0});
  }
  GetoptRules(const GetoptRules&) = delete;
  GetoptRules& operator=(const GetoptRules&) = delete;

  std::vector<std::string> names;
  std::vector<option> longs;
  // "+": stop at the first argument that is not a flag; ":": report a missing value apart.
  std::string letters = "+:";
};

// The rule of getopt's `code`, or null.
const FlagRule* ruleOf(int code, std::span<const FlagRule> rules) {
  if (code >= kLongBase && code < kLongBase + static_cast<int>(rules.size())) {
    return &rules[static_cast<std::size_t>(code - kLongBase)];
  }
  for (const FlagRule& rule : rules) {
    if (rule.letter != 0 && rule.letter == code) return &rule;
  }
  return nullptr;
}

// Raises the UsageError for getopt's `code` when it names no flag of the rules (`current`: the
// argument read last).
[[noreturn]] void refuse(int code, std::span<const FlagRule> rules, const std::string& current) {
  if (code == ':') {
    const FlagRule* rule = ruleOf(optopt, rules);
    throw UsageError("option '" + (rule ? flagName(*rule) : "-" + std::string(1, char(optopt))) +
                     "' requires a value");
  }
  if (code == '?') {
    if (const FlagRule* rule = ruleOf(optopt, rules); rule && optopt >= kLongBase) {
      throw UsageError("option '" + flagName(*rule) + "' takes no value");
    }
    if (optopt != 0) throw UsageError("unknown option '-" + std::string(1, char(optopt)) + "'");
    throw UsageError("unknown or ambiguous option '" + withoutValue(current) + "'");
  }
  throw UsageError("unknown option '" + withoutValue(current) + "'");
}

// The flag that getopt found for `rule`; a flag of kind rest takes the arguments after it, up to
// a lone "--" (read too) or the end.
ParsedFlag takeFlag(const FlagRule& rule, const GetoptArguments& arguments) {
  ParsedFlag flag{rule.name, {}, {}};
  if (rule.kind == FlagKind::value) flag.value = optarg;
  if (rule.kind == FlagKind::rest) {
    if (optarg) flag.rest.emplace_back(optarg);
    while (optind < arguments.count() && arguments.at(optind) != "--") {
      flag.rest.push_back(arguments.at(optind++));
    }
    if (optind < arguments.count()) ++optind;  // the "--" that ends the list
  }
  return flag;
}

}  // namespace

EarlyExit usageFault(std::string_view program, std::string_view message) {
  std::string text = std::string(program) + ": " + std::string(message) + "\n";
  text += "Try '" + std::string(program) + " --help' for more information.\n";
  return EarlyExit{kUsageStatus, std::move(text), false};
}

int finish(const EarlyExit& exit) {
  if (exit.toStdout) {
    writeStdout(exit.text);
  } else {
    writeStderr(exit.text);
  }
  return exit.status;
}

std::vector<std::string> argumentsOf(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::vector<ParsedFlag> parseFlags(const std::vector<std::string>& args,
                                   std::span<const FlagRule> rules) {
  GetoptArguments arguments(args);
  const GetoptRules getoptRules(rules);
  std::vector<ParsedFlag> parsed;
  optind = 0;  // a full reset of getopt's state
  opterr = 0;
  for (;;) {
    const int code = getopt_long(arguments.count(), arguments.argv(), getoptRules.letters.c_str(),
                                 getoptRules.longs.data(), nullptr);
    if (code == -1) break;
    const FlagRule* rule = ruleOf(code, rules);
    if (code == ':' || code == '?' || !rule) refuse(code, rules, arguments.current());
    parsed.push_back(takeFlag(*rule, arguments));
  }
  if (optind < arguments.count()) {
    throw UsageError("unexpected argument '" + arguments.at(optind) + "'");
  }
  return parsed;
}

}  // namespace relay
