// The optional call journal: QUOR_JOURNAL=file appends one JSON line per
// platform call: {"call":NAME,"args":[...],"result":...}.
#ifndef QUOR_APPLIANCE_JOURNAL_H
#define QUOR_APPLIANCE_JOURNAL_H

#include <memory>

#include <json/value.h>

namespace quor {
namespace platform {

/// Whether QUOR_JOURNAL names a file (a host path, not under the root).
bool JournalOn();

/// A C text as a JSON value: null for a null pointer.
Json::Value JText(const char* text);

/// The journal line of one platform call. It looks at QUOR_JOURNAL once;
/// while the journal is off every operation does nothing, so a call pays
/// for no JSON value (a caller computing an argument first asks On()).
/// Writing never changes errno or the error state, and a journal that
/// cannot be written is skipped silently: it must not change an outcome.
class JournalLine {
 public:
  explicit JournalLine(const char* call);
  JournalLine(const JournalLine&) = delete;
  JournalLine& operator=(const JournalLine&) = delete;

  bool On() const { return m_on; }
  /// Appends an argument; a C text goes through JText.
  template <typename T>
  JournalLine& Arg(const T& value) {
    if (m_on) m_parts->args.append(Json::Value(value));
    return *this;
  }
  JournalLine& Arg(const char* text);
  JournalLine& Arg(char* text) { return Arg(static_cast<const char*>(text)); }
  /// Adds a field to a reader's result (see WriteRead).
  template <typename T>
  JournalLine& Read(const char* key, const T& value) {
    if (m_on) m_parts->read[key] = Json::Value(value);
    return *this;
  }

  /// Writes {"call":...,"args":[...],"result":result}.
  void Write(const Json::Value& result);
  /// Writes a reader's line: the result is {"rc":rc} with the Read fields.
  void WriteRead(int rc);

 private:
  struct Parts {
    Json::Value args{Json::arrayValue};
    Json::Value read{Json::objectValue};
  };
  const char* m_call;
  bool m_on;
  std::unique_ptr<Parts> m_parts;  // only while the journal is on: off, a call builds no JSON value
};

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_JOURNAL_H
