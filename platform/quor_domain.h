// Windows-domain membership and the task scheduler. C linkage; negative is
// failure, recorded in the system library's error state.
#ifndef QUOR_PLATFORM_QUOR_DOMAIN_H
#define QUOR_PLATFORM_QUOR_DOMAIN_H

#include <stddef.h>
#include <stdint.h>

#include "quor_platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Asks for the domain membership. On success `*pJoined` is nonzero when
/// the appliance is joined to a domain and `*pOnline` nonzero when that
/// domain's controller was reached at the last check; `szDomain` (at most
/// `size` bytes) holds the domain or workgroup name.
QUOR_PLATFORM_API int WINIQuery1(char* szDomain, int size, int* pJoined, int* pOnline);

/// What QUORWinJoin1 joins. On a 32-bit platform the record is 8728 bytes.
typedef struct _tag_quor_win_join_ {
  int32_t type;            ///< QUOR_WIN_JOIN_*
  int32_t reserved;
  const char* szName;      ///< workgroup or domain name
  const char* szUser;      ///< account for a domain join; "" for a workgroup
  const char* szPassword;  ///< that account's password; "" for a workgroup
  char reserved2[8708];
} QUOR_WIN_JOIN;

// The record crosses into the platform as it is: its layout is pinned for
// both pointer widths.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(QUOR_WIN_JOIN) == 8728, "the 32-bit join record is 8728 bytes");
static_assert(offsetof(QUOR_WIN_JOIN, szName) == 8 && offsetof(QUOR_WIN_JOIN, szUser) == 12 &&
                  offsetof(QUOR_WIN_JOIN, szPassword) == 16 && offsetof(QUOR_WIN_JOIN, reserved2) == 20,
              "32-bit join record fields");
#else
static_assert(sizeof(QUOR_WIN_JOIN) == 8744, "the 64-bit join record is 8744 bytes");
static_assert(offsetof(QUOR_WIN_JOIN, szName) == 8 && offsetof(QUOR_WIN_JOIN, szUser) == 16 &&
                  offsetof(QUOR_WIN_JOIN, szPassword) == 24 && offsetof(QUOR_WIN_JOIN, reserved2) == 32,
              "64-bit join record fields");
#endif

#define QUOR_WIN_JOIN_WORKGROUP 0
#define QUOR_WIN_JOIN_DOMAIN 1

/// Joins the workgroup or domain that `pJoin` names, leaving any other.
QUOR_PLATFORM_API int QUORWinJoin1(const QUOR_WIN_JOIN* pJoin);

/// One scheduled task.
typedef struct _tag_quor_sched_task_ {
  int id;
  char* szName;
  char* szSchedule;  ///< when it runs, in the scheduler's own form
  char* szCommand;
} QUOR_SCHED_TASK;

/// A list of tasks picked by a filter.
typedef struct _tag_quor_sched_task_list_ {
  int nTask;
  QUOR_SCHED_TASK* pTasks;  ///< nTask tasks
} QUOR_SCHED_TASK_LIST;

/// A task filter: 1 selects the task, 0 leaves it out.
typedef int (*QUOR_SCHED_TASK_FILTER)(const QUOR_SCHED_TASK* pTask);

/// Sets `*ppList` to a new list of the tasks `filter` selects, in the
/// scheduler's order, or to null when it selects none.
QUOR_PLATFORM_API int QUORSchedTaskListGet(QUOR_SCHED_TASK_LIST** ppList,
                                           QUOR_SCHED_TASK_FILTER filter);

/// The task's identifier (0 or more); negative when the task has none.
QUOR_PLATFORM_API int QUORSchedTaskGetID(const struct _tag_quor_sched_task_& task);

/// Removes the task with that identifier.
QUOR_PLATFORM_API int QUORSchedTaskRemove(int id);

/// Releases `*ppList` and sets it to null. Null does nothing.
QUOR_PLATFORM_API void QUORSchedTaskListFree(QUOR_SCHED_TASK_LIST** ppList);

/// Writes the task's command into `szBuf` (at most `size` bytes).
QUOR_PLATFORM_API int QUORSchedCTaskGetCommand(char* szBuf, int size, const QUOR_SCHED_TASK* pTask);

#ifdef __cplusplus
}
#endif

#endif  // QUOR_PLATFORM_QUOR_DOMAIN_H
