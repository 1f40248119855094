// A module that needs a symbol nothing defines: RTLD_NOW fails to load it,
// and the host skips it and serves the rest of the folder.
#include "webapi.h"

extern "C" const APIMethodEntry* MissingTable(void);
extern "C" GetAPITableFn GetAPITable;
extern "C" const APIMethodEntry* GetAPITable(void) { return MissingTable(); }
