// Every row of live mode's mapping tables: the stored setting reaches the
// daemon's generated arguments (pure-ftpd), login database or sshd_config
// as sshd itself reads it (`sshd -T`), and a client sees it where it can.
#include <map>
#include <memory>

#include "tests/support/live_fixture.h"

namespace {

using namespace livetest;

// A file that can't be opened gives an empty list instead of an error, so the helpers below report
// "(absent)" or "(no login)" for it. A line longer than 4095 bytes comes back as several entries,
// because fgets fills the buffer piece by piece.
std::vector<std::string> LinesOf(const std::string &path)
{
    std::vector<std::string> lines;
    FILE *in = fopen(path.c_str(), "r");
    char line[4096];
    while (in && fgets(line, sizeof(line), in)) {
        line[strcspn(line, "\n")] = '\0';
        lines.push_back(line);
    }
    if (in) {
        fclose(in);
    }
    return lines;
}

// Shared by the FTP and SFTP tests: helpers that edit a store or send a settings request, then
// read back what was generated under root. The readers open their file anew on each call, so they
// show the state after the latest request and nothing needs resetting between two starts.
class LiveMapping : public LiveTest {
protected:
    // Seeds the root without starting anything, so stores can be edited
    // before the daemon's first start.
    void Seed() { SetFtp(R"({"enable_ftp":false,"enable_ftps":false})"); }

    // Sets key="value" lines of a key-value store.
    void SetKeys(const std::string &devicePath,
                 const std::vector<std::pair<std::string, std::string>> &keys)
    {
        std::string text;
        std::vector<std::string> lines = LinesOf(root + devicePath);
        for (const auto &key : keys) {
            bool found = false;
            for (std::string &line : lines) {
                // Including the "=" in the comparison keeps a key from matching a longer one that
                // begins with it. The loop doesn't stop at the first hit, so a key stored twice
                // gets the new value in both places.
                if (line.compare(0, key.first.size() + 1, key.first + "=") == 0) {
                    line = key.first + "=\"" + key.second + "\"";
                    found = true;
                }
            }
            // A key the store doesn't have yet is appended, so a row may name a setting that the
            // seeded file leaves out.
            if (!found) {
                lines.push_back(key.first + "=\"" + key.second + "\"");
            }
        }
        for (const std::string &line : lines) {
            text += line + "\n";
        }
        // The whole file is written back, with the lines that were not named unchanged and in
        // their old order.
        WriteStore(devicePath, text);
    }

    // Starts FTP on a free port with `params` added to the FTP request.
    void StartFtp(const std::string &params = "", bool plain = true, bool tls = false)
    {
        // Each start takes a new port and leaves it in ftpPort, which the tests then use to
        // connect. A test may call this several times, and must read ftpPort after the latest
        // call.
        ftpPort = FreePorts(1);
        // `params` is a bare list of JSON members without braces: "timeout":61 ends up as
        // {"enable_ftp":true,"enable_ftps":false,"portnum":N,"timeout":61}. Empty params must add
        // no comma, or the JSON would be invalid.
        SetFtp(std::string(R"({"enable_ftp":)") + (plain ? "true" : "false") +
               R"(,"enable_ftps":)" + (tls ? "true" : "false") +
               R"(,"portnum":)" + PortJson(ftpPort) + (params.empty() ? "" : "," + params) +
               "}");
    }

    // The file holds one argument per line, so a flag and its value are neighbouring entries.
    std::vector<std::string> Args() { return LinesOf(root + "/live/ftpd/pure-ftpd.args"); }

