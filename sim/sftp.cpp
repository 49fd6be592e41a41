// The SFTP configuration store, /etc/sftp.conf. The stored switch is the
// service control's enabled state of "sftp"; the port is the one the store
// keeps, and it is also the port that the registry shows for "ssh", the
// daemon that serves SFTP.
#include "platform/sftp.h"

#include <cstring>
#include <memory>

#include "sim/internal.h"

using namespace qarnsim;

namespace {
const char kSftpPath[] = "/etc/sftp.conf";
}  // namespace

namespace qarnsim {

bool SeedSftp()
{
    return SeedFile(kSftpPath, {
                                   {"portnum", "22"},
                                   {"max_sessions", "10"},
                                   {"host_key_type", "ed25519"},
                                   {"idle_timeout", "300"},
                               });
}
}  // namespace qarnsim

extern "C" {

int QARNSFTPConfigGet(int flags, QARN_SFTP_CONFIG *config)
{
    if (Enter("QARNSFTPConfigGet", [&] { return Args{Arg(flags)}; })) {
        return -1;
    }
    if (!config) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    KeyValueFile file;
    int portnum = 0;
    QARN_SFTP_CONFIG read = {};
    bool enabled = false;
    bool alive = false;
    // The store's part of the record as read from the same parse last time
    // on this thread (only a record that read whole is kept); the parse is
    // kept alive with it, so that its address names that parse. The
    // service's state is read each time.
    thread_local std::shared_ptr<const KeyValueEntries> decodedFrom;
    thread_local QARN_SFTP_CONFIG decoded;
    if (!file.Load(kSftpPath)) {
        return -1;
    }
    if (decodedFrom && decodedFrom == file.Loaded()) {
        if (!ServiceState("sftp", enabled, alive)) {
            return -1;
        }
        read = decoded;
        read.enable = enabled ? 1 : 0;
        *config = read;
        return 0;
    }
    if (!file.ReadInt("portnum", portnum) ||
        !file.ReadInt("max_sessions", read.max_sessions) ||
        !file.ReadInt("idle_timeout", read.idle_timeout) || !ServiceState("sftp", enabled, alive)) {
        return -1;
    }
    const std::string *keyType = file.Find("host_key_type");
    const size_t keyTypeSize = keyType ? keyType->size() : 0;
    if (portnum < 1 || portnum > 65535 || keyTypeSize >= sizeof(read.host_key_type)) {
        SIM_ERROR(kErrBadFormat);
        return -1;
    }
    memcpy(read.host_key_type, keyType ? keyType->c_str() : "", keyTypeSize + 1);
    read.portnum = static_cast<unsigned int>(portnum);
    decoded = read;
    decodedFrom = file.Loaded();
    read.enable = enabled ? 1 : 0;
    *config = read;
    return 0;
}

int QARNSFTPConfigSet(int portnum)
{
    if (Enter("QARNSFTPConfigSet", [&] { return Args{Arg(portnum)}; })) {
        return -1;
    }
    if (portnum < 1 || portnum > 65535) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    KeyValueFile file;
    if (!file.Load(kSftpPath)) {
        return -1;
    }
    file.SetInt("portnum", portnum);
    // The registry's "ssh" entry changes in the same commit as the store.
    return SaveWithRegistryPorts(file, kSftpPath, "ssh", std::to_string(portnum)) ? 0 : -1;
}

int QARNSFTPIsAlive(void)
{
    if (Enter("QARNSFTPIsAlive", {})) {
        return 0;
    }
    bool enabled = false;
    bool alive = false;
    return ServiceState("sftp", enabled, alive) && alive ? 1 : 0;
}

}  // extern "C"
