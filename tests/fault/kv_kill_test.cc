// Writers of the appliance's files killed with SIGKILL at random moments:
// after every kill each file must be the old one or one of the new ones,
// whole, and the next writer must get the lock the dead one held; once a
// writer finishes, no temporary file of a killed one may be left.
//
// Two writers, each in its own fresh QUOR_ROOT:
// - key-value: sets "generation" in "/etc/quorinfo.conf" to 1, 2, 3, ...;
//   values change length, so a torn or truncated file cannot pass for a
//   whole one;
// - host-name service: QLIBNetService reloads, each with the generation as
//   its flags, rewriting the 127.0.1.1 line of "/etc/hosts" and the service
//   state "/var/run/quor/services/hostname".
// Half the rounds kill at a random moment after the fork (often mid-first-
// write), half after the writer reported its first finished write.
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qlibc.h"
#include "quor_net.h"
#include "temp_dir.h"

namespace {

constexpr int kRounds = 200;
constexpr const char kFormat[] = "%s=\"%s\"\n";

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// One kind of writer: the files it rewrites, how it writes generation N,
// and the generation its files hold (-1 when one is not whole).
struct Writer {
  const char* name;
  std::vector<std::string> files;  // appliance paths
  void (*prepare)(const std::string& root);
  int (*write)(long generation);
  long (*generation)(const std::string& root);
};

// --- key-value ---

// Other lines the writer must keep byte for byte.
std::string Header() {
  std::string text = "# appliance settings\n";
  for (int i = 0; i < 150; ++i) text += "key_" + std::to_string(i) + "=\"value " + std::to_string(i) + "\"\n";
  return text + "\n# end of fixed part\n";
}

std::string ValueOf(long generation) {
  return std::to_string(generation) + ":" + std::string(static_cast<size_t>(generation * 37 % 900), 'x');
}

std::string ConfWith(long generation) {
  return Header() + "generation=\"" + ValueOf(generation) + "\"\n";
}

void PrepareConf(const std::string& root) { Write(root + "/etc/quorinfo.conf", ConfWith(0)); }

int WriteConf(long generation) {
  return QLIBCFileSetKeyValue("/etc/quorinfo.conf", "generation", ValueOf(generation).c_str(), kFormat);
}

long ConfGeneration(const std::string& root) {
  const std::string content = Read(root + "/etc/quorinfo.conf");
  const std::string head = Header() + "generation=\"";
  if (content.compare(0, head.size(), head) != 0) return -1;
  const long generation = strtol(content.c_str() + head.size(), nullptr, 10);
  return content == ConfWith(generation) ? generation : -1;
}

// --- host-name service ---

const char kHostsHead[] = "127.0.0.1\tlocalhost\n";
const char kHostsTail[] = "::1\tlocalhost ip6-localhost\n# kept\n";

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

std::string StateWith(long generation) {
  char flags[32];
  snprintf(flags, sizeof flags, "0x%lx", generation);
  return std::string("state=\"running\"\nlast_action=\"reload\"\nlast_flags=\"") + flags + "\"\n";
}

void PrepareService(const std::string& root) {
  Write(root + "/etc/hosts", std::string(kHostsHead) + "127.0.1.1\told-name\n" + kHostsTail);
  mkdir((root + "/var").c_str(), 0755);
  mkdir((root + "/var/run").c_str(), 0755);
  mkdir((root + "/var/run/quor").c_str(), 0755);
  mkdir((root + "/var/run/quor/services").c_str(), 0755);
  Write(root + "/var/run/quor/services/hostname", StateWith(0));
}

int WriteService(long generation) {
  QLIB_NET_SERVICE_OPT options = {};
  options.flags = static_cast<uint32_t>(generation);
  return QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, QLIB_NET_SERVICE_RELOAD, &options);
}

// The state's generation, while etc/hosts is whole (the old line or the new).
long ServiceGeneration(const std::string& root) {
  const std::string hosts = Read(root + "/etc/hosts");
  if (hosts != std::string(kHostsHead) + "127.0.1.1\told-name\n" + kHostsTail &&
      hosts != std::string(kHostsHead) + "127.0.1.1\t" + HostName() + "\n" + kHostsTail) {
    return -1;
  }
  // Only the flags change between generations.
  const std::string state = Read(root + "/var/run/quor/services/hostname");
  const size_t at = state.find("last_flags=\"0x");
  if (at == std::string::npos) return -1;
  const long generation = strtol(state.c_str() + at + 14, nullptr, 16);
  return state == StateWith(generation) ? generation : -1;
}

