// The sample device's system information file, /etc/qarninfo.conf, read by
// the key-value reader and written by the system information writer.
#include "sim/internal.h"

namespace qarnsim {

bool SeedSystemInfo()
{
    return SeedFile("/etc/qarninfo.conf", {
                                              {"hostname", "qarn-nas"},
                                              {"timezone", "UTC"},
                                          });
}

}  // namespace qarnsim