    // The value after `flag` in the arguments; "(absent)" without the flag.
    std::string Option(const std::string &flag)
    {
        std::vector<std::string> args = Args();
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == flag) {
                // A flag that stands last, or is followed by something starting with "-", counts
                // as having no value and gives "". With -E, -p, 55536:55899 in the file,
                // Option("-E") is "" and Option("-p") is "55536:55899". This is how the rows tell
                // a bare switch from an absent one.
                return i + 1 < args.size() && args[i + 1][0] != '-' ? args[i + 1] : "";
            }
        }
        return "(absent)";
    }

    // The login database's fields of each login.
    std::map<std::string, std::vector<std::string>> Logins()
    {
        std::map<std::string, std::vector<std::string>> logins;
        for (const std::string &line : LinesOf(root + "/live/ftpd/logins.passwd")) {
            std::vector<std::string> fields;
            size_t start = 0;
            // The test is <= and not < so that a trailing empty field is kept: "a:b:" gives "a",
            // "b" and "". An empty line still gives one empty field, which keeps fields[0] below
            // valid. The rate test relies on empty fields holding their place.
            while (start <= line.size()) {
                size_t end = line.find(':', start);
                end = end == std::string::npos ? line.size() : end;
                fields.push_back(line.substr(start, end - start));
                start = end + 1;
            }
            logins[fields[0]] = fields;
        }
        return logins;
    }
    std::string Home(const std::string &name)
    {
        auto logins = Logins();
        // Index 5 is the home folder in pure-ftpd's colon-separated login format. The count comes
        // first because [] on a missing name would insert an empty vector, and reading its sixth
        // element would be out of bounds.
        return logins.count(name) ? logins[name][5] : "(no login)";
    }

    // Stays 0 until StartFtp has run, so a test that connects has to start FTP first.
    int ftpPort = 0;
};

// One row is one test. Only the flags listed in `options` are compared, so a row says nothing
// about the other arguments.
struct FtpRow {
    const char *name;
    const char *ftp;       // added to the FTP request
    const char *security;  // a Security request first, when not empty
    std::vector<std::pair<std::string, std::string>> store;  // /etc/ftp.conf keys
    std::vector<std::pair<std::string, std::string>> options;  // flag, value or "(absent)"
};

// An empty string in the last column means the flag is present without a value. The idle time
// shows the rounding: 61 seconds is more than one minute, so -I gets 2. The three anonymous rows
// differ in -M, which lets anonymous users make folders, and -i, which stops their uploads. A
// read-only share needs -i, a writable one -M.
const FtpRow kFtpRows[] = {
    {"DefaultPassiveRange", "", "", {}, {{"-p", "55536:55899"}}},
    {"CustomPassiveRange", R"("custom_port_range":true,"custom_port":"40000:40010")", "", {},
     {{"-p", "40000:40010"}}},
    {"ExternalAddress", R"("use_ext_ip":true,"ext_ip":"192.0.2.7")", "", {},
     {{"-P", "192.0.2.7"}}},
    {"ExternalAddressSwitchedOff", R"("use_ext_ip":false,"ext_ip":"192.0.2.7")", "", {},
     {{"-P", "(absent)"}}},
    {"IdleTimeRoundedUpToMinutes", R"("timeout":61)", "", {}, {{"-I", "2"}}},
    {"ConnectionsPerAddress", R"("max_conn_per_ip":3)", "", {}, {{"-C", "3"}}},
    {"NoLimitPerAddress", R"("max_conn_per_ip":0)", "", {}, {{"-C", "(absent)"}}},
    {"MaxClients", "", "", {{"max_clients", "7"}}, {{"-c", "7"}}},
    {"AnonymousRates", R"("enable_flow_ctrl":true,"maxuploadrate":100,"maxdownloadrate":200)",
     "", {}, {{"-t", "100:200"}}},
    {"RatesSwitchedOff", R"("enable_flow_ctrl":false,"maxuploadrate":100)", "", {},
     {{"-t", "(absent)"}}},
    {"Fxp", R"("enable_fxp":true)", "", {}, {{"-w", ""}}},
    {"NoFxp", R"("enable_fxp":false)", "", {}, {{"-w", "(absent)"}}},
    {"AnonymousOff", "", "", {}, {{"-E", ""}, {"-M", "(absent)"}, {"-i", "(absent)"}}},
    {"AnonymousOnTheVolume", "", R"({"anonymous":true})", {},
     {{"-E", "(absent)"}, {"-M", ""}, {"-i", "(absent)"}}},
    {"AnonymousInAReadOnlyShare", "",
     R"({"anonymous":true,"anonymous_chroot":true,"anonymous_chroot_share":"photo"})", {},
     {{"-E", "(absent)"}, {"-M", "(absent)"}, {"-i", ""}}},
    {"AnonymousInAReadWriteShare", "",
     R"({"anonymous":true,"anonymous_chroot":true,"anonymous_chroot_share":"public"})", {},
     {{"-M", ""}, {"-i", "(absent)"}}},
    {"UmaskOn", "", R"({"enable_umask":true})", {}, {{"-U", "133:022"}}},
    {"UmaskOff", "", R"({"enable_umask":false})", {}, {{"-U", "111:000"}}},
    {"NeverRoot", "", "", {}, {{"-u", "1"}}},
};

