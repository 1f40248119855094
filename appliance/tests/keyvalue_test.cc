// Configuration keys: QLIBCFileCheckKeyValue / QLIBCFileSetKeyValue.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keyvalue.h"
#include "qlibc.h"
#include "temp_root.h"

namespace {

using quor::test::ReadFile;
using quor::test::TempRoot;
using quor::test::WriteFile;

// Checks the parser for one configuration line and the calls that compare and set a key in such a
// file. The calls are given plain paths like /etc/quorinfo.conf, while the tests write and read
// the same file through root(...), so a result can be compared byte for byte. Tests that don't
// write the file first rely on the root supplying one with dns_mode="auto". Later tests have
// threads, then processes, write one file at once, and finally kill writers midway. Setter calls
// meant to succeed pass the format below, since near variants of it must be refused.
const char kFmt[] = "%s=\"%s\"\n";

// When ok is false, key and value are not compared; the outputs must then still hold what the
// caller put there.
struct ParseCase {
  const char* line;
  bool ok;
  const char* key;
  const char* value;
};

TEST(KeyValueLine, ParsesTable) {
  // Quotes are optional and outer blanks or a trailing carriage return are dropped, but blanks
  // around the equals sign, text after the closing quote and an empty key each make the line no
  // setting.
  const ParseCase cases[] = {
      {"dns_mode=\"static\"", true, "dns_mode", "static"},
      {"dns_mode=static", true, "dns_mode", "static"},
      {"  a.b-c_d=\"x y\"  ", true, "a.b-c_d", "x y"},
      {"key=\"\"", true, "key", ""},
      {"key=", true, "key", ""},
      {"key=\"v\"\r", true, "key", "v"},
      {"# key=\"v\"", false, "", ""},
      {"", false, "", ""},
      {"key = \"v\"", false, "", ""},
      {"key=\"unterminated", false, "", ""},
      {"key=\"v\" trailing", false, "", ""},
      {"=\"v\"", false, "", ""},
      {"k$y=\"v\"", false, "", ""},
  };
  for (const ParseCase& c : cases) {
    // The marker text shows whether a refused line wrote to its outputs: after `# key="v"` both
    // strings must still read "untouched".
    std::string key = "untouched", value = "untouched";
    EXPECT_EQ(c.ok, quor::platform::ParseKeyValueLine(c.line, key, value)) << c.line;
    EXPECT_EQ(c.ok ? c.key : "untouched", key) << c.line;
    EXPECT_EQ(c.ok ? c.value : "untouched", value) << c.line;
  }
}

TEST(KeyValue, CheckMatchesExactValue) {
  TempRoot root;
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "auto", 0));
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/etc.defaults/quorinfo.conf", "supportdomain", "yes", 1));
  EXPECT_EQ(0, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "static", 0));
  EXPECT_EQ(0, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "Auto", 0));
  // An absent key does not count as an empty value: comparing it with "" gives 0, not 1. A missing
  // file, next, is an error below zero instead.
  EXPECT_EQ(0, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "no_such_key", "", 0));
  EXPECT_LT(QLIBCFileCheckKeyValue("/etc/missing.conf", "dns_mode", "auto", 0), 0);
  EXPECT_EQ(QLIBC_ERR_NOT_FOUND, QLIBCErrGet());
  EXPECT_STREQ("keyvalue.cc", QLIBCErrorGetFile());
  EXPECT_LT(QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "auto", 7), 0);
  EXPECT_EQ(QLIBC_ERR_INVALID_ARG, QLIBCErrGet());
}

