// The fuzz target: the first byte picks a row of the module's API table,
// the rest is the request's parameters as JSON. It aborts when the module
// answers other than exactly once. Every input runs on the same device
// root, a temporary directory created on first use and removed at exit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <json/reader.h>
#include <json/value.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "module/table.h"
#include "platform/webapi.h"
#include "sim/sim.h"

// The module's log lines are dropped.
extern "C" void syslog(int, const char *, ...) {}

namespace {

std::string &DeviceDirectory()
{
    static std::string directory;
    return directory;
}

void RemoveDevice()
{
    std::error_code ignored;
    std::filesystem::remove_all(DeviceDirectory(), ignored);
}

void UseDevice()
{
    static bool ready = false;
    if (ready) {
        return;
    }
    ready = true;
    char pattern[] = "/tmp/qarn-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("fuzz: mkdtemp");
        abort();
    }
    DeviceDirectory() = pattern;
    atexit(RemoveDevice);
    setenv("QARN_ROOT", (std::string(pattern) + "/root").c_str(), 1);
    unsetenv("QARN_SIM_FAIL");
    unsetenv("QARN_SIM_JOURNAL");
    qarnsim::Reset();
    if (qarnsim::Root().empty()) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    UseDevice();
    int rows = 0;
    while (GetAPITable()[rows].api) {
        ++rows;
    }
    const APITableEntry &row = GetAPITable()[data[0] % rows];

    Json::Value params;
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char *text = reinterpret_cast<const char *>(data + 1);
    std::string error;
    try {
        if (!reader->parse(text, text + size - 1, &params, &error) || !params.isObject()) {
            return 0;
        }
    } catch (const std::exception &) {
        return 0;
    }
    QARN::APIRequest request(params);
    QARN::APIResponse response;
    row.handler(&request, &response);
    if (response.AnswerCount() != 1) {
        fprintf(stderr, "fuzz: %s %d %s answered %d times\n", row.api, row.version, row.method,
                response.AnswerCount());
        abort();
    }
    return 0;
}
