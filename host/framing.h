// The framing rules a request's header block must keep before anything else
// reads it: whatever a proxy in front made of an ambiguous block, the host
// must not read it another way.
#ifndef QUOR_HOST_FRAMING_H
#define QUOR_HOST_FRAMING_H

#include <string>
#include <string_view>
#include <vector>

#include "host_code.h"

namespace quor::host {

/// One header line as the HTTP layer split it, in the layer's memory; `value`
/// may hold a NUL.
struct HeaderLine {
  std::string_view name;
  std::string_view value;
};

/// The refusal of a header block, or code kHostOk.
struct FramingVerdict {
  HostCode code = kHostOk;
  unsigned status = 200;
  const char* reason = "";
};

/// Checks a request's header block, in this order:
/// - a NUL or another control byte (but a tab) in a name or value, a name
///   that is not an HTTP token ("Host " before the colon, an obs-folded
///   line's remains): 400;
/// - `Host`, `Origin` or `Sec-Fetch-Site` given twice, HTTP/1.1 without
///   `Host`: 400;
/// - `Transfer-Encoding` beside `Content-Length`: 400; any transfer coding
///   but a lone `chunked`: 501;
/// - a `Content-Length` that is not 1 to 18 decimal digits, or two that
///   differ: 400.
FramingVerdict CheckFraming(const std::string& version, const std::vector<HeaderLine>& headers);

}  // namespace quor::host

#endif  // QUOR_HOST_FRAMING_H
