// Benchmarks of the module on the device simulator: each method of the API
// table on the sample device, and the chroot rules and the share listing
// at growing sizes (as many distinct accounts as rules).
//
//   qarn-bench [GOOGLE BENCHMARK OPTIONS]   runs the benchmarks
//   qarn-bench once METHOD N                 one call on a fresh device of
//                                            size N (for callgrind and
//                                            /usr/bin/time); METHOD is load,
//                                            save or shares
//   qarn-bench prepare DIR N                 writes a device of size N to DIR
#include <benchmark/benchmark.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <string>
#include <unistd.h>

#include "module/table.h"
#include "platform/webapi.h"
#include "sim/sim.h"

// The benchmark stands in for the system logger: the module's log lines
// are dropped.
extern "C" void syslog(int, const char *, ...) {}

namespace {

const char kChrootApi[] = "QARN.Core.VizoVuvo.FTP.ChrootUser";
const char kSecurityApi[] = "QARN.Core.VizoVuvo.FTP.Security";

const APITableEntry *Row(const char *api, int version, const char *method)
{
    for (const APITableEntry *row = GetAPITable(); row->api; ++row) {
        if (strcmp(api, row->api) == 0 && version == row->version &&
            strcmp(method, row->method) == 0) {
            return row;
        }
    }
    fprintf(stderr, "qarn-bench: no row %s %d %s\n", api, version, method);
    exit(2);
}

// One request as the host makes it; false when the module did not answer
// exactly once.
__attribute__((noinline)) bool RunCall(const APITableEntry *row, const Json::Value &params,
                                       bool &success)
{
    QARN::APIRequest request(params);
    QARN::APIResponse response;
    {
        // As the hosts do: one request scope per call.
        qarnsim::RequestScope scope;
        row->handler(&request, &response);
    }
    success = response.IsSuccess();
    return response.AnswerCount() == 1;
}

// A fresh device root under /tmp; removed by the destructor.
class Device {
public:
    Device()
    {
        char pattern[] = "/tmp/qarn-bench-XXXXXX";
        char *made = mkdtemp(pattern);
        if (!made) {
            perror("qarn-bench: mkdtemp");
            exit(2);
        }
        top_ = made;
        Use(top_ + "/root");
    }
    ~Device()
    {
        std::string command = "rm -rf '" + top_ + "'";
        if (system(command.c_str()) != 0) {
            fprintf(stderr, "qarn-bench: cannot remove %s\n", top_.c_str());
        }
    }
    static void Use(const std::string &root)
    {
        setenv("QARN_ROOT", root.c_str(), 1);
        unsetenv("QARN_SIM_FAIL");
        unsetenv("QARN_SIM_JOURNAL");
        qarnsim::Reset();
        qarnsim::Root();
    }

private:
    std::string top_;
};

void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.good()) {
        fprintf(stderr, "qarn-bench: cannot write %s\n", path.c_str());
        exit(2);
    }
}

std::string UserName(int i)
{
    char name[32];
    snprintf(name, sizeof(name), "user%06d", i);
    return name;
}

// Adds `count` users, each with a chroot rule into the public share, to the
// device under `root`.
void AddUsersWithRules(const std::string &root, int count)
{
    std::string users = "admin:1024:101\nalice:1025:100\nguest:1026:100\n";
    std::string rules;
    for (int i = 0; i < count; ++i) {
        unsigned int uid = 10000 + static_cast<unsigned int>(i);
        users += UserName(i) + ":" + std::to_string(uid) + ":100\n";
        rules += "user:" + std::to_string(uid) + ":/public/docs\n";
    }
    WriteText(root + "/etc/users.conf", users);
    WriteText(root + "/etc/ftp_chroot.conf", rules);
}

// Adds `count` shares open to the user "ftp" to the device under `root`.
void AddShares(const std::string &root, int count)
{
    std::string shares = "public|/volume1/public|ftp=2,admin=2,alice=2,guest=1\n"
                         "homes|/volume1/homes|admin=2,alice=2\n";
    for (int i = 0; i < count; ++i) {
        shares += "share" + std::to_string(i) + "|/volume1/public|ftp=1,admin=2\n";
    }
    WriteText(root + "/etc/shares.conf", shares);
}

Json::Value SaveParams(int count)
{
    Json::Value rules(Json::arrayValue);
    for (int i = 0; i < count; ++i) {
        Json::Value rule(Json::objectValue);
        rule["name"] = UserName(i);
        rule["type"] = "user";
        rule["path"] = "/public/docs";
        rules.append(rule);
    }
    Json::Value params(Json::objectValue);
    params["rules"] = rules;
    return params;
}

Json::Value Params(const char *text)
{
    Json::Value params(Json::objectValue);
    Json::CharReaderBuilder builder;
    std::string error;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text, text + strlen(text), &params, &error)) {
        fprintf(stderr, "qarn-bench: bad parameters %s\n", text);
        exit(2);
    }
    return params;
}

void Measure(benchmark::State &state, const APITableEntry *row, const Json::Value &params)
{
    for (auto _ : state) {
        bool success = false;
        if (!RunCall(row, params, success) || !success) {
            state.SkipWithError("the call failed");
            return;
        }
    }
}

// Each method of the table on the sample device; the "set" requests change
// nothing after their first run, as a page that saves unchanged settings.
struct MethodCase {
    const char *label;
    const char *api;
    int version;
    const char *method;
    const char *params;
};