class LiveFtpMapping : public LiveMapping, public ::testing::WithParamInterface<FtpRow> {};

TEST_P(LiveFtpMapping, SettingReachesTheDaemonsArguments)
{
    const FtpRow &row = GetParam();
    // The order matters: seeding creates the stores, the key edit and the Security request change
    // them, and only then does StartFtp bring the daemon up with all of it in place.
    Seed();
    if (!row.store.empty()) {
        SetKeys("/etc/ftp.conf", row.store);
    }
    if (*row.security) {
        Set(kSecurityApi, 1, row.security);
    }
    StartFtp(row.ftp);
    // Checked for every row. As the port is new for this start, a match also shows that the
    // arguments read are from this start.
    EXPECT_EQ(Option("-S"), "127.0.0.1," + std::to_string(ftpPort));
    for (const auto &option : row.options) {
        EXPECT_EQ(Option(option.first), option.second) << option.first;
    }
}

// The row's name becomes the test's suffix. GoogleTest accepts only unique names there, made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, LiveFtpMapping, ::testing::ValuesIn(kFtpRows),
                         [](const ::testing::TestParamInfo<FtpRow> &info) {
                             return info.param.name;
                         });

// Which services run decides the TLS option, and a client sees it.
TEST_F(LiveMapping, FtpServicesChooseTheTlsMode)
{
    struct Mode {
        bool plain, tls;
        const char *option;
    };
    // --ssl-reqd makes curl fail when the server offers no TLS, where it could otherwise go on in
    // plain text. -k skips the certificate check, so the result depends on the TLS mode and not on
    // who signed the certificate.
    const std::vector<std::string> tls = {"--ssl-reqd", "-k"};
    for (const Mode &mode : {Mode{true, false, "0"}, Mode{true, true, "1"}, Mode{false, true, "2"}}) {
        StartFtp("", mode.plain, mode.tls);
        EXPECT_EQ(Option("-Y"), mode.option);
        // -2 takes certificate and key as one argument joined by a comma, and must be gone when
        // FTPS is off.
        EXPECT_EQ(Option("-2"), mode.tls ? root + "/live/ftpd/tls.crt," + root + "/live/ftpd/tls.key"
                                         : "(absent)");
        // Each mode is tried by a client that insists on TLS and by one that uses none. In mode 1
        // both listings must work; in modes 0 and 2 exactly one does.
        EXPECT_EQ(List(Ftp(ftpPort), kAlice, tls).status == 0, mode.tls) << mode.option;
        EXPECT_EQ(List(Ftp(ftpPort), kAlice).status == 0, mode.plain) << mode.option;
    }
}

// pure-ftpd lets in at most half the passive range's ports at once; the
// answer of the FTP settings write warns when that is below the client
// limit (256 on the sample device), with the number the daemon holds to.
TEST_F(LiveMapping, AWriteWarnsWhenThePassiveRangeCapsTheClients)
{
    Seed();
    int port = FreePorts(1);
    struct Row {
        const char *range;
        bool warned;  // and the 41st client refused
    };
    // The first range has 80 ports, and half of that, 40, is below the limit of 256, so it warns.
    // The second has 512 ports, and half is exactly 256, which is not below the limit, so it
    // doesn't.
    const Row rows[] = {{"30000:30079", true}, {"30000:30511", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.range);
        // Called through Exec because the answer's text is what is tested. max_conn_per_ip is 0
        // because all the sessions below come from this one test, and a limit per address could
        // refuse them before the passive range does.
        Outcome run = Exec(kFtpApi, 3, "set",
                           R"({"enable_ftp":true,"enable_ftps":false,"max_conn_per_ip":0,"portnum":)" +
                               PortJson(port) + R"(,"custom_port_range":true,"custom_port":")" +
                               row.range + "\"}");
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(Contains(run.output, "\"warnings\":[{"), row.warned) << run.output;
        if (row.warned) {
            for (const char *member :
                 {"\"clients_allowed\":40", "\"client_limit\":256", "\"passive_ports\":80",
                  "\"id\":\"ftp_clients_capped_by_passive_range\""}) {
                EXPECT_TRUE(Contains(run.output, member)) << member << ": " << run.output;
            }
        }
        // Forty clients greeted and held; the daemon's answer to the next one.
        std::vector<std::unique_ptr<FtpSession>> held;
        // The sessions are kept in `held` so that all forty still exist when the next one
        // connects. Waiting for each 220 greeting makes sure that session was let in before the
        // next is opened. The vector belongs to one row, so the next row starts with none.
        for (int n = 0; n < 40; ++n) {
            held.push_back(std::make_unique<FtpSession>(port));
            ASSERT_TRUE(Contains(held.back()->Reply(), "220 ")) << n;
        }
        FtpSession next(port);
        std::string reply = next.Reply();
        EXPECT_EQ(Contains(reply, "421 40 users"), row.warned) << reply;
        EXPECT_EQ(Contains(reply, "220 "), !row.warned) << reply;
    }
}

