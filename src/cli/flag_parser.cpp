#include "cli/flag_parser.hpp"

#include <getopt.h>

#include "core/console.hpp"

namespace relay {
namespace {

constexpr int kLongBase = 256;

std::string flagName(const FlagSpec& spec) {
  return "--" + std::string(spec.name);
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
                                   std::span<const FlagSpec> specs) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.emplace_back("program");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  std::vector<std::string> names;
  names.reserve(specs.size());
  std::vector<option> longs;
  // "+": stop at the first argument that is not a flag; ":": report a missing value apart.
  std::string letters = "+:";
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const FlagSpec& spec = specs[i];
    names.emplace_back(spec.name);
    const int has = spec.kind == FlagKind::value  ? required_argument
                    : spec.kind == FlagKind::rest ? optional_argument
                                                  : no_argument;
    longs.push_back(option{nullptr, has, nullptr, kLongBase + static_cast<int>(i)});
    if (spec.letter != 0) {
      letters.push_back(spec.letter);
      if (spec.kind == FlagKind::value) letters.push_back(':');
    }
  }
  for (std::size_t i = 0; i < specs.size(); ++i) longs[i].name = names[i].c_str();
  longs.push_back(option{nullptr, 0, nullptr, 0});

  const auto specOf = [&](int code) -> const FlagSpec* {
    if (code >= kLongBase && code < kLongBase + static_cast<int>(specs.size())) {
      return &specs[static_cast<std::size_t>(code - kLongBase)];
    }
    for (const FlagSpec& spec : specs) {
      if (spec.letter != 0 && spec.letter == code) return &spec;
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
      const FlagSpec* spec = specOf(optopt);
      throw UsageError("option '" + (spec ? flagName(*spec) : "-" + std::string(1, char(optopt))) +
                       "' requires a value");
    }
    if (code == '?') {
      if (const FlagSpec* spec = specOf(optopt); spec && optopt >= kLongBase) {
        throw UsageError("option '" + flagName(*spec) + "' takes no value");
      }
      if (optopt != 0) throw UsageError("unknown option '-" + std::string(1, char(optopt)) + "'");
      throw UsageError("unknown or ambiguous option '" + withoutValue(current) + "'");
    }
    const FlagSpec* spec = specOf(code);
    if (!spec) throw UsageError("unknown option '" + withoutValue(current) + "'");
    ParsedFlag flag{spec->name, {}, {}};
    if (spec->kind == FlagKind::value) flag.value = optarg;
    if (spec->kind == FlagKind::rest) {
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
