// The built shared object as the device's web server sees it: its soname,
// its exported symbols, and the table it hands over.
#include <cstdio>
#include <dlfcn.h>
#include <set>

#include "host/loader.h"
#include "tests/support/device.h"

namespace {

// Runs the command through the shell and returns its standard output. A pipe that can't be opened
// gives "", and the exit status is dropped, so a command that fails shows up only as text the
// caller did not expect.
std::string Output(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        out.append(chunk, n);
    }
    pclose(pipe);
    return out;
}

TEST(ModuleBinary, ExportsExactlyTheTableAndTheEntryFunctions)
{
    std::string out = Output(std::string("nm -D --defined-only '") + QARN_MODULE_FILE +
                             "' | awk '{print $3}'");
    std::set<std::string> names;
    size_t start = 0;
    while (start < out.size()) {
        // The split relies on awk ending each line with a newline: end is then a real position,
        // and end + 1 starts the next name.
        size_t end = out.find('\n', start);
        names.insert(out.substr(start, end - start));
        start = end + 1;
    }
    const char *args = "PN4QARN10APIRequestEPNS_11APIResponseE";
    std::set<std::string> expected = {"GetAPITable", "gTable"};
    // Mangled names: the number is the length of the name behind it (FTPGet has 6 characters), and
    // args encodes the two pointer parameters that the handlers share.
    for (const char *entry :
         {"6FTPGet", "6FTPSet", "8FTPGetV2", "8FTPSetV2", "8FTPGetV3", "8FTPSetV3",
          "14FTPSecurityGet", "14FTPSecuritySet", "19FTPSecurityShareGet", "17FTPChrootUserLoad",
          "17FTPChrootUserSave", "7SFTPGet", "7SFTPSet"}) {
        expected.insert(std::string("_Z") + entry + args);
    }
    // Comparing whole sets catches a missing export as well as an extra one.
    EXPECT_EQ(names, expected);
}

TEST(ModuleBinary, CarriesItsOwnFileNameAsSoname)
{
    std::string out = Output(std::string("readelf -d '") + QARN_MODULE_FILE + "'");
    EXPECT_NE(out.find("Library soname: [QARN.Core.VizoVuvo.FTP.so]"), std::string::npos) << out;
}

TEST(ModuleBinary, HandsTheHostItsTableThroughGetAPITable)
{
    LoadedModule module;
    std::string error;
    ASSERT_TRUE(module.Open(QARN_MODULE_FILE, error)) << error;
    int rows = 0;
    // The table has no length; a row with a null api ends it.
    for (const HostTableRow *row = module.Table(); row->api; ++row) {
        ++rows;
    }
    EXPECT_EQ(rows, 13);
    const HostTableRow *row = module.Find("QARN.Core.VizoVuvo.FTP.Security", 1, "list_ftp_share",
                                          error);
    // Stops here on a missing row, because the next line reads through the pointer.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(FunctionName(reinterpret_cast<const void *>(row->handler)), "FTPSecurityShareGet");
}

}  // namespace
