#include "module_test_support.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include <json/reader.h>

void ModuleTest::SetUp() {
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/arp_ignore.XXXXXX";
  const int fd = mkstemp(&path[0]);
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

std::vector<std::string> ModuleTest::Logged() {
  static const std::regex kPrefix("^([A-Za-z_]+\\.cc):[0-9]+ ");
  std::vector<std::string> lines;
  for (const std::string& text : fake::LogTexts()) {
    lines.push_back(std::regex_replace(text, kPrefix, "$1 ", std::regex_constants::format_first_only));
  }
  return lines;
}
