// The host's command line: one table of options, from which both the parser
// and the help text come.
#ifndef QUOR_HOST_COMMAND_LINE_H
#define QUOR_HOST_COMMAND_LINE_H

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host_code.h"
#include "server_options.h"

namespace quor::host {

struct Options {
  std::string configFile;  ///< --config: read before the command line
  std::string modules;
  std::vector<std::string> listen;
  std::vector<std::string> unixPaths;
  std::string tokenFile;
  std::string tlsCert, tlsKey;
  std::string stateDir;  ///< empty: the default one
  std::string unixGroup;
  bool plainHttp = false;  ///< --insecure-plain-http
  std::string webRoot;
  bool webRootGiven = false;
  ServerOptions server;
  std::vector<std::string> call;  ///< API VERSION METHOD NAME=VALUE...
  bool isCall = false;
  std::vector<std::string> tokenNew;  ///< [FILE] or NAME, after "token new"
  bool isTokenNew = false;
  /// "token new NAME" with --read-only (false) or --read-write (true): a
  /// named token in the token folder.
  std::optional<bool> tokenReadWrite;
  bool isTokenList = false;
  std::string tokenDir;  ///< --token-dir; empty: none served, the default one for "token"
  bool isFingerprint = false;
};

/// The folders used when --modules or --web-root is not given; they differ
/// between the host that runs from the build and the installed one.
struct Defaults {
  const char* modules;
  const char* webRoot;
  const char* version;
  const char* stateDir;
  /// What --help tells about where to run it, after the warning that it acts
  /// on its machine: lines of at most 80 columns, each ending in "\n".
  const char* whereToRun;
  const char* tokenDir;  ///< the folder "token new NAME" and "token list" use without --token-dir
};

/// Parses `argv` into `*options` (which starts from `defaults`). Returns -1
/// when the host is to go on (serve, or run `options->call`); otherwise the
/// exit status, after writing the help or version text to `out`, or the
/// problem and a pointer to --help to `err`.
int ParseCommandLine(int argc, char** argv, const Defaults& defaults, Options* options, std::ostream& out,
                     std::ostream& err);

/// Writes a usage problem and a pointer to --help to `err`; returns
/// kExitHostError.
int Usage(std::ostream& err, const std::string& problem);

/// The text of --help.
std::string HelpText(const Defaults& defaults);

}  // namespace quor::host

#endif  // QUOR_HOST_COMMAND_LINE_H
