// The defence policy store, <root>/etc/defence.conf, in the key="value"
// format of the other stores:
//   enabled="1"  max_failures="5"  window="600"  ban_time="1800"
//   allow="192.0.2.0/24 2001:db8::1"
//   max_startups="10:30:100"  per_source_max_startups="10"
//   max_auth_tries="6"  login_grace_time="30"
//   ftp_max_clients="0"  ftp_max_per_address="0"
// A missing store is the defaults; a missing key is its default.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "defence/defence.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {

// Reads, checks and writes the ban engine's settings, and decides whether an address is on the
// allow list. Loading starts from the defaults, overlays the store's entries by syntax alone, then
// runs the same whole-policy check that storing runs before it writes, so both directions accept
// the same limits. One table of integer fields drives parsing, checking and writing of the plain
// numbers; the startup triple and the allow list have code of their own. Addresses are brought to
// one canonical text before they are matched bit by bit against the parsed ranges.
const char kDefencePolicyPath[] = "/etc/defence.conf";

namespace {

// Checked on load and on store alike; it also bounds the linear scan in InAllowList.
const size_t kMaxAllowEntries = 256;

// One integer setting. The pointer to member lets the load, check and store loops reach the field
// without naming it, so a new plain number needs only a row in the table below. Both bounds are
// inclusive.
struct IntField {
    const char *key;
    int DefencePolicy::*member;
    int min;
    int max;
    const char *what;
};

const IntField kIntFields[] = {
    {"max_failures", &DefencePolicy::maxFailures, 1, 1000, "the refused logins that ban"},
    {"window", &DefencePolicy::windowSeconds, 1, 86400, "the window (seconds)"},
    {"ban_time", &DefencePolicy::banSeconds, 1, 2592000, "the ban time (seconds)"},
    {"per_source_max_startups", &DefencePolicy::perSourceMaxStartups, 0, 10000,
     "the unauthenticated SFTP connections per address"},
    {"max_auth_tries", &DefencePolicy::maxAuthTries, 1, 100,
     "the password tries per SFTP connection"},
    {"login_grace_time", &DefencePolicy::loginGraceSeconds, 1, 3600,
     "the time allowed for an SFTP login (seconds)"},
    {"ftp_max_clients", &DefencePolicy::ftpMaxClients, 0, 10000, "the FTP clients in total"},
    {"ftp_max_per_address", &DefencePolicy::ftpMaxPerAddress, 0, 10000,
     "the FTP clients per address"},
};

// Takes digits only: a sign, a space or an empty text is refused, while leading zeros pass ("007"
// gives 7). At most 12 digits keeps strtoll from overflowing, so the range test sees the true
// number. `max` must fit an int for the cast to keep the value. `value` is left alone on failure.
bool ParseDecimal(const std::string &text, long long min, long long max, int &value)
{
    if (text.empty() || text.size() > 12 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    long long number = strtoll(text.c_str(), nullptr, 10);
    if (number < min || number > max) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

std::string RangeText(int min, int max)
{
    return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

bool CheckInt(const IntField &field, int value, std::string &error)
{
    if (value < field.min || value > field.max) {
        error = std::string(field.key) + " (" + field.what + ") must be " +
                RangeText(field.min, field.max);
        return false;
    }
    return true;
}

// Splits "10:30:100" into begin 10, rate 30 and full 100. Only syntax is judged here; the limits
// and full >= begin are left to CheckDefencePolicy. The parts are stored as they parse, so a
// failure can leave the earlier ones changed.
bool ParseMaxStartups(const std::string &text, DefencePolicy &policy)
{
    std::vector<std::string> parts = Split(text, ':');
    return parts.size() == 3 && ParseDecimal(parts[0], 0, INT_MAX, policy.maxStartupsBegin) &&
           ParseDecimal(parts[1], 0, INT_MAX, policy.maxStartupsRate) &&
           ParseDecimal(parts[2], 0, INT_MAX, policy.maxStartupsFull);
}

// Joins the entries with the single space that LoadDefencePolicy splits on. An entry that passed
// ParseAddressRange holds no space, so the list reads back entry for entry.
std::string AllowText(const DefencePolicy &policy)
{
    std::string text;
    for (const AddressRange &range : policy.allow) {
        text += (text.empty() ? "" : " ") + range.text;
    }
    return text;
}

}  // namespace

// Parses and prints again, so that different spellings of one address compare equal as text:
// "2001:DB8:0::1" becomes "2001:db8::1". `canonical` is untouched on failure.
bool CanonicalAddress(const std::string &text, std::string &canonical)
{
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    // inet_pton reads up to a NUL: a text with one inside holds more than an address.
    if (text.size() != strlen(text.c_str())) {
        return false;
    }
    if (text.size() < INET6_ADDRSTRLEN && inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        canonical = inet_ntop(AF_INET, bytes, out, sizeof(out));
        return true;
    }
    if (text.size() >= INET6_ADDRSTRLEN || inet_pton(AF_INET6, text.c_str(), bytes) != 1) {
        return false;
    }
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(bytes, kMapped, 12) == 0) {
        canonical = inet_ntop(AF_INET, bytes + 12, out, sizeof(out));
    } else {
        canonical = inet_ntop(AF_INET6, bytes, out, sizeof(out));
    }
    return true;
}

// `text` must not refer to `range.text`, since `range` is reset first. On failure `range` may be
// partly filled.
bool ParseAddressRange(const std::string &text, AddressRange &range, std::string &error)
{
    range = AddressRange();
    range.text = text;
    size_t slash = text.find('/');
    // Without a slash, `slash` is npos and substr takes the whole text.
    std::string address = text.substr(0, slash);
    if (address.size() >= INET6_ADDRSTRLEN || text.size() != strlen(text.c_str())) {
        error = "\"" + text + "\" is not an IPv4 or IPv6 address or range";
        return false;
    }
    if (inet_pton(AF_INET, address.c_str(), range.bytes) == 1) {
        range.v6 = false;
    } else if (inet_pton(AF_INET6, address.c_str(), range.bytes) == 1) {
        range.v6 = true;
    } else {
        error = "\"" + text + "\" is not an IPv4 or IPv6 address or range";
        return false;
    }
    int bits = range.v6 ? 128 : 32;
    // A bare address is a range of one: prefix 32 or 128.
    range.prefix = bits;
    if (slash != std::string::npos &&
        !ParseDecimal(text.substr(slash + 1), 0, bits, range.prefix)) {
        error = "the prefix of \"" + text + "\" must be a whole number from 1 to " +
                std::to_string(bits);
        return false;
    }
    if (range.prefix == 0) {
        error = "\"" + text + "\" would allow every address; turn the defence off instead";
        return false;
    }
    for (int bit = range.prefix; bit < bits; ++bit) {
        if (range.bytes[bit / 8] & (0x80 >> (bit % 8))) {
            error = "\"" + text + "\" has bits set beyond its prefix of " +
                    std::to_string(range.prefix);
            return false;
        }
    }
    return true;
}

// A text that is no address is on no list, so the answer is false.
bool InAllowList(const DefencePolicy &policy, const std::string &address)
{
    std::string canonical;
    if (!CanonicalAddress(address, canonical)) {
        return false;
    }
    unsigned char bytes[16] = {};
    bool v6 = inet_pton(AF_INET, canonical.c_str(), bytes) != 1;
    if (v6 && inet_pton(AF_INET6, canonical.c_str(), bytes) != 1) {
        return false;
    }
    for (const AddressRange &range : policy.allow) {
        // The families differ in length and layout, so their bytes cannot be compared.
        if (range.v6 != v6) {
            continue;
        }
        bool inside = true;
        for (int bit = 0; bit < range.prefix && inside; ++bit) {
            unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
            inside = (bytes[bit / 8] & mask) == (range.bytes[bit / 8] & mask);
        }
        if (inside) {
            return true;
        }
    }
    return false;
}

// Stops at the first fault and reports that one.
bool CheckDefencePolicy(const DefencePolicy &policy, std::string &error)
{
    for (const IntField &field : kIntFields) {
        if (!CheckInt(field, policy.*field.member, error)) {
            return false;
        }
    }
    if (policy.maxStartupsBegin < 1 || policy.maxStartupsBegin > 10000 ||
        policy.maxStartupsRate < 1 || policy.maxStartupsRate > 100 ||
        policy.maxStartupsFull < policy.maxStartupsBegin || policy.maxStartupsFull > 10000) {
        error = "max_startups must be START:RATE:FULL with START from 1 to 10000, RATE (a "
                "percentage) from 1 to 100 and FULL from START to 10000";
        return false;
    }
    if (policy.allow.size() > kMaxAllowEntries) {
        error = "the allow list holds more than " + std::to_string(kMaxAllowEntries) +
                " entries";
        return false;
    }
    for (const AddressRange &range : policy.allow) {
        AddressRange again;
        // The text is what gets stored, so the text is parsed again, whatever filled the range.
        // The parsed copy is discarded.
        if (!ParseAddressRange(range.text, again, error)) {
            return false;
        }
    }
    return true;
}

// On failure `policy` may hold a mix of defaults and stored values, so callers must not use it.
bool LoadDefencePolicy(DefencePolicy &policy, std::string &error)
{
    policy = DefencePolicy();
    // access() needs the mapped path, whereas KeyValueFile is given the unmapped one.
    std::string path = DevicePath(kDefencePolicyPath);
    if (path.empty()) {
        error = "the device root cannot be opened";
        return false;
    }
    if (access(path.c_str(), F_OK) != 0) {
        return true;
    }
    KeyValueFile file;
    if (!file.Load(kDefencePolicyPath)) {
        error = "the defence policy (etc/defence.conf) cannot be read or does not parse";
        return false;
    }
    for (const auto &entry : file.Entries()) {
        const std::string &key = entry.first;
        const std::string &value = entry.second;
        bool known = false;
        for (const IntField &field : kIntFields) {
            if (key == field.key) {
                known = true;
                // Tests only for digits that fit an int. A window of "90000" passes here and is
                // refused by CheckDefencePolicy, whose limit is 86400.
                if (!ParseDecimal(value, INT_MIN, INT_MAX, policy.*field.member)) {
                    error = "etc/defence.conf: " + key + " must be " +
                            RangeText(field.min, field.max);
                    return false;
                }
            }
        }
        if (known) {
            continue;
        }
        if (key == "enabled") {
            if (value != "0" && value != "1") {
                error = "etc/defence.conf: enabled must be 0 or 1";
                return false;
            }
            policy.enabled = value == "1";
        } else if (key == "max_startups") {
            if (!ParseMaxStartups(value, policy)) {
                error = "etc/defence.conf: max_startups must be START:RATE:FULL";
                return false;
            }
        } else if (key == "allow") {
            for (const std::string &word : Split(value, ' ')) {
                // Repeated spaces or an empty list can yield empty words, which are no entries.
                if (word.empty()) {
                    continue;
                }
                AddressRange range;
                if (!ParseAddressRange(word, range, error)) {
                    error = "etc/defence.conf: " + error;
                    return false;
                }
                policy.allow.push_back(range);
            }
        } else {
            // An unknown key fails the whole load, so a misspelt setting does not silently fall
            // back to its default. A key added to StoreDefencePolicy must therefore be added here
            // too.
            error = "etc/defence.conf: unknown key " + key;
            return false;
        }
    }
    if (!CheckDefencePolicy(policy, error)) {
        error = "etc/defence.conf: " + error;
        return false;
    }
    return true;
}

// Checks before writing, so a refused policy leaves the store as it was. Keys at their default are
// written too, which keeps a stored policy unchanged if a default changes later.
bool StoreDefencePolicy(const DefencePolicy &policy, std::string &error)
{
    if (!CheckDefencePolicy(policy, error)) {
        return false;
    }
    KeyValueFile file;
    file.Set("enabled", policy.enabled ? "1" : "0");
    for (const IntField &field : kIntFields) {
        file.SetInt(field.key, policy.*field.member);
    }
    file.Set("max_startups", std::to_string(policy.maxStartupsBegin) + ":" +
                                 std::to_string(policy.maxStartupsRate) + ":" +
                                 std::to_string(policy.maxStartupsFull));
    file.Set("allow", AllowText(policy));
    if (!file.Save(kDefencePolicyPath)) {
        error = "the defence policy (etc/defence.conf) cannot be written";
        return false;
    }
    return true;
}

}  // namespace qarnsim
