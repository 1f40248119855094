// The test side of the test module's "wait" method: a request held in its
// handler until the test releases it.
#ifndef QUOR_HOST_TESTS_GATE_H
#define QUOR_HOST_TESTS_GATE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace quor::host::test {

class Gate {
 public:
  explicit Gate(const std::string& name) {
    std::string dir = quor::TempTemplate("host-gate-");
    EXPECT_NE(nullptr, mkdtemp(dir.data()));
    dir_ = dir;
    path_ = dir_ + "/" + name;
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    Release();  // a handler still waiting ends now
    unlink((path_ + ".started").c_str());
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  /// The target of a request held at this gate, by the test module's
  /// method `method` ("wait" or "hold").
  std::string Target(const std::string& method = "wait") const {
    return "/webapi/entry.cgi?api=QUOR.Test&version=1&method=" + method + "&gate=" + path_;
  }

  /// True once a handler waits at the gate; false after a generous bound.
  bool AwaitStarted() const {
    for (int i = 0; i < 5000; ++i) {
      if (access((path_ + ".started").c_str(), F_OK) == 0) return true;
      usleep(2000);
    }
    return false;
  }

  void Release() {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }

 private:
  std::string dir_, path_;
};

}  // namespace quor::host::test

#endif  // QUOR_HOST_TESTS_GATE_H
