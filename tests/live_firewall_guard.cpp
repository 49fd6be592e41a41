// The live tests run the daemons, and so the ban engine, in the machine's
// network namespace: the guard keeps the firewall code from running nft
// there (live/firewall.cpp), for every daemon and engine they start.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool kGuarded = setenv("QARN_FIREWALL_TEST_GUARD", "1", 1) == 0;

}  // namespace
