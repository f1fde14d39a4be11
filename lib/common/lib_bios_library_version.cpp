// The version of the library itself, for programs that report what they
// loaded. The build gives it (the project's version).
#include "lib_bios.h"

extern "C" const char *lib_bios_library_version(void) noexcept { return LIB_BIOS_LIBRARY_VERSION; }