TEST(KeyValue, SetKeepsEveryOtherLineByteForByte) {
  TempRoot root;
  // Each line is easy to damage in a rewrite: trailing blanks, an empty line, an indented line
  // ending in CRLF, one with no equals sign, and a last line with no newline.
  const std::string before =
      "# comment with \"quotes\" and trailing blanks   \n"
      "\n"
      "first=\"1\"\n"
      "  indented=\"x\"\r\n"
      "garbage line without equals\n"
      "dns_mode=\"auto\"\n"
      "last=unquoted";
  WriteFile(root("/etc/quorinfo.conf"), before);
  ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "dns_mode", "static", kFmt));
  std::string expected = before;
  // 15 is the length of dns_mode="auto": 8 for the key, 1 for the equals sign, 6 for the quoted
  // value.
  expected.replace(expected.find("dns_mode=\"auto\""), 15, "dns_mode=\"static\"");
  EXPECT_EQ(expected, ReadFile(root("/etc/quorinfo.conf")));

  ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "arp_ignore", "yes", kFmt));
  // The old last line has no newline, so the setter must add one before appending; otherwise the
  // new key would become part of the value of "last".
  EXPECT_EQ(expected + "\narp_ignore=\"yes\"\n", ReadFile(root("/etc/quorinfo.conf")));
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "arp_ignore", "yes", 0));
}

TEST(KeyValue, DuplicateKeysCollapseToTheFirstPlace) {
  TempRoot root;
  WriteFile(root("/etc/quorinfo.conf"), "a=\"1\"\nb=\"2\"\na=\"3\"\n");
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "a", "3", 0));  // last wins
  // Since the last duplicate wins on reading, changing only the first "a" would leave 3 in force.
  // The setter therefore writes 4 in the first place and drops the later line.
  ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "a", "4", kFmt));
  EXPECT_EQ("a=\"4\"\nb=\"2\"\n", ReadFile(root("/etc/quorinfo.conf")));
}

TEST(KeyValue, CreatesAMissingFile) {
  TempRoot root;
  ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/new.conf", "k", "v", kFmt));
  EXPECT_EQ("k=\"v\"\n", ReadFile(root("/etc/new.conf")));
  // A missing file is created, a missing folder is not.
  EXPECT_LT(QLIBCFileSetKeyValue("/no/such/folder/x.conf", "k", "v", kFmt), 0);
  EXPECT_EQ(QLIBC_ERR_NOT_FOUND, QLIBCErrGet());
}

TEST(KeyValue, RefusesValuesThatBreakTheLine) {
  TempRoot root;
  const std::string before = ReadFile(root("/etc/quorinfo.conf"));
  // Quotes and line breaks would end the value early. Other control characters, backslashes and
  // the shell's substitution marks are refused as well.
  const char* bad[] = {"a\"b", "line\nend", "cr\rhere", "tab\there", "bell\a", "$(reboot)",
                       "`id`", "back\\slash", "del\x7f"};
  for (const char* v : bad) {
    // Clears the error, so that a code left by the previous value can't satisfy the check below.
    QLIBCErrSetEx(0, "", 0);
    EXPECT_LT(QLIBCFileSetKeyValue("/etc/quorinfo.conf", "dns_mode", v, kFmt), 0) << v;
    EXPECT_EQ(QLIBC_ERR_BAD_VALUE, QLIBCErrGet()) << v;
  }
  EXPECT_LT(QLIBCFileSetKeyValue("/etc/quorinfo.conf", "bad key", "v", kFmt), 0);
  EXPECT_LT(QLIBCFileSetKeyValue("/etc/quorinfo.conf", "", "v", kFmt), 0);
  EXPECT_LT(QLIBCFileSetKeyValue("/etc/quorinfo.conf", "k\n", "v", kFmt), 0);
  EXPECT_LT(QLIBCFileSetKeyValue(nullptr, "k", "v", kFmt), 0);
  // A refused call must leave the file exactly as it was, whichever argument was at fault.
  EXPECT_EQ(before, ReadFile(root("/etc/quorinfo.conf")));
}

TEST(KeyValue, RefusesEveryOtherFormat) {
  TempRoot root;
  const std::string before = ReadFile(root("/etc/quorinfo.conf"));
  // Near misses of the accepted format. An extra %s or a %n would make a printf-style call use an
  // argument that isn't there, and the others would write a different line ending or quoting.
  const char* formats[] = {"%s=%s\n", "%s=\"%s\"", "%n%s=\"%s\"\n", "%s=\"%s\"\n%s", "%x", "",
                           "%s=\"%s\"\r\n"};
  for (const char* f : formats) {
    QLIBCErrSetEx(0, "", 0);
    EXPECT_LT(QLIBCFileSetKeyValue("/etc/quorinfo.conf", "dns_mode", "static", f), 0) << f;
    EXPECT_EQ(QLIBC_ERR_INVALID_ARG, QLIBCErrGet()) << f;
  }
  EXPECT_LT(QLIBCFileSetKeyValue("/etc/quorinfo.conf", "dns_mode", "static", nullptr), 0);
  EXPECT_EQ(before, ReadFile(root("/etc/quorinfo.conf")));
}

