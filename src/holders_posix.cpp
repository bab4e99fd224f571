// Another program's hold on a file on POSIX systems: no open shuts others
// out, so no failure is ever a hold's, and none is asked for.
#include "holders.h"

bool heldByAnotherProgram(int)
{
    return false;
}

int holdersOf(const char*, FileHolder*, int)
{
    return 0;
}
