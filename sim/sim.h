// The device simulator's own interface, for tests and for the stand-in
// host. The platform calls themselves are declared in platform/.
//
// The whole device lives under one root directory: $QARN_ROOT, or
// var/device under the working directory. A missing root is created and
// seeded with a sample device on first use.
//
// Test instruments: every platform call records one journal line, its name
// followed by its arguments separated by single spaces; any call can be
// made to fail on its n-th use. For black-box runs, QARN_SIM_FAIL=NAME[:N],...
// arms faults and QARN_SIM_JOURNAL=FILE appends every journal line to FILE.
#pragma once

#include <string>
#include <vector>

namespace qarnsim {

// The absolute device root, created and seeded when missing; empty when it
// cannot be created.
std::string Root();
// A device path such as "/etc/qarninfo.conf" resolved under the root.
std::string DevicePath(const std::string &path);

// One host request. While a scope is open, a store file whose stamp was
// checked once is trusted for the rest of the request without another
// look at the file (the simulator's own writes still drop it), and a
// commit that a crashed writer left half-done is finished once, when the
// outermost scope opens, rather than before every read. Outside a scope
// every read checks the file, so an edit by hand is seen at the next call.
class RequestScope {
public:
    RequestScope();
    ~RequestScope();
    RequestScope(const RequestScope &) = delete;
    RequestScope &operator=(const RequestScope &) = delete;
};

// Forgets the journal and every armed fault, and re-reads QARN_ROOT and
// QARN_SIM_FAIL. Tests call it between cases.
void Reset();

// Keeps the journal in memory from now on, for Journal() and JournalOf();
// off by default, so that black-box runs hold no journal in memory.
void KeepJournal(bool keep);
std::vector<std::string> Journal();
void ClearJournal();
// The journal lines whose call name is `name`.
std::vector<std::string> JournalOf(const std::string &name);

// Makes the `nth` call (counted from now, 1 = the next) of `name` fail.
void FailCall(const std::string &name, int nth = 1);
void ClearFaults();

// Lines of the device's logs: the system event log, the service-action
// events and the firewall reloads.
std::vector<std::string> EventLog();
std::vector<std::string> ServiceActionLog();
std::vector<std::string> FirewallLog();

// The port registry: non-zero when a service other than `service` holds a
// port in first..last; negative when the registry cannot be read.
int PortRegistryConflict(const char *service, int first, int last);

// Live mode (QARN_SIM_LIVE=1, or EnableLiveMode()): the FTP and SFTP
// services run real daemons under the device root.
void EnableLiveMode();
// Whether live mode is on.
bool LiveMode();
// Brings the daemons to the stored service states (a host starting up);
// false with the pending error set when one cannot start.
bool StartLiveDaemons();
// Stops every daemon that this device root started, by pid.
void StopLiveDaemons();
// The stored state of a service ("ftpd", "ftpd-ssl", "ftpd-pure", "sftp"):
// enabled (run key 1), running and paused, without asking a daemon; false
// with the pending error set when the store cannot be read or has no such
// service.
bool StoredServiceStatus(const std::string &service, bool &enabled, bool &running,
                         bool &paused);
// The daemon behind a service in live mode: its pid (0 while it does not
// run), where it listens while it runs, and why its last start failed
// (empty after a start that worked). False when live mode is off or the
// service has no daemon.
struct DaemonStatus {
    int pid = 0;
    std::string address;
    int port = 0;
    std::string startError;
};
bool LiveDaemonStatus(const std::string &service, DaemonStatus &status);
// Sets the live login password of a device account: only its SHA-512
// crypt hash is stored, in /etc/passwords.conf. False (pending error set)
// for an unknown account or an empty password.
bool SetLoginPassword(const std::string &user, const std::string &password);

}  // namespace qarnsim
