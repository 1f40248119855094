#include "command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cstring>

#include "config_file.h"
#include "net_text.h"

namespace quor::host {

namespace {

enum class Takes {
  kNothing,
  kText,         // refused when empty
  kTextOrEmpty,  // an empty value means something
  kNumber,       // a whole number from `min` to `max`
};

// What the option does with its value; `number` is set for Takes::kNumber.
using Store = void (*)(Options& options, const char* text, unsigned long number);

struct Row {
  const char* name;
  Takes takes;
  const char* value;  // the value's name in the help text
  const char* help;   // "{modules}" and "{web-root}" stand for the defaults, "{}" for `shown`'s
  Store store;        // nullptr: --help and --version
  unsigned long min, max;
  // The built-in value, read from the one place that sets it: a default
  // Options.
  std::string (*shown)(const Options& builtIn) = nullptr;
};

std::string Number(unsigned long n) { return std::to_string(n); }

// The non-empty items of a comma-separated list.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  for (size_t at = 0; at <= text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    if (comma > at) items.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return items;
}

// The items of a list, comma-separated.
std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// One row per option; the parser and the help text both read it, in this
// order. A repeatable option appends.
const Row kRows[] = {
    {"config", Takes::kText, "FILE",
     "read options from FILE first, one a line: 'name = value', or the name alone for a switch; the command "
     "line's come after them, replacing a single value and adding to a repeatable option",
     [](Options& o, const char* t, unsigned long) { o.configFile = t; }, 0, 0},
    {"modules", Takes::kText, "DIR", "load every *.so in DIR (default {modules})",
     [](Options& o, const char* t, unsigned long) { o.modules = t; }, 0, 0},
    {"listen", Takes::kText, "ADDR:PORT",
     "listen on a numeric address, repeatable; [::1]:PORT for IPv6 (default 127.0.0.1:8080 when no "
     "listener is given and none is passed by socket activation)",
     [](Options& o, const char* t, unsigned long) { o.listen.push_back(t); }, 0, 0},
    {"unix", Takes::kText, "PATH",
     "listen on a Unix socket, repeatable (mode 0660; callers: root, this user and the socket's group)",
     [](Options& o, const char* t, unsigned long) { o.unixPaths.push_back(t); }, 0, 0},
    {"unix-group", Takes::kText, "GROUP", "the Unix sockets' group (default: the host's own)",
     [](Options& o, const char* t, unsigned long) { o.unixGroup = t; }, 0, 0},
    {"token-file", Takes::kText, "FILE",
     "require \"Authorization: Bearer TOKEN\", TOKEN being the file's first line, of 128 bits at "
     "least ('quor-webapi token new FILE' makes one); needed for any listener that is not loopback",
     [](Options& o, const char* t, unsigned long) { o.tokenFile = t; }, 0, 0},
    {"token-dir", Takes::kText, "DIR",
     "accept the named tokens of DIR, one file each ('quor-webapi token new NAME' makes one), read-only or "
     "read-write; removing a file revokes its token at once",
     [](Options& o, const char* t, unsigned long) { o.tokenDir = o.server.access.tokenDir = t; }, 0, 0},
    {"pam-service", Takes::kText, "SERVICE",
     "sign-in with a system account and its password through this PAM service (the package's: quor-webapi)",
     [](Options& o, const char* t, unsigned long) {
       o.server.access.passwords = true;
       o.server.access.pamService = t;
     },
     0, 0},
    {"admin-group", Takes::kText, "GROUP",
     "the group whose members sign in as administrators, who may change settings (default {})",
     [](Options& o, const char* t, unsigned long) { o.server.access.groups.administrators = t; }, 0, 0,
     [](const Options& o) { return o.server.access.groups.administrators; }},
    {"viewer-group", Takes::kText, "GROUP",
     "the group whose members sign in as viewers, who may read and test (default {})",
     [](Options& o, const char* t, unsigned long) { o.server.access.groups.viewers = t; }, 0, 0,
     [](const Options& o) { return o.server.access.groups.viewers; }},
    {"session-idle", Takes::kNumber, "SECONDS",
     "a session ends after this long without a request (default {})",
     [](Options& o, const char*, unsigned long n) { o.server.access.sessions.idle = std::chrono::seconds(n); }, 1,
     7 * 86400,
     [](const Options& o) { return Number(o.server.access.sessions.idle.count()); }},
    {"session-max", Takes::kNumber, "SECONDS",
     "a session ends this long after its sign-in, used or not (default {})",
     [](Options& o, const char*, unsigned long n) { o.server.access.sessions.absolute = std::chrono::seconds(n); },
     1, 30 * 86400,
     [](const Options& o) { return Number(o.server.access.sessions.absolute.count()); }},
    {"tls-cert", Takes::kText, "FILE", "serve HTTPS on every TCP listener with this PEM certificate",
     [](Options& o, const char* t, unsigned long) { o.tlsCert = t; }, 0, 0},
    {"tls-key", Takes::kText, "FILE", "the PEM private key of --tls-cert",
     [](Options& o, const char* t, unsigned long) { o.tlsKey = t; }, 0, 0},
    {"state-dir", Takes::kText, "DIR",
     "where the host keeps the certificate it makes for listeners that are not loopback (default "
     "{state-dir})",
     [](Options& o, const char* t, unsigned long) { o.stateDir = t; }, 0, 0},
    {"insecure-plain-http", Takes::kNothing, "",
     "serve plain HTTP on listeners that are not loopback, which shows the token to everyone on the network",
     [](Options& o, const char*, unsigned long) { o.plainHttp = true; }, 0, 0},
    {"threads", Takes::kNumber, "N",
     "handler threads (default {}); one client address or one kind of call gets at most half of them",
     [](Options& o, const char*, unsigned long n) { o.server.threads = static_cast<unsigned>(n); }, 1, 256,
     [](const Options& o) { return Number(o.server.threads); }},
    {"longest-call", Takes::kNumber, "SECONDS",
     "the longest a call may hold a handler thread, its programs' time limits together (default {}): only "
     "every thread held past it, then half the watchdog time with none free, stops the watchdog's pings",
     [](Options& o, const char*, unsigned long n) { o.server.longestCall = std::chrono::seconds(n); }, 1, 86400,
     [](const Options& o) { return Number(o.server.longestCall.count()); }},
    {"event-loops", Takes::kNumber, "N",
     "event loops per listener, each a thread (default one per CPU the host may run on)",
     [](Options& o, const char*, unsigned long n) { o.server.eventLoops = static_cast<unsigned>(n); }, 1, 256},
    {"inline-methods", Takes::kTextOrEmpty, "LIST",
     "methods, comma-separated, run on the event loop without a handler thread while each kind stays quick "
     "(default {}; empty: none)",
     [](Options& o, const char* t, unsigned long) { o.server.inlineMethods = SplitList(t); }, 0, 0,
     [](const Options& o) { return Joined(o.server.inlineMethods); }},
    {"max-connections", Takes::kNumber, "N",
     "open connections per listener (default {}, or what the descriptor limit leaves)",
     [](Options& o, const char*, unsigned long n) { o.server.maxConnections = static_cast<unsigned>(n); }, 1,
     65536,
     [](const Options& o) { return Number(o.server.maxConnections); }},
    {"per-ip-connections", Takes::kNumber, "N", "connections per client address (default {})",
     [](Options& o, const char*, unsigned long n) { o.server.perIpConnections = static_cast<unsigned>(n); }, 1,
     65536,
     [](const Options& o) { return Number(o.server.perIpConnections); }},
    {"timeout", Takes::kNumber, "SECONDS", "idle connection timeout (default {})",
     [](Options& o, const char*, unsigned long n) { o.server.timeoutSeconds = static_cast<unsigned>(n); }, 1,
     86400,
     [](const Options& o) { return Number(o.server.timeoutSeconds); }},
    {"header-timeout", Takes::kNumber, "SECONDS",
     "a request's whole header block must arrive within this long of its first byte (default {})",
     [](Options& o, const char*, unsigned long n) { o.server.headerTimeoutSeconds = static_cast<unsigned>(n); },
     1, 86400,
     [](const Options& o) { return Number(o.server.headerTimeoutSeconds); }},
    {"body-rate", Takes::kNumber, "BYTES",
     "the slowest body rate, bytes a second (default {}): a body of N bytes has N / BYTES seconds past "
     "the header deadline",
     [](Options& o, const char*, unsigned long n) { o.server.bodyRate = static_cast<unsigned>(n); }, 1, 1ul << 30,
     [](const Options& o) { return Number(o.server.bodyRate); }},
    {"max-body", Takes::kNumber, "BYTES", "request body limit (default {})",
     [](Options& o, const char*, unsigned long n) { o.server.maxBody = n; }, 1, 64ul << 20,
     [](const Options& o) { return Number(o.server.maxBody); }},
    {"web-root", Takes::kTextOrEmpty, "DIR",
     "serve the page files of DIR on every other path (default {web-root} when it exists; an empty DIR "
     "serves none)",
     [](Options& o, const char* t, unsigned long) {
       o.webRoot = t;
       o.webRootGiven = true;
     },
     0, 0},
    {"server-name", Takes::kText, "NAME",
     "a name the Host header may give besides loopback, localhost and the listener's address; repeatable",
     [](Options& o, const char* t, unsigned long) { o.server.serverNames.push_back(t); }, 0, 0},
    {"help", Takes::kNothing, "", "show this text", nullptr, 0, 0},
    {"version", Takes::kNothing, "", "show the version", nullptr, 0, 0},
};
constexpr int kRowCount = sizeof kRows / sizeof kRows[0];
// getopt_long's value for row i, past every character it returns itself.
constexpr int kFirstVal = 256;

void Replace(std::string* text, const std::string& from, const std::string& to) {
  const size_t at = text->find(from);
  if (at != std::string::npos) text->replace(at, from.size(), to);
}

// Joins two words that AppendWrapped keeps on one line.
constexpr char kNoBreak = '\x01';

// Appends `text` in lines of at most 80 columns, each but the first indented
// to `column`; a word longer than a line stays whole.
void AppendWrapped(std::string* out, const std::string& text, size_t column) {
  constexpr size_t kWidth = 80;
  size_t lineLength = column;
  bool first = true;
  for (size_t at = 0; at < text.size();) {
    const size_t space = text.find(' ', at);
    const size_t end = space == std::string::npos ? text.size() : space;
    std::string word = text.substr(at, end - at);
    at = end + 1;
    if (!first && lineLength + 1 + word.size() > kWidth) {
      *out += "\n" + std::string(column, ' ');
      lineLength = column;
      first = true;
    }
    if (!first) {
      *out += ' ';
      ++lineLength;
    }
    lineLength += word.size();
    for (char& c : word)
      if (c == kNoBreak) c = ' ';
    *out += word;
    first = false;
  }
  *out += '\n';
}

}  // namespace

