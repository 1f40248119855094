// Change hooks.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "quorwireless.h"
#include "temp_root.h"

namespace {

using quor::test::ReadFile;
using quor::test::TempRoot;
using quor::test::WriteFile;

// Runs scripts of the test's own beside the hooks that the root already holds.
TEST(Hooks, RunInNameOrderWithActionAndValue) {
  TempRoot root;
  const std::string dir = root("/usr/quor/hooks/arp_ignore_change.d");
  const std::string out = root("/order");
  // Written before 05-first, so that the order of creation cannot pass for name order.
  WriteFile(dir + "/30-third", "#!/bin/sh\necho \"30 $*\" >> " + out + "\n", true);
  WriteFile(dir + "/05-first", "#!/bin/sh\necho \"05 $*\" >> " + out + "\n", true);
  // The last argument decides whether the file is executable. This script and .hidden would each
  // append a line if run, so the exact comparison below shows that both are passed over.
  WriteFile(dir + "/15-not-executable", "#!/bin/sh\necho 15 >> " + out + "\n", false);
  WriteFile(dir + "/.hidden", "#!/bin/sh\necho hidden >> " + out + "\n", true);
  {
    quorwireless::hook::ArpIgnoreChangeHook hook(true);
    EXPECT_EQ(0, hook.ExecHook(quorwireless::hook::PLUGIN_ACTION_POST_CHANGE));
  }
  // Each script prints its number and then its arguments: "05 5 yes" is script 05 called with
  // action 5 (PLUGIN_ACTION_POST_CHANGE) and the value yes, from hook(true).
  EXPECT_EQ("05 5 yes\n30 5 yes\n", ReadFile(out));
  EXPECT_EQ("yes\n", ReadFile(root("/var/lib/quor/arp_ignore.state")));  // 20-state
  EXPECT_NE(std::string::npos,
            ReadFile(root("/var/log/quor/hooks.log")).find("action=5 value=yes"));  // 10-record
}

TEST(Hooks, OneFailureFailsButEveryHookRuns) {
  TempRoot root;
  const std::string dir = root("/usr/quor/hooks/arp_ignore_change.d");
  const std::string out = root("/ran");
  // The line is written before the exit, so the file shows that the script ran even though it
  // fails with status 4.
  WriteFile(dir + "/01-fails", "#!/bin/sh\necho fail >> " + out + "\nexit 4\n", true);
  WriteFile(dir + "/99-last", "#!/bin/sh\necho last >> " + out + "\n", true);
  quorwireless::hook::ArpIgnoreChangeHook hook(false);
  // The script's status 4 is not handed on: the caller gets a negative result and the error state
  // QLIBC_ERR_EXEC.
  EXPECT_LT(hook.ExecHook(quorwireless::hook::PLUGIN_ACTION_PRE_CHANGE), 0);
  EXPECT_EQ(QLIBC_ERR_EXEC, QLIBCErrGet());
  EXPECT_EQ("fail\nlast\n", ReadFile(out));
}

TEST(Hooks, NoHookFolderIsNoHook) {
  TempRoot root;
  std::filesystem::remove_all(root("/usr/quor/hooks"));
  quorwireless::hook::ArpIgnoreChangeHook hook(true);
  EXPECT_EQ(0, hook.ExecHook(quorwireless::hook::PLUGIN_ACTION_PRE_CHANGE));
}

// Only a missing folder means no hooks: one that cannot be listed fails
// rather than passing for an empty one.
TEST(Hooks, UnlistableHookFolderFails) {
  TempRoot root;
  const std::string dir = root("/usr/quor/hooks/arp_ignore_change.d");
  std::filesystem::remove_all(dir);
  // A regular file now stands at the folder's path, so the path exists but has no entries to list.
  WriteFile(dir, "not a folder\n");
  quorwireless::hook::ArpIgnoreChangeHook hook(true);
  EXPECT_LT(hook.ExecHook(quorwireless::hook::PLUGIN_ACTION_PRE_CHANGE), 0);
  EXPECT_EQ(QLIBC_ERR_IO, QLIBCErrGet());
}

}  // namespace