TEST_F(LiveMapping, WelcomeBannerIsShownAtConnection)
{
    Seed();
    SetKeys("/etc/ftp.conf", {{"welcome_banner", "Hello from the banner test"}});
    StartFtp();
    // Two halves of the same mapping: -F must name the generated banner file, and the text from
    // the store must be in the first reply a client gets.
    EXPECT_EQ(Option("-F"), root + "/live/ftpd/banner");
    FtpSession session(ftpPort);
    EXPECT_TRUE(Contains(session.Reply(), "Hello from the banner test"));
}

TEST_F(LiveMapping, RateLimitsAreEachLoginsOwn)
{
    StartFtp(R"("enable_flow_ctrl":true,"maxuploadrate":100,"maxdownloadrate":200)");
    auto logins = Logins();
    // Stops the test here if alice is missing, since indexing her fields below would then read an
    // empty vector.
    ASSERT_TRUE(logins.count("alice"));
    // Fields 6 and 7 are the upload and download rates in bytes per second, while the request uses
    // units of 1024 bytes: 100 * 1024 = 102400 and 200 * 1024 = 204800.
    EXPECT_EQ(logins["alice"][6], "102400");
    EXPECT_EQ(logins["alice"][7], "204800");
    // The same numbers are sent again with the switch off. The fields must become empty, which
    // shows that the switch decides and not the stored rates.
    StartFtp(R"("enable_flow_ctrl":false,"maxuploadrate":100,"maxdownloadrate":200)");
    logins = Logins();
    EXPECT_EQ(logins["alice"][6], "");
    EXPECT_EQ(logins["alice"][7], "");
}

// A user's rule comes before its group's; without a rule, user chroot
// confines to the home, else the volume with the home as start.
TEST_F(LiveMapping, ChrootRulesUserChrootAndMissingFolders)
{
    Seed();
    // The folder exists while the rule is saved and is removed before FTP starts, so the login
    // database is built from a rule whose target has gone.
    ASSERT_EQ(mkdir((root + "/volume1/public/gone").c_str(), 0755), 0);
    Outcome saved = Exec(kChrootApi, 2, "save", R"({"rules":[
        {"name":"users","type":"group","path":"/photo"},
        {"name":"alice","type":"user","path":"/public"},
        {"name":"admin","type":"user","path":"/public/gone"}]})");
    ASSERT_EQ(saved.status, 0) << saved.output;
    ASSERT_EQ(rmdir((root + "/volume1/public/gone").c_str()), 0);
    StartFtp();
    // In pure-ftpd's home field "/./" marks the chroot: the part before it is the client's root,
    // the part after it the starting folder. Alice's own rule wins over the one for users, while
    // guest has no rule of its own and gets the group's.
    EXPECT_EQ(Home("alice"), root + "/volume1/public/./");
    EXPECT_EQ(Home("guest"), root + "/volume1/photo/./");
    EXPECT_EQ(Home("admin"), "(no login)") << "a missing rule folder must lock the login out";

    // From here on StartFtp is not called again, so the checks below also need the settings writes
    // themselves to bring the login database up to date.
    Exec(kChrootApi, 2, "save", R"({"rules":[]})");
    Set(kSecurityApi, 1, R"({"user_chroot":true})");
    EXPECT_EQ(Home("alice"), root + "/volume1/homes/alice/./");
    EXPECT_EQ(Home("guest"), root + "/volume1/homes/guest/./") << "the home is made";
    Set(kSecurityApi, 1, R"({"user_chroot":false})");
    // Without user chroot the marker moves up: the client's root is the volume, and the session
    // starts in homes/alice.
    EXPECT_EQ(Home("alice"), root + "/volume1/./homes/alice");
}

