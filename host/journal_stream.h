// Whether standard error is already the system log.
#ifndef QUOR_HOST_JOURNAL_STREAM_H
#define QUOR_HOST_JOURNAL_STREAM_H

#include <sys/types.h>

namespace quor {
namespace host {

/// True when `value`, the service manager's JOURNAL_STREAM ("DEVICE:INODE",
/// both decimal), names the file `dev` and `ino`. Null, empty or malformed
/// values are false.
bool JournalStreamNames(const char* value, dev_t dev, ino_t ino);

/// True when standard error is the journal's stream that the service manager
/// connected: then a line written there is in the log already, and copying
/// syslog lines to it would log each of them twice.
bool StandardErrorIsJournal();

}  // namespace host
}  // namespace quor

#endif  // QUOR_HOST_JOURNAL_STREAM_H
