// Shared fixture of the module tests: a fresh fake platform per test, and a
// check after each that every platform resource was released.
#ifndef QUOR_TESTS_MODULE_TEST_SUPPORT_H
#define QUOR_TESTS_MODULE_TEST_SUPPORT_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include "fake_platform.h"

class ModuleTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Parses a JSON text; fails the test on a syntax error.
  static Json::Value J(const std::string& text);
  /// The captured log lines with each "file.cc:LINE " start reduced to
  /// "file.cc ", so that tests do not depend on line numbers.
  static std::vector<std::string> Logged();
  /// fake::sequence() reduced to the answers, the log lines (as Logged()
  /// gives them) and the entries that begin with one of `calls`; a success
  /// without its data, which tests compare on their own.
  static std::vector<std::string> AnswersAndLogs(std::initializer_list<const char*> calls = {});
  /// What the kernel's ARP-ignore switch was given ("" when untouched).
  std::string ArpSwitch() const;

  fake::Response response;
  std::string arpSwitchFile;
};

#endif  // QUOR_TESTS_MODULE_TEST_SUPPORT_H
