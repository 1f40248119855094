// The quor-webapi executable itself: the call command, start-up refusals,
// socket activation, the access log and a clean stop on SIGTERM, also with a
// handler under way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "json_util.h"

#include "command_line.h"
#include "gate.h"
#include "http_client.h"
#include "listener.h"
#include "request.h"
#include "temp_dir.h"
#include "unique_fd.h"
#include "tls_cert.h"

namespace quor::host {
namespace {

using test::J;

struct Child {
  pid_t pid = -1;
  int out = -1;  // its stdout
  int err = -1;  // its stderr
};

// Starts the host with `args`; `activated`, when >= 0, becomes its fd 3 with
// LISTEN_FDS=1 and LISTEN_PID set to its own pid. `wrapper`, when given, is
// a command that ends by executing the arguments that follow it.
Child Spawn(const std::vector<std::string>& args, int activated = -1, std::vector<std::string> wrapper = {}) {
  std::vector<std::string> argv = std::move(wrapper);
  if (activated >= 0)
    argv.insert(argv.end(), {"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\"", QUOR_WEBAPI_BIN});
  else
    argv.push_back(QUOR_WEBAPI_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (activated == 3)
      fcntl(3, F_SETFD, 0);
    else if (activated >= 0)
      dup2(activated, 3);  // clears close-on-exec on the copy
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Waits for the child's end, killing it if it outlives a generous bound.
int Wait(const Child& child) {
  int status = 0;
  for (int i = 0; i < 400; ++i) {
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) return status;
    usleep(50 * 1000);
  }
  kill(child.pid, SIGKILL);
  waitpid(child.pid, &status, 0);
  ADD_FAILURE() << "quor-webapi did not end";
  return status;
}

struct RunResult {
  int exitCode = -1;
  std::string out, err;
};

RunResult RunToEnd(const std::vector<std::string>& args) {
  const Child child = Spawn(args);
  RunResult run;
  run.out = ReadAll(child.out);
  run.err = ReadAll(child.err);
  const int status = Wait(child);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}


const std::string kModules = QUOR_TEST_MODULE_DIR;

TEST(CallCommandTest, PrintsTheEnvelopeAndExitsByOutcome) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string envelope;  // empty: no envelope printed
  };
  const std::vector<Case> cases = {
      {{"call", "QUOR.Test", "1", "echo", "a=true", "text=1.2.3.4", "obj={\"k\":[1]}", "empty="}, 0,
       R"({"success":true,"data":{"a":true,"text":"1.2.3.4","obj":{"k":[1]},"empty":""}})"},
      {{"call", "QUOR.Test", "1", "two_errors"}, 1,
       R"({"success":false,"error":{"code":4300,"errors":[{"code":4300},{"code":4301,"data":{"why":"list"}}]}})"},
      {{"call", "QUOR.Test", "1", "fail_then_ok"}, 1,
       R"({"success":false,"data":{"done":true},"error":{"code":4302,"errors":[{"code":4302}]}})"},
      {{"call", "QUOR.Nope", "1", "echo"}, 2, R"({"success":false,"error":{"code":102,"errors":[{"code":102}]}})"},
      {{"call", "QUOR.Test", "1", "typed", "server_name={}", "dns_manual=true"}, 2,
       R"({"success":false,"error":{"code":106,"errors":[{"code":106}]}})"},
      {{"call", "QUOR.Test", "one", "echo"}, 2,
       R"({"success":false,"error":{"code":101,"errors":[{"code":101,"data":)"
       R"({"reason":"version is not a decimal integer from 0 to 2147483647"}}]}})"},
      {{"call", "QUOR.Test", "1", "echo", "a=1", "a=2"}, 2,
       R"({"success":false,"error":{"code":101,"errors":[{"code":101,"data":{"reason":"parameter 'a' given twice"}}]}})"},
      {{"call", "QUOR.Test", "1", "echo", "novalue"}, 2, ""},
      {{"call", "QUOR.Test", "1"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--modules", kModules};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = RunToEnd(args);
    const std::string what = c.args.size() > 3 ? c.args[3] : c.args.back();
    EXPECT_EQ(c.exitCode, run.exitCode) << what << ": " << run.err;
    if (c.envelope.empty()) {
      EXPECT_EQ("", run.out) << what;
    } else {
      EXPECT_EQ(J(c.envelope), J(run.out)) << what;
    }
  }
}

struct Parsed {
  int status = -1;
  Options options;
  std::string out, err;
};

const Defaults kDefaults = {"/mods", "/web", "9.9", "/state", "Where to run it.\n", "/tokens"};

Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quor-webapi");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Parsed parsed;
  std::ostringstream out, err;
  parsed.status = ParseCommandLine(static_cast<int>(args.size()), argv.data(), kDefaults, &parsed.options, out, err);
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

TEST(CommandLineTest, TakesEachFormOfAnOptionAndStopsAtTheCall) {
  const Parsed none = Parse({});
  EXPECT_EQ(-1, none.status) << none.err;
  EXPECT_EQ("/mods", none.options.modules);
  EXPECT_EQ("/web", none.options.webRoot);
  EXPECT_FALSE(none.options.webRootGiven);
  EXPECT_FALSE(none.options.isCall);

  const Parsed p = Parse({"--listen=127.0.0.1:0", "--listen", "[::1]:0", "--unix", "/s", "--modules", "/m",
                          "--max-body=1", "--max-connections", "65536", "--per-ip-connections", "2", "--timeout",
                          "86400", "--header-timeout", "3", "--server-name", "box", "--server-name=nas.lan",
                          "--token-file", "/t", "--web-root=", "--tls-cert", "/c", "--tls-key=/k",
                          "--state-dir", "/st", "--unix-group", "webapi", "--insecure-plain-http",
                          "--event-loops", "3", "--inline-methods", ",get,,status,", "call",
                          "QUOR.Test", "1", "echo", "--help", "--listen=x"});
  ASSERT_EQ(-1, p.status) << p.err;
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}), p.options.listen);
  EXPECT_EQ((std::vector<std::string>{"/s"}), p.options.unixPaths);
  EXPECT_EQ("/m", p.options.modules);
  EXPECT_EQ(1u, p.options.server.maxBody);
  EXPECT_EQ(65536u, p.options.server.maxConnections);
  EXPECT_EQ(2u, p.options.server.perIpConnections);
  EXPECT_EQ(86400u, p.options.server.timeoutSeconds);
  EXPECT_EQ(3u, p.options.server.headerTimeoutSeconds);
  EXPECT_EQ(3u, p.options.server.eventLoops);
  EXPECT_EQ(0u, none.options.server.eventLoops);  // one per CPU
  EXPECT_EQ((std::vector<std::string>{"get", "status"}), p.options.server.inlineMethods);
  EXPECT_EQ((std::vector<std::string>{"get"}), none.options.server.inlineMethods);
  EXPECT_TRUE(Parse({"--inline-methods="}).options.server.inlineMethods.empty());
  EXPECT_EQ((std::vector<std::string>{"box", "nas.lan"}), p.options.server.serverNames);
  EXPECT_EQ("/t", p.options.tokenFile);
  EXPECT_EQ("/c", p.options.tlsCert);
  EXPECT_EQ("/k", p.options.tlsKey);
  EXPECT_EQ("/st", p.options.stateDir);
  EXPECT_EQ("webapi", p.options.unixGroup);
  EXPECT_TRUE(p.options.plainHttp);
  EXPECT_FALSE(none.options.plainHttp);
  EXPECT_EQ("", p.options.webRoot);
  EXPECT_TRUE(p.options.webRootGiven);
  EXPECT_TRUE(p.options.isCall);
  // What follows the call is its own, options or not.
  EXPECT_EQ((std::vector<std::string>{"QUOR.Test", "1", "echo", "--help", "--listen=x"}), p.options.call);

