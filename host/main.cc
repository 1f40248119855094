// quor-webapi: serves the web-API modules of a folder over HTTP, or runs one
// call in-process with `call`.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "access_log.h"
#include "command_line.h"
#include "dispatch.h"
#include "exit_guard.h"
#include "journal.h"
#include "ignore_result.h"
#include "listener.h"
#include "quor_net.h"
#include "request.h"
#include "server.h"
#include "tls_cert.h"
#include "token.h"
#include "token_store.h"
#include "watchdog.h"

#ifndef QUOR_WEBAPI_VERSION
#define QUOR_WEBAPI_VERSION "unknown"
#endif
#ifndef QUOR_WEBAPI_MODULE_DIR
#define QUOR_WEBAPI_MODULE_DIR "/usr/lib/quor-webapi"
#endif
#ifndef QUOR_WEBAPI_WEB_ROOT
#define QUOR_WEBAPI_WEB_ROOT "/usr/share/quor-webapi/web"
#endif
#ifndef QUOR_WEBAPI_STATE_DIR
#define QUOR_WEBAPI_STATE_DIR "/var/lib/quor-webapi"
#endif
#ifndef QUOR_WEBAPI_TOKEN_DIR
#define QUOR_WEBAPI_TOKEN_DIR "/etc/quor-webapi/tokens"
#endif
// The installed host is an appliance's service; the one of the build serves
// sandboxes only.
#ifdef QUOR_WEBAPI_TOKEN_FILE
#define QUOR_WEBAPI_WHERE_TO_RUN                                                 \
  "Install it on an appliance only: there quor-webapi.socket starts it as\n"   \
  "quor-webapi.service (see quor-webapi(8)), which requires on every request\n" \
  "a sign-in or a token, such as the token of " QUOR_WEBAPI_TOKEN_FILE ".\n"
#else
#define QUOR_WEBAPI_WHERE_TO_RUN "Run it inside the sandbox launcher (appliance/sandbox).\n"
#endif

namespace {

using namespace quor::host;

constexpr const char* kDefaultListen = "127.0.0.1:8080";

int RunCall(const Dispatcher& dispatcher, const std::vector<std::string>& args) {
  RawRequest raw;
  raw.queryFields = {{"api", args[0]}, {"version", args[1]}, {"method", args[2]}};
  for (size_t i = 3; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) return Usage(std::cerr, "parameter '" + args[i] + "' is not NAME=VALUE");
    raw.queryFields.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
  }
  const ExitGuard guard("the call " + args[0] + " " + args[1] + " " + args[2]);
  ApiCall call;
  std::string why;
  const HostCode parsed = ParseRequest(raw, &call, &why);
  const Outcome outcome = parsed == kHostOk ? dispatcher.Dispatch(call) : HostFailure(parsed, why);
  if (parsed != kHostOk) std::cerr << "quor-webapi: " << why << "\n";
  std::cout << WriteJson(outcome.envelope) << std::endl;
  if (outcome.hostError) return kExitHostError;
  return outcome.code == 0 ? kExitOk : kExitApiError;
}

// A default folder inside the appliance root.
std::string InRoot(const char* path) {
  const char* root = std::getenv("QUOR_ROOT");
  std::string prefix = root ? root : "";
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + path;
}

// The state folder: as given, or the default one inside the appliance root.
std::string StateDir(const Options& options) {
  return options.stateDir.empty() ? InRoot(QUOR_WEBAPI_STATE_DIR) : options.stateDir;
}

