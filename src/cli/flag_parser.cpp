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
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.emplace_back("program");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  std::vector<std::string> names;
  names.reserve(rules.size());
  std::vector<option> longs;
  // "+": stop at the first argument that is not a flag; ":": report a missing value apart.
  std::string letters = "+:";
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

  const auto specOf = [&](int code) -> const FlagRule* {
    if (code >= kLongBase && code < kLongBase + static_cast<int>(rules.size())) {
      return &rules[static_cast<std::size_t>(code - kLongBase)];
    }
    for (const FlagRule& rule : rules) {
      if (rule.letter != 0 && rule.letter == code) return &rule;
    }
    return nullptr;
  };

  std::vector<ParsedFlag> parsed;
  optind = 0;  // a full reset of getopt's state
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv.data(), letters.c_str(), longs.data(), nullptr);
    if (code == -1) break;
    const std::string current = optind - 1 < argc ? storage[optind - 1] : std::string();
    if (code == ':') {
      const FlagRule* rule = specOf(optopt);
      throw UsageError("option '" + (rule ? flagName(*rule) : "-" + std::string(1, char(optopt))) +
                       "' requires a value");
    }
    if (code == '?') {
      if (const FlagRule* rule = specOf(optopt); rule && optopt >= kLongBase) {
        throw UsageError("option '" + flagName(*rule) + "' takes no value");
      }
      if (optopt != 0) throw UsageError("unknown option '-" + std::string(1, char(optopt)) + "'");
      throw UsageError("unknown or ambiguous option '" + withoutValue(current) + "'");
    }
    const FlagRule* rule = specOf(code);
    if (!rule) throw UsageError("unknown option '" + withoutValue(current) + "'");
    ParsedFlag flag{rule->name, {}, {}};
    if (rule->kind == FlagKind::value) flag.value = optarg;
    if (rule->kind == FlagKind::rest) {
      if (optarg) flag.rest.emplace_back(optarg);
      while (optind < argc && storage[optind] != "--") flag.rest.push_back(storage[optind++]);
      if (optind < argc) ++optind;  // the "--" that ends the list
    }
    parsed.push_back(std::move(flag));
  }
  if (optind < argc) {
    throw UsageError("unexpected argument '" + storage[optind] + "'");
  }
  return parsed;
}

}  // namespace relay
