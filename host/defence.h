// The defence calls that both hosts make: the policy (read and write, with
// revisions and If-Match as the module's APIs have them), the bans in force
// and the lift of one ban. Each answers one envelope text
// ({"success":true,"data":...}) or a host error.
#pragma once

#include <json/value.h>
#include <string>

// Host codes of the defence calls.
enum DefenceHostCode {
    kHostBadPolicy = 4225,      // a policy value is refused; nothing was stored
    kHostBadAddress = 4226,     // the address to lift is no IPv4 or IPv6 address
    kHostNoSuchBan = 4045,      // no ban of that address is in force
    kHostAllowedAddress = 4092, // the address to ban is on the allow list
    kHostBadBanTime = 4225,     // the ban's time is no whole number of 1..2592000 seconds (a value refused, as the policy's)
    kHostBansOff = 4093,        // bans are turned off: a ban would not hold
    kHostPolicyStore = 5006,    // the policy store cannot be read or written
    kHostBansStore = 5007,      // the bans list cannot be read or written
    kHostFirewall = 5008,       // the firewall could not be changed
    kHostDaemonRestart = 5009,  // the policy is stored, but a daemon did not start again
};

struct DefenceResult {
    int hostCode = 0;      // non-zero: a host error, with `message`
    std::string message;
    std::string field;     // of kHostBadPolicy: the request's key that is refused
    std::string answer;    // the envelope, on success
    std::string revision;  // the policy's ETag value, for the policy calls
};

// GET /api/defence. With `ifMatch`, kHostChanged when it names none of the
// current revision, kHostBadIfMatch when malformed.
DefenceResult GetDefencePolicy(const std::string *ifMatch);
// POST /api/defence: the keys given replace the stored ones, the others
// stay; every key is checked before anything is stored.
DefenceResult SetDefencePolicy(const Json::Value &params, const std::string *ifMatch);
// GET /api/bans: the bans in force and the engine's state.
DefenceResult ListBans();
// POST /api/bans {"address": ADDRESS, "seconds": N}: an administrator's
// ban, for N seconds (the policy's ban_time when not given).
DefenceResult BanOneAddress(const Json::Value &params);
// DELETE /api/bans/ADDRESS.
DefenceResult LiftOneBan(const std::string &address);