// The certificate served, read only: the one given, else the one made.
int PrintFingerprint(const Options& options) {
  const std::string dir = StateDir(options);
  const std::string cert = options.tlsCert.empty() ? dir + "/" + kMadeCertFile : options.tlsCert;
  const std::string key = options.tlsKey.empty() ? dir + "/" + kMadeKeyFile : options.tlsKey;
  TlsIdentity identity;
  std::string error;
  if (!LoadTlsIdentity(cert, key, &identity, &error)) {
    std::cerr << "quor-webapi: " << error << "\n";
    return kExitHostError;
  }
  char until[32] = "";
  tm utc{};
  const time_t notAfter = static_cast<time_t>(identity.notAfter);
  gmtime_r(&notAfter, &utc);
  std::strftime(until, sizeof until, "%Y-%m-%d %H:%M UTC", &utc);
  std::cout << "SHA-256 fingerprint of " << cert << " (valid until " << until << "):\n"
            << identity.fingerprint << "\n";
  return kExitOk;
}

// "token new [FILE]", "token new NAME --read-only|--read-write", "token list".
int TokenCommand(const Options& options) {
  const std::string dir = options.tokenDir.empty() ? InRoot(QUOR_WEBAPI_TOKEN_DIR) : options.tokenDir;
  std::string token, error;
  if (options.isTokenList) {
    std::vector<std::string> problems;
    for (const NamedToken& named : ReadTokenDir(dir, geteuid(), &problems)) {
      char made[32] = "";
      tm utc{};
      gmtime_r(&named.made, &utc);
      std::strftime(made, sizeof made, "%Y-%m-%d %H:%M UTC", &utc);
      std::cout << named.name << "\t" << (named.readWrite ? "read-write" : "read-only") << "\t" << made << "\n";
    }
    for (const std::string& problem : problems) std::cerr << "quor-webapi: " << problem << "\n";
    return kExitOk;
  }
  const std::vector<std::string>& args = options.tokenNew;
  const bool made = options.tokenReadWrite
                        ? MakeNamedToken(dir, args.front(), *options.tokenReadWrite, &token, &error)
                        : args.empty() ? NewToken(&token, &error) : WriteNewTokenFile(args.front(), &error);
  if (!made) {
    std::cerr << "quor-webapi: " << error << "\n";
    return kExitHostError;
  }
  if (!token.empty()) std::cout << token << "\n";
  explicit_bzero(token.data(), token.size());
  return kExitOk;
}

