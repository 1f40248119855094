// The optional call journal: QUOR_JOURNAL=file appends one JSON line per
// platform call: {"call":NAME,"args":[...],"result":...}.
#ifndef QUOR_APPLIANCE_JOURNAL_H
#define QUOR_APPLIANCE_JOURNAL_H

#include <json/value.h>

namespace quor {
namespace platform {

/// Appends one line when QUOR_JOURNAL names a file (a host path, not under
/// the root). Never changes the error state; a journal that cannot be
/// written is skipped silently, since it must not change a call's outcome.
void Journal(const char* call, const Json::Value& args, const Json::Value& result);

/// Whether QUOR_JOURNAL names a file: callers build a line's values only
/// then, so that an unset journal costs nothing.
bool JournalOn();

/// A C text as a JSON value: null for a null pointer.
Json::Value JText(const char* text);

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_JOURNAL_H