TEST(KeyValue, ConcurrentThreadsLoseNoKey) {
  TempRoot root;
  // 8 threads with 40 keys each make 320 distinct keys. Each set rewrites a shared file, so a
  // thread working from a stale copy would erase another's key, which the loop after the joins
  // would find missing.
  constexpr int kThreads = 8, kKeys = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "t" + std::to_string(t) + "_k" + std::to_string(k);
        EXPECT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", key.c_str(), "v", kFmt));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      std::string key = "t" + std::to_string(t) + "_k" + std::to_string(k);
      EXPECT_EQ(1, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", key.c_str(), "v", 0)) << key;
    }
  }
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "auto", 0));
}

TEST(KeyValue, ConcurrentProcessesLoseNoKey) {
  TempRoot root;
  constexpr int kProcs = 6, kKeys = 30;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "p" + std::to_string(p) + "_k" + std::to_string(k);
        // _exit ends the child without running destructors or exit handlers, so it can't tear down
        // the root it shares with the parent. The status carries the result, as a failed
        // expectation in the child would not reach the parent.
        if (QLIBCFileSetKeyValue("/etc/quorinfo.conf", key.c_str(), "v", kFmt) != 0) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // WIFEXITED comes first because the exit status means nothing for a child ended by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcs; ++p) {
    for (int k = 0; k < kKeys; ++k) {
      std::string key = "p" + std::to_string(p) + "_k" + std::to_string(k);
      EXPECT_EQ(1, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", key.c_str(), "v", 0)) << key;
    }
  }
}

TEST(KeyValue, KilledWriterLeavesOldOrNewFile) {
  TempRoot root;
  // A large file makes every write take long enough for kills to land inside.
  std::string body = "# header\n";
  for (int i = 0; i < 20000; ++i) body += "filler_" + std::to_string(i) + "=\"some text to copy\"\n";
  const std::string path = root("/etc/quorinfo.conf");
  WriteFile(path, body + "counter=\"0\"\n");
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The loop has no end; only the parent's SIGKILL stops this child.
      for (int i = 1;; ++i) {
        QLIBCFileSetKeyValue("/etc/quorinfo.conf", "counter", std::to_string(i).c_str(), kFmt);
      }
    }
    // The delay grows from 3000 microseconds in round 0 to 21700 in round 11, so the kills land at
    // different points of a write.
    usleep(static_cast<useconds_t>(3000 + round * 1700));
    kill(pid, SIGKILL);
    // Waiting before the read makes sure the writer is gone and the file can't change under the
    // checks.
    waitpid(pid, nullptr, 0);
    const std::string now = ReadFile(path);
    // rfind with position 0 tests for a prefix: the filler must be whole and in place before the
    // counter line is looked at.
    ASSERT_EQ(0u, now.rfind(body, 0)) << "round " << round << ": other lines damaged";
    const std::string tail = now.substr(body.size());
    ASSERT_EQ(0u, tail.rfind("counter=\"", 0)) << tail;
    ASSERT_EQ("\"\n", tail.substr(tail.size() - 2)) << tail;
    // The first newline must also be the last character. For counter="7" the tail has 12
    // characters and the newline is at index 11; a second or torn line would put it earlier.
    ASSERT_EQ(tail.size() - 1, tail.find('\n')) << "one line only: " << tail;
  }
  // The lock of a killed writer is gone with it: a new write goes through.
  EXPECT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "counter", "done", kFmt));
  EXPECT_EQ(body + "counter=\"done\"\n", ReadFile(path));
  // ... and clears the temporary files killed writers left behind.
  for (const auto& e : std::filesystem::directory_iterator(root("/etc"))) {
    EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();
  }
}

}  // namespace