int Usage(std::ostream& err, const std::string& problem) {
  err << "quor-webapi: " << problem << "\nTry 'quor-webapi --help'.\n";
  return kExitHostError;
}

std::string HelpText(const Defaults& defaults) {
  std::string text =
      "Usage: quor-webapi [OPTIONS]\n"
      "       quor-webapi [OPTIONS] call API VERSION METHOD [NAME=VALUE ...]\n"
      "       quor-webapi token new [FILE]\n"
      "       quor-webapi [--token-dir DIR] token new NAME --read-only|--read-write\n"
      "       quor-webapi [--token-dir DIR] token list\n"
      "       quor-webapi [OPTIONS] fingerprint\n"
      "\n"
      "Serves the web-API modules of a folder on /webapi/entry.cgi, or runs one\n"
      "call in-process and prints its answer (exit 0 success, 1 API error,\n"
      "2 host or usage error). A VALUE is taken as JSON when it parses fully\n"
      "(true, 1, \"x\", {\"a\":1}) and as text otherwise. 'token new' prints a new\n"
      "access token, or writes it to FILE (mode 0600; an existing file is never\n"
      "replaced). 'token new NAME' with a scope makes the named token NAME in the\n"
      "token folder and prints it, once: the folder keeps its SHA-256 only.\n"
      "'token list' names the tokens there with their scopes. The token folder:\n"
      "--token-dir, else {token-dir}.\n"
      "'fingerprint' prints the SHA-256 fingerprint of the certificate\n"
      "served over HTTPS, to compare with what a browser shows.\n"
      "\n"
      "This acts on the machine it runs on: a \"set\" changes its real settings.\n";
  text += defaults.whereToRun;
  text +=
      "\n"
      "Options:\n";
  Replace(&text, "{token-dir}", defaults.tokenDir);
  constexpr size_t kColumn = 27;
  const Options builtIn;
  for (const Row& row : kRows) {
    std::string left = std::string("  --") + row.name;
    if (row.takes != Takes::kNothing) left += std::string(" ") + row.value;
    text += left;
    if (left.size() + 1 > kColumn)
      text += "\n" + std::string(kColumn, ' ');
    else
      text += std::string(kColumn - left.size(), ' ');
    std::string help = row.help;
    // A default stays on one line with its "(default", for whoever reads it.
    Replace(&help, "(default {modules}", std::string("(default") + kNoBreak + defaults.modules);
    Replace(&help, "(default {web-root}", std::string("(default") + kNoBreak + defaults.webRoot);
    Replace(&help, "(default {state-dir}", std::string("(default") + kNoBreak + defaults.stateDir);
    if (row.shown) Replace(&help, "{}", row.shown(builtIn));
    AppendWrapped(&text, help, kColumn);
  }
  text +=
      "\n"
      "Sockets passed by socket activation (LISTEN_FDS, LISTEN_PID) are served too.\n"
      "SIGINT or SIGTERM stops the server.\n";
  return text;
}

