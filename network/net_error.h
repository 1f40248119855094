// Error codes the module answers, and its log-line helpers.
#ifndef QUOR_NETWORK_NET_ERROR_H
#define QUOR_NETWORK_NET_ERROR_H

#include <syslog.h>

#include "qlibc.h"

namespace quor {
namespace network {

// web/openapi.json describes each code to clients; a test holds the two together.
enum NetError {
  NET_ERR_FAILED = 4300,           ///< a step failed
  NET_ERR_NO_MEMORY = 4301,        ///< out of memory for the name-server list
  NET_ERR_BAD_VALUE = 4302,        ///< an invalid value of set
  NET_ERR_DNS_UNREACHABLE = 4304,  ///< the name server did not answer
  NET_ERR_NO_INTERNET = 4305,      ///< no public host answered
};

/// The system library's last failure, read in the order code, file, line.
struct LibError {
  unsigned int code;
  const char* file;
  int line;
};

inline LibError LastLibError() {
  LibError e;
  e.code = static_cast<unsigned int>(QLIBCErrGet());
  e.file = QLIBCErrorGetFile();
  e.line = QLIBCErrorGetLine();
  if (e.file == nullptr) e.file = "";
  return e;
}

}  // namespace network
}  // namespace quor

// Every line starts with the source file's base name and the line number.
#define NET_LOG(fmt, ...) \
  syslog(LOG_ERR, "%s:%d " fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)

// For a failed library call: `fmt` ends with the "[0x%04X %s:%d]" suffix,
// filled from the library's error state after the line's own values.
#define NET_LOG_LIBERR(fmt, ...)                                             \
  do {                                                                       \
    const ::quor::network::LibError libErr_ = ::quor::network::LastLibError(); \
    syslog(LOG_ERR, "%s:%d " fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__,    \
           libErr_.code, libErr_.file, libErr_.line);                        \
  } while (0)

#endif  // QUOR_NETWORK_NET_ERROR_H
