// quor-webapi: serves the web-API modules of a folder over HTTP, or runs one
// call in-process with `call`.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "access_log.h"
#include "dispatch.h"
#include "ignore_result.h"
#include "listener.h"
#include "quor_net.h"
#include "request.h"
#include "server.h"
#include "token.h"

#ifndef QUOR_WEBAPI_VERSION
#define QUOR_WEBAPI_VERSION "unknown"
#endif
#ifndef QUOR_WEBAPI_MODULE_DIR
#define QUOR_WEBAPI_MODULE_DIR "/usr/lib/quor-webapi"
#endif
#ifndef QUOR_WEBAPI_WEB_ROOT
#define QUOR_WEBAPI_WEB_ROOT "/usr/share/quor-webapi/web"
#endif

namespace {

using namespace quor::host;

constexpr int kExitOk = 0;
constexpr int kExitApiError = 1;
constexpr int kExitHostError = 2;
constexpr const char* kDefaultListen = "127.0.0.1:8080";

const char kHelp[] =
    "Usage: quor-webapi [OPTIONS]\n"
    "       quor-webapi [OPTIONS] call API VERSION METHOD [NAME=VALUE ...]\n"
    "\n"
    "Serves the web-API modules of a folder on " "/webapi/entry.cgi, or runs one\n"
    "call in-process and prints its answer (exit 0 success, 1 API error,\n"
    "2 host or usage error). A VALUE is taken as JSON when it parses fully\n"
    "(true, 1, \"x\", {\"a\":1}) and as text otherwise.\n"
    "\n"
    "This acts on the machine it runs on: a \"set\" changes its real settings.\n"
    "Run it inside the sandbox launcher (appliance/sandbox).\n"
    "\n"
    "Options:\n"
    "  --modules DIR            load every *.so in DIR (default " QUOR_WEBAPI_MODULE_DIR ")\n"
    "  --listen ADDR:PORT       listen on a numeric address, repeatable; [::1]:PORT\n"
    "                           for IPv6 (default 127.0.0.1:8080 when no listener\n"
    "                           is given and none is passed by socket activation)\n"
    "  --unix PATH              listen on a Unix socket, repeatable\n"
    "  --token-file FILE        require \"Authorization: Bearer TOKEN\", TOKEN being\n"
    "                           the file's first line; needed for any listener\n"
    "                           that is not loopback\n"
    "  --threads N              accepted for compatibility; each connection has its own thread\n"
    "  --max-connections N      open connections per listener (default 64)\n"
    "  --per-ip-connections N   connections per client address (default 16)\n"
    "  --timeout SECONDS        idle connection timeout (default 30)\n"
    "  --header-timeout SECONDS a request's whole header block must arrive within\n"
    "                           this long of its first byte (default 10)\n"
    "  --max-body BYTES         request body limit (default 65536)\n"
    "  --web-root DIR           serve the page files of DIR on every other path\n"
    "                           (default " QUOR_WEBAPI_WEB_ROOT " when it exists;\n"
    "                           an empty DIR serves none)\n"
    "  --server-name NAME       a name the Host header may give besides loopback,\n"
    "                           localhost and the listener's address; repeatable\n"
    "  --help                   show this text\n"
    "  --version                show the version\n"
    "\n"
    "Sockets passed by socket activation (LISTEN_FDS, LISTEN_PID) are served too.\n"
    "SIGINT or SIGTERM stops the server.\n";

struct Options {
  std::string modules = QUOR_WEBAPI_MODULE_DIR;
  std::vector<std::string> listen;
  std::vector<std::string> unixPaths;
  std::string tokenFile;
  std::string webRoot = QUOR_WEBAPI_WEB_ROOT;
  bool webRootGiven = false;
  ServerOptions server;
  std::vector<std::string> call;  // API VERSION METHOD NAME=VALUE...
  bool isCall = false;
};

bool ParseCount(const char* text, unsigned long min, unsigned long max, unsigned long* out) {
  if (!text || !*text || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end || errno || value < min || value > max) return false;
  *out = value;
  return true;
}

int Usage(const std::string& problem) {
  std::cerr << "quor-webapi: " << problem << "\nTry 'quor-webapi --help'.\n";
  return kExitHostError;
}

// An option that takes a whole number, with its bounds.
struct CountOption {
  const char* name;
  unsigned long min, max;
  void (*store)(Options*, unsigned long);
};

const CountOption kCountOptions[] = {
    {"--threads", 1, 256, [](Options* o, unsigned long n) { o->server.threads = static_cast<unsigned>(n); }},
    {"--max-connections", 1, 65536,
     [](Options* o, unsigned long n) { o->server.maxConnections = static_cast<unsigned>(n); }},
    {"--per-ip-connections", 1, 65536,
     [](Options* o, unsigned long n) { o->server.perIpConnections = static_cast<unsigned>(n); }},
    {"--timeout", 1, 86400, [](Options* o, unsigned long n) { o->server.timeoutSeconds = static_cast<unsigned>(n); }},
    {"--header-timeout", 1, 86400,
     [](Options* o, unsigned long n) { o->server.headerTimeoutSeconds = static_cast<unsigned>(n); }},
    {"--max-body", 1, 64ul << 20, [](Options* o, unsigned long n) { o->server.maxBody = n; }},
};

// Returns -1 when parsing succeeded, else the exit status.
int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << kHelp;
      return kExitOk;
    }
    if (arg == "--version") {
      std::cout << "quor-webapi " QUOR_WEBAPI_VERSION "\n";
      return kExitOk;
    }
    if (arg == "call") {
      options->isCall = true;
      options->call.assign(argv + i + 1, argv + argc);
      if (options->call.size() < 3) return Usage("call needs API VERSION METHOD");
      return -1;
    }
    if (arg.rfind("--", 0) != 0) return Usage("unexpected argument '" + arg + "'");
    std::string* text = nullptr;
    if (arg == "--modules") text = &options->modules;
    if (arg == "--token-file") text = &options->tokenFile;
    if (arg == "--listen") text = &options->listen.emplace_back();
    if (arg == "--unix") text = &options->unixPaths.emplace_back();
    if (arg == "--web-root") {
      text = &options->webRoot;
      options->webRootGiven = true;
    }
    if (arg == "--server-name") text = &options->server.serverNames.emplace_back();
    const CountOption* count = nullptr;
    for (const CountOption& option : kCountOptions)
      if (arg == option.name) count = &option;
    if (!text && !count) return Usage("unknown option " + arg);
    if (i + 1 >= argc) return Usage(arg + " needs a value");
    const char* value = argv[++i];
    if (text) {
      if (arg == "--server-name" && !*value) return Usage("--server-name needs a name, not an empty value");
      *text = value;
      continue;
    }
    unsigned long n = 0;
    if (!ParseCount(value, count->min, count->max, &n))
      return Usage(arg + " takes a whole number from " + std::to_string(count->min) + " to " +
                   std::to_string(count->max) + ", not '" + value + "'");
    count->store(options, n);
  }
  return -1;
}

