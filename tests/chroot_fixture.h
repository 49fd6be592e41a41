// Fixture of the chroot rule tests: the sample device with its accounts
// (admin 1024, alice 1025, guest 1026; administrators 101, users 100) and
// the chroot rule store, read and written as its lines.
#pragma once

#include <string>
#include <vector>

#include "tests/support/device.h"

class ChrootTest : public DeviceTest {
protected:
    static constexpr const char *kRulesFile = "/etc/ftp_chroot.conf";

    // Replaces the stored rules with `lines`, one rule per line.
    void StoreRules(const std::vector<std::string> &lines) const
    {
        std::string content;
        for (const std::string &line : lines) {
            content += line + "\n";
        }
        WriteDeviceFile(kRulesFile, content);
    }

    std::string StoredRules() const { return ReadDeviceFile(kRulesFile); }

    Answer Load() { return Call(kChrootApi, 2, "load"); }
    Answer Save(const std::string &params) { return Call(kChrootApi, 2, "save", params); }
};

// True when `text` starts with `prefix`.
inline bool StartsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}
