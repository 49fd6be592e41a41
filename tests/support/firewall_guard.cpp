// The module and HTTP tests never mean to change a firewall: with the guard
// on, the firewall code refuses to run nft outside a test's own network
// namespace (live/firewall.cpp), in this program and in what it starts.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool kGuarded = setenv("QARN_FIREWALL_TEST_GUARD", "1", 1) == 0;

}  // namespace
