// The host's lines as journal entries with fields, where the journal can be
// reached; the same text lines as ever elsewhere.
#ifndef QUOR_HOST_JOURNAL_H
#define QUOR_HOST_JOURNAL_H

#include <string>

namespace quor::host {

/// MESSAGE_IDs of the host's lines (host/README.md lists them): one per kind,
/// so that `journalctl MESSAGE_ID=...` finds every line of that kind.
inline constexpr const char kMessageAccess[] = "435c0400838e473cbf6d4d7303729146";
inline constexpr const char kMessageStarted[] = "47869aadad874d1fb4f9c9b57dc1371b";
inline constexpr const char kMessageCertificate[] = "ed09a82501964432be7ff0d20b948961";
inline constexpr const char kMessageRefused[] = "f1dc1a293bfb4c738fa1adc1f7aae4c8";
inline constexpr const char kMessageThrottled[] = "481a551b298a46108937cd720ef66a33";
inline constexpr const char kMessageWatchdog[] = "348296f2f2814092b46f679f9fd815a1";

/// One request's access line. `file` is set for a page file, else the call's
/// fields are; `caller` is empty where nobody is known.
struct AccessRecord {
  std::string client;
  std::string httpMethod;
  std::string file;
  std::string api, method;
  int version = 0;
  int code = 0;
  unsigned httpStatus = 0;
  double milliseconds = 0;
  std::string caller;
};

/// The access line's text, as it has always been written.
std::string AccessLineText(const AccessRecord& record);

/// True when lines go to the journal with fields: standard error is the
/// journal's stream, or the journal's socket takes a connection. Decided at
/// the first call.
bool JournalInUse();

/// Writes the access line: with its fields (QUOR_CLIENT, QUOR_API, QUOR_CODE,
/// ...) to the journal when in use, else as LogAccess does. Never blocks on
/// the journal: entries are handed to a thread of their own, and past a
/// bound dropped and counted.
void LogRequest(const AccessRecord& record);

/// A host line of `priority` (facility bits included, LOG_DAEMON when none)
/// with `messageId`, one of the kMessage* above; on LogHost's path outside
/// the journal.
void LogEvent(const char* messageId, int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

/// Waits until the entries handed to the journal's thread are sent; for the
/// end of the process.
void FlushJournal();

}  // namespace quor::host

#endif  // QUOR_HOST_JOURNAL_H
