// A shared object without GetAPITable in the module folder: skipped.
extern "C" int NotAModule(void);
extern "C" int NotAModule(void) { return 1; }
