// A module that ends the process with status 0: while it loads when
// QUOR_TEST_EXIT_AT_LOAD is set, else when its method is called.
#include <cstdlib>

#include "webapi.h"

extern "C" const APIMethodEntry* GetAPITable(void);

namespace {

void Exit(QUOR::APIRequest*, QUOR::APIResponse*) { std::exit(0); }

__attribute__((constructor)) void AtLoad() {
  if (std::getenv("QUOR_TEST_EXIT_AT_LOAD") != nullptr) std::exit(0);
}

const APIMethodEntry kTable[] = {
    {"QUOR.Exit", 1, "exit", Exit},
    {nullptr,     0, nullptr, nullptr},
};

}  // namespace

extern "C" const APIMethodEntry* GetAPITable(void) { return kTable; }