// The umask switch shapes new files and folders under the shares' default
// ACLs as the README's row says.
TEST_F(LiveMapping, UmaskGivesTheModesOfNewFilesAndFolders)
{
    struct Mode {
        const char *umask;
        mode_t file, folder;
    };
    // The modes follow from the -U values in the table above. With 133:022, files get 0666 without
    // 0133, which is 0644, and folders 0777 without 022, which is 0755. With 111:000 the results
    // are 0666 and 0777.
    for (const Mode &mode : {Mode{"true", 0644, 0755}, Mode{"false", 0666, 0777}}) {
        Seed();
        Set(kSecurityApi, 1, std::string(R"({"enable_umask":)") + mode.umask + "}");
        StartFtp();
        // Each mode has its own folder name, because a folder left by the first pass would keep
        // its old mode and the second pass would test nothing.
        std::string name = std::string("umask-") + mode.umask;
        std::string source = dir + "/" + name + ".txt";
        ASSERT_EQ(system(("echo text >" + source).c_str()), 0);
        // %2F is an encoded slash that makes the path start at the login's root instead of its
        // home. --ftp-create-dirs has curl create the folder over FTP, so the daemon sets the
        // folder's mode as well as the file's.
        Outcome upload = Curl({"--user", kAlice, "--ftp-create-dirs", "-T", source,
                               Ftp(ftpPort, "/%2Fpublic/" + name + "/file.txt")});
        ASSERT_EQ(upload.status, 0) << upload.output;
        struct stat file;
        struct stat folder;
        ASSERT_EQ(stat((root + "/volume1/public/" + name + "/file.txt").c_str(), &file), 0);
        ASSERT_EQ(stat((root + "/volume1/public/" + name).c_str(), &folder), 0);
        // 07777 drops the file type bits but keeps setuid, setgid and sticky, so an unexpected one
        // of those fails the comparison too.
        EXPECT_EQ(file.st_mode & 07777, mode.file) << mode.umask;
        EXPECT_EQ(folder.st_mode & 07777, mode.folder) << mode.umask;
    }
}

// Downloads `path` in transfer type `type` ("A" or "I") over a control
// connection of the test's own, byte for byte (clients such as curl undo
// the ASCII conversion on their side).
std::string Retrieve(int port, const std::string &login, const std::string &password,
                     const std::string &type, const std::string &path)
{
    FtpSession session(port);
    // Failures come back as text in place of the data, so the caller's comparison fails and prints
    // the reason.
    if (!session.Login(login, password)) {
        return "(no login)";
    }
    session.Send("TYPE " + type);
    // This reply has to be read even though it isn't used; otherwise the read after EPSV would get
    // the answer to TYPE.
    session.Reply();
    session.Send("EPSV");
    std::string reply = session.Reply();
    size_t mark = reply.find("(|||");
    if (mark == std::string::npos) {
        return "(no passive port) " + reply;
    }
    // The EPSV answer holds the port as (|||50000|). Adding 4 skips "(|||", and atoi stops at the
    // closing bar.
    int dataPort = atoi(reply.c_str() + mark + 4);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A silent server ends the download after five seconds without data: recv then returns -1, the
    // loop stops, and what has arrived so far is returned.
    struct timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(dataPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string data;
    // The data connection is opened before RETR is sent. The end of the file is recognised by the
    // server closing that connection, so the replies to RETR are not read.
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0) {
        session.Send("RETR " + path);
        char chunk[4096];
        ssize_t n;
        while ((n = recv(fd, chunk, sizeof(chunk), 0)) > 0) {
            data.append(chunk, static_cast<size_t>(n));
        }
    }
    close(fd);
    return data;
}

