// A writer of "/etc/quorinfo.conf" killed with SIGKILL at random moments:
// after every kill the file must be the old one or one of the new ones,
// whole, and the next writer must get the lock the dead one held.
//
// Each round forks a writer that sets "generation" to 1, 2, 3, ... in a
// fresh QUOR_ROOT-relative file; values change length, so a torn or
// truncated file cannot pass for a whole one. Half the rounds kill at a
// random moment after the fork (often mid-first-write), half after the
// writer reported its first finished write.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "qlibc.h"
#include "temp_dir.h"

namespace {

constexpr int kRounds = 200;
constexpr const char kFile[] = "/etc/quorinfo.conf";
constexpr const char kFormat[] = "%s=\"%s\"\n";

// Other lines the writer must keep byte for byte.
std::string Header() {
  std::string text = "# appliance settings\n";
  for (int i = 0; i < 150; ++i) text += "key_" + std::to_string(i) + "=\"value " + std::to_string(i) + "\"\n";
  return text + "\n# end of fixed part\n";
}

std::string ValueOf(long generation) {
  return std::to_string(generation) + ":" + std::string(static_cast<size_t>(generation * 37 % 900), 'x');
}

std::string FileWith(long generation) {
  return Header() + "generation=\"" + ValueOf(generation) + "\"\n";
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The generation the whole file holds, or -1 when it is no whole file.
long GenerationOf(const std::string& content) {
  const std::string head = Header() + "generation=\"";
  if (content.compare(0, head.size(), head) != 0) return -1;
  const long generation = strtol(content.c_str() + head.size(), nullptr, 10);
  return content == FileWith(generation) ? generation : -1;
}

[[noreturn]] void Writer(long from, int ready) {
  for (long generation = from;; ++generation) {
    if (QLIBCFileSetKeyValue(kFile, "generation", ValueOf(generation).c_str(), kFormat) < 0) _exit(3);
    if (generation == from) {
      const char byte = 1;
      if (write(ready, &byte, 1) != 1) _exit(4);
    }
  }
}

unsigned gSeed = 0;

int Fail(const char* what, int round) {
  fprintf(stderr, "kv_kill_test: round %d (seed %u): %s\n", round, gSeed, what);
  return 1;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

int main() {
  std::string rootTemplate = quor::TempTemplate("kv_kill.");
  const char* root = mkdtemp(rootTemplate.data());
  if (root == nullptr) return Fail("cannot make a root", 0);
  setenv("QUOR_ROOT", root, 1);
  const std::string etc = std::string(root) + "/etc";
  const std::string path = etc + "/quorinfo.conf";
  mkdir(etc.c_str(), 0755);
  std::ofstream(path) << FileWith(0);

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  gSeed = seed;
  long last = 0;
  int advanced = 0;
  for (int round = 1; round <= kRounds; ++round) {
    int pipeFds[2];
    if (pipe(pipeFds) < 0) return Fail("pipe failed", round);
    const pid_t pid = fork();
    if (pid < 0) return Fail("fork failed", round);
    if (pid == 0) {
      close(pipeFds[0]);
      Writer(last + 1, pipeFds[1]);
    }
    close(pipeFds[1]);
    if (round % 2 == 0) {
      pollfd ready = {pipeFds[0], POLLIN, 0};
      // A writer that cannot finish one write in 10 s is stuck, likely on
      // a lock a killed writer left behind.
      if (poll(&ready, 1, 10000) != 1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return Fail("writer finished no write within 10 s", round);
      }
    }
    usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(pipeFds[0]);
    if (!WIFSIGNALED(status)) return Fail("writer ended on its own (a write failed)", round);

    const long now = GenerationOf(Read(path));
    if (now < 0) return Fail("the file is not a whole old or new one", round);
    if (now < last) return Fail("the file went back to an older generation", round);
    if (now > last) ++advanced;
    last = now;
  }

  // Temporary files of killed writers may remain; nothing else may appear.
  int leftovers = 0;
  if (DIR* dir = opendir(etc.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || name == "quorinfo.conf" || name == ".quorinfo.conf.lock") continue;
      if (name.rfind(".quorinfo.conf.tmp", 0) != 0) {
        closedir(dir);
        return Fail(("unexpected file " + name).c_str(), kRounds);
      }
      ++leftovers;
    }
    closedir(dir);
  }
  // Every even round waited for a finished write.
  if (advanced < kRounds / 2) return Fail("writers advanced the file too rarely", kRounds);
  printf("kv_kill_test: %d rounds, file whole each time, generation %ld, %d rounds advanced, "
         "%d temporary files of killed writers left\n",
         kRounds, last, advanced, leftovers);
  return nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : 1;
}
