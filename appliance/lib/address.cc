// The kind of a network address.
#include <arpa/inet.h>

#include "quor_net.h"

extern "C" {

// Contract (the header's): 4 when inet_pton(AF_INET) accepts the text (four
// decimal parts, each 0..255, nothing else), 6 when inet_pton(AF_INET6)
// does (no zone "%eth0", no prefix "/64"), 0 otherwise. Pure: it neither
// resolves names nor touches the error state.
int QUORNetGetAddrType(const char* szAddr) {
  if (szAddr == nullptr || *szAddr == '\0') return 0;
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, szAddr, buf) == 1) return 4;
  if (inet_pton(AF_INET6, szAddr, buf) == 1) return 6;
  return 0;
}

}  // extern "C"