  const Parsed dashes = Parse({"--", "call", "A", "1", "m"});
  EXPECT_EQ(-1, dashes.status) << dashes.err;
  EXPECT_EQ((std::vector<std::string>{"A", "1", "m"}), dashes.options.call);

  const Parsed token = Parse({"token", "new"}), tokenFile = Parse({"token", "new", "/f"});
  EXPECT_EQ(-1, token.status);
  EXPECT_TRUE(token.options.isTokenNew);
  EXPECT_TRUE(token.options.tokenNew.empty());
  EXPECT_EQ((std::vector<std::string>{"/f"}), tokenFile.options.tokenNew);
  EXPECT_FALSE(token.options.tokenReadWrite || tokenFile.options.tokenReadWrite);
  // A scope makes the operand a token's name; it may come before or after.
  for (const auto& [args, readWrite] : {std::pair<std::vector<std::string>, bool>{{"token", "new", "fleet", "--read-write"}, true},
                                        {{"--token-dir", "/d", "token", "new", "--read-only", "fleet"}, false}}) {
    const Parsed named = Parse(args);
    EXPECT_EQ(-1, named.status) << named.err;
    EXPECT_EQ((std::vector<std::string>{"fleet"}), named.options.tokenNew);
    EXPECT_EQ(std::optional<bool>(readWrite), named.options.tokenReadWrite);
  }
  const Parsed list = Parse({"--token-dir", "/d", "token", "list"});
  EXPECT_TRUE(list.options.isTokenList);
  EXPECT_EQ("/d", list.options.tokenDir);
  const Parsed fingerprint = Parse({"--state-dir", "/st", "fingerprint"});
  EXPECT_EQ(-1, fingerprint.status);
  EXPECT_TRUE(fingerprint.options.isFingerprint);
  EXPECT_FALSE(fingerprint.options.isCall || fingerprint.options.isTokenNew);
}

TEST(CommandLineTest, RefusesWhatItCannotTakeWithTheReason) {
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus=1"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"--listen"}, "--listen needs a value"},
      {{"--help=x"}, "--help takes no value"},
      {{"--token-file", ""}, "--token-file needs a value, not an empty one"},
      {{"--server-name="}, "--server-name needs a value, not an empty one"},
      {{"--max-body", "0"}, "--max-body takes a whole number from 1 to 67108864, not '0'"},
      {{"--event-loops", "0"}, "--event-loops takes a whole number from 1 to 256, not '0'"},
      {{"--max-connections", "65537"}, "--max-connections takes a whole number from 1 to 65536, not '65537'"},
      {{"--timeout", "+5"}, "--timeout takes a whole number from 1 to 86400, not '+5'"},
      {{"--timeout", " 5"}, "--timeout takes a whole number from 1 to 86400, not ' 5'"},
      {{"--timeout", "-1"}, "--timeout takes a whole number from 1 to 86400, not '-1'"},
      {{"--timeout", "99999999999999999999999"},
       "--timeout takes a whole number from 1 to 86400, not '99999999999999999999999'"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"call", "A", "1"}, "call needs API VERSION METHOD"},
      {{"token"}, "token takes 'new [FILE]', 'new NAME --read-only|--read-write' or 'list'"},
      {{"token", "old"}, "token takes 'new [FILE]', 'new NAME --read-only|--read-write' or 'list'"},
      {{"token", "list", "x"}, "token takes 'new [FILE]', 'new NAME --read-only|--read-write' or 'list'"},
      {{"token", "new", "/a", "/b"}, "token new takes at most a FILE"},
      {{"token", "new", "--read-only"}, "token new NAME takes one NAME"},
      {{"token", "new", "a", "b", "--read-write"}, "token new NAME takes one NAME"},
      {{"token", "new", "a", "--read-only", "--read-write"}, "token new takes one of --read-only and --read-write"},
      {{"fingerprint", "x"}, "fingerprint takes no argument"},
      {{"--insecure-plain-http=yes"}, "--insecure-plain-http takes no value"},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.args);
    EXPECT_EQ(kExitHostError, p.status) << c.problem;
    EXPECT_EQ("quor-webapi: " + c.problem + "\nTry 'quor-webapi --help'.\n", p.err);
    EXPECT_EQ("", p.out) << c.problem;
  }
}

