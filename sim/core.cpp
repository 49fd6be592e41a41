// Root directory, journal, fault injection, pending error and the file
// formats shared by every store of the simulator.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core.h"
#include "sim/internal.h"
#include "sim/sim.h"

namespace qarnsim {

const char kEventLogPath[] = "/var/log/events.log";
const char kServiceActionLogPath[] = "/var/log/service-actions.log";
const char kFirewallLogPath[] = "/var/log/firewall.log";

namespace {

struct Fault {
    std::string name;
    int remaining;  // calls until the failing one, 1 = the next
};

struct State {
    bool configured = false;
    std::string root;
    std::vector<std::string> journal;
    std::vector<Fault> faults;
    int errorNumber = 0;
    std::string errorFile;
    int errorLine = 0;
};

State &Sim()
{
    static State state;
    return state;
}

void ArmFaultsFromEnvironment(State &state)
{
    const char *armed = getenv("QARN_SIM_FAIL");
    if (!armed) {
        return;
    }
    std::string all(armed);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        std::string item = all.substr(start, end - start);
        start = end + 1;
        if (item.empty()) {
            continue;
        }
        int nth = 1;
        size_t colon = item.find(':');
        if (colon != std::string::npos) {
            char *stop = nullptr;
            long value = strtol(item.c_str() + colon + 1, &stop, 10);
            if (stop && *stop == '\0' && value > 0 && value <= INT_MAX) {
                nth = static_cast<int>(value);
            }
            item.resize(colon);
        }
        state.faults.push_back({item, nth});
    }
}

// Resolves the root once per configuration; seeds a missing root.
void Configure(State &state)
{
    if (state.configured) {
        return;
    }
    state.configured = true;
    ArmFaultsFromEnvironment(state);

    const char *env = getenv("QARN_ROOT");
    std::string root = (env && *env) ? env : "var/device";
    bool fresh = access(root.c_str(), F_OK) != 0;
    if (fresh && !MakeDirectories(root)) {
        fprintf(stderr, "device simulator: cannot create the device root %s: %s\n", root.c_str(),
                strerror(errno));
        return;
    }
    char resolved[PATH_MAX];
    if (!realpath(root.c_str(), resolved)) {
        fprintf(stderr, "device simulator: cannot resolve the device root %s: %s\n", root.c_str(),
                strerror(errno));
        return;
    }
    state.root = resolved;
    if (fresh) {
        bool seeded = SeedServices() && SeedSystemInfo() && SeedPorts() && SeedSftp() &&
                      SeedFtp() && SeedShares() && SeedAccounts();
        if (!seeded) {
            fprintf(stderr, "device simulator: cannot seed the device root %s\n",
                    state.root.c_str());
        }
    }
}

const char *BaseName(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool WriteAll(int fd, const std::string &content)
{
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string Trim(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string Root()
{
    State &state = Sim();
    Configure(state);
    return state.root;
}

std::string DevicePath(const std::string &path)
{
    std::string root = Root();
    if (root.empty()) {
        // Without a root nothing resolves: no call may reach the host's own files.
        return "";
    }
    if (path.empty() || path[0] != '/') {
        return root + "/" + path;
    }
    return root + path;
}

void Reset()
{
    State &state = Sim();
    state.configured = false;
    state.root.clear();
    state.journal.clear();
    state.faults.clear();
    state.errorNumber = 0;
    state.errorFile.clear();
    state.errorLine = 0;
}

std::vector<std::string> Journal()
{
    return Sim().journal;
}

void ClearJournal()
{
    Sim().journal.clear();
}

std::vector<std::string> JournalOf(const std::string &name)
{
    std::vector<std::string> lines;
    for (const std::string &line : Sim().journal) {
        if (line == name || line.compare(0, name.size() + 1, name + " ") == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

void FailCall(const std::string &name, int nth)
{
    State &state = Sim();
    Configure(state);
    state.faults.push_back({name, nth < 1 ? 1 : nth});
}

void ClearFaults()
{
    Sim().faults.clear();
}

namespace {
std::vector<std::string> LogLines(const char *devicePath)
{
    std::string content;
    if (access(DevicePath(devicePath).c_str(), F_OK) != 0 ||
        !ReadFile(DevicePath(devicePath), content)) {
        return {};
    }
    return SplitLines(content);
}
}  // namespace

std::vector<std::string> EventLog()
{
    return LogLines(kEventLogPath);
}

std::vector<std::string> ServiceActionLog()
{
    return LogLines(kServiceActionLogPath);
}

std::vector<std::string> FirewallLog()
{
    return LogLines(kFirewallLogPath);
}

void SetPendingError(int number, const char *file, int line)
{
    State &state = Sim();
    state.errorNumber = number;
    state.errorFile = BaseName(file);
    state.errorLine = line;
}

bool Enter(const char *name, const std::vector<std::string> &args)
{
    State &state = Sim();
    Configure(state);
    std::string line(name);
    for (const std::string &arg : args) {
        line += ' ';
        line += arg;
    }
    state.journal.push_back(line);
    const char *journalFile = getenv("QARN_SIM_JOURNAL");
    if (journalFile && *journalFile) {
        FILE *out = fopen(journalFile, "a");
        if (out) {
            fprintf(out, "%s\n", line.c_str());
            fclose(out);
        }
    }
    for (size_t i = 0; i < state.faults.size(); ++i) {
        Fault &fault = state.faults[i];
        if (fault.name != name) {
            continue;
        }
        if (--fault.remaining == 0) {
            state.faults.erase(state.faults.begin() + static_cast<long>(i));
            SIM_ERROR(kErrInjected);
            return true;
        }
    }
    return false;
}

std::string Arg(const char *text)
{
    if (!text) {
        return "(null)";
    }
    std::string value(text);
    return HasControlCharacter(value) || value.empty() || value.find(' ') != std::string::npos
               ? Quote(value)
               : value;
}

std::string Arg(int value)
{
    return std::to_string(value);
}

std::string Hex(unsigned int value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

bool ReadFile(const std::string &path, std::string &content)
{
    FILE *in = fopen(path.c_str(), "rb");
    if (!in) {
        SIM_ERROR(errno == ENOENT ? kErrNoSuchFile : kErrIo);
        return false;
    }
    content.clear();
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), in)) > 0) {
        content.append(chunk, n);
    }
    bool failed = ferror(in) != 0;
    fclose(in);
    if (failed) {
        SIM_ERROR(kErrIo);
        return false;
    }
    return true;
}

bool MakeDirectories(const std::string &path)
{
    std::string partial;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        partial = path.substr(0, end);
        start = end + 1;
        if (partial.empty()) {
            continue;
        }
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            SIM_ERROR(kErrIo);
            return false;
        }
    }
    return true;
}

bool WriteFileAtomic(const std::string &path, const std::string &content)
{
    if (path.empty()) {
        SIM_ERROR(kErrNoSuchFile);
        return false;
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && !MakeDirectories(path.substr(0, slash))) {
        return false;
    }
    std::string temporary = path + ".tmp." + std::to_string(getpid());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        SIM_ERROR(kErrIo);
        return false;
    }
    bool written = WriteAll(fd, content) && fsync(fd) == 0;
    if (close(fd) != 0) {
        written = false;
    }
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        SIM_ERROR(kErrIo);
        return false;
    }
    return true;
}

