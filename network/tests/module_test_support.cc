#include "module_test_support.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include <json/reader.h>

#include "temp_dir.h"

void ModuleTest::SetUp() {
  std::string path;
  const int fd = quor::MakeTempFile("arp_ignore.", &path);
  ASSERT_GE(fd, 0) << path;
  close(fd);
  arpSwitchFile = path;
  fake::RedirectArpSwitch(arpSwitchFile);
  fake::Reset();
}

void ModuleTest::TearDown() {
  const fake::Counters& c = fake::counters();
  EXPECT_EQ(0, c.listsAlive) << "string lists left allocated";
  EXPECT_EQ(0, c.interfacesAlive) << "interface objects left allocated";
  EXPECT_EQ(0, c.hooksAlive) << "hook objects left alive";
  EXPECT_EQ(0, c.holds) << "service-restart hold left taken";
  EXPECT_EQ(0, c.taskListsAlive) << "task lists left allocated";
  for (const fake::LogLine& line : fake::logs()) {
    EXPECT_EQ(LOG_ERR, line.priority) << line.text;
    // The message's own text is in the format, after the file and line.
    EXPECT_EQ(0u, line.format.rfind("%s:%d ", 0)) << line.format;
    EXPECT_NE("%s:%d %s", line.format) << line.text;
  }
  fake::RedirectArpSwitch("");
  unlink(arpSwitchFile.c_str());
}

Json::Value ModuleTest::J(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  const bool ok = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  EXPECT_TRUE(ok) << errors << " in " << text;
  return value;
}

std::string ModuleTest::ArpSwitch() const {
  std::ifstream in(arpSwitchFile);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

namespace {

std::string WithoutLine(const std::string& text) {
  static const std::regex kPrefix("^([A-Za-z_]+\\.cc):[0-9]+ ");
  return std::regex_replace(text, kPrefix, "$1 ", std::regex_constants::format_first_only);
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<std::string> ModuleTest::Logged() {
  std::vector<std::string> lines;
  for (const std::string& text : fake::LogTexts()) lines.push_back(WithoutLine(text));
  return lines;
}

std::vector<std::string> ModuleTest::AnswersAndLogs(std::initializer_list<const char*> calls) {
  std::vector<std::string> picked;
  for (const std::string& entry : fake::sequence()) {
    if (StartsWith(entry, "syslog ")) {
      picked.push_back("syslog " + WithoutLine(entry.substr(7)));
    } else if (StartsWith(entry, "SetSuccess(")) {
      picked.push_back("SetSuccess");
    } else if (StartsWith(entry, "SetError(") ||
               std::any_of(calls.begin(), calls.end(),
                           [&entry](const char* call) { return StartsWith(entry, call); })) {
      picked.push_back(entry);
    }
  }
  return picked;
}
