/*
 * Turns the arguments into either no answer, when there are none, or a code with two texts: the
 * first filled for a known option (code 0), the second for a usage error (code 2). Nothing is
 * printed here.
 */
#include "cmd/vostrel/command_line.h"

#include "cmd/vostrel/config.h"
#include "vostrel/base/quote.h"
#include "vostrel_version.h"

namespace vostrel::service {
namespace {

constexpr char kUsage[] = "Usage: vostrel [--help | --version]\n";

}  // namespace

std::string versionText() {
  std::string text = std::string("vostrel ") + kVostrelVersion;
  // An empty revision drops the whole bracket, not just its content.
  if (*kVostrelRevision) text += std::string(" (git ") + kVostrelRevision + ")";
  return text + "\n";
}

// Bare form without name or newline: version 1.2 and revision abc give 1.2+abc.
std::string versionNumber() {
  std::string text = kVostrelVersion;
  if (*kVostrelRevision) text += std::string("+") + kVostrelRevision;
  return text;
}

std::string helpText() {
  return std::string(kUsage) +
         "Watch TRON addresses for USDT (TRC20) payments and announce each one once,\n"
         "on a Redis stream and a webhook; serve the JSON API, the admin console at\n"
         "/admin and the probes /healthz and /metrics.\n"
         "\n"
         "Options:\n"
         "  --help     print this help and exit\n"
         "  --version  print the version and exit\n"
         "\n"
         "Environment:\n"
         "  The settings are read once at start-up; a variable set to the empty text\n"
         "  counts as unset. A bad value ends start-up with a line naming it.\n"
         "\n" +
         settingsHelp();
}

std::optional<CommandLineAnswer> answerCommandLine(std::span<const std::string_view> args) {
  // The program name must not be among args, or it would be reported as unknown.
  if (args.empty()) return std::nullopt;
  if (args.size() == 1 && args[0] == "--help") return CommandLineAnswer{0, helpText(), ""};
  if (args.size() == 1 && args[0] == "--version") return CommandLineAnswer{0, versionText(), ""};
  // args[1] exists here, since a known option alone has already returned: "--help x" names x, "x
  // --help" also names x.
  const std::string_view bad = args[0] == "--help" || args[0] == "--version" ? args[1] : args[0];
  return CommandLineAnswer{2, "", "vostrel: unknown argument " + goQuote(bad) + "\n" + kUsage};
}

}  // namespace vostrel::service
