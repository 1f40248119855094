// The task scheduler's task file, $QUOR_ROOT/etc/quor/scheduler/tasks.conf:
// one task a line, four fields separated by tabs:
//   ID<TAB>NAME<TAB>SCHEDULE<TAB>COMMAND
// ID is a decimal number (0 or more) or "-" for a task without one;
// SCHEDULE is a crontab time field. Lines starting with '#', blank lines and
// malformed lines are no tasks; a removal keeps them byte for byte.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "files.h"
#include "journal.h"
#include "quor_domain.h"
#include "root.h"

namespace {

// Lists, inspects and removes scheduler tasks, with the text file as the only store: a listing or
// a removal reads it afresh, and nothing is cached between calls. A listing parses the text into
// TaskLine values, then copies them into a C list of calloc and strdup memory, which the caller
// gives back through QUORSchedTaskListFree. A removal works on the text itself and commits a copy
// without the matching lines. The exported functions do the work first, then journal the outcome
// and return it.
const char kTaskFile[] = "/etc/quor/scheduler/tasks.conf";

// A parsed line, held in C++ strings until ListGet makes the C copies. An id of -1 means the line
// has "-"; parsed numbers are never negative, so the two cannot be confused.
struct TaskLine {
  int id = -1;
  std::string name, schedule, command;
};

// Parses one line; false for comments, blank and malformed lines.
bool ParseTaskLine(std::string_view line, TaskLine& task) {
  if (line.empty() || line[0] == '#') return false;
  std::vector<std::string> fields;
  size_t pos = 0;
  // Only the first three tabs separate fields; the rest of the line is the command, tabs included.
  // "7\tbackup\t0 3 * * *\ttar\t-c" gives the command "tar\t-c".
  for (int i = 0; i < 3; ++i) {
    size_t tab = line.find('\t', pos);
    if (tab == std::string_view::npos) return false;
    fields.emplace_back(line.substr(pos, tab - pos));
    pos = tab + 1;
  }
  fields.emplace_back(line.substr(pos));
  // A file with CRLF line ends must not leave a carriage return in the command. A command of
  // nothing else becomes empty here and is refused below.
  if (!fields[3].empty() && fields[3].back() == '\r') fields[3].pop_back();
  if (fields[0] == "-") {
    task.id = -1;
  } else {
    // Nine digits reach at most 999999999, which fits an int, so atoi below cannot overflow. A
    // longer number makes the line malformed.
    if (fields[0].empty() || fields[0].size() > 9) return false;
    for (char c : fields[0]) {
      if (c < '0' || c > '9') return false;
    }
    task.id = std::atoi(fields[0].c_str());
  }
  // The command is required, while the name and the schedule may be empty. The id is already
  // stored by now, so `task` is meaningful only when the result is true.
  if (fields[3].empty()) return false;
  task.name = fields[1];
  task.schedule = fields[2];
  task.command = fields[3];
  return true;
}

// The text of the task file; "" when there is none (no tasks).
int ReadTasks(std::string& content) {
  int rc = quor::platform::ReadWholeFile(quor::platform::RootPath(kTaskFile), content);
  if (rc == -ENOENT) {
    content.clear();
    return 0;
  }
  return rc < 0 ? QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO) : 0;
}

// Frees the strings but not the record, and leaves its pointers dangling, so a slot that stays in
// use must be reset afterwards. Null strings are fine, as in a slot whose strdup failed.
void FreeTask(QUOR_SCHED_TASK& t) {
  std::free(t.szName);
  std::free(t.szSchedule);
  std::free(t.szCommand);
}

void FreeList(QUOR_SCHED_TASK_LIST* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->nTask; ++i) FreeTask(list->pTasks[i]);
  std::free(list->pTasks);
  std::free(list);
}

struct TaskListFree {
  void operator()(QUOR_SCHED_TASK_LIST* list) const { FreeList(list); }
};
// A task list with its first nTask tasks, released by FreeList.
using TaskList = std::unique_ptr<QUOR_SCHED_TASK_LIST, TaskListFree>;

// `*ppList` is written only on success, and becomes null when no task was selected. Until then the
// unique_ptr owns the list, so an early return frees what was built so far.
int ListGet(QUOR_SCHED_TASK_LIST** ppList, QUOR_SCHED_TASK_FILTER filter) {
  if (ppList == nullptr) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  std::string content;
  if (ReadTasks(content) < 0) return -1;
  std::vector<TaskLine> tasks;
  quor::platform::ForEachLine(content, [&](std::string_view line, std::string_view) {
    TaskLine t;
    if (ParseTaskLine(line, t)) tasks.push_back(t);
  });
  TaskList list(static_cast<QUOR_SCHED_TASK_LIST*>(std::calloc(1, sizeof(QUOR_SCHED_TASK_LIST))));
  if (list == nullptr) return QUOR_FAIL(QLIBC_ERR_NO_MEMORY);
  // The extra element keeps the count above zero: calloc of zero elements may return null, which
  // would look like lack of memory.
  list->pTasks = static_cast<QUOR_SCHED_TASK*>(std::calloc(tasks.size() + 1, sizeof(QUOR_SCHED_TASK)));
  if (list->pTasks == nullptr) return QUOR_FAIL(QLIBC_ERR_NO_MEMORY);
  for (const TaskLine& t : tasks) {
    // Counted at once, so that the list owns whatever the slot holds.
    QUOR_SCHED_TASK& slot = list->pTasks[list->nTask++];
    slot.id = t.id;
    slot.szName = strdup(t.name.c_str());
    slot.szSchedule = strdup(t.schedule.c_str());
    slot.szCommand = strdup(t.command.c_str());
    if (slot.szName == nullptr || slot.szSchedule == nullptr || slot.szCommand == nullptr) {
      return QUOR_FAIL(QLIBC_ERR_NO_MEMORY);
    }
    // A null filter selects every task.
    if (filter != nullptr && filter(&slot) != 1) {
      // The filter needs a filled slot to look at, so a refused task is undone after the fact:
      // freed, cleared, and its index given to the next one. With three tasks and the second
      // refused, the third lands at index 1. Any answer other than 1 refuses.
      FreeTask(slot);
      slot = QUOR_SCHED_TASK();
      --list->nTask;
    }
  }
  *ppList = list->nTask == 0 ? nullptr : list.release();
  return 0;
}

