/*
 * Keeps the device's TLS policy, a minimum version and a cipher profile, in a key-value file and
 * turns it into cipher strings. Loading starts from the defaults, lays the file's values over them
 * and puts the result through the same check that callers can run themselves. The cipher functions
 * look at nothing but the policy passed in, so it should be loaded or checked first.
 */
#include "live/tls_policy.h"

#include <cerrno>
#include <unistd.h>

#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {

namespace {

const char kPolicyPath[] = "/etc/tls.conf";

// Mozilla's server-side TLS profiles (version 5.7): the intermediate
// profile's TLS 1.2 ciphers; both profiles' TLS 1.3 suites.
const char kIntermediateCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
const char kModernCiphers[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
const char kSuites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace

bool CheckTlsPolicy(const TlsPolicy &policy, std::string &error)
{
    if (policy.minVersion != "1.2" && policy.minVersion != "1.3") {
        error = "min_version must be \"1.2\" or \"1.3\" (TLS below 1.2 is never offered)";
        return false;
    }
    if (policy.profile != "intermediate" && policy.profile != "modern") {
        error = "profile must be \"intermediate\" or \"modern\"";
        return false;
    }
    // The tie runs one way: modern with 1.2 is refused, while intermediate with 1.3 passes.
    if (policy.profile == "modern" && policy.minVersion != "1.3") {
        error = "the modern profile is TLS 1.3 alone: give min_version \"1.3\" with it";
        return false;
    }
    return true;
}

bool LoadTlsPolicy(TlsPolicy &policy, std::string &error)
{
    policy = TlsPolicy();
    std::string path = DevicePath(kPolicyPath);
    // A missing file is success with the defaults; another access error goes on to Load rather
    // than passing as absent.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        return true;
    }
    KeyValueFile file;
    if (!file.Load(kPolicyPath)) {
        error = "the TLS policy " + path + " cannot be read";
        return false;
    }
    policy.minVersion = file.Get("min_version", policy.minVersion);
    policy.profile = file.Get("profile", policy.profile);
    // On refusal the policy already holds the file's values, so a caller must not use it after
    // false.
    if (!CheckTlsPolicy(policy, error)) {
        error = "the TLS policy " + path + " is refused: " + error;
        return false;
    }
    return true;
}

std::string TlsCipherList(const TlsPolicy &policy)
{
    // An unchecked profile of any other name gets the intermediate list.
    return policy.profile == "modern" ? kModernCiphers : kIntermediateCiphers;
}

std::string TlsCipherSuites(const TlsPolicy &)
{
    return kSuites;
}

// Stores the values unchecked: a pair CheckTlsPolicy refuses would make a later load fail.
bool StoreTlsPolicy(const TlsPolicy &policy, std::string &error)
{
    KeyValueFile file;
    file.Set("min_version", policy.minVersion);
    file.Set("profile", policy.profile);
    if (!file.Save(kPolicyPath)) {
        error = "the TLS policy cannot be stored in " + DevicePath(kPolicyPath);
        return false;
    }
    return true;
}

}  // namespace qarnsim
