// String lists of the system library.
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "qlibc.h"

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
  size_t need = std::strlen(text) + 1;
  if (need > static_cast<size_t>(list->nSize - list->nUsed)) {
    return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);  // the list's byte budget is spent
  }
  if (list->nItem == list->nCap) {
    int32_t cap = list->nCap == 0 ? 8 : list->nCap * 2;
    char** items = static_cast<char**>(std::realloc(list->ppszItem, sizeof(char*) * cap));
    if (items == nullptr) return QUOR_FAIL(QLIBC_ERR_NO_MEMORY);
    list->ppszItem = items;
    list->nCap = cap;
  }
  char* copy = strdup(text);
  if (copy == nullptr) return QUOR_FAIL(QLIBC_ERR_NO_MEMORY);
  list->ppszItem[list->nItem++] = copy;
  list->nUsed += static_cast<int32_t>(need);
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
