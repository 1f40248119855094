// String lists of the system library.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "qlibc.h"

namespace {

// What the record's 32-bit counters (and a 32-bit size_t) can count.
constexpr int32_t kMaxBytes = INT32_MAX;
constexpr int32_t kMaxItems = 1 << 24;

}  // namespace

extern "C" {

PQLIBC_SZLIST QLIBCSzListAlloc(int size) {
  if (size <= 0) {
    QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
    return nullptr;
  }
  PQLIBC_SZLIST list = static_cast<PQLIBC_SZLIST>(std::calloc(1, sizeof(QLIBC_SZLIST)));
  if (list == nullptr) {
    QUOR_FAIL(QLIBC_ERR_NO_MEMORY);
    return nullptr;
  }
  list->nSize = size;
  return list;
}

int QLIBCSzListPush(PQLIBC_SZLIST* ppList, const char* text) {
  if (ppList == nullptr || *ppList == nullptr || text == nullptr) {
    return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  }
  PQLIBC_SZLIST list = *ppList;
  const size_t need = std::strlen(text) + 1;
  // The size given at allocation is where a list starts, not a limit: what
  // the system holds (a DHCP lease's name servers) is not the caller's to
  // bound. Only the record's 32-bit counters bound it.
  if (need > static_cast<size_t>(kMaxBytes - list->nUsed) || list->nItem == kMaxItems) {
    return QUOR_FAIL(QLIBC_ERR_NO_MEMORY);
  }
  if (list->nItem == list->nCap) {
    const int32_t cap = list->nCap == 0 ? 8 : std::min(list->nCap * 2, kMaxItems);
    char** items = static_cast<char**>(std::realloc(list->ppszItem, sizeof(char*) * cap));
    if (items == nullptr) return QUOR_FAIL(QLIBC_ERR_NO_MEMORY);
    list->ppszItem = items;
    list->nCap = cap;
  }
  char* copy = strdup(text);
  if (copy == nullptr) return QUOR_FAIL(QLIBC_ERR_NO_MEMORY);
  list->ppszItem[list->nItem++] = copy;
  list->nUsed += static_cast<int32_t>(need);
  while (list->nSize < list->nUsed) {
    list->nSize = list->nSize > kMaxBytes / 2 ? kMaxBytes : list->nSize * 2;
  }
  return 0;
}

const char* QLIBCSzListGet(PQLIBC_SZLIST pList, int index) {
  if (pList == nullptr || index < 0 || index >= pList->nItem) {
    QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
    return nullptr;
  }
  return pList->ppszItem[index];
}

void QLIBCSzListFree(PQLIBC_SZLIST pList) {
  if (pList == nullptr) return;
  for (int32_t i = 0; i < pList->nItem; ++i) std::free(pList->ppszItem[i]);
  std::free(pList->ppszItem);
  std::free(pList);
}

}  // extern "C"
