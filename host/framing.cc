#include "framing.h"

#include <strings.h>

#include <cstdint>

#include "net_text.h"

namespace quor::host {

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  for (const char* p = "!#$%&'*+-.^_`|~"; *p; ++p)
    if (c == *p) return true;
  return false;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool HasControl(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
  }
  return false;
}

bool Is(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() && strncasecmp(name.data(), wanted.data(), name.size()) == 0;
}

// 18 digits at most, which a 64-bit count holds.
bool IsDecimal(std::string_view text) {
  uint64_t value;
  return text.size() <= 18 && ParseDecimal(text, UINT64_MAX, &value);
}

FramingVerdict Refuse(unsigned status, const char* reason) {
  return {status == 501 ? kHostUnsupported : kHostBadRequest, status, reason};
}

}  // namespace

FramingVerdict CheckFraming(const std::string& version, const std::vector<HeaderLine>& headers) {
  for (const HeaderLine& header : headers)
    if (!IsToken(header.name) || HasControl(header.name) || HasControl(header.value))
      return Refuse(400, "a malformed header line");
  int host = 0, origin = 0, fetchSite = 0;
  const std::string_view* encoding = nullptr;
  const std::string_view* length = nullptr;
  for (const HeaderLine& header : headers) {
    if (Is(header.name, "Host")) ++host;
    if (Is(header.name, "Origin")) ++origin;
    if (Is(header.name, "Sec-Fetch-Site")) ++fetchSite;
    if (Is(header.name, "Transfer-Encoding")) {
      if (encoding) return Refuse(400, "two Transfer-Encoding headers");
      encoding = &header.value;
    }
    if (Is(header.name, "Content-Length")) {
      if (!IsDecimal(header.value)) return Refuse(400, "a malformed Content-Length");
      if (length && *length != header.value) return Refuse(400, "two different Content-Length headers");
      length = &header.value;
    }
  }
  if (host > 1 || origin > 1 || fetchSite > 1) return Refuse(400, "a Host, Origin or Sec-Fetch-Site header given twice");
  if (host == 0 && version == "HTTP/1.1") return Refuse(400, "HTTP/1.1 without a Host header");
  if (encoding && length) return Refuse(400, "both Transfer-Encoding and Content-Length");
  if (encoding && !Is(*encoding, "chunked")) return Refuse(501, "a transfer coding other than chunked");
  return {};
}

}  // namespace quor::host
