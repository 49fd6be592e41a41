// What a large chroot "save" costs the host beyond the module's own write:
// the same 100,000-rule saves (two rule sets in turn, so that every save
// changes every rule) made straight through the module's row, and through
// the host's whole path (the request's text parsed, the dispatch under the
// device lock, the journal, the read after the write, the change log's
// comparison and record). The ratio of the medians is printed beside its
// goal; processor time of the calling thread, so that a loaded machine
// changes the times rather than the ratio; and the instructions the thread
// ran (the processor's counter, when the kernel lets it be read), which a
// loaded machine does not change at all.
//
//   qarn-save-bench [--rules N] [--rounds N] [--exec]
//
// --exec makes each host write start with no state in memory, as a new
// `qarn-webapi exec` does: the state before is what the state file keeps.
// Instructions of one call each (--rounds 1):
//   valgrind --tool=callgrind --toggle-collect='*BareWrite(*' qarn-save-bench --rounds 1
//   valgrind --tool=callgrind --toggle-collect='*::HostWrite(*' qarn-save-bench --rounds 1
// QARN_SAVE_BENCH_HEAP=1 also prints the heap in use after the saves, with
// and without the change log's known states.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "host/changes.h"
#include "host/device_lock.h"
#include "host/dispatch.h"
#include "host/loader.h"
#include "sim/sim.h"

namespace {

const char kChrootApi[] = "QARN.Core.VizoVuvo.FTP.ChrootUser";
const double kGoal = 3.0;

// A fresh device root under /tmp, removed at the end.
struct TemporaryRoot {
    std::string path;
    TemporaryRoot()
    {
        char pattern[] = "/tmp/qarn-save-bench-XXXXXX";
        if (mkdtemp(pattern)) {
            path = pattern;
            setenv("QARN_ROOT", (path + "/root").c_str(), 1);
            unsetenv("QARN_SIM_FAIL");
            unsetenv("QARN_SIM_JOURNAL");
            qarnsim::Reset();
            qarnsim::Root();  // seeds the sample device
        }
    }
    ~TemporaryRoot()
    {
        std::error_code ignored;
        if (!path.empty()) {
            std::filesystem::remove_all(path, ignored);
        }
    }
};

std::string UserName(int i)
{
    char name[32];
    snprintf(name, sizeof(name), "user%06d", i);
    return name;
}

bool WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// `count` accounts, each with a rule into the public share.
bool AddUsersWithRules(int count)
{
    std::string users = "admin:1024:101\nalice:1025:100\nguest:1026:100\n";
    std::string rules;
    for (int i = 0; i < count; ++i) {
        std::string uid = std::to_string(10000 + i);
        users += UserName(i) + ":" + uid + ":100\n";
        rules += "user:" + uid + ":/public/docs\n";
    }
    const std::string etc = qarnsim::Root() + "/etc/";
    return WriteText(etc + "users.conf", users) && WriteText(etc + "ftp_chroot.conf", rules);
}

// The body of a save of `count` rules into `path`, as a client sends it.
std::string SaveBody(int count, const char *path)
{
    std::string body = "{\"rules\":[";
    for (int i = 0; i < count; ++i) {
        body += i ? ",{" : "{";
        body += "\"name\":\"" + UserName(i) + "\",\"type\":\"user\",\"path\":\"" + path + "\"}";
    }
    body += "]}";
    return body;
}

long long ThreadNanoseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The instructions this thread has run, from the processor's counter;
// unavailable (-1) where the kernel does not allow it.
class InstructionCounter {
public:
    InstructionCounter()
    {
        struct perf_event_attr attr;
        memset(&attr, 0, sizeof(attr));
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof(attr);
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ~InstructionCounter()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    InstructionCounter(const InstructionCounter &) = delete;
    InstructionCounter &operator=(const InstructionCounter &) = delete;
    long long Now() const
    {
        long long count = 0;
        if (fd_ < 0 || read(fd_, &count, sizeof(count)) != sizeof(count)) {
            return -1;
        }
        return count;
    }

private:
    int fd_ = -1;
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// One save straight through the module's row, its request and answer
// made and released as the host makes and releases them. (Named apart for
// callgrind's --toggle-collect.)
__attribute__((noipa)) bool BareWrite(const HostTableRow &save, const Json::Value &params)
{
    QARN::APIRequest request(params);
    QARN::APIResponse response;
    {
        qarnsim::RequestScope scope;
        save.handler(&request, &response);
    }
    return response.IsSuccess();
}

// One save as a host makes it from a request's text.
bool SaveThroughHost(Dispatcher &dispatcher, const std::string &body)
{
    Json::Value request;
    int code = 0;
    std::string error;
    if (!ParseParamsObject(body, request, code, error)) {
        fprintf(stderr, "qarn-save-bench: %s\n", error.c_str());
        return false;
    }
    CallResult result = dispatcher.Call(kChrootApi, 2, "save", request);
    if (!result.success || result.hostCode != 0) {
        fprintf(stderr, "qarn-save-bench: the host's save failed: %s\n",
                result.answer.substr(0, 200).c_str());
        return false;
    }
    return true;
}

__attribute__((noipa)) bool FirstHostWrite(Dispatcher &dispatcher, const std::string &body)
{
    return SaveThroughHost(dispatcher, body);
}

__attribute__((noipa)) bool HostWrite(Dispatcher &dispatcher, const std::string &body)
{
    return SaveThroughHost(dispatcher, body);
}

}  // namespace

int main(int argc, char **argv)
{
    int rules = 100000;
    int rounds = 5;
    bool asExec = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--rules") == 0 && i + 1 < argc) {
            rules = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--exec") == 0) {
            asExec = true;
        } else {
            fprintf(stderr, "usage: qarn-save-bench [--rules N] [--rounds N] [--exec]\n");
            return 2;
        }
    }
    if (rules < 1 || rounds < 1) {
        fprintf(stderr, "qarn-save-bench: --rules and --rounds take a number above 0\n");
        return 2;
    }
    TemporaryRoot root;
    LoadedModule module;
    DeviceLock lock;
    std::string error;
    if (root.path.empty() || !AddUsersWithRules(rules) || !module.Open(QARN_MODULE_FILE, error) ||
        !lock.Open(error)) {
        fprintf(stderr, "qarn-save-bench: cannot set up the device: %s\n", error.c_str());
        return 1;
    }
    const HostTableRow *save = module.Find(kChrootApi, 2, "save", error);
    if (!save) {
        fprintf(stderr, "qarn-save-bench: %s\n", error.c_str());
        return 1;
    }
    const std::string bodies[2] = {SaveBody(rules, "/public"), SaveBody(rules, "/public/docs")};
    Json::Value params[2];
    int code = 0;
    for (int i = 0; i < 2; ++i) {
        if (!ParseParamsObject(bodies[i], params[i], code, error)) {
            fprintf(stderr, "qarn-save-bench: %s\n", error.c_str());
            return 1;
        }
    }

