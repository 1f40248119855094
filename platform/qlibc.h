// The platform's system library: configuration keys, program runner, error
// state and string lists. All functions have C linkage and take and return
// NUL-terminated texts.
#ifndef QUOR_PLATFORM_QLIBC_H
#define QUOR_PLATFORM_QLIBC_H

#include <stdint.h>

#include "quor_platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Error codes recorded in the error state.
enum {
  QLIBC_ERR_NONE = 0x0000,
  QLIBC_ERR_FAILED = 0x0100,       ///< an operation failed for another reason
  QLIBC_ERR_NO_MEMORY = 0x0200,    ///< an allocation failed
  QLIBC_ERR_IO = 0x0300,           ///< reading or writing a file failed
  QLIBC_ERR_NOT_FOUND = 0x0400,    ///< a file, key, program or item is missing
  QLIBC_ERR_EXEC = 0x0500,         ///< a program could not start or failed
  QLIBC_ERR_BAD_VALUE = 0x0600,    ///< a value cannot be stored as asked
  QLIBC_ERR_SYSTEM = 0x0700,       ///< a kernel call failed
  QLIBC_ERR_BUSY = 0x0800,         ///< a lock could not be taken
  QLIBC_ERR_INVALID_ARG = 0x0D00,  ///< a caller passed an invalid argument
};

/// Nonzero when `file` holds a line key="value" with exactly that key and
/// value, 0 when it does not. A negative result (the file cannot be read)
/// also compares unequal to 0. `mode` 0 and 1 both match an equal value.
QUOR_PLATFORM_API int QLIBCFileCheckKeyValue(const char* file, const char* key, const char* value,
                                             int mode);

/// Sets `key` in `file` to `value`, writing the line through `format`
/// ("%s=\"%s\"\n": key, then value), whether or not the file held the key.
/// Every other line stays. Negative on failure, with the file unchanged.
QUOR_PLATFORM_API int QLIBCFileSetKeyValue(const char* file, const char* key, const char* value,
                                           const char* format);

/// Runs `program` with the arguments before the first null one and waits
/// for it. A name without a slash is sought on PATH. 0 when the program
/// exited with status 0; negative when it could not start, exited with
/// another status or died of a signal.
QUOR_PLATFORM_API int QLIBCExec(const char* program, const char* arg1, const char* arg2,
                                const char* arg3, const char* arg4);

/// The code, source file name and line of the failure recorded last on the
/// calling thread.
QUOR_PLATFORM_API int QLIBCErrGet(void);
QUOR_PLATFORM_API const char* QLIBCErrorGetFile(void);
QUOR_PLATFORM_API int QLIBCErrorGetLine(void);

/// Records a failure on the calling thread. `file` must outlive the record
/// (callers pass a string literal). Returns 0.
QUOR_PLATFORM_API int QLIBCErrSetEx(int code, const char* file, int line);

/// A read scope on the calling thread, ended by QLIBCReadScopeEnd; scopes
/// nest (the outermost pair counts). At the scope's first read the platform
/// asks once whether anything it keeps (the kernel's network state, its
/// host name, the configuration files) has changed, and answers the scope's
/// later reads from what it learnt then or since: every read still reflects
/// every change completed before the scope began. A write the thread makes
/// through the platform inside the scope makes its next read ask again.
/// Outside a scope every call asks for itself.
QUOR_PLATFORM_API void QLIBCReadScopeBegin(void);
QUOR_PLATFORM_API void QLIBCReadScopeEnd(void);

/// A list of texts. The first two fields are part of the contract: callers
/// read `nItem` directly. The rest belongs to the library.
typedef struct _tag_qlibc_szlist_ {
  int32_t nSize;   ///< bytes the list holds room for, texts and terminators
  int32_t nItem;   ///< number of texts in the list
  int32_t nUsed;   ///< bytes held now
  int32_t nCap;    ///< slots in ppszItem
  char** ppszItem;
} QLIBC_SZLIST, *PQLIBC_SZLIST;

/// A new empty list with room for `size` bytes of texts (terminators
/// included); it grows as texts are pushed. Null when memory runs out or
/// `size` is not positive.
QUOR_PLATFORM_API PQLIBC_SZLIST QLIBCSzListAlloc(int size);

/// Appends a copy of `text`, growing the list as needed. May replace the
/// list, so the caller's variable is passed by address and read again
/// afterwards. Negative when memory runs out; the list is then unchanged.
QUOR_PLATFORM_API int QLIBCSzListPush(PQLIBC_SZLIST* ppList, const char* text);

/// The text at a zero-based `index` below nItem; null otherwise. Valid until
/// the list changes or is freed.
QUOR_PLATFORM_API const char* QLIBCSzListGet(PQLIBC_SZLIST pList, int index);

/// Releases a list. Null does nothing.
QUOR_PLATFORM_API void QLIBCSzListFree(PQLIBC_SZLIST pList);

#ifdef __cplusplus
}
#endif

#endif  // QUOR_PLATFORM_QLIBC_H
