#include <string>
#include <vector>

#include "common_setting.h"
#include "module_test_support.h"

namespace {

using quor::network::CommonSetting;

constexpr const char kUpdate[] = "/usr/quor/sbin/quorwin -updateDomain";

class LeaveDomainTest : public ModuleTest {};

TEST_F(LeaveDomainTest, Cases) {
  const std::string join = R"(QUORWinJoin1(0, "WORKGROUP", "", ""))";
  struct Case {
    const char* name;
    const char* support;
    int joined;
    std::vector<fake::Task> tasks;
    std::vector<std::pair<const char*, int>> script;
    bool result;
    std::vector<std::string> calls;  // query, join and removal
    std::vector<std::string> logs;
    std::vector<int> tasksLeft;
  } cases[] = {
      {"no domain support", "no", 1, {{7, kUpdate}}, {}, false, {}, {}, {7}},
      {"failed support check counts as support", "no", 1, {{7, kUpdate}},
       {{"QLIBCFileCheckKeyValue", -1}}, true,
       {"WINIQuery1(1024)", join, "QUORSchedTaskGetID(7)", "QUORSchedTaskRemove(7)"}, {}, {}},
      {"query fails without the flag", "yes", 1, {{7, kUpdate}}, {{"WINIQuery1", -1}}, false,
       {"WINIQuery1(1024)"},
       {"common_setting.cc get domain info failed [0x0123 fake.c:42]"}, {7}},
      {"not joined", "yes", 0, {{7, kUpdate}}, {}, false, {"WINIQuery1(1024)"}, {}, {7}},
      {"join fails, task removed all the same", "yes", 1, {{7, kUpdate}}, {{"QUORWinJoin1", -1}},
       true, {"WINIQuery1(1024)", join, "QUORSchedTaskGetID(7)", "QUORSchedTaskRemove(7)"},
       {"common_setting.cc clear domain info failed [0x0123 fake.c:42]"}, {}},
      {"no update task", "yes", 1, {{3, "/usr/bin/backup"}}, {}, true,
       {"WINIQuery1(1024)", join}, {}, {3}},
      {"only the first of two update tasks", "yes", 1, {{5, kUpdate}, {9, kUpdate}}, {}, true,
       {"WINIQuery1(1024)", join, "QUORSchedTaskGetID(5)", "QUORSchedTaskRemove(5)"}, {}, {9}},
      {"near misses are not the update task", "yes", 1,
       {{4, std::string(kUpdate) + " "}, {6, std::string(kUpdate) + " -now"},
        {8, "/usr/quor/sbin/quorwin"}, {10, "/usr/quor/sbin/quorwin -updatedomain"},
        {12, "/USR/QUOR/SBIN/QUORWIN -UPDATEDOMAIN"}},
       {}, true, {"WINIQuery1(1024)", join}, {}, {4, 6, 8, 10, 12}},
      {"identifier 0 is removed", "yes", 1, {{0, kUpdate}}, {}, true,
       {"WINIQuery1(1024)", join, "QUORSchedTaskGetID(0)", "QUORSchedTaskRemove(0)"}, {}, {}},
      {"negative identifier removes nothing", "yes", 1, {{7, kUpdate}},
       {{"QUORSchedTaskGetID", -1}}, true, {"WINIQuery1(1024)", join, "QUORSchedTaskGetID(7)"},
       {}, {7}},
      {"removal fails", "yes", 1, {{7, kUpdate}}, {{"QUORSchedTaskRemove", -1}}, true,
       {"WINIQuery1(1024)", join, "QUORSchedTaskGetID(7)", "QUORSchedTaskRemove(7)"},
       {"common_setting.cc Failed to delete domain update schedule task 7. [0x0123 fake.c:42]"},
       {7}},
      {"task list not obtained", "yes", 1, {{7, kUpdate}}, {{"QUORSchedTaskListGet", -1}}, true,
       {"WINIQuery1(1024)", join}, {}, {7}},
      {"task command not read", "yes", 1, {{7, kUpdate}}, {{"QUORSchedCTaskGetCommand", -1}},
       true, {"WINIQuery1(1024)", join},
       {"common_setting.cc get task command failed. [0x0123 fake.c:42]"}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::S().files["/etc.defaults/quorinfo.conf"]["supportdomain"] = c.support;
    fake::S().domainJoined = c.joined;
    fake::S().tasks = c.tasks;
    fake::Request request;
    CommonSetting setting(&request, &response);
    for (const auto& s : c.script) fake::Script(s.first, {s.second});
    EXPECT_EQ(c.result, setting.LeaveDomain());
    EXPECT_EQ(c.calls, fake::JournalOf({"WINIQuery1", "QUORWinJoin1", "QUORSchedTaskGetID",
                                        "QUORSchedTaskRemove"}));
    EXPECT_EQ(c.logs, Logged());
    std::vector<int> left;
    for (const fake::Task& t : fake::S().tasks) left.push_back(t.id);
    EXPECT_EQ(c.tasksLeft, left);
    EXPECT_TRUE(response.answers.empty());
  }
}

TEST_F(LeaveDomainTest, ModeOneAsksForSupportAndTheListIsFreedOnlyWhenHandedOut) {
  fake::S().files["/etc.defaults/quorinfo.conf"]["supportdomain"] = "yes";
  fake::S().domainJoined = 1;
  CommonSetting setting(nullptr, &response);
  EXPECT_TRUE(setting.LeaveDomain());
  EXPECT_EQ((std::vector<std::string>{
                R"(QLIBCFileCheckKeyValue("/etc.defaults/quorinfo.conf", "supportdomain", "yes", 1))",
                "QUORSchedTaskListFree()"}),
            fake::JournalOf({"QLIBCFileCheckKeyValue", "QUORSchedTaskListFree"}));

  fake::S().tasks = {};
  fake::ClearJournal();
  setting.RemoveDomainUpdatePeriod();
  EXPECT_TRUE(fake::JournalOf({"QUORSchedTaskListFree"}).empty());
}

TEST_F(LeaveDomainTest, FilterRefusesANullTask) {
  fake::S().offerNullTask = true;
  CommonSetting setting(nullptr, &response);
  setting.RemoveDomainUpdatePeriod();
  EXPECT_EQ((std::vector<std::string>{"common_setting.cc Invaild Argument (__null != pTask)=[0]\n"}),
            Logged());
  EXPECT_EQ((std::vector<std::string>{R"(QLIBCErrSetEx(0xD00, "common_setting.cc", line))"}),
            fake::JournalOf({"QLIBCErrSetEx"}));
  EXPECT_EQ((std::vector<std::string>{"QUORSchedTaskGetID(7)", "QUORSchedTaskRemove(7)"}),
            fake::JournalOf({"QUORSchedTaskGetID", "QUORSchedTaskRemove"}));
  EXPECT_EQ((std::vector<std::string>{"filter(null) = 0", "QUORSchedCTaskGetCommand(1024, 3)",
                                      "filter(3) = 0", "QUORSchedCTaskGetCommand(1024, 7)",
                                      "filter(7) = 1"}),
            fake::JournalOf({"filter(", "QUORSchedCTaskGetCommand"}));
}

}  // namespace
