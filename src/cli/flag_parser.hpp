// GNU-style command-line flags for the project's programs, parsed by getopt_long.
//
// Long flags take "--name value" or "--name=value" and may be abbreviated to any unambiguous
// prefix; a flag may also have a one-letter form ("-h"). A flag of kind `rest` takes every
// argument after it, up to a lone "--" or the end, as one list (its first item may also be given
// as "--name=item"). Arguments that are not flags are refused, and so is anything after a lone
// "--" that ends the flags. The parse keeps no state between calls.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// A usage fault on the command line; its message names the argument.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class FlagKind { plain, value, rest };

struct FlagRule {
  std::string_view name;  // without "--"
  FlagKind kind = FlagKind::plain;
  char letter = 0;  // the one-letter form, or 0
};

struct ParsedFlag {
  std::string_view name;          // the matching rule's name (without "--")
  std::string value;              // for kind value
  std::vector<std::string> rest;  // for kind rest
};

// The flags in the order given. Raises UsageError.
std::vector<ParsedFlag> parseFlags(const std::vector<std::string>& args,
                                   std::span<const FlagRule> rules);

// What a program does instead of running: print `text` (on standard output for --help and
// --version, on standard error for a usage fault) and end with `status`.
struct EarlyExit {
  int status = 0;
  std::string text;
  bool toStdout = true;
};

// The exit status of a usage fault (sysexits' EX_USAGE): apart from the statuses that the
// programs give for their own outcomes.
inline constexpr int kUsageStatus = 64;

// "<program>: <message>" and a hint to --help, on standard error, with kUsageStatus.
EarlyExit usageFault(std::string_view program, std::string_view message);

// Prints the text where it belongs and gives the status.
int finish(const EarlyExit& exit);

// The arguments after argv[0].
std::vector<std::string> argumentsOf(int argc, char** argv);

}  // namespace relay