// A configuration file written for these tests, removed with its folder.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) : dir_(MakeTempDir("host-config-")), path_(dir_ + "/host.conf") {
    std::ofstream(path_) << text;
  }
  ~ConfigFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

// The file's settings are the command line's options, read first: the
// command line replaces a single value and adds to a repeatable one.
TEST(CommandLineTest, ConfigFileSetsOptionsTheCommandLineOverrides) {
  const ConfigFile file(
      "# the host's settings\n"
      "\n"
      "  threads = 4\n"
      "listen=127.0.0.1:0\n"
      "insecure-plain-http\n"
      "inline-methods =\n"
      "server-name = box # a name\n"
      "token-file = /etc/t\r\n");
  const Parsed alone = Parse({"--config", file.path()});
  ASSERT_EQ(-1, alone.status) << alone.err;
  EXPECT_EQ(4u, alone.options.server.threads);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1:0"}, alone.options.listen);
  EXPECT_TRUE(alone.options.plainHttp);
  EXPECT_TRUE(alone.options.server.inlineMethods.empty());
  EXPECT_EQ(std::vector<std::string>{"box # a name"}, alone.options.server.serverNames);
  EXPECT_EQ("/etc/t", alone.options.tokenFile);
  EXPECT_EQ("/mods", alone.options.modules);

  const Parsed both = Parse({"--threads", "8", "--config=" + file.path(), "--listen", "[::1]:0", "call", "A", "1", "m"});
  ASSERT_EQ(-1, both.status) << both.err;
  EXPECT_EQ(8u, both.options.server.threads);
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}), both.options.listen);
  EXPECT_EQ((std::vector<std::string>{"A", "1", "m"}), both.options.call);
}

// A file the host cannot take stops it, naming the file, the line and why.
TEST(CommandLineTest, ConfigFileRefusesWhatItCannotTakeWithItsLine) {
  const struct {
    std::string text;
    std::string problem;  // after the file's path
  } cases[] = {
      {"threads = 4\nbogus = 1\n", ": line 2: no option 'bogus' to set in a configuration file"},
      {"config = /other\n", ": line 1: no option 'config' to set in a configuration file"},
      {"help\n", ": line 1: no option 'help' to set in a configuration file"},
      {"insecure-plain-http = yes\n", ": line 1: insecure-plain-http is a switch: its name alone turns it on"},
      {"# a comment\nlisten\n", ": line 2: listen needs '= value'"},
      {"threads = 0\n", ": line 1: threads takes a whole number from 1 to 256, not '0'"},
      {"token-file =\n", ": line 1: token-file needs a value, not an empty one"},
      {"= 4\n", ": line 1: not 'name = value' or a name alone"},
      {"--threads = 4\n", ": line 1: no option '--threads' to set in a configuration file"},
      {"max body = 1\n", ": line 1: not 'name = value' or a name alone"},
  };
  for (const auto& c : cases) {
    const ConfigFile file(c.text);
    const Parsed p = Parse({"--config", file.path()});
    EXPECT_EQ(kExitHostError, p.status) << c.problem;
    EXPECT_EQ("quor-webapi: " + file.path() + c.problem + "\nTry 'quor-webapi --help'.\n", p.err);
  }
  const Parsed missing = Parse({"--config", "/nonexistent/host.conf"});
  EXPECT_EQ(kExitHostError, missing.status);
  EXPECT_EQ(0u, missing.err.find("quor-webapi: cannot read /nonexistent/host.conf: No such file")) << missing.err;
}

// Every option of the table is in the help text, in the host's README and
// in the man page, so that none is added without its documentation.
TEST(CommandLineTest, HelpAndDocsNameEveryOption) {
  const Parsed help = Parse({"--help"});
  EXPECT_EQ(kExitOk, help.status);
  EXPECT_EQ(HelpText(kDefaults), help.out);
  EXPECT_NE(std::string::npos, help.out.find("(default /mods)")) << help.out;
  EXPECT_NE(std::string::npos, help.out.find("(default /web when it exists")) << help.out;
  // Where it is meant to run follows the warning that it acts on its machine.
  EXPECT_NE(std::string::npos, help.out.find("its real settings.\nWhere to run it.\n\nOptions:\n")) << help.out;
  const Parsed version = Parse({"--version"});
  EXPECT_EQ(kExitOk, version.status);
  EXPECT_EQ("quor-webapi 9.9\n", version.out);

  std::istringstream lines(help.out);
  std::vector<std::string> names;
  const std::regex optionLine("^  --([a-z-]+)( [A-Z:]+)?( .*)?$");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    EXPECT_LE(line.size(), 80u) << line;
    if (std::regex_match(line, match, optionLine)) names.push_back(match[1]);
  }
  EXPECT_GE(names.size(), 10u) << help.out;
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string readme = read(QUOR_HOST_SOURCE_DIR "/README.md");
  const std::string man = read(QUOR_HOST_SOURCE_DIR "/quor-webapi.8");
  for (const std::string& name : names) {
    EXPECT_NE(std::string::npos, readme.find("| `--" + name)) << name << " is not in host/README.md's table";
    std::string roff;
    for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_TRUE(man.find(".BI \\-\\-" + roff + " ") != std::string::npos ||
                man.find(".B \\-\\-" + roff + "\n") != std::string::npos)
        << name << " is not in the man page";
  }
}

