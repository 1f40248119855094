// A PAM stack for the tests that changes nothing on the machine: service
// files in a folder of the test's own (pam_start_confdir), accounts in a
// pam_matrix password file.
#ifndef QUOR_HOST_TESTS_PAM_FIXTURE_H
#define QUOR_HOST_TESTS_PAM_FIXTURE_H

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace quor::host::test {

/// The accounts: alice, bob and carol with their passwords for the service
/// quor-webapi, dave for another service only. The service
/// "quor-webapi-held", erin's, asks the script `held` first, which waits
/// until the file `open` is made (a stack that hangs). Any other service
/// falls to "other", which refuses everyone, as a Debian system's does (a
/// folder without it makes libpam keep a few bytes for good at every
/// start of a service it lacks).
class PamStack {
 public:
  PamStack() {
    dir_ = MakeTempDir("host-pam-");
    if (dir_.empty() || access(QUOR_PAM_MATRIX, R_OK) != 0) return;
    const std::string passdb = dir_ + "/passdb";
    std::ofstream(passdb) << "alice:alice-secret:quor-webapi\nbob:bob-secret:quor-webapi\n"
                          << "carol:carol-secret:quor-webapi\ndave:dave-secret:ssh\n"
                          << "erin:erin-secret:quor-webapi-held\n";
    const std::string matrix = std::string(QUOR_PAM_MATRIX) + " passdb=" + passdb;
    std::ofstream(dir_ + "/quor-webapi") << "auth required " << matrix << "\naccount required " << matrix << "\n";
    std::ofstream(dir_ + "/other") << "auth required pam_deny.so\naccount required pam_deny.so\n";
    std::ofstream(dir_ + "/held") << "#!/bin/sh\nwhile [ ! -e '" << dir_ << "/open' ]; do sleep 0.05; done\n";
    chmod((dir_ + "/held").c_str(), 0700);
    std::ofstream(dir_ + "/quor-webapi-held") << "auth required pam_exec.so quiet " << dir_ << "/held\n"
                                               << "auth required " << matrix << "\naccount required " << matrix
                                               << "\n";
    ready_ = true;
  }
  ~PamStack() {
    if (!dir_.empty()) {
      EXPECT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str()));
    }
  }
  PamStack(const PamStack&) = delete;
  PamStack& operator=(const PamStack&) = delete;

  /// False where the machine has no pam_matrix (the test then skips).
  bool ready() const { return ready_; }
  const std::string& dir() const { return dir_; }
  /// Lets the held stack go on.
  void Open() const { std::ofstream(dir_ + "/open") << ""; }

 private:
  std::string dir_;
  bool ready_ = false;
};

}  // namespace quor::host::test

#endif  // QUOR_HOST_TESTS_PAM_FIXTURE_H
