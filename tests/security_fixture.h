// A device test for the FTP security API: its three methods, the FTP
// configuration store's values and the service-control calls.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/device.h"

class SecurityTest : public DeviceTest {
protected:
    static constexpr const char *kFtpConf = "/etc/ftp.conf";
    static constexpr const char *kSharesConf = "/etc/shares.conf";

    Answer Get() { return Call(kSecurityApi, 1, "get"); }
    Answer Set(const std::string &params) { return Call(kSecurityApi, 1, "set", params); }
    Answer ListShares() { return Call(kSecurityApi, 1, "list_ftp_share"); }

    std::string Stored(const std::string &key) const { return StoreValue(kFtpConf, key); }
    void Store(const std::string &key, const std::string &value) const
    {
        SetStoreValue(kFtpConf, key, value);
    }

    // Every key of the FTP configuration store with its value.
    std::map<std::string, std::string> StoreEntries() const
    {
        std::map<std::string, std::string> entries;
        std::istringstream lines(ReadDeviceFile(kFtpConf));
        std::string line;
        while (std::getline(lines, line)) {
            size_t equals = line.find('=');
            if (equals != std::string::npos) {
                entries[line.substr(0, equals)] = StoreValue(kFtpConf, line.substr(0, equals));
            }
        }
        return entries;
    }

    // The stops and starts of services, in order.
    std::vector<std::string> ServiceCalls() const
    {
        return JournalOfAny({"VEXLServiceStop", "VEXLServiceStart"});
    }
};
