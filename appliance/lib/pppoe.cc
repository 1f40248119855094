/*
 * Reads the configured PPPoE interface name, checks its form, and hands it to C callers through a
 * buffer they size, journaling each call whether it succeeds or fails.
 */
#include "pppoe.h"

#include <net/if.h>

#include <cstring>

#include "error.h"
#include "journal.h"
#include "keyvalue.h"
#include "quor_net.h"
#include "root.h"

namespace quor {
namespace platform {

int ConfiguredPppoeInterface(std::string& ifname) {
  std::string value;
  int rc = ReadKey(RootPath(kQuorInfoFile), "pppoe_ifname", value);
  if (rc < 0) return -1;
  if (rc == 0 || value.empty()) return QUOR_FAIL(QLIBC_ERR_NOT_FOUND);
  // IFNAMSIZ counts the terminating NUL, so on Linux, where it is 16, 15 characters pass and 16
  // fail.
  if (value.size() >= IFNAMSIZ || value.find('/') != std::string::npos) {
    return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  }
  ifname = value;
  return 0;
}

}  // namespace platform
}  // namespace quor

extern "C" int QUORPPPoeIntfGet(char* szBuf, int size) {
  int rc;
  std::string ifname;
  if (szBuf == nullptr || size <= 0) {
    rc = QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  } else if (quor::platform::ConfiguredPppoeInterface(ifname) < 0) {
    rc = -1;
  } else if (ifname.size() + 1 > static_cast<size_t>(size)) {
    // A short buffer is an error, never a truncated name: "ppp0" needs size 5, and size 4 leaves
    // szBuf unwritten.
    rc = QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  } else {
    std::memcpy(szBuf, ifname.c_str(), ifname.size() + 1);
    rc = 0;
  }
  quor::platform::JournalLine line("QUORPPPoeIntfGet");
  line.Arg(size);
  if (rc == 0) line.Read("ifname", ifname);
  line.WriteRead(rc);
  return rc;
}