int Remove(int id) {
  // Tasks without an id carry -1, so refusing negative ids keeps a removal from matching them.
  if (id < 0) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  const std::string path = quor::platform::RootPath(kTaskFile);
  quor::platform::FileRewrite rewrite;
  int rc = rewrite.Begin(path);
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  std::string content;
  if (ReadTasks(content) < 0) return -1;
  std::string out;
  bool removed = false;
  quor::platform::ForEachLine(content, [&](std::string_view line, std::string_view whole) {
    TaskLine t;
    // Every line with this id goes, duplicates included. Other lines are copied from `whole`, to
    // which no newline is added here, so it has to bring its own line end.
    if (ParseTaskLine(line, t) && t.id == id) {
      removed = true;
    } else {
      out += whole;
    }
  });
  // Without a match the function leaves before Commit, so no new text is committed.
  if (!removed) return QUOR_FAIL(QLIBC_ERR_NOT_FOUND);
  rc = rewrite.Commit(out);
  return rc < 0 ? QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO) : 0;
}

int GetCommand(char* buf, int size, const QUOR_SCHED_TASK* task) {
  if (buf == nullptr || size <= 0 || task == nullptr) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  if (task->szCommand == nullptr) return QUOR_FAIL(QLIBC_ERR_NOT_FOUND);
  size_t len = std::strlen(task->szCommand);
  // The terminator counts too: "sync" needs a size of 5. A buffer that is too small gets nothing
  // rather than a shortened command.
  if (len + 1 > static_cast<size_t>(size)) return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  std::memcpy(buf, task->szCommand, len + 1);
  return 0;
}

Json::Value TaskJson(const QUOR_SCHED_TASK& t) {
  Json::Value j(Json::objectValue);
  j["id"] = t.id;
  j["name"] = quor::platform::JText(t.szName);
  j["schedule"] = quor::platform::JText(t.szSchedule);
  j["command"] = quor::platform::JText(t.szCommand);
  return j;
}

}  // namespace

extern "C" {

int QUORSchedTaskListGet(QUOR_SCHED_TASK_LIST** ppList, QUOR_SCHED_TASK_FILTER filter) {
  int rc = ListGet(ppList, filter);
  quor::platform::JournalLine line("QUORSchedTaskListGet");
  line.Arg(filter != nullptr ? "filter" : "all");
  // Success implies that `ppList` is not null, since ListGet refuses that. `*ppList` can still be
  // null when nothing was selected, and the journal then gets an empty array.
  if (line.On() && rc == 0) {
    Json::Value tasks(Json::arrayValue);
    if (*ppList != nullptr) {
      for (int i = 0; i < (*ppList)->nTask; ++i) tasks.append(TaskJson((*ppList)->pTasks[i]));
    }
    line.Read("tasks", tasks);
  }
  line.WriteRead(rc);
  return rc;
}

int QUORSchedTaskGetID(const struct _tag_quor_sched_task_& task) {
  // The id itself is the return value, so 0 is a valid id and only a negative result means
  // failure.
  int rc = task.id >= 0 ? task.id : QUOR_FAIL(QLIBC_ERR_NOT_FOUND);
  quor::platform::JournalLine line("QUORSchedTaskGetID");
  if (line.On()) line.Arg(TaskJson(task));
  line.Write(rc);
  return rc;
}

int QUORSchedTaskRemove(int id) {
  int rc = Remove(id);
  quor::platform::JournalLine("QUORSchedTaskRemove").Arg(id).Write(rc);
  return rc;
}

void QUORSchedTaskListFree(QUOR_SCHED_TASK_LIST** ppList) {
  if (ppList == nullptr) return;
  // The caller's pointer is cleared after this, so a second call with the same variable frees
  // nothing.
  FreeList(*ppList);
  *ppList = nullptr;
  quor::platform::JournalLine("QUORSchedTaskListFree").Write(Json::Value());
}

int QUORSchedCTaskGetCommand(char* szBuf, int size, const QUOR_SCHED_TASK* pTask) {
  int rc = GetCommand(szBuf, size, pTask);
  quor::platform::JournalLine line("QUORSchedCTaskGetCommand");
  line.Arg(size);
  // The buffer is read only on success, because a failed call has not filled it.
  if (rc == 0) line.Read("command", szBuf);
  line.WriteRead(rc);
  return rc;
}

}  // extern "C"
