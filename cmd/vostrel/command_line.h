// The command line: the service takes its settings from the environment, so
// the only arguments are --help and --version.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vostrel::service {

// "vostrel <version>", with the git revision when built from a checkout.
std::string versionText();
// The version alone, with the git revision when there is one: "0.1.0+abc1234".
std::string versionNumber();
// Usage, the options and the settings table (config.h).
std::string helpText();

struct CommandLineAnswer {
  int exitStatus;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// What the arguments (without the program name) ask for: nullopt to run the
// service (no arguments); else what to print and the status to exit with:
// 0 for --help and --version, 2 for anything else.
std::optional<CommandLineAnswer> answerCommandLine(std::span<const std::string_view> args);

}  // namespace vostrel::service
