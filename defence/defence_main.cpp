// qarn-defence --root ROOT: the ban engine of one device root, started and
// stopped by live mode together with the daemons (never by hand).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "defence/internal.h"
#include "sim/sim.h"

int main(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "--root") != 0 || argv[2][0] != '/') {
        fprintf(stderr, "usage: qarn-defence --root ABSOLUTE-DEVICE-ROOT\n");
        return 2;
    }
    struct stat st;
    if (stat(argv[2], &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "qarn-defence: %s is no device root\n", argv[2]);
        return 2;
    }
    setenv("QARN_ROOT", argv[2], 1);
    qarnsim::Reset();
    if (qarnsim::Root() != argv[2]) {
        fprintf(stderr, "qarn-defence: %s is no device root\n", argv[2]);
        return 2;
    }
    return qarnsim::live::RunDefenceEngine();
}