// pure-ftpd cannot switch ASCII conversion: TYPE A downloads get CRLF line
// ends whatever the switch says, binary ones the bytes as stored.
TEST_F(LiveMapping, AsciiDownloadsConvertLineEndsEitherWay)
{
    // Seeding comes first because the file below is written straight into the volume it sets up.
    Seed();
    FILE *out = fopen((root + "/volume1/public/lines.txt").c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs("one\ntwo\n", out);
    fclose(out);
    for (const char *ascii : {"true", "false"}) {
        StartFtp(std::string(R"("enable_ascii":)") + ascii);
        // The stored 8 bytes become 10, one carriage return for each of the two lines. The binary
        // download below is the counter-check that the file itself is unchanged.
        EXPECT_EQ(Retrieve(ftpPort, "alice", "alice-live", "A", "/public/lines.txt"),
                  "one\r\ntwo\r\n")
            << ascii;
        EXPECT_EQ(Retrieve(ftpPort, "alice", "alice-live", "I", "/public/lines.txt"),
                  "one\ntwo\n")
            << ascii;
    }
}

struct SftpRow {
    const char *keyType;
    // The trailing space is part of the value: it ends the key type's name in the output, and the
    // strcmp below compares against strings that have it too.
    const char *scanned;  // the key's name as ssh-keyscan prints it
};

class LiveSftpMapping : public LiveMapping, public ::testing::WithParamInterface<SftpRow> {};

// The generated sshd_config as sshd reads it, in the daemon's namespace.
TEST_P(LiveSftpMapping, StoreReachesSshdAsItReadsIt)
{
    const SftpRow &row = GetParam();
    Seed();
    // Written before SFTP is enabled, so the first start already uses these values. The one
    // idle_timeout must show up in two sshd settings, the timeout for unused connections and the
    // one for session channels.
    SetKeys("/etc/sftp.conf",
            {{"max_sessions", "4"}, {"idle_timeout", "90"}, {"host_key_type", row.keyType}});
    int port = FreePorts(1);
    Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(port) + "}");
    // The process ID is needed to enter the daemon's mount namespace with nsenter, so that sshd -T
    // finds the files the daemon itself sees.
    int daemon = DaemonPid("sftp");
    ASSERT_GT(daemon, 0);
    Outcome read = RunProgram({"/usr/bin/nsenter", "-t", std::to_string(daemon), "-m", "--",
                               "/usr/sbin/sshd", "-T", "-f", root + "/live/sftp/sshd_config"},
                              {});
    ASSERT_EQ(read.status, 0) << read.output;
    for (const std::string &line : std::vector<std::string>{"port " + std::to_string(port), "listenaddress 127.0.0.1:" + std::to_string(port),
          "maxsessions 4", "unusedconnectiontimeout 90",
          "hostkey " + root + "/live/sftp/ssh_host_" + row.keyType + "_key",
          std::string("permitrootlogin no"), std::string("forcecommand internal-sftp"),
          std::string("allowtcpforwarding no"), std::string("permittty no")}) {
        // The newlines on both sides force a whole-line match, so "port 2200" isn't found in "port
        // 22001". The one put before the output lets its first line match as well.
        EXPECT_TRUE(Contains("\n" + read.output, "\n" + line + "\n")) << line << "\n"
                                                                      << read.output;
    }
    // Every session channel of this sshd ("session:subsystem:sftp", ...).
    EXPECT_TRUE(Contains(read.output, "\nchanneltimeout session:*=90s\n")) << read.output;

    // Asks the running daemon over the network, which the sshd -T check can't do: that one only
    // reads the config file.
    Outcome scanned = RunProgram({"/usr/bin/ssh-keyscan", "-T", "5", "-p", std::to_string(port),
                                  "127.0.0.1"},
                                 {});
    EXPECT_TRUE(Contains(scanned.output, row.scanned)) << scanned.output;
    for (const char *other : {"ssh-ed25519 ", "ssh-rsa ", "ecdsa-sha2-nistp256 "}) {
        // Skips the row's own key type; the other two must not be offered, so the configured host
        // key is the only one of the three.
        if (strcmp(other, row.scanned) != 0) {
            EXPECT_FALSE(Contains(scanned.output, other)) << scanned.output;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, LiveSftpMapping,
                         ::testing::Values(SftpRow{"ed25519", "ssh-ed25519 "},
                                           SftpRow{"rsa", "ssh-rsa "},
                                           SftpRow{"ecdsa", "ecdsa-sha2-nistp256 "}),
                         [](const ::testing::TestParamInfo<SftpRow> &info) {
                             return std::string(info.param.keyType);
                         });

}  // namespace
