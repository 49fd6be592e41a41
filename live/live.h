// Live mode: real daemons behind the FTP and SFTP services of the device
// root. On with QARN_SIM_LIVE=1 or EnableLiveMode(), once the host has
// called InstallLiveMode().
#pragma once

#include <string>

namespace qarnsim {

// Sets live mode's hook into the simulator's service calls; hosts call it
// once at start. Without it the services are their stored states only.
void InstallLiveMode();
// Turns live mode on for this process.
void EnableLiveMode();
// Whether live mode is on.
bool LiveMode();
// Brings the daemons to the stored service states (a host starting up);
// false with the pending error set when one cannot start.
bool StartLiveDaemons();
// Stops every daemon that this device root started, by pid.
void StopLiveDaemons();
// Sets the live login password of a device account: only its SHA-512
// crypt hash is stored, in /etc/passwords.conf. False (pending error set)
// for an unknown account or an empty password.
bool SetLoginPassword(const std::string &user, const std::string &password);

}  // namespace qarnsim