bool AppendLine(const std::string &path, const std::string &line)
{
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && !MakeDirectories(path.substr(0, slash))) {
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        SIM_ERROR(kErrIo);
        return false;
    }
    bool written = WriteAll(fd, line + "\n");
    close(fd);
    if (!written) {
        SIM_ERROR(kErrIo);
    }
    return written;
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool HasControlCharacter(const std::string &text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

std::string Quote(const std::string &text)
{
    std::string quoted = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\x%02X", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    quoted += '"';
    return quoted;
}

bool KeyValueFile::Load(const std::string &devicePath)
{
    std::string content;
    if (!ReadFile(DevicePath(devicePath), content)) {
        return false;
    }
    entries_.clear();
    for (const std::string &text : SplitLines(content)) {
        std::string line = Trim(text);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            SIM_ERROR(kErrBadFormat);
            return false;
        }
        std::string key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        if (!value.empty() && value[0] == '"') {
            if (value.size() < 2 || value.back() != '"') {
                SIM_ERROR(kErrBadFormat);
                return false;
            }
            value = value.substr(1, value.size() - 2);
        }
        Set(key, value);
    }
    return true;
}

bool KeyValueFile::Save(const std::string &devicePath) const
{
    std::string content;
    for (const auto &entry : entries_) {
        if (HasControlCharacter(entry.first) || HasControlCharacter(entry.second)) {
            SIM_ERROR(kErrBadArgument);
            return false;
        }
        content += entry.first + "=\"" + entry.second + "\"\n";
    }
    return WriteFileAtomic(DevicePath(devicePath), content);
}

bool KeyValueFile::Has(const std::string &key) const
{
    for (const auto &entry : entries_) {
        if (entry.first == key) {
            return true;
        }
    }
    return false;
}

std::string KeyValueFile::Get(const std::string &key, const std::string &fallback) const
{
    for (const auto &entry : entries_) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return fallback;
}

bool KeyValueFile::ReadInt(const std::string &key, int &value) const
{
    if (!Has(key)) {
        SIM_ERROR(kErrBadFormat);
        return false;
    }
    std::string text = Get(key);
    errno = 0;
    char *stop = nullptr;
    long number = strtol(text.c_str(), &stop, 10);
    if (text.empty() || errno != 0 || !stop || *stop != '\0' || number < INT_MIN ||
        number > INT_MAX) {
        SIM_ERROR(kErrBadFormat);
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

void KeyValueFile::Set(const std::string &key, const std::string &value)
{
    for (auto &entry : entries_) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    entries_.emplace_back(key, value);
}

void KeyValueFile::SetInt(const std::string &key, int value)
{
    Set(key, std::to_string(value));
}

bool SeedFile(const std::string &devicePath,
              const std::vector<std::pair<std::string, std::string>> &entries)
{
    KeyValueFile file;
    for (const auto &entry : entries) {
        file.Set(entry.first, entry.second);
    }
    return file.Save(devicePath);
}

}  // namespace qarnsim

// The pending error of the last failed call.
extern "C" int VEXLCErrGet(void)
{
    qarnsim::Enter("VEXLCErrGet", {});
    return qarnsim::Sim().errorNumber;
}

extern "C" const char *VEXLCErrorGetFile(void)
{
    qarnsim::Enter("VEXLCErrorGetFile", {});
    return qarnsim::Sim().errorFile.c_str();
}

extern "C" int VEXLCErrorGetLine(void)
{
    qarnsim::Enter("VEXLCErrorGetLine", {});
    return qarnsim::Sim().errorLine;
}
