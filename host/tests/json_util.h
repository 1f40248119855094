// JSON helpers for the tests: literals and readable failure output.
#ifndef QUOR_HOST_TESTS_JSON_UTIL_H
#define QUOR_HOST_TESTS_JSON_UTIL_H

#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "dispatch.h"
#include "request.h"

namespace Json {
// Found by GoogleTest through argument-dependent lookup.
inline void PrintTo(const Value& value, std::ostream* out) { *out << quor::host::WriteJson(value); }
}  // namespace Json

namespace quor::host::test {

/// The JSON value `text` spells (a line end at its end allowed); fails the
/// test when it is not JSON.
inline Json::Value J(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  Json::Value value;
  EXPECT_TRUE(ParseJson(text, &value)) << text;
  return value;
}

}  // namespace quor::host::test

#endif  // QUOR_HOST_TESTS_JSON_UTIL_H