[[noreturn]] void RunWriter(const Writer& w, long from, int ready) {
  for (long generation = from;; ++generation) {
    if (w.write(generation) < 0) _exit(3);
    if (generation == from) {
      const char byte = 1;
      if (write(ready, &byte, 1) != 1) _exit(4);
    }
  }
}

unsigned gSeed = 0;

int Fail(const Writer& w, const std::string& what, int round) {
  fprintf(stderr, "kv_kill_test: %s, round %d (seed %u): %s\n", w.name, round, gSeed, what.c_str());
  return 1;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Names in the folders of the writer's files other than the files and their
// lock files: temporaries left behind, or anything else.
std::set<std::string> Leftovers(const std::string& root, const Writer& w) {
  std::set<std::string> dirs, expected{".", ".."};
  for (const std::string& f : w.files) {
    const size_t slash = f.rfind('/');
    dirs.insert(root + f.substr(0, slash));
    expected.insert(f.substr(slash + 1));
    expected.insert("." + f.substr(slash + 1) + ".lock");
  }
  std::set<std::string> left;
  for (const std::string& d : dirs) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename();
      if (expected.count(name) == 0) left.insert(d.substr(root.size()) + "/" + name);
    }
    // A folder that cannot be listed fails the check rather than passing it.
    if (ec) left.insert(d.substr(root.size()) + " (cannot be listed: " + ec.message() + ")");
  }
  return left;
}

int Run(const Writer& w, std::mt19937& random) {
  const std::string root = quor::MakeTempDir("kv_kill.");
  if (root.empty()) return Fail(w, "cannot make a root", 0);
  setenv("QUOR_ROOT", root.c_str(), 1);
  mkdir((root + "/etc").c_str(), 0755);
  w.prepare(root);

  long last = 0;
  int advanced = 0;
  for (int round = 1; round <= kRounds; ++round) {
    int pipeFds[2];
    if (pipe(pipeFds) < 0) return Fail(w, "pipe failed", round);
    const pid_t pid = fork();
    if (pid < 0) return Fail(w, "fork failed", round);
    if (pid == 0) {
      close(pipeFds[0]);
      RunWriter(w, last + 1, pipeFds[1]);
    }
    close(pipeFds[1]);
    if (round % 2 == 0) {
      pollfd ready = {pipeFds[0], POLLIN, 0};
      // A writer that cannot finish one write in 10 s is stuck, likely on
      // a lock a killed writer left behind.
      if (poll(&ready, 1, 10000) != 1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return Fail(w, "writer finished no write within 10 s", round);
      }
    }
    usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(pipeFds[0]);
    if (!WIFSIGNALED(status)) return Fail(w, "writer ended on its own (a write failed)", round);

    const long now = w.generation(root);
    if (now < 0) return Fail(w, "a file is not a whole old or new one", round);
    if (now < last) return Fail(w, "a file went back to an older generation", round);
    if (now > last) ++advanced;
    last = now;
  }
  // Every even round waited for a finished write.
  if (advanced < kRounds / 2) return Fail(w, "writers advanced the file too rarely", kRounds);

  // Killed writers may have left temporaries; the next whole write removes them.
  const size_t killedLeft = Leftovers(root, w).size();
  if (w.write(last + 1) < 0 || w.generation(root) != last + 1) {
    return Fail(w, "the write after the last kill failed", kRounds);
  }
  const std::set<std::string> left = Leftovers(root, w);
  if (!left.empty()) return Fail(w, "left after a finished write: " + *left.begin(), kRounds);
  printf("kv_kill_test: %s: %d rounds, files whole each time, generation %ld, %d rounds advanced, "
         "%zu temporaries of killed writers removed by the next\n",
         w.name, kRounds, last, advanced, killedLeft);
  return nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : 1;
}

}  // namespace

int main() {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  gSeed = seed;
  const Writer writers[] = {
      {"key-value", {"/etc/quorinfo.conf"}, PrepareConf, WriteConf, ConfGeneration},
      {"host-name service", {"/etc/hosts", "/var/run/quor/services/hostname"}, PrepareService,
       WriteService, ServiceGeneration},
  };
  int failed = 0;
  for (const Writer& w : writers) failed |= Run(w, random);
  return failed;
}