// The help prints each default from the options themselves; the README's
// table must say the same, so a default changed in one place shows here.
TEST(CommandLineTest, HelpAndReadmeGiveTheSameDefaults) {
  const Parsed help = Parse({"--help"});
  std::ifstream in(QUOR_HOST_SOURCE_DIR "/README.md");
  ASSERT_TRUE(in);
  const std::regex row(R"(^\| `--([a-z-]+)[^|]*\| .*?\bdefault `?([0-9a-z-]+)`?[,;)])");
  size_t compared = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, row)) continue;
    const size_t at = help.out.find("\n  --" + match[1].str() + " ");
    ASSERT_NE(std::string::npos, at) << match[1];
    const size_t end = help.out.find("\n  --", at + 1);
    // The help wraps its lines; its words are what count.
    std::string text = help.out.substr(at, end - at);
    text = std::regex_replace(text, std::regex("\\s+"), " ");
    EXPECT_NE(std::string::npos, text.find("default " + match[2].str())) << match[1] << ": " << text;
    ++compared;
  }
  EXPECT_EQ(13u, compared);  // every row that gives a default value
}

TEST(StartupTest, RefusesWhatItCannotServeSafely) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--modules", kModules, "--listen", "0.0.0.0:0"}, "needs --token-file"},
      {{"--modules", kModules, "--listen", "[::]:0"}, "needs --token-file"},
      {{"--modules", kModules, "--token-file", "/nonexistent/token"}, "cannot read token file"},
      {{"--modules", kModules, "--token-file", "/tmp"}, "token file /tmp is a folder; give the path of the file"},
      {{"--modules", "/nonexistent/modules"}, "cannot read module folder"},
      {{"--modules", kModules, "--listen", "localhost:80"}, "not a numeric ADDR:PORT"},
      {{"--modules", kModules, "--listen", "127.0.0.1:0", "--web-root", "/nonexistent/web"},
       "web root /nonexistent/web is not a folder"},
      {{"--server-name", ""}, "--server-name needs a value, not an empty one"},
      {{"--modules", kModules, "--listen", "[::ffff:127.0.0.1]:8443"},
       "cannot listen on [::ffff:127.0.0.1]:8443: an IPv4-mapped IPv6 address; listen on 127.0.0.1:8443 instead"},
      {{"--max-connections", "0"}, "--max-connections takes a whole number from 1 to 65536, not '0'"},
      {{"--timeout", "30s"}, "--timeout takes a whole number from 1 to 86400, not '30s'"},
      {{"--modules", kModules, "--timeout"}, "--timeout needs a value"},
      {{"--threads", "0"}, "--threads takes a whole number from 1 to 256, not '0'"},
      {{"--body-rate", "0"}, "--body-rate takes a whole number from 1 to 1073741824, not '0'"},
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--bogus"}, "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    const RunResult run = RunToEnd(c.args);
    EXPECT_EQ(2, run.exitCode) << c.message;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
  }
  const RunResult help = RunToEnd({"--help"});
  EXPECT_EQ(0, help.exitCode);
  EXPECT_NE(std::string::npos, help.out.find("call API VERSION METHOD"));
  const RunResult version = RunToEnd({"--version"});
  EXPECT_EQ(0, version.exitCode);
  EXPECT_EQ(0u, version.out.rfind("quor-webapi ", 0)) << version.out;
}

// A guessable token, and certificates the host cannot serve with, stop the
// start with a sentence saying what to do; the commands for tokens and
// fingerprints do what they say.
TEST(StartupTest, TokensAndCertificates) {
  const std::string dir = quor::MakeTempDir("host-cli-tls-");
  ASSERT_FALSE(dir.empty());
  auto privateFile = [&dir](const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
    return path;
  };
  const std::string weak = privateFile("weak", "s3cret-password\n");
  const RunResult made = RunToEnd({"token", "new", dir + "/token"});
  ASSERT_EQ(0, made.exitCode) << made.err;
  const std::string strong = dir + "/token";
  const std::string state = dir + "/state";
  quor::host::TlsIdentity identity;
  std::string error;
  bool fresh = false;
  ASSERT_TRUE(LoadOrMakeTlsIdentity(state, {"localhost"}, time(nullptr), &identity, &fresh, &error)) << error;
  const std::string cert = state + "/" + kMadeCertFile, key = state + "/" + kMadeKeyFile;

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--token-file", weak},
       "the token in " + weak + " is too easy to guess (it holds less than 128 bits of randomness); make a new one "
       "with 'quor-webapi token new " + weak + "'"},
      {{"--token-file", strong, "--tls-cert", cert}, "--tls-cert and --tls-key go together; give both"},
      {{"--token-file", strong, "--tls-cert", cert, "--tls-key", key, "--insecure-plain-http"},
       "--insecure-plain-http and --tls-cert contradict each other"},
      {{"--tls-cert", cert, "--tls-key", weak}, weak + " holds no unencrypted PEM private key"},
      {{"token", "new", strong}, strong + " is already there; it is never replaced"},
      {{"--state-dir", dir + "/none", "fingerprint"}, "cannot read " + dir + "/none/" + kMadeCertFile},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--modules", kModules, "--listen", "127.0.0.1:0"};
    if (c.args.front() == "token" || c.args.back() == "fingerprint") args.clear();
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = RunToEnd(args);
    EXPECT_EQ(2, run.exitCode) << c.message;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
  }

  const RunResult printed = RunToEnd({"token", "new"});
  EXPECT_EQ(0, printed.exitCode);
  EXPECT_EQ(44u, printed.out.size()) << printed.out;  // 43 characters and the line end
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--state-dir", state, "fingerprint"},
        std::vector<std::string>{"--tls-cert", cert, "--tls-key", key, "fingerprint"}}) {
    const RunResult shown = RunToEnd(args);
    EXPECT_EQ(0, shown.exitCode) << shown.err;
    EXPECT_EQ(0u, shown.out.find("SHA-256 fingerprint of " + cert + " (valid until ")) << shown.out;
    EXPECT_NE(std::string::npos, shown.out.find("):\n" + identity.fingerprint + "\n")) << shown.out;
  }
  ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