const MethodCase kMethods[] = {
    {"ftp_v1_get", "QARN.Core.VizoVuvo.FTP", 1, "get", "{}"},
    {"ftp_v1_set", "QARN.Core.VizoVuvo.FTP", 1, "set",
     R"({"enable_ftp":true,"enable_ftps":false,"timeout":600,"portnum":2121})"},
    {"ftp_v2_get", "QARN.Core.VizoVuvo.FTP", 2, "get", "{}"},
    {"ftp_v2_set", "QARN.Core.VizoVuvo.FTP", 2, "set",
     R"({"enable_ftp":true,"enable_ftps":false,"timeout":600,"portnum":2121})"},
    {"ftp_v3_get", "QARN.Core.VizoVuvo.FTP", 3, "get", "{}"},
    {"ftp_v3_set", "QARN.Core.VizoVuvo.FTP", 3, "set",
     R"({"enable_ftp":true,"enable_ftps":false,"timeout":600,"portnum":2121})"},
    {"security_get", kSecurityApi, 1, "get", "{}"},
    {"security_set", kSecurityApi, 1, "set",
     R"({"user_chroot":true,"anonymous":false,"anonymous_chroot":false})"},
    {"list_ftp_share", kSecurityApi, 1, "list_ftp_share", "{}"},
    {"chroot_load", kChrootApi, 2, "load", "{}"},
    {"chroot_save", kChrootApi, 2, "save",
     R"({"rules":[{"name":"alice","type":"user","path":"/public/docs"}]})"},
    {"sftp_get", "QARN.Core.VizoVuvo.FTP.SFTP", 1, "get", "{}"},
    {"sftp_set", "QARN.Core.VizoVuvo.FTP.SFTP", 1, "set", R"({"enable":true,"portnum":2222})"},
};

void BM_Method(benchmark::State &state, const MethodCase &method)
{
    Device device;
    Measure(state, Row(method.api, method.version, method.method), Params(method.params));
}

void BM_ChrootLoad(benchmark::State &state)
{
    Device device;
    AddUsersWithRules(qarnsim::Root(), static_cast<int>(state.range(0)));
    Measure(state, Row(kChrootApi, 2, "load"), Json::Value(Json::objectValue));
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Loads of one 10,000-rule set, 1, 2, 4 or 8 at once (threads of one
// process, as the HTTP host's workers): the real time each load takes.
// Reads that run truly in parallel take as long together as alone.
const int kParallelRules = 10000;

void BM_ChrootLoadParallel(benchmark::State &state)
{
    static std::unique_ptr<Device> device;
    if (state.thread_index() == 0) {
        device.reset(new Device());
        AddUsersWithRules(qarnsim::Root(), kParallelRules);
    }
    const APITableEntry *row = Row(kChrootApi, 2, "load");
    const Json::Value params(Json::objectValue);
    bool failed = false;
    // Every thread starts and ends its loop together with the others.
    for (auto _ : state) {
        bool success = false;
        if (!RunCall(row, params, success) || !success) {
            failed = true;
        }
    }
    if (failed) {
        state.SkipWithError("a load failed");
    }
    if (state.thread_index() == 0) {
        device.reset();
    }
}

void BM_ChrootSave(benchmark::State &state)
{
    Device device;
    AddUsersWithRules(qarnsim::Root(), static_cast<int>(state.range(0)));
    Measure(state, Row(kChrootApi, 2, "save"), SaveParams(static_cast<int>(state.range(0))));
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ListFtpShare(benchmark::State &state)
{
    Device device;
    AddShares(qarnsim::Root(), static_cast<int>(state.range(0)));
    Measure(state, Row(kSecurityApi, 1, "list_ftp_share"), Json::Value(Json::objectValue));
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

int Once(const std::string &method, int count)
{
    Device device;
    bool success = false;
    bool once = false;
    if (method == "load") {
        AddUsersWithRules(qarnsim::Root(), count);
        once = RunCall(Row(kChrootApi, 2, "load"), Json::Value(Json::objectValue), success);
    } else if (method == "save") {
        AddUsersWithRules(qarnsim::Root(), count);
        Json::Value params = SaveParams(count);
        once = RunCall(Row(kChrootApi, 2, "save"), params, success);
    } else if (method == "shares") {
        AddShares(qarnsim::Root(), count);
        once = RunCall(Row(kSecurityApi, 1, "list_ftp_share"), Json::Value(Json::objectValue),
                       success);
    } else {
        fprintf(stderr, "qarn-bench: once takes load, save or shares\n");
        return 2;
    }
    return once && success ? 0 : 1;
}

int Prepare(const std::string &directory, int count)
{
    Device::Use(directory);
    AddUsersWithRules(qarnsim::Root(), count);
    AddShares(qarnsim::Root(), count);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "once") == 0) {
        return Once(argv[2], atoi(argv[3]));
    }
    if (argc == 4 && strcmp(argv[1], "prepare") == 0) {
        return Prepare(argv[2], atoi(argv[3]));
    }
    for (const MethodCase &method : kMethods) {
        benchmark::RegisterBenchmark((std::string("Method/") + method.label).c_str(), BM_Method,
                                     method);
    }
    for (auto *series : {benchmark::RegisterBenchmark("ChrootLoad", BM_ChrootLoad),
                         benchmark::RegisterBenchmark("ChrootSave", BM_ChrootSave),
                         benchmark::RegisterBenchmark("ListFtpShare", BM_ListFtpShare)}) {
        series->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMillisecond)
            ->Complexity();
    }
    benchmark::RegisterBenchmark("ChrootLoadParallel/10000", BM_ChrootLoadParallel)
        ->ThreadRange(1, 8)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
