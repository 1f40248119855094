// The test modules, loaded once per test program.
#ifndef QUOR_HOST_TESTS_TEST_MODULES_H
#define QUOR_HOST_TESTS_TEST_MODULES_H

#include <gtest/gtest.h>

#include "dispatch.h"

namespace quor::host::test {

/// A dispatcher filled from QUOR_TEST_MODULE_DIR; fails the test on error.
inline const Dispatcher& TestDispatcher() {
  struct Loaded {
    Dispatcher dispatcher;
    ModuleSet modules;
    std::string error;
    bool ok = modules.LoadFolder(QUOR_TEST_MODULE_DIR, &dispatcher, &error);
  };
  static Loaded loaded;
  EXPECT_TRUE(loaded.ok) << loaded.error;
  return loaded.dispatcher;
}

}  // namespace quor::host::test

#endif  // QUOR_HOST_TESTS_TEST_MODULES_H