// Unusable files in the module folder are skipped, each with its reason; the
// host serves what loads.
TEST(StartupTest, SkipsUnusableModulesWithTheirReason) {
  std::string dir = quor::TempTemplate("host-modules-");
  ASSERT_NE(nullptr, mkdtemp(dir.data()));
  const std::string folder = dir;
  ASSERT_EQ(0, symlink((kModules + "/libwebapi-HostTest.so").c_str(), (folder + "/libwebapi-HostTest.so").c_str()));
  ASSERT_EQ(0, symlink((folder + "/gone").c_str(), (folder + "/libdangling.so").c_str()));
  ASSERT_EQ(0, mkdir((folder + "/libfolder.so").c_str(), 0700));
  ASSERT_EQ(0, symlink((kModules + "/libhost-undefined-symbol.so").c_str(), (folder + "/libundefined.so").c_str()));
  const RunResult run = RunToEnd({"--modules", folder, "call", "QUOR.Test", "1", "echo"});
  EXPECT_EQ(0, run.exitCode) << run.err;
  for (const std::string& line :
       {"skipped " + folder + "/libdangling.so: a link to nothing",
        "skipped " + folder + "/libfolder.so: not a regular file",
        "skipped " + folder + "/libundefined.so: cannot load: " + folder + "/libundefined.so: undefined symbol"})
    EXPECT_NE(std::string::npos, run.err.find(line)) << line << "\n" << run.err;
  unlink((folder + "/libwebapi-HostTest.so").c_str());
  const RunResult none = RunToEnd({"--modules", folder, "call", "QUOR.Test", "1", "echo"});
  EXPECT_EQ(2, none.exitCode);
  EXPECT_NE(std::string::npos, none.err.find("no module in " + folder + " serves a method")) << none.err;
  std::filesystem::remove_all(folder);
}

