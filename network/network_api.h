// The module's entry points: the method table and its handlers.
#ifndef QUOR_NETWORK_NETWORK_API_H
#define QUOR_NETWORK_NETWORK_API_H

#include "export.h"
#include "webapi.h"

/// get, set, test_internet of "QUOR.Core.Network" version 1, then the
/// all-zero end row.
extern "C" NET_API const APIMethodEntry gTable[4];

/// The address of gTable's first row; the same on every call.
extern "C" NET_API const APIMethodEntry* GetAPITable(void);

NET_API void Get(QUOR::APIRequest* pRequest, QUOR::APIResponse* pResponse);
NET_API void Set(QUOR::APIRequest* pRequest, QUOR::APIResponse* pResponse);
NET_API void TestInternet(QUOR::APIRequest* pRequest, QUOR::APIResponse* pResponse);

#endif  // QUOR_NETWORK_NETWORK_API_H