int RunCall(const Dispatcher& dispatcher, const std::vector<std::string>& args) {
  RawRequest raw;
  raw.queryFields = {{"api", args[0]}, {"version", args[1]}, {"method", args[2]}};
  for (size_t i = 3; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) return Usage("parameter '" + args[i] + "' is not NAME=VALUE");
    raw.queryFields.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
  }
  ApiCall call;
  std::string why;
  const HostCode parsed = ParseRequest(raw, &call, &why);
  const Outcome outcome = parsed == kHostOk ? dispatcher.Dispatch(call) : HostFailure(parsed, why);
  if (parsed != kHostOk) std::cerr << "quor-webapi: " << why << "\n";
  std::cout << WriteJson(outcome.envelope) << std::endl;
  if (outcome.hostError) return kExitHostError;
  return outcome.code == 0 ? kExitOk : kExitApiError;
}

int stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a stop request.
  quor::IgnoreResult(write(stopPipe[1], &byte, 1));
  errno = saved;
}

int Serve(const Dispatcher& dispatcher, Options& options) {
  // A host name change that the previous host was killed in the middle of.
  QUORLnxFinishHostname();
  std::string error;
  if (!options.tokenFile.empty()) {
    std::string token;
    if (!ReadTokenFile(options.tokenFile, &token, &error)) return Usage(error);
    options.server.token = std::move(token);
  }

  // The default folder may be missing (a host built without the page); one
  // asked for by name must be there.
  struct stat st;
  if (!options.webRootGiven && stat(options.webRoot.c_str(), &st) != 0) {
    syslog(LOG_NOTICE, "no page files at %s; serving the API alone", options.webRoot.c_str());
    options.webRoot.clear();
  }
  options.server.webRoot = options.webRoot;

  std::vector<Listener> listeners;
  auto fail = [&](const std::string& problem) {
    CloseListeners(&listeners);
    syslog(LOG_ERR, "%s", problem.c_str());
    return kExitHostError;
  };
  if (!TakeActivatedListeners(&listeners, &error)) return fail(error);
  if (options.listen.empty() && options.unixPaths.empty() && listeners.empty())
    options.listen.push_back(kDefaultListen);
  // Refused before binding, so that a forbidden address is never opened.
  for (const std::string& address : options.listen) {
    sockaddr_storage addr;
    socklen_t length;
    if (!options.server.token && ParseListenAddress(address, &addr, &length) &&
        !IsLocalAddress(reinterpret_cast<sockaddr*>(&addr), length))
      return fail(address + " is not a loopback address; serving it needs --token-file");
  }
  for (const std::string& address : options.listen) {
    Listener listener;
    if (!OpenTcpListener(address, &listener, &error)) return fail(error);
    listeners.push_back(std::move(listener));
  }
  for (const std::string& path : options.unixPaths) {
    Listener listener;
    if (!OpenUnixListener(path, &listener, &error)) return fail(error);
    listeners.push_back(std::move(listener));
  }
  if (!CheckListenPolicy(listeners, options.server.token.has_value(), &error)) return fail(error);

  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe: " + std::string(std::strerror(errno)));
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  Server server(dispatcher, options.server);
  if (!server.Start(std::move(listeners), &error)) return fail(error);
  // Readiness and stopping for a service manager; without one (no
  // NOTIFY_SOCKET) these do nothing.
  sd_notify(0, "READY=1");

  char byte;
  while (read(stopPipe[0], &byte, 1) < 0) {
    if (errno == EAGAIN) {
      pollfd wait = {stopPipe[0], POLLIN, 0};
      poll(&wait, 1, -1);
    }
  }
  syslog(LOG_INFO, "stopping");
  sd_notify(0, "STOPPING=1");
  server.Stop();
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;

  openlog(quor::host::kLogIdent, LOG_PID | LOG_PERROR, LOG_DAEMON);
  // A call's standard error is for the module's lines, not the host's chatter.
  if (options.isCall) setlogmask(LOG_UPTO(LOG_NOTICE));
  signal(SIGPIPE, SIG_IGN);

  int status;
  {
    Dispatcher dispatcher;
    ModuleSet modules;
    std::string error;
    if (!modules.LoadFolder(options.modules, &dispatcher, &error)) {
      syslog(LOG_ERR, "%s", error.c_str());
      status = kExitHostError;
    } else {
      status = options.isCall ? RunCall(dispatcher, options.call) : Serve(dispatcher, options);
    }
  }
  closelog();
  return status;
}