// A module that calls exit(0) leaves no answer: that is a host error, said,
// never a success.
TEST(CallCommandTest, AModuleThatEndsTheProcessIsAHostError) {
  std::string dir = quor::TempTemplate("host-exiting-");
  ASSERT_NE(nullptr, mkdtemp(dir.data()));
  const std::string module = dir + "/libwebapi-Exiting.so";
  ASSERT_EQ(0, symlink(QUOR_EXITING_MODULE, module.c_str()));
  const struct {
    bool atLoad;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {true, {"call", "QUOR.Exit", "1", "exit"}, "loading " + module + " ended the process"},
      {true, {"--listen", "127.0.0.1:0"}, "loading " + module + " ended the process"},
      {false, {"call", "QUOR.Exit", "1", "exit"}, "the call QUOR.Exit 1 exit ended the process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.atLoad) setenv("QUOR_TEST_EXIT_AT_LOAD", "1", 1);
    std::vector<std::string> args = {"--modules", dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = RunToEnd(args);
    unsetenv("QUOR_TEST_EXIT_AT_LOAD");
    EXPECT_EQ(2, run.exitCode) << run.err;
    EXPECT_EQ("", run.out);
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
  }
  std::filesystem::remove_all(dir);
}

// A listening socket on a free loopback port, to pass as fd 3.
Listener ActivationSocket(uint16_t* port) {
  Listener listener;
  std::string error;
  if (!OpenTcpListener("127.0.0.1:0", &listener, &error)) ADD_FAILURE() << error;
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  getsockname(listener.fd.Get(), reinterpret_cast<sockaddr*>(&addr), &length);
  *port = ntohs(addr.sin_port);
  return listener;
}

TEST(SocketActivationTest, ServesPassedSocketLogsAccessAndStopsOnSigterm) {
  uint16_t port = 0;
  Listener listener = ActivationSocket(&port);
  ASSERT_TRUE(listener.fd.Valid());
  const Child child = Spawn({"--modules", kModules}, listener.fd.Get());
  ASSERT_GT(child.pid, 0);
  listener.fd.Reset();  // the child holds it now

  const test::HttpReply reply = test::Exchange(
      test::ConnectTcp(port),
      test::Request("GET", "/webapi/entry.cgi?api=QUOR.Test&version=1&method=echo&text=s3cretvalue"));
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(J(R"({"success":true,"data":{"text":"s3cretvalue"}})"), reply.json) << reply.body;

  kill(child.pid, SIGTERM);
  const std::string err = ReadAll(child.err);
  ReadAll(child.out);
  const int status = Wait(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_NE(std::string::npos, err.find("127.0.0.1 GET api=QUOR.Test version=1 method=echo code=0 http=200")) << err;
  EXPECT_EQ(std::string::npos, err.find("s3cretvalue")) << err;
}

TEST(SocketActivationTest, SigtermLetsTheHandlerUnderWayAnswerAndLogsIt) {
  uint16_t port = 0;
  Listener listener = ActivationSocket(&port);
  ASSERT_TRUE(listener.fd.Valid());
  const Child child = Spawn({"--modules", kModules}, listener.fd.Get());
  ASSERT_GT(child.pid, 0);
  listener.fd.Reset();

  std::future<test::HttpReply> held;
  test::Gate gate("sigterm");
  held = std::async(std::launch::async, [&] {
    return test::Exchange(test::ConnectTcp(port), test::Request("GET", gate.Target()));
  });
  EXPECT_TRUE(gate.AwaitStarted());
  kill(child.pid, SIGTERM);
  EXPECT_TRUE(test::AwaitRefused(port));
  int status = 0;
  EXPECT_EQ(0, waitpid(child.pid, &status, WNOHANG)) << "ended with a handler under way";

  gate.Release();
  const test::HttpReply reply = held.get();
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(J(R"({"success":true,"data":"released"})"), reply.json) << reply.body;
  const std::string err = ReadAll(child.err);
  ReadAll(child.out);
  status = Wait(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_NE(std::string::npos, err.find("GET api=QUOR.Test version=1 method=wait code=0 http=200")) << err;
}

// With a system log that takes every line, a standard error that nobody
// reads holds up no request: its lines wait in the host (past a bound they
// are dropped and counted), while the system log still gets each one. The
// host runs in a mount namespace of its own whose /dev/log is the test's
// socket; the namespace ends with the host.
TEST(SystemLogTest, AStandardErrorNobodyReadsHoldsUpNoRequest) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  const std::string dir = MakeTempDir("host-syslog-");
  ASSERT_FALSE(dir.empty());
  // One by one: the namespace's mounts never reached this one, yet a
  // recursive removal is not what to trust with a folder /dev was bound on.
  struct Remove {
    const std::string& dir;
    ~Remove() {
      for (const char* name : {"/log", "/dev", ""}) std::filesystem::remove(dir + name);
    }
  } remove{dir};
  const std::string logPath = dir + "/log";
  const UniqueFd logSocket(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int log = logSocket.Get();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  logPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(0, bind(log, reinterpret_cast<sockaddr*>(&address), sizeof address)) << strerror(errno);
  // /dev of the namespace: links to the real one's entries, and the socket.
  // A machine's journal is hidden there, since the host would send its lines
  // to it instead.
  const std::string setup = "mkdir " + dir + "/dev && mount --rbind /dev " + dir +
                            "/dev && mount -t tmpfs tmpfs /dev && ln -s " + dir +
                            "/dev/* /dev/ && rm -f /dev/log && touch /dev/log && mount --bind " + logPath +
                            " /dev/log && { [ ! -d /run/systemd/journal ] || mount -t tmpfs tmpfs "
                            "/run/systemd/journal; } && exec \"$0\" \"$@\"";
  uint16_t port = 0;
  Listener listener = ActivationSocket(&port);
  ASSERT_TRUE(listener.fd.Valid());
  const Child child = Spawn({"--modules", kModules}, listener.fd.Get(),
                            {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", setup});
  ASSERT_GT(child.pid, 0);
  listener.fd.Reset();
  // Read until the host serves, however slow the machine; from then on
  // nobody reads, and the pipe is full after a few dozen lines.
  std::string started;
  for (char buffer[512]; started.find("listening on") == std::string::npos;) {
    pollfd wait = {child.err, POLLIN, 0};
    if (poll(&wait, 1, 60000) != 1) break;
    const ssize_t n = read(child.err, buffer, sizeof buffer);
    if (n <= 0) break;
    started.append(buffer, static_cast<size_t>(n));
  }
  if (started.find("listening on") == std::string::npos) {
    kill(child.pid, SIGKILL);
    Wait(child);
    close(child.out);
    close(child.err);
    FAIL() << "the host did not start: " << started;
  }
  fcntl(child.err, F_SETPIPE_SZ, 4096);
  std::atomic<bool> reading{true};
  std::atomic<int> logged{0};
  std::thread reader([&] {
    char line[2048];
    while (reading) {
      pollfd wait = {log, POLLIN, 0};
      if (poll(&wait, 1, 50) != 1) continue;
      const ssize_t n = recv(log, line, sizeof line - 1, 0);
      if (n > 0 && std::string_view(line, static_cast<size_t>(n)).find("method=echo code=0") != std::string::npos)
        ++logged;
    }
  });

  constexpr int kRequests = 300;
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    const test::HttpReply reply = test::Exchange(
        test::ConnectTcp(port), test::Request("GET", "/webapi/entry.cgi?api=QUOR.Test&version=1&method=echo&a=1"));
    if (reply.status != 200) break;
    ++answered;
  }
  EXPECT_EQ(kRequests, answered) << "a request waited for standard error";

  kill(child.pid, SIGTERM);
  const std::string err = ReadAll(child.err);
  ReadAll(child.out);
  const int status = Wait(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err.substr(0, 2000);
  for (int i = 0; i < 100 && logged < answered; ++i) usleep(20 * 1000);
  reading = false;
  reader.join();
  EXPECT_EQ(answered, logged.load()) << "access lines in the system log";
  EXPECT_NE(std::string::npos, err.find("GET api=QUOR.Test version=1 method=echo code=0 http=200")) << err;
}

// A service manager's notification socket (an abstract datagram socket, as
// NOTIFY_SOCKET may name with '@'); Next returns the next message, or ""
// when none comes within a generous bound.
class NotifySocket {
 public:
  NotifySocket() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    name_ = "@quor-webapi-notify-" + std::to_string(getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name_.copy(addr.sun_path + 1, name_.size() - 1, 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())) == 0;
  }
  ~NotifySocket() { close(fd_); }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  std::string Next() {
    pollfd wait = {fd_, POLLIN, 0};
    if (poll(&wait, 1, 20000) != 1) return "";
    char buffer[512];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string name_;
};

// The host on a passed socket (its port in `*port`), told of `notify` as
// its service manager, with `extraEnv` ("NAME=value") in its environment.
Child SpawnManaged(const NotifySocket& notify, const std::vector<std::string>& args, uint16_t* port,
                   std::vector<std::string> extraEnv = {}) {
  Listener listener = ActivationSocket(port);
  if (!listener.fd.Valid()) return {};
  extraEnv.push_back("NOTIFY_SOCKET=" + notify.name());
  std::vector<std::string> wrapper = {"/usr/bin/env"};
  wrapper.insert(wrapper.end(), extraEnv.begin(), extraEnv.end());
  return Spawn(args, listener.fd.Get(), wrapper);
}

TEST(SocketActivationTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  NotifySocket notify;
  ASSERT_TRUE(notify.bound());
  uint16_t port = 0;
  const Child child = SpawnManaged(notify, {"--modules", kModules}, &port);
  ASSERT_GT(child.pid, 0);

  // Ready means serving: the first request after READY=1 is answered.
  EXPECT_TRUE(std::regex_match(notify.Next(), std::regex("READY=1\nSTATUS=serving [0-9]+ methods on 127\\.0\\.0\\.1:" +
                                                          std::to_string(port) + " \\(fd 3\\)")));
  const test::HttpReply reply = test::Exchange(
      test::ConnectTcp(port),
      test::Request("GET", "/webapi/entry.cgi?api=QUOR.Test&version=1&method=echo&a=1"));
  EXPECT_EQ(200, reply.status);

  kill(child.pid, SIGTERM);
  EXPECT_EQ("STOPPING=1", notify.Next());
  const std::string err = ReadAll(child.err);
  ReadAll(child.out);
  const int status = Wait(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
}

// Under a service manager's watchdog the host pings while it moves; an event
// loop held in a call stops the pings (the service manager is told to act
// at once, and every later look says so again without a ping), and they come
// back once the loop moves again.
TEST(WatchdogTest, AStalledEventLoopStopsThePings) {
  NotifySocket notify;
  ASSERT_TRUE(notify.bound());
  uint16_t port = 0;
  const Child child =
      SpawnManaged(notify, {"--modules", kModules, "--inline-methods", "wait"}, &port, {"WATCHDOG_USEC=2000000"});
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(0u, notify.Next().find("READY=1\nSTATUS=serving"));
  EXPECT_EQ("WATCHDOG=1", notify.Next());

  // The kind's first call runs on a handler thread; the next on the loop.
  auto call = [port](test::Gate& gate) {
    return std::async(std::launch::async, [&gate, port] {
      return test::Exchange(test::ConnectTcp(port), test::Request("GET", gate.Target()));
    });
  };
  {
    test::Gate warm("warm");
    auto answer = call(warm);
    EXPECT_TRUE(warm.AwaitStarted());
    warm.Release();
    EXPECT_EQ(200, answer.get().status);
  }
  test::Gate held("held");
  auto answer = call(held);
  EXPECT_TRUE(held.AwaitStarted());
  int stallsSaid = 0;
  // A bound on the looks, should the pings go on: a minute of them.
  for (int look = 0; stallsSaid < 2 && look < 120; ++look) {
    const std::string message = notify.Next();
    if (message.empty()) break;
    if (message.find("STATUS=an event loop made no progress") == 0) {
      ++stallsSaid;
      EXPECT_EQ(stallsSaid == 1, message.find("\nWATCHDOG=trigger") != std::string::npos) << message;
    } else {
      EXPECT_EQ(0, stallsSaid) << "after the stall: " << message;
    }
  }
  EXPECT_EQ(2, stallsSaid);
  held.Release();
  EXPECT_EQ(200, answer.get().status);
  EXPECT_EQ(0u, notify.Next().find("WATCHDOG=1\nSTATUS=serving"));

  kill(child.pid, SIGTERM);
  const std::string err = ReadAll(child.err);
  ReadAll(child.out);
  const int status = Wait(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_NE(std::string::npos, err.find("an event loop made no progress for")) << err;
}

// The journal's socket of a mount namespace of the host's own, bound to the
// test's: what the host sends there, entry by entry, as field maps.
class JournalSocket {
 public:
  JournalSocket() : dir_(MakeTempDir("host-journal-")) {
    fd_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (dir_ + "/socket").copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = !dir_.empty() && bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~JournalSocket() {
    std::filesystem::remove(dir_ + "/socket");
    std::filesystem::remove(dir_);
  }
  bool bound() const { return bound_; }
  // Runs the rest of the command line with the namespace's journal socket
  // being this one (over an empty /run where the machine has no journal).
  std::vector<std::string> Wrapper() const {
    const std::string bind = "mount --bind " + dir_ + " /run/systemd/journal";
    return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            "{ [ -d /run/systemd/journal ] || { mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal; }; } && " +
                bind + " && exec \"$0\" \"$@\""};
  }
  using Entry = std::map<std::string, std::string>;
  // The next entry whose MESSAGE holds `text`, or an empty one when none
  // comes within a generous bound.
  Entry Next(const std::string& text) {
    for (;;) {
      pollfd wait = {fd_.Get(), POLLIN, 0};
      if (poll(&wait, 1, 20000) != 1) return {};
      char buffer[8192];
      const ssize_t n = recv(fd_.Get(), buffer, sizeof buffer, 0);
      if (n <= 0) return {};
      Entry entry;
      std::istringstream lines(std::string(buffer, static_cast<size_t>(n)));
      for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        // Only the plain form: the host's values never hold a line break.
        if (equals == std::string::npos) return {{"unparsed", line}};
        entry[line.substr(0, equals)] = line.substr(equals + 1);
      }
      if (entry["MESSAGE"].find(text) != std::string::npos) return entry;
    }
  }

 private:
  std::string dir_;
  UniqueFd fd_;
  bool bound_ = false;
};

// Where the journal can be reached, each access line is an entry with its
// fields, and the host's start-up line carries its MESSAGE_ID; standard
// error, not the journal here, keeps the same text lines.
TEST(JournalTest, AccessLinesCarryTheirFields) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  JournalSocket journal;
  ASSERT_TRUE(journal.bound());
  const std::string dir = MakeTempDir("host-journal-token-");
  const std::string tokenFile = dir + "/admin";
  const std::string token = "k3J9xQ2mVb7LpT4nR8sW1zY6cH0dF5gA9eU2iO7qXwE";
  std::ofstream(tokenFile) << token << "\n";
  chmod(tokenFile.c_str(), 0600);
  uint16_t port = 0;
  Listener listener = ActivationSocket(&port);
  ASSERT_TRUE(listener.fd.Valid());
  const Child child = Spawn({"--modules", kModules, "--token-file", tokenFile}, listener.fd.Get(), journal.Wrapper());
  ASSERT_GT(child.pid, 0);
  listener.fd.Reset();

  const JournalSocket::Entry started = journal.Next("listening on");
  EXPECT_EQ("47869aadad874d1fb4f9c9b57dc1371b", started.at("MESSAGE_ID"));
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const std::string call = "/webapi/entry.cgi?api=QUOR.Test&version=1&method=";
  EXPECT_EQ(200, test::Exchange(test::ConnectTcp(port), test::Request("GET", call + "echo", bearer)).status);
  EXPECT_EQ(401, test::Exchange(test::ConnectTcp(port), test::Request("GET", call + "echo")).status);
  EXPECT_EQ(200, test::Exchange(test::ConnectTcp(port), test::Request("GET", call + "fail_then_ok", bearer)).status);
  EXPECT_EQ(200, test::Exchange(test::ConnectTcp(port), test::Request("GET", "/")).status);

  const struct {
    const char* text;
    JournalSocket::Entry fields;
  } cases[] = {
      {"method=echo code=0",
       {{"QUOR_CLIENT", "127.0.0.1"}, {"QUOR_HTTP_METHOD", "GET"}, {"QUOR_API", "QUOR.Test"}, {"QUOR_VERSION", "1"},
        {"QUOR_METHOD", "echo"}, {"QUOR_CODE", "0"}, {"QUOR_HTTP_STATUS", "200"}, {"QUOR_CALLER", "token admin"},
        {"PRIORITY", "6"}}},
      {"code=119",
       {{"QUOR_CLIENT", "127.0.0.1"}, {"QUOR_HTTP_METHOD", "GET"}, {"QUOR_CODE", "119"},
        {"QUOR_HTTP_STATUS", "401"}}},
      {"method=fail_then_ok",
       {{"QUOR_API", "QUOR.Test"}, {"QUOR_METHOD", "fail_then_ok"}, {"QUOR_CODE", "4302"}, {"QUOR_HTTP_STATUS", "200"},
        {"QUOR_CALLER", "token admin"}}},
      {"file=/",
       {{"QUOR_CLIENT", "127.0.0.1"}, {"QUOR_HTTP_METHOD", "GET"}, {"QUOR_FILE", "/"}, {"QUOR_HTTP_STATUS", "200"}}},
  };
  std::vector<std::string> messages;
  for (const auto& c : cases) {
    JournalSocket::Entry entry = journal.Next(c.text);
    ASSERT_FALSE(entry.empty()) << "no entry for " << c.text;
    EXPECT_EQ("435c0400838e473cbf6d4d7303729146", entry["MESSAGE_ID"]) << c.text;
    EXPECT_EQ("quor-webapi", entry["SYSLOG_IDENTIFIER"]) << c.text;
    EXPECT_TRUE(std::regex_match(entry["QUOR_DURATION_MS"], std::regex("[0-9]+\\.[0-9]"))) << c.text;
    for (const auto& [name, value] : c.fields) EXPECT_EQ(value, entry[name]) << c.text << " " << name;
    if (!c.fields.count("QUOR_CALLER")) {
      EXPECT_EQ(0u, entry.count("QUOR_CALLER")) << c.text;
    }
    messages.push_back(entry["MESSAGE"]);
  }

  kill(child.pid, SIGTERM);
  const std::string err = ReadAll(child.err);
  ReadAll(child.out);
  const int status = Wait(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  for (const std::string& message : messages) EXPECT_NE(std::string::npos, err.find("]: " + message + "\n")) << err;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quor::host