namespace {

// Stores `value` through `row`; what is wrong with it ("needs a value, not
// an empty one"), or empty when it is stored.
std::string Apply(const Row& row, const char* value, Options* options) {
  uint64_t number = 0;
  if (row.takes == Takes::kText && !*value) return "needs a value, not an empty one";
  if (row.takes == Takes::kNumber && (!ParseDecimal(value, row.max, &number) || number < row.min))
    return "takes a whole number from " + std::to_string(row.min) + " to " + std::to_string(row.max) + ", not '" +
           value + "'";
  row.store(*options, value, static_cast<unsigned long>(number));
  return "";
}

// Stores the settings of the file at `path`; kExitHostError after telling
// `err` the first problem, with its line, else -1.
int ApplyConfigFile(const std::string& path, Options* options, std::ostream& err) {
  std::string text, problem;
  std::vector<ConfigEntry> entries;
  if (!ReadConfigFile(path, &text, &problem)) return Usage(err, problem);
  if (!ParseConfig(text, &entries, &problem)) return Usage(err, path + ": " + problem);
  for (const ConfigEntry& entry : entries) {
    const std::string where = path + ": line " + std::to_string(entry.line) + ": ";
    const Row* row = nullptr;
    for (const Row& candidate : kRows)
      if (entry.name == candidate.name) row = &candidate;
    if (!row || !row->store || std::strcmp(row->name, "config") == 0)
      return Usage(err, where + "no option '" + entry.name + "' to set in a configuration file");
    if (row->takes == Takes::kNothing && entry.hasValue)
      return Usage(err, where + entry.name + " is a switch: its name alone turns it on");
    if (row->takes != Takes::kNothing && !entry.hasValue) return Usage(err, where + entry.name + " needs '= value'");
    problem = Apply(*row, entry.value.c_str(), options);
    if (!problem.empty()) return Usage(err, where + entry.name + " " + problem);
  }
  return -1;
}

int ParseArguments(int argc, char** argv, const Defaults& defaults, Options* options, std::ostream& out,
                   std::ostream& err) {
  option longOptions[kRowCount + 1] = {};
  for (int i = 0; i < kRowCount; ++i)
    longOptions[i] = {kRows[i].name, kRows[i].takes == Takes::kNothing ? no_argument : required_argument,
                      nullptr, kFirstVal + i};
  // "+": the first operand ends the options, so that a call's parameters are
  // never taken for options; ":": a missing value is told apart.
  const char kShort[] = "+:";
  opterr = 0;
  optind = 0;  // also resets getopt's state from an earlier parse
  for (int c; (c = getopt_long(argc, argv, kShort, longOptions, nullptr)) != -1;) {
    // A short option may share its word with others; a long one is named
    // by the word before its "=".
    const std::string given = c == '?' && optopt > 0 && optopt < kFirstVal
                                  ? std::string("-") + static_cast<char>(optopt)
                                  : std::string(argv[optind - 1]);
    const std::string name = given.substr(0, given.find('='));
    if (c == '?') {
      if (optopt >= kFirstVal) return Usage(err, name + " takes no value");
      return Usage(err, "unknown option " + name);
    }
    if (c == ':') return Usage(err, name + " needs a value");
    const Row& row = kRows[c - kFirstVal];
    if (!row.store) {
      if (std::strcmp(row.name, "help") == 0)
        out << HelpText(defaults);
      else
        out << "quor-webapi " << defaults.version << "\n";
      return kExitOk;
    }
    const std::string problem = Apply(row, optarg ? optarg : "", options);
    if (!problem.empty()) return Usage(err, std::string("--") + row.name + " " + problem);
  }
  if (optind >= argc) return -1;
  const std::string command = argv[optind];
  if (command == "token") {
    std::vector<std::string> args(argv + optind + 1, argv + argc);
    if (args.size() == 1 && args.front() == "list") {
      options->isTokenList = true;
      return -1;
    }
    if (args.empty() || args.front() != "new")
      return Usage(err, "token takes 'new [FILE]', 'new NAME --read-only|--read-write' or 'list'");
    args.erase(args.begin());
    for (auto it = args.begin(); it != args.end();) {
      if (*it != "--read-only" && *it != "--read-write") {
        ++it;
        continue;
      }
      if (options->tokenReadWrite) return Usage(err, "token new takes one of --read-only and --read-write");
      options->tokenReadWrite = *it == "--read-write";
      it = args.erase(it);
    }
    if (args.size() > 1 || (options->tokenReadWrite && args.empty()))
      return Usage(err, options->tokenReadWrite ? "token new NAME takes one NAME" : "token new takes at most a FILE");
    options->tokenNew = std::move(args);
    options->isTokenNew = true;
    return -1;
  }
  if (command == "fingerprint") {
    if (optind + 1 != argc) return Usage(err, "fingerprint takes no argument");
    options->isFingerprint = true;
    return -1;
  }
  if (std::strcmp(argv[optind], "call") != 0)
    return Usage(err, std::string("unexpected argument '") + argv[optind] + "'");
  options->isCall = true;
  options->call.assign(argv + optind + 1, argv + argc);
  if (options->call.size() < 3) return Usage(err, "call needs API VERSION METHOD");
  return -1;
}

}  // namespace

int ParseCommandLine(int argc, char** argv, const Defaults& defaults, Options* options, std::ostream& out,
                     std::ostream& err) {
  const auto start = [&](Options* fresh) {
    *fresh = Options();
    fresh->modules = defaults.modules;
    fresh->webRoot = defaults.webRoot;
  };
  start(options);
  const int status = ParseArguments(argc, argv, defaults, options, out, err);
  if (status != -1 || options->configFile.empty()) return status;
  // Again, over the file's settings, so that the command line's come last.
  const std::string path = options->configFile;
  start(options);
  if (const int fileStatus = ApplyConfigFile(path, options, err); fileStatus != -1) return fileStatus;
  return ParseArguments(argc, argv, defaults, options, out, err);
}

}  // namespace quor::host
