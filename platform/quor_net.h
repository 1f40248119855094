// Platform services for the host name, name servers, addresses, events,
// high availability and service control. C linkage; negative is failure,
// with the failure recorded in the system library's error state.
#ifndef QUOR_PLATFORM_QUOR_NET_H
#define QUOR_PLATFORM_QUOR_NET_H

#include <stdint.h>

#include "qlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Size of the buffer QUORLnxGetHostname fills, terminator included.
#define QUOR_HOSTNAME_BUF_SIZE 64

/// Writes the system's host name into `szHostname` as NUL-terminated text of
/// at most QUOR_HOSTNAME_BUF_SIZE bytes. 0 or more on success; on failure
/// the buffer is untouched.
QUOR_PLATFORM_API int QUORLnxGetHostname(char* szHostname);

/// Makes `szHostname` the system's host name and keeps it across restarts.
/// The caller validates the text first (BlQLIBIsHostname).
QUOR_PLATFORM_API int QUORLnxSetHostname(const char* szHostname);

/// Completes a QUORLnxSetHostname that was cut short (its process killed
/// mid-change): the kernel's name and the hosts line follow the kept name,
/// and the completion is logged. For a host to call as it starts. 0 when
/// none was cut short, 1 when one was completed, -1 on failure.
QUOR_PLATFORM_API int QUORLnxFinishHostname(void);

/// Nonzero when `szHostname` is acceptable as the appliance's host name:
/// one label of 1 to 63 ASCII letters, digits and hyphens that neither
/// begins nor ends with a hyphen. 0 otherwise (null included).
QUOR_PLATFORM_API int BlQLIBIsHostname(const char* szHostname);

/// 4 for an IPv4 address in dotted-quad form, 6 for an IPv6 address, 0 for
/// anything else (host names, null and empty texts included).
QUOR_PLATFORM_API int QUORNetGetAddrType(const char* szAddr);

/// Fills the list that `*ppList` names with the name servers in force, in
/// order, replacing what it held. May replace the list.
QUOR_PLATFORM_API int QUORNetDNSListGet(PQLIBC_SZLIST* ppList);

/// Makes the listed servers, in order, the system's name servers. An empty
/// list removes them all.
QUOR_PLATFORM_API int QUORNetDNSListSet(PQLIBC_SZLIST pList);

/// Switches the name-server mode: "static" (set by hand) or "auto" (as the
/// DHCP data supplies). Anything else is refused.
QUOR_PLATFORM_API int QUORNetDNSModeSet(const char* szMode);

/// Writes the first name server in force into `szBuf` (at most `size` bytes,
/// terminator included). An empty text when there is none.
QUOR_PLATFORM_API int QUORNetDNSGet(char* szBuf, int size);

/// Writes the name of the PPPoE interface into `szBuf` (at most `size`
/// bytes). 0 when one is configured; negative otherwise.
QUOR_PLATFORM_API int QUORPPPoeIntfGet(char* szBuf, int size);

/// Nonzero while the high-availability service runs.
QUOR_PLATFORM_API int QUORHAIsRunning(void);

/// Event codes the network settings record.
#define QUOR_EVENT_HOSTNAME_CHANGED 0x11801100u
#define QUOR_EVENT_DNS_CHANGED 0x11801103u

/// Appends one event to the event log: a severity level, a category, the
/// event code and up to four texts (null counts as empty).
QUOR_PLATFORM_API int QUORLogSet1(int level, int category, uint32_t eventCode, const char* szArg1,
                                  const char* szArg2, const char* szArg3, const char* szArg4);

/// Options of a service operation: four 32-bit words.
typedef struct _tag_qlib_net_service_opt_ {
  uint32_t reserved0;
  uint32_t flags;  ///< QLIB_NET_SERVICE_OPT_* bits
  uint32_t reserved2;
  uint32_t reserved3;
} QLIB_NET_SERVICE_OPT;

/// Service selected by a changed host name.
#define QLIB_NET_SERVICE_HOSTNAME 0x200000u
/// Option flag: the operation follows a change of host name.
#define QLIB_NET_SERVICE_OPT_HOSTNAME_CHANGED 0x2u
/// Action codes of QLIBNetService.
#define QLIB_NET_SERVICE_START 1
#define QLIB_NET_SERVICE_STOP 2
#define QLIB_NET_SERVICE_RELOAD 3

/// Performs `action` for every service whose bit is set in `mask`.
QUOR_PLATFORM_API int QLIBNetService(uint32_t mask, int action, const QLIB_NET_SERVICE_OPT* pOpt);

#ifdef __cplusplus
}
#endif

#endif  // QUOR_PLATFORM_QUOR_NET_H
