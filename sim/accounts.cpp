// Not built yet.
#include "sim/internal.h"

namespace qarnsim {

bool SeedAccounts()
{
    return true;
}

}  // namespace qarnsim
