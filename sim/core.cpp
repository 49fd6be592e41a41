// Every platform call's entry: the call journal, the armed faults and the
// pending error; and the plain reads of files under the root.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <mutex>
#include <unistd.h>

#include "platform/core.h"
#include "sim/internal.h"
#include "sim/sim.h"

namespace qarnsim {

namespace {

struct Fault {
    std::string name;
    int remaining;  // calls until the failing one, 1 = the next
};

// The journal and the faults, shared by every thread of the process.
struct Instruments {
    std::mutex mutex;  // guards every member
    // The journal in memory, kept only when a test asked for it.
    bool keepJournal = false;
    std::vector<std::string> journal;
    // The journal file of QARN_SIM_JOURNAL, written line by line; -1 when
    // none is set.
    int journalFd = -1;
    std::vector<Fault> faults;
    // Whether a journal is kept, and how many faults are armed: what a
    // call's entry reads without the mutex, so that calls of parallel
    // requests never wait on each other when neither is set. Written under
    // the mutex, with the members they tell of.
    std::atomic<bool> recording{false};
    std::atomic<size_t> armed{0};

    void Note()
    {
        recording.store(keepJournal || journalFd >= 0, std::memory_order_release);
        armed.store(faults.size(), std::memory_order_release);
    }
};

Instruments &Sim()
{
    static Instruments instruments;
    return instruments;
}

// The pending error belongs to the thread whose call failed, as a call's
// errno does: requests of parallel threads never see each other's.
struct PendingError {
    int number = 0;
    std::string file;
    int line = 0;
};

PendingError &Pending()
{
    thread_local PendingError pending;
    return pending;
}

void ArmFaultsFromEnvironment(Instruments &state)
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
        // The count follows the last colon; a name may hold colons itself
        // (WebUtils::IsPortConflict).
        int nth = 1;
        size_t colon = item.rfind(':');
        std::string count = colon == std::string::npos ? "" : item.substr(colon + 1);
        if (!count.empty() && count.find_first_not_of("0123456789") == std::string::npos) {
            char *stop = nullptr;
            long value = strtol(count.c_str(), &stop, 10);
            if (stop && *stop == '\0' && value > 0 && value <= INT_MAX) {
                nth = static_cast<int>(value);
            }
            item.resize(colon);
        }
        state.faults.push_back({item, nth});
    }
}

const char *BaseName(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

void ArmInstruments()
{
    Instruments &state = Sim();
    std::lock_guard<std::mutex> hold(state.mutex);
    ArmFaultsFromEnvironment(state);
    const char *journalFile = getenv("QARN_SIM_JOURNAL");
    if (journalFile && *journalFile) {
        state.journalFd = open(journalFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (state.journalFd < 0) {
            fprintf(stderr, "device simulator: cannot open the journal %s: %s\n", journalFile,
                    strerror(errno));
        }
    }
    state.Note();
}

void ResetInstruments()
{
    Instruments &state = Sim();
    std::lock_guard<std::mutex> hold(state.mutex);
    state.journal.clear();
    if (state.journalFd >= 0) {
        close(state.journalFd);
        state.journalFd = -1;
    }
    state.faults.clear();
    state.Note();
    Pending() = PendingError();
}

std::vector<std::string> Journal()
{
    std::lock_guard<std::mutex> hold(Sim().mutex);
    return Sim().journal;
}

void KeepJournal(bool keep)
{
    std::lock_guard<std::mutex> hold(Sim().mutex);
    Sim().keepJournal = keep;
    if (!keep) {
        Sim().journal.clear();
    }
    Sim().Note();
}

void ClearJournal()
{
    std::lock_guard<std::mutex> hold(Sim().mutex);
    Sim().journal.clear();
}

std::vector<std::string> JournalOf(const std::string &name)
{
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> hold(Sim().mutex);
    for (const std::string &line : Sim().journal) {
        if (line == name || line.compare(0, name.size() + 1, name + " ") == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

void FailCall(const std::string &name, int nth)
{
    ConfigureRoot();
    std::lock_guard<std::mutex> hold(Sim().mutex);
    Sim().faults.push_back({name, nth < 1 ? 1 : nth});
    Sim().Note();
}

void ClearFaults()
{
    std::lock_guard<std::mutex> hold(Sim().mutex);
    Sim().faults.clear();
    Sim().Note();
}

void SetPendingError(int number, const char *file, int line)
{
    PendingError &pending = Pending();
    pending.number = number;
    pending.file = BaseName(file);
    pending.line = line;
}

bool JournalWanted()
{
    ConfigureRoot();
    return Sim().recording.load(std::memory_order_acquire);
}

bool EnterCall(const char *name, const std::vector<std::string> *args)
{
    ConfigureRoot();
    Instruments &state = Sim();
    if (!args && state.armed.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::lock_guard<std::mutex> hold(state.mutex);
    if (args) {
        std::string line(name);
        for (const std::string &arg : *args) {
            line += ' ';
            line += arg;
        }
        if (state.journalFd >= 0) {
            // Straight to the file, so that a killed process loses nothing.
            std::string text = line + "\n";
            if (write(state.journalFd, text.data(), text.size()) < 0) {
                fprintf(stderr, "device simulator: cannot write the journal: %s\n",
                        strerror(errno));
            }
        }
        if (state.keepJournal) {
            state.journal.push_back(std::move(line));
        }
    }
    for (size_t i = 0; i < state.faults.size(); ++i) {
        Fault &fault = state.faults[i];
        if (fault.name != name) {
            continue;
        }
        if (--fault.remaining == 0) {
            state.faults.erase(state.faults.begin() + static_cast<long>(i));
            state.Note();
            SIM_ERROR(kErrInjected);
            return true;
        }
    }
    return false;
}

bool Enter(const char *name, const std::vector<std::string> &args)
{
    return EnterCall(name, JournalWanted() ? &args : nullptr);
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

// Reads an open file to its end.
bool ReadAll(int fd, std::string &content)
{
    content.clear();
    char chunk[65536];
    while (true) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        content.append(chunk, static_cast<size_t>(n));
    }
}

bool ReadFile(const std::string &path, std::string &content)
{
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SIM_ERROR(path.empty() || errno == ENOENT ? kErrNoSuchFile : kErrIo);
        return false;
    }
    bool read = ReadAll(fd, content);
    close(fd);
    if (!read) {
        SIM_ERROR(kErrIo);
    }
    return read;
}

}  // namespace qarnsim

// The pending error of the last failed call.
extern "C" int VEXLCErrGet(void)
{
    qarnsim::Enter("VEXLCErrGet", {});
    return qarnsim::Pending().number;
}

extern "C" const char *VEXLCErrorGetFile(void)
{
    qarnsim::Enter("VEXLCErrorGetFile", {});
    return qarnsim::Pending().file.c_str();
}

extern "C" int VEXLCErrorGetLine(void)
{
    qarnsim::Enter("VEXLCErrorGetLine", {});
    return qarnsim::Pending().line;
}
