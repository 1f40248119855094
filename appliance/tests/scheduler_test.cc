// The scheduler's task file.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quor_domain.h"
#include "qlibc.h"
#include "temp_root.h"

namespace {

using quor::test::ReadFile;
using quor::test::TempRoot;
using quor::test::WriteFile;

const char kUpdate[] = "/usr/quor/sbin/quorwin -updateDomain";

int IsDomainUpdate(const QUOR_SCHED_TASK* task) {
  char buf[1024] = {};
  if (QUORSchedCTaskGetCommand(buf, sizeof buf, task) < 0) return 0;
  return std::strcmp(buf, kUpdate) == 0 ? 1 : 0;
}

int Nothing(const QUOR_SCHED_TASK*) { return 0; }

TEST(Scheduler, TemplateHoldsTheDomainUpdateTask) {
  TempRoot root;
  QUOR_SCHED_TASK_LIST* list = nullptr;
  ASSERT_EQ(0, QUORSchedTaskListGet(&list, IsDomainUpdate));
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(1, list->nTask);
  EXPECT_EQ(1, QUORSchedTaskGetID(list->pTasks[0]));
  EXPECT_STREQ("domain-update", list->pTasks[0].szName);
  EXPECT_STREQ("0 */6 * * *", list->pTasks[0].szSchedule);
  QUORSchedTaskListFree(&list);
  EXPECT_EQ(nullptr, list);
  QUORSchedTaskListFree(&list);  // null does nothing
  QUORSchedTaskListFree(nullptr);
}

TEST(Scheduler, FilterSelectingNothingGivesNull) {
  TempRoot root;
  QUOR_SCHED_TASK_LIST* list = reinterpret_cast<QUOR_SCHED_TASK_LIST*>(0x1);
  ASSERT_EQ(0, QUORSchedTaskListGet(&list, Nothing));
  EXPECT_EQ(nullptr, list);
  ASSERT_EQ(0, QUORSchedTaskListGet(&list, nullptr));  // null filter: all
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(2, list->nTask);
  QUORSchedTaskListFree(&list);
}

TEST(Scheduler, RemoveKeepsEveryOtherLine) {
  TempRoot root;
  const std::string file = root("/etc/quor/scheduler/tasks.conf");
  WriteFile(file,
            "# tasks\n"
            "3\tfirst\t* * * * *\t/usr/quor/sbin/quorwin -updateDomain\n"
            "not a task line\n"
            "7\tsecond\t0 1 * * *\t/usr/quor/sbin/quorwin -updateDomain\n"
            "-\tnoid\t0 2 * * *\t/usr/quor/sbin/quorwin -updateDomain\n"
            "8\ttrailing\t0 3 * * *\t/usr/quor/sbin/quorwin -updateDomain \n");
  QUOR_SCHED_TASK_LIST* list = nullptr;
  ASSERT_EQ(0, QUORSchedTaskListGet(&list, IsDomainUpdate));
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(3, list->nTask);  // the trailing blank is another command
  EXPECT_EQ(3, QUORSchedTaskGetID(list->pTasks[0]));
  EXPECT_EQ(7, QUORSchedTaskGetID(list->pTasks[1]));
  EXPECT_LT(QUORSchedTaskGetID(list->pTasks[2]), 0);
  EXPECT_EQ(QLIBC_ERR_NOT_FOUND, QLIBCErrGet());
  QUORSchedTaskListFree(&list);

  ASSERT_EQ(0, QUORSchedTaskRemove(3));
  EXPECT_EQ(
      "# tasks\n"
      "not a task line\n"
      "7\tsecond\t0 1 * * *\t/usr/quor/sbin/quorwin -updateDomain\n"
      "-\tnoid\t0 2 * * *\t/usr/quor/sbin/quorwin -updateDomain\n"
      "8\ttrailing\t0 3 * * *\t/usr/quor/sbin/quorwin -updateDomain \n",
      ReadFile(file));
  EXPECT_LT(QUORSchedTaskRemove(3), 0);
  EXPECT_EQ(QLIBC_ERR_NOT_FOUND, QLIBCErrGet());
  EXPECT_LT(QUORSchedTaskRemove(-1), 0);
  EXPECT_EQ(QLIBC_ERR_INVALID_ARG, QLIBCErrGet());
}

TEST(Scheduler, MissingTaskFileMeansNoTasks) {
  TempRoot root;
  ASSERT_EQ(0, std::remove(root("/etc/quor/scheduler/tasks.conf").c_str()));
  QUOR_SCHED_TASK_LIST* list = nullptr;
  ASSERT_EQ(0, QUORSchedTaskListGet(&list, nullptr));
  EXPECT_EQ(nullptr, list);
  EXPECT_LT(QUORSchedTaskRemove(1), 0);
}

TEST(Scheduler, CommandDoesNotFitAndIsNotClobbered) {
  QUOR_SCHED_TASK task{1, nullptr, nullptr, const_cast<char*>(kUpdate)};
  char buf[8] = "keep";
  EXPECT_LT(QUORSchedCTaskGetCommand(buf, sizeof buf, &task), 0);
  EXPECT_STREQ("keep", buf);
  EXPECT_LT(QUORSchedCTaskGetCommand(buf, sizeof buf, nullptr), 0);
  EXPECT_EQ(QLIBC_ERR_INVALID_ARG, QLIBCErrGet());
  char big[64] = {};
  EXPECT_EQ(0, QUORSchedCTaskGetCommand(big, sizeof big, &task));
  EXPECT_STREQ(kUpdate, big);
}

}  // namespace