    // The module's bare write, as the host calls it: one request scope.
    InstructionCounter counter;
    std::vector<double> bare, bareIns;
    for (int i = 0; i < rounds; ++i) {
        long long startIns = counter.Now();
        long long start = ThreadNanoseconds();
        const bool saved = BareWrite(*save, params[i % 2]);
        bare.push_back((ThreadNanoseconds() - start) / 1e6);
        bareIns.push_back(static_cast<double>(counter.Now() - startIns));
        if (!saved) {
            fprintf(stderr, "qarn-save-bench: the module refused the save\n");
            return 1;
        }
    }

    // The host's whole path; a first write, not counted, leaves the state
    // that the next one names as its state before.
    Dispatcher dispatcher(module, lock);
    if (!FirstHostWrite(dispatcher, bodies[1])) {
        return 1;
    }
    std::vector<double> host, hostIns;
    for (int i = 0; i < rounds; ++i) {
        if (asExec) {
            ForgetKnownStates();
        }
        long long startIns = counter.Now();
        long long start = ThreadNanoseconds();
        const bool saved = HostWrite(dispatcher, bodies[i % 2]);
        host.push_back((ThreadNanoseconds() - start) / 1e6);
        hostIns.push_back(static_cast<double>(counter.Now() - startIns));
        if (!saved) {
            return 1;
        }
    }
    if (getenv("QARN_SAVE_BENCH_HEAP")) {
        struct mallinfo2 info = mallinfo2();
        fprintf(stderr, "heap in use %.1f MB\n", info.uordblks / 1e6);
        ForgetKnownStates();
        info = mallinfo2();
        fprintf(stderr, "heap in use without the known states %.1f MB\n", info.uordblks / 1e6);
    }
    const double bareMs = Median(bare);
    const double hostMs = Median(host);
    const double ratio = bareMs > 0 ? hostMs / bareMs : 0;
    printf("%d-rule save%s\n", rules, asExec ? ", the state before from the file (as exec)" : "");
    printf("  processor time: module's write %.1f ms, host total %.1f ms: ratio %.2f (goal <= %.1f) %s\n",
           bareMs, hostMs, ratio, kGoal, ratio <= kGoal ? "met" : "NOT met");
    if (counter.Now() >= 0) {
        const double bareM = Median(bareIns) / 1e6;
        const double hostM = Median(hostIns) / 1e6;
        const double insRatio = bareM > 0 ? hostM / bareM : 0;
        printf("  instructions:   module's write %.0f M, host total %.0f M: ratio %.2f (goal <= %.1f) %s\n",
               bareM, hostM, insRatio, kGoal, insRatio <= kGoal ? "met" : "NOT met");
    }
    return 0;
}