// Marks the TCP listeners that serve HTTPS and gives the server their
// certificate: every one with --tls-cert, else those not on loopback with
// the one the host makes, unless plain HTTP is asked for in so many words.
bool SetUpTls(const Options& options, std::vector<Listener>* listeners, ServerOptions* server, std::string* error) {
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together; give both";
    return false;
  }
  if (!options.tlsCert.empty() && options.plainHttp) {
    *error = "--insecure-plain-http and --tls-cert contradict each other; give one of them";
    return false;
  }
  std::string lan;
  for (Listener& listener : *listeners) {
    listener.tls = !listener.unixSocket && (!options.tlsCert.empty() || (!listener.local && !options.plainHttp));
    if (listener.tls && !listener.local && lan.empty()) lan = listener.name;
  }
  if (lan.empty() && options.tlsCert.empty()) return true;
  if (!HttpLayerHasTls()) {
    *error = "this build's HTTP library has no TLS, so " + (lan.empty() ? std::string("HTTPS") : lan) +
             " cannot be served; serving plain HTTP, which shows the token to everyone on the network, "
             "needs --insecure-plain-http";
    return false;
  }
  TlsIdentity identity;
  bool made = false;
  const std::string dir = StateDir(options);
  if (!options.tlsCert.empty()) {
    if (!LoadTlsIdentity(options.tlsCert, options.tlsKey, &identity, error)) return false;
    if (identity.notAfter <= time(nullptr))
      LogEvent(kMessageCertificate, LOG_WARNING, "the certificate in %s has expired; browsers will refuse it", options.tlsCert.c_str());
  } else {
    const std::vector<std::string> names = LocalNames();
    if (!LoadOrMakeTlsIdentity(dir, names, time(nullptr), &identity, &made, error)) {
      *error = lan + " is not loopback and is served over HTTPS, but " + *error +
               "; give --tls-cert and --tls-key, or --state-dir a folder the host may write, or serve plain "
               "HTTP, which shows the token to everyone on the network, with --insecure-plain-http";
      return false;
    }
    if (made) {
      std::string list;
      for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
      LogEvent(kMessageCertificate, LOG_NOTICE, "made a certificate for %s in %s", list.c_str(), dir.c_str());
    }
  }
  LogEvent(kMessageCertificate, LOG_NOTICE, "HTTPS certificate SHA-256 fingerprint %s ('quor-webapi fingerprint' shows it)",
         identity.fingerprint.c_str());
  server->tlsFingerprint = identity.fingerprint;
  server->tlsCertPem = std::move(identity.certPem);
  server->tlsKeyPem = std::move(identity.keyPem);
  return true;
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
    if (!ReadTokenFile(options.tokenFile, &token, &error) || !CheckTokenStrength(token, options.tokenFile, &error))
      return Usage(std::cerr, error);
    options.server.token = std::move(token);
    const size_t slash = options.tokenFile.find_last_of('/');
    options.server.access.tokenFileName = options.tokenFile.substr(slash == std::string::npos ? 0 : slash + 1);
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
  if (!CheckListenPolicy(listeners, options.listen, CredentialsRequired(options.server.token, options.server.access),
                         &error))
    return fail(error);
  for (const std::string& address : options.listen) {
    Listener listener;
    if (!OpenTcpListener(address, &listener, &error)) return fail(error);
    listeners.push_back(std::move(listener));
  }
  if (!options.unixGroup.empty()) {
    const group* entry = getgrnam(options.unixGroup.c_str());
    if (!entry) return fail("--unix-group " + options.unixGroup + ": no such group");
    options.server.unixGroup = entry->gr_gid;
  }
  for (const std::string& path : options.unixPaths) {
    Listener listener;
    if (!OpenUnixListener(path, &listener, &error, options.server.unixGroup)) return fail(error);
    listeners.push_back(std::move(listener));
  }
  if (!SetUpTls(options, &listeners, &options.server, &error)) return fail(error);

  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe: " + std::string(std::strerror(errno)));
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // What `systemctl status` shows while all is well.
  std::string status = "serving " + std::to_string(dispatcher.size()) + " methods on";
  for (const Listener& listener : listeners)
    status += (&listener == &listeners.front() ? " " : ", ") + listener.name + (listener.tls ? " (HTTPS)" : "");
  InstallStallSwitch();
  Server server(dispatcher, options.server);
  if (!server.Start(std::move(listeners), &error)) return fail(error);
  // Readiness, status, the watchdog and stopping for a service manager;
  // without one (no NOTIFY_SOCKET, no WATCHDOG_USEC) these do nothing.
  sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
  std::optional<Watchdog> watchdog;
  if (uint64_t period = 0; sd_watchdog_enabled(0, &period) > 0)
    watchdog.emplace(std::chrono::microseconds(period), status);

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
  watchdog.reset();  // pinging through the stop, which may take its time
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const Defaults defaults = {QUOR_WEBAPI_MODULE_DIR, QUOR_WEBAPI_WEB_ROOT, QUOR_WEBAPI_VERSION,
                             "$QUOR_ROOT" QUOR_WEBAPI_STATE_DIR, QUOR_WEBAPI_WHERE_TO_RUN,
                             "$QUOR_ROOT" QUOR_WEBAPI_TOKEN_DIR};
  const int parsed = ParseCommandLine(argc, argv, defaults, &options, std::cout, std::cerr);
  if (parsed >= 0) return parsed;
  if (options.isTokenNew || options.isTokenList) return TokenCommand(options);
  if (options.isFingerprint) return PrintFingerprint(options);

  // The executable's syslog copies each line to standard error itself,
  // where the C library's copy would block.
  openlog(quor::host::kLogIdent, LOG_PID, LOG_DAEMON);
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
  // Entries on their way to the journal are the last lines of this host.
  quor::host::FlushJournal();
  closelog();
  return status;
}
