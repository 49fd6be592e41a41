// Fixture of the FTP settings tests: a seeded device (control port 21, plain
// FTP on, FTPS off, UTF-8 support on and not forced, no custom passive
// range, default passive range 55536:55899, timeout 300) with short ways to
// call the API and to read and change the FTP store.
#pragma once

#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/support/device.h"

class FtpTest : public DeviceTest {
protected:
    Answer Get(int version) { return Call(kFtpApi, version, "get"); }
    Answer Set(int version, const std::string &params) { return Call(kFtpApi, version, "set", params); }

    std::string Conf(const std::string &key) const { return StoreValue("/etc/ftp.conf", key); }
    void SetConf(const std::string &key, const std::string &value) const
    {
        SetStoreValue("/etc/ftp.conf", key, value);
    }
    std::string Service(const std::string &key) const
    {
        return StoreValue("/etc/services.conf", key);
    }
    void SetService(const std::string &key, const std::string &value) const
    {
        SetStoreValue("/etc/services.conf", key, value);
    }
    std::string ExtIp() const { return StoreValue("/etc/qarninfo.conf", "ftp_ext_ip"); }

    // The calls of the service switching, in order.
    std::vector<std::string> SwitchCalls() const
    {
        return JournalOfAny({"VEXLServicectlStop", "VEXLServicectlStart", "VEXLServicecfgRunKeySet",
                             "VEXLServicectlEventEmit"});
    }
    // Every call that changes something on the device.
    std::vector<std::string> WriteCalls() const
    {
        return JournalOfAny({"QARNFTPConfSet", "QARNFTPTimeOutSet", "QARNFTPUseUTF8Set",
                             "QARNFTPFIPSEnabledSet", "QARNFTPASCIIEnabledSet",
                             "VEXLCINFOSetKeyValue", "QARNFwRuleHup", "VEXLServicectlStop",
                             "VEXLServicectlStart", "VEXLServicecfgRunKeySet",
                             "VEXLServicectlEventEmit", "QARNLogSet1"});
    }
    bool Logged(const std::string &line) const
    {
        for (const std::string &logged : Logs()) {
            if (logged == line) {
                return true;
            }
        }
        return false;
    }
};

// Journal lines of the service switching.
inline std::string Stop(const std::string &service) { return "VEXLServicectlStop " + service + " 0"; }
inline std::string Start(const std::string &service) { return "VEXLServicectlStart " + service + " 0"; }
inline std::string RunKey(const std::string &service, int value)
{
    return "VEXLServicecfgRunKeySet " + service + " " + std::to_string(value);
}
inline std::string Emit(const std::string &service, const std::string &action)
{
    return "VEXLServicectlEventEmit qarn.service.action SERVICE_NAME=" + service +
           " SERVICE_ACTION=" + action + " 1";
}
