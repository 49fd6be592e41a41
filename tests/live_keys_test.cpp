// SFTP key and certificate logins with the real OpenSSH client against the
// live sshd: keys of each type log in and transfer, a key of another
// account is refused, a removed key ends its own sessions only, an added
// one logs in at once, password logins can be turned off, and user
// certificates follow their authority, principal, validity and revocation.
#include <dirent.h>
#include <fstream>
#include <json/reader.h>
#include <json/value.h>
#include <memory>

#include "host/keys.h"
#include "live/rights.h"
#include "sim/daemon_records.h"
#include "tests/support/live_fixture.h"

namespace livetest {
namespace {

// Drives a running SFTP daemon with real OpenSSH clients while changing keys, password switches
// and revocations through host calls made in the test process. A test first calls StartSftp, which
// fixes the port and points those calls at the daemon's root. It then creates keys, registers
// them, and judges logins by the client's exit status and by records read from the activity log.
// Sessions that must stay open across a change are fed from a named pipe, so a later request shows
// whether they survived. The log accumulates during a test, so record numbers count the account's
// earlier successful logins too.
class LiveKeysTest : public LiveTest {
protected:
    // Has to run before any helper that connects or any key call. A failed assertion here returns
    // from this helper alone, not from the calling test.
    void StartSftp()
    {
        sftpPort = FreePorts(1);
        Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(sftpPort) + "}");
        ASSERT_GT(DaemonPid("sftp"), 0);
        // The host's calls made in this process, on this root, live.
        setenv("QARN_ROOT", root.c_str(), 1);
        setenv("QARN_SIM_LIVE", "1", 1);
        qarnsim::Reset();
    }
    // The environment belongs to the whole process, so live mode is switched off here before the
    // next test in this binary can inherit it.
    void TearDown() override
    {
        unsetenv("QARN_SIM_LIVE");
        LiveTest::TearDown();
    }

    // Returns the path of the private key; ssh-keygen writes the public half beside it as path +
    // ".pub". Each name may be used once per test, because ssh-keygen asks before it overwrites an
    // existing file.
    std::string NewKey(const std::string &name, const std::vector<std::string> &type)
    {
        std::string file = dir + "/" + name;
        std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-N", "", "-C", name, "-f",
                                         file};
        argv.insert(argv.end(), type.begin(), type.end());
        Outcome made = RunProgram(argv, {});
        EXPECT_EQ(made.status, 0) << made.output;
        return file;
    }
    // Reads the bytes unchanged, line ends included. A file that cannot be opened gives an empty
    // string, so a comparison fails rather than the read.
    static std::string Text(const std::string &path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Returns a copy of the answer's "data" member, which outlives the parsed document. An answer
    // without that member gives a null value, whose further lookups give null in turn.
    static Json::Value Data(const KeysResult &result)
    {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        std::string errors;
        reader->parse(result.answer.data(), result.answer.data() + result.answer.size(), &value,
                      &errors);
        return value["data"];
    }
    // Takes the private key's path but sends the public half. The fingerprint it returns is the
    // handle that RemoveAccountKey expects and the value that login records carry.
    std::string AddKey(const std::string &login, const std::string &keyFile)
    {
        Json::Value params(Json::objectValue);
        params["key"] = Text(keyFile + ".pub");
        KeysResult added = AddAccountKey(login, params, nullptr);
        EXPECT_EQ(added.hostCode, 0) << added.message;
        return Data(added)["fingerprint"].asString();
    }

    // Builds the command without running it, so that KeyLogin can run it to its end and Hold can
    // keep it open. IdentitiesOnly stops an agent's keys from being offered in place of the one
    // under test, and setsid leaves ssh no terminal to prompt on. A certificate named keyFile +
    // "-cert.pub" is picked up by ssh on its own. With "-" as the batch, commands come from
    // standard input.
    std::vector<std::string> SftpWithKey(const std::string &login, const std::string &keyFile,
                                         const std::string &batch)
    {
        return {"/usr/bin/setsid", "-w", "/usr/bin/sftp", "-F", "/dev/null", "-i", keyFile,
                "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
                "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                "PasswordAuthentication=no", "-b", batch, "-P", std::to_string(sftpPort),
                login + "@127.0.0.1"};
    }
    std::string Batch(const std::string &name, const std::string &commands)
    {
        std::string batch = dir + "/batch-" + name;
        // The temporary stream is closed at the end of this statement, so the commands are on disk
        // before a client opens the file. A repeated name replaces the earlier batch.
        std::ofstream(batch) << commands;
        return batch;
    }
    // One listing with the key; the exit status.
    int KeyLogin(const std::string &login, const std::string &keyFile)
    {
        // A batch aborts with a nonzero status when a command fails, so 0 means that both the
        // login and the listing worked.
        return RunProgram(SftpWithKey(login, keyFile, Batch("ls", "ls /\n")), {}, 30).status;
    }
    int PasswordLogin(const std::string &login, const std::string &password)
    {
        return PasswordAttempt(login, password).status;
    }
    // Returns the output as well as the status, for tests that check which methods the server
    // still offers.
    Outcome PasswordAttempt(const std::string &login, const std::string &password)
    {
        std::string askpass = dir + "/askpass";
        // The password is put between single quotes in the script, so it must not contain one.
        // printf with %s prints backslashes and percent signs in it literally.
        std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' '" << password << "'\n";
        chmod(askpass.c_str(), 0700);
        // BatchMode=no has to stand before -b: sftp adds its own BatchMode=yes for a batch, and
        // ssh keeps the first value it is given, which would rule out the askpass script. Public
        // keys are turned off so that success can only come from the password. One prompt keeps a
        // wrong password from being tried again within the same connection.
        return RunProgram({"/usr/bin/setsid", "-w", "/usr/bin/sftp", "-F", "/dev/null", "-o",
                           "BatchMode=no", "-o", "StrictHostKeyChecking=no", "-o",
                           "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no",
                           "-o", "NumberOfPasswordPrompts=1", "-b", Batch("pw", "ls /\n"), "-P",
                           std::to_string(sftpPort), login + "@127.0.0.1"},
                          {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force"}, 30);
    }
    // The activity log's login records of `login` that succeeded.
    std::vector<Json::Value> Logins(const std::string &login, const char *result = "ok",
                                    const char *protocol = "sftp")
    {
        // Records are collected in log order, which is what lets WaitLogin speak of the n-th one.
        // Passing another result, such as "refused", selects those records instead of the
        // successful ones.
        std::vector<Json::Value> found;
        std::ifstream in(root + "/log/activity.log");
        std::string line;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        while (std::getline(in, line)) {
            Json::Value value;
            std::string errors;
            // A line that does not parse is skipped; the log may be read while its last line is
            // still being written, and the next poll sees that line whole.
            if (reader->parse(line.data(), line.data() + line.size(), &value, &errors) &&
                value["action"] == "login" && value["result"] == result &&
                value["login"] == login && value["protocol"] == protocol) {
                found.push_back(value);
            }
        }
        return found;
    }
    // Waits (bounded) for the n-th login record of `login`.
    Json::Value WaitLogin(const std::string &login, size_t n)
    {
        // Polls for about 5 seconds (100 times 50 ms), since the record reaches the log some time
        // after the client has logged in. n starts at 1 and counts from the beginning of the
        // test's log.
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::vector<Json::Value> found = Logins(login);
            if (found.size() >= n) {
                return found[n - 1];
            }
            usleep(50000);
        }
        // The null value marks a timeout; callers that must not go on without the record check
        // isObject().
        return Json::Value();
    }

    // An SFTP client logged in with a key whose batch comes from a pipe:
    // its session stays open until Finish() sends one listing and ends the
    // input. Whatever runs of it is killed with it.
    struct HeldSession {
        // -1 means no process. The destructor's test for pid > 0 matters, because kill(-1, ...)
        // would signal every process the test is permitted to signal.
        pid_t pid = -1;
        int writer = -1;
        HeldSession() = default;
        // A copy would close the same descriptor and kill the same process a second time, so the
        // owner is passed by reference.
        HeldSession(const HeldSession &) = delete;
        HeldSession &operator=(const HeldSession &) = delete;
        // Also covers a test that leaves early on a failed assertion. The waitpid after the kill
        // reaps the child, so no zombie is left.
        ~HeldSession()
        {
            if (writer >= 0) {
                close(writer);
            }
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    };
    void Hold(HeldSession &held, const std::string &login, const std::string &keyFile,
              const std::string &name)
    {
        // "-" makes sftp read its batch from standard input, which HoldClient connects to the
        // pipe.
        HoldClient(held, SftpWithKey(login, keyFile, "-"), {}, name);
    }
    // The same, logged in with a password.
    void HoldWithPassword(HeldSession &held, const std::string &login,
                          const std::string &password, const std::string &name)
    {
        // The script is named after the session, so a later PasswordAttempt, which writes plain
        // "askpass", cannot replace it while this client is still starting.
        std::string askpass = dir + "/askpass-" + name;
        std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' '" << password << "'\n";
        chmod(askpass.c_str(), 0700);
        HoldClient(held,
                   {"/usr/bin/setsid", "-w", "/usr/bin/sftp", "-F", "/dev/null", "-o",
                    "BatchMode=no", "-o", "StrictHostKeyChecking=no", "-o",
                    "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no", "-o",
                    "NumberOfPasswordPrompts=1", "-b", "-", "-P", std::to_string(sftpPort),
                    login + "@127.0.0.1"},
                   {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force"}, name);
    }
    // Returns once the client's input is connected, which is before it has logged in; callers wait
    // for the login separately. The words are taken by value because the shell wrapper is put in
    // front of them.
    void HoldClient(HeldSession &held, std::vector<std::string> words,
                    const std::vector<std::string> &environment, const std::string &name)
    {
        std::string fifo = dir + "/hold-" + name;
        // The name must be new within the test, since mkfifo fails on an existing path.
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The last "sh" becomes $0 and the client's words become "$@", so they need no quoting.
        // Because of exec, the shell gives way to the client under the same process id, and
        // held.pid yields the client's own exit status.
        words.insert(words.begin(), {"/bin/sh", "-c", "exec \"$@\" <" + fifo, "sh"});
        held.pid = fork();
        if (held.pid == 0) {
            for (const std::string &entry : environment) {
                // putenv keeps the pointer it is given, hence the strdup. This runs in the child,
                // so the test's own environment stays as it was.
                putenv(strdup(entry.c_str()));
            }
            std::vector<char *> argv;
            for (std::string &word : words) {
                argv.push_back(&word[0]);
            }
            argv.push_back(nullptr);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execv(argv[0], argv.data());
            // Reached when execv fails. _exit skips the exit handlers and stream buffers copied
            // from the test process, which exit would run or flush a second time.
            _exit(127);
        }
        // Opening a pipe for writing blocks until the shell has opened it for reading, so both
        // sides meet here. While this descriptor stays open, the client waits for commands instead
        // of seeing the end of its input. Clients forked later inherit a copy of it, so an earlier
        // session sees that end only after they have gone.
        held.writer = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(held.writer, 0);
    }
    // Sends one listing and ends the input: the client's exit status (0: its
    // session lived), -1 when it did not end in time.
    static int Finish(HeldSession &held)
    {
        // A client that already ended has closed the pipe: the write then
        // fails (EPIPE, not a signal) and its exit status says the rest.
        const char next[] = "ls /\n";
        // The handler is replaced for this one write and restored at once, so other code in the
        // process keeps its usual SIGPIPE behaviour. The length leaves out the terminating null: 5
        // bytes of the 6 in the array are sent.
        void (*before)(int) = signal(SIGPIPE, SIG_IGN);
        ssize_t written = write(held.writer, next, sizeof(next) - 1);
        signal(SIGPIPE, before);
        (void)written;
        close(held.writer);
        // Marks the descriptor as closed, so that the destructor does not close a number that may
        // by then belong to another file.
        held.writer = -1;
        for (int attempt = 0; attempt < 200; ++attempt) {
            int raw = 0;
            if (waitpid(held.pid, &raw, WNOHANG) == held.pid) {
                held.pid = -1;
                // A client killed by a signal reports 128. That is above 0, so it counts as an
                // ended session, as a nonzero exit does.
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
            }
            usleep(50000);
        }
        // After about 10 seconds the client is given up but pid is kept, so the destructor kills
        // it. -1 fails both kinds of check: "greater than 0" for a session that should have ended
        // and "equal to 0" for one that should have lived.
        return -1;
    }

    int sftpPort = 0;
};

// Each key is tried before and after it is added, so the success is owed to the registration. The
// upload is then read from the volume, and its login record must name the same fingerprint as the
// host call and ssh-keygen.
TEST_F(LiveKeysTest, KeysOfEachTypeLogInAndTransferAndNoOtherAccountsKey)
{
    StartSftp();
    struct Case {
        const char *name;
        std::vector<std::string> type;
    };
    const Case cases[] = {{"ed25519", {"-t", "ed25519"}},
                          {"ecdsa", {"-t", "ecdsa", "-b", "256"}},
                          {"rsa", {"-t", "rsa", "-b", "3072"}}};
    std::ofstream(dir + "/up.txt") << "by key\n";
    // Counts alice's successful logins. The attempt before AddKey is refused and adds none, so the
    // three uploads are records 1, 2 and 3, and the password login further down is n + 1 = 4.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string key = NewKey(c.name, c.type);
        EXPECT_NE(KeyLogin("alice", key), 0) << "a key logged in before it was added";
        std::string fingerprint = AddKey("alice", key);
        Outcome listed = RunProgram({"/usr/bin/ssh-keygen", "-lf", key + ".pub"}, {});
        EXPECT_TRUE(Contains(listed.output, fingerprint)) << listed.output << " / " << fingerprint;
        std::string remote = std::string("/homes/alice/") + c.name + ".txt";
        Outcome put = RunProgram(
            SftpWithKey("alice", key, Batch(c.name, "put " + dir + "/up.txt " + remote + "\n")),
            {}, 30);
        EXPECT_EQ(put.status, 0) << put.output;
        // The client's path /homes/alice/... lies under volume1 in the test's root, so the file is
        // checked without going through the daemon.
        EXPECT_EQ(Text(root + "/volume1" + remote), "by key\n");
        Json::Value record = WaitLogin("alice", ++n);
        EXPECT_EQ(record["method"].asString(), "publickey") << record.toStyledString();
        EXPECT_EQ(record["fingerprint"].asString(), fingerprint) << record.toStyledString();
    }
    // admin's key is no key of alice's.
    std::string adminKey = NewKey("admin-key", {"-t", "ed25519"});
    AddKey("admin", adminKey);
    EXPECT_NE(KeyLogin("alice", adminKey), 0);
    // The same key works for its owner, which shows that the refusal just above was about the
    // account and not about a broken key.
    EXPECT_EQ(KeyLogin("admin", adminKey), 0);
    // The password still logs in, and says so.
    EXPECT_EQ(PasswordLogin("alice", "alice-live"), 0);
    EXPECT_EQ(WaitLogin("alice", n + 1)["method"].asString(), "password");
    // The key offered and not accepted (before the record just read) is
    // no refused login: the ban engine counts none.
    EXPECT_TRUE(Logins("alice", "refused").empty());
}

// One session is held on the first key while the second is added and the first removed. The
// daemon's process id is compared at the end, because a restarted daemon could also explain a lost
// session.
TEST_F(LiveKeysTest, ARemovedKeyEndsItsOwnSessionsAndAnAddedKeyLogsInAtOnce)
{
    StartSftp();
    int daemon = DaemonPid("sftp");
    std::string first = NewKey("first", {"-t", "ed25519"});
    std::string second = NewKey("second", {"-t", "ed25519"});
    std::string firstPrint = AddKey("alice", first);
    // Two sessions held open by a batch that waits on its input: one with
    // the first key, one with alice's password.
    std::string fifoA = dir + "/hold-a";
    ASSERT_EQ(mkfifo(fifoA.c_str(), 0600), 0);
    // The batch "-" and the shell wrapper tie the client's input to the pipe, as HoldClient does
    // for the other tests.
    std::vector<std::string> held = SftpWithKey("alice", first, "-");
    held.insert(held.begin(), {"/bin/sh", "-c", "exec \"$@\" <" + fifoA, "sh"});
    pid_t keySession = fork();
    if (keySession == 0) {
        std::vector<char *> words;
        for (std::string &word : held) {
            words.push_back(&word[0]);
        }
        words.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(words[0], words.data());
        _exit(127);
    }
    // Blocks until the shell has the pipe open for reading; from then on the client idles until
    // something is written or this end is closed.
    int writer = open(fifoA.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    // The login has to be recorded before the keys change, otherwise the test could pass on a
    // session that was never there.
    ASSERT_TRUE(WaitLogin("alice", 1).isObject()) << "the key session did not log in";

    // An added key logs in while the first key's session stays.
    AddKey("alice", second);
    EXPECT_EQ(KeyLogin("alice", second), 0);
    // With WNOHANG, waitpid returns 0 while the child still runs; a client that had ended would
    // give its process id.
    EXPECT_EQ(waitpid(keySession, nullptr, WNOHANG), 0) << "adding a key ended a session";

    KeysResult removed = RemoveAccountKey("alice", firstPrint, nullptr);
    ASSERT_EQ(removed.hostCode, 0) << removed.message;
    // The client finds out at its next request: on a session that lives,
    // the listing and the end of its input make it exit 0.
    const char next[] = "ls /\n";
    EXPECT_EQ(write(writer, next, sizeof(next) - 1), static_cast<ssize_t>(sizeof(next) - 1));
    close(writer);
    // -1 stands for "still running" and ends the loop when replaced. If about 10 seconds pass
    // without an exit, it stays -1 and fails the check for a status above 0.
    int status = -1;
    for (int attempt = 0; attempt < 200 && status == -1; ++attempt) {
        int raw = 0;
        if (waitpid(keySession, &raw, WNOHANG) == keySession) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
        } else {
            usleep(50000);
        }
    }
    if (status == -1) {
        // A client that outlived the wait is killed and reaped here, since this test holds it
        // without a HeldSession to do so.
        kill(keySession, SIGKILL);
        waitpid(keySession, nullptr, 0);
    }
    EXPECT_GT(status, 0) << "the removed key's session ran on";
    EXPECT_NE(KeyLogin("alice", first), 0) << "a removed key logged in";
    EXPECT_EQ(KeyLogin("alice", second), 0) << "the other key stopped working";
    EXPECT_EQ(DaemonPid("sftp"), daemon) << "the daemon was renewed";
}

// Password login is turned off first without any key and then with one, and is tried over both
// protocols. A second account is checked as well, because the switch must reach alice alone.
TEST_F(LiveKeysTest, PasswordLoginOffRefusesThePasswordOverSftpAndFtpButNotTheKey)
{
    int ftpPort = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(ftpPort) + "}");
    StartSftp();
    Json::Value off(Json::objectValue);
    off["password_login"] = false;
    KeysResult noWay = SetPasswordLogin("alice", off, nullptr);
    // The call succeeds although alice has no key yet; that she is locked out is told as a warning
    // in the answer, not as an error.
    ASSERT_EQ(noWay.hostCode, 0) << noWay.message;
    EXPECT_TRUE(Contains(Data(noWay)["warnings"][0].asString(), "cannot log in at all"))
        << noWay.answer;
    std::string key = NewKey("only", {"-t", "ed25519"});
    AddKey("alice", key);
    EXPECT_NE(PasswordLogin("alice", "alice-live"), 0) << "SFTP took the password";
    EXPECT_NE(List(Ftp(ftpPort, "/"), kAlice).status, 0) << "FTP took the password";
    // A password guess over FTP counts as a refused login as before.
    bool counted = false;
    // The refusal is written to the log after the FTP client has already returned, so it is polled
    // for up to about 5 seconds.
    for (int attempt = 0; attempt < 100 && !counted; ++attempt) {
        counted = !Logins("alice", "refused", "ftp").empty();
        usleep(counted ? 0 : 50000);
    }
    EXPECT_TRUE(counted) << "the FTP password guess was not recorded as refused";
    EXPECT_EQ(KeyLogin("alice", key), 0);
    // sshd offers alice publickey alone: she is in the key-only group that
    // its one Match block names.
    Outcome settings = RunProgram(
        {"/bin/sh", "-c", "grep -A1 '^Match Group qarn-key-only$' " + root +
                              "/live/sftp/sshd_config; grep '^qarn-key-only:' " + root +
                              "/live/sftp/logins/group"},
        {});
    EXPECT_TRUE(Contains(settings.output, "AuthenticationMethods publickey")) << settings.output;
    EXPECT_TRUE(Contains(settings.output, ":alice\n")) << settings.output;
    // Others keep their passwords.
    EXPECT_EQ(PasswordLogin("admin", "admin-live"), 0);
    EXPECT_EQ(List(Ftp(ftpPort, "/"), "admin:admin-live").status, 0);
    Json::Value on(Json::objectValue);
    on["password_login"] = true;
    // Turning the switch back on must restore the same password on both protocols without it being
    // set again.
    ASSERT_EQ(SetPasswordLogin("alice", on, nullptr).hostCode, 0);
    EXPECT_EQ(PasswordLogin("alice", "alice-live"), 0);
    EXPECT_EQ(List(Ftp(ftpPort, "/"), kAlice).status, 0);
}

// The processes of the machine that run with the user id `uid`.
std::vector<int> RunningAs(unsigned int uid)
{
    std::vector<int> found;
    DIR *proc = opendir("/proc");
    if (!proc) {
        return found;
    }
    // Entries of /proc that are not processes give 0 from atoi and are skipped. A process that
    // ends between the listing and the open leaves an unreadable status file and is passed over as
    // well.
    while (struct dirent *entry = readdir(proc)) {
        int pid = atoi(entry->d_name);
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        std::string line;
        while (pid > 0 && std::getline(status, line)) {
            unsigned int real = 0;
            // The first number on the Uid line is the real user id; the blank in the format also
            // matches the tab that follows the colon.
            if (sscanf(line.c_str(), "Uid: %u", &real) == 1) {
                if (real == uid) {
                    found.push_back(pid);
                }
                break;
            }
        }
    }
    closedir(proc);
    return found;
}

// A collector held still until the end of the test, whatever happens.
struct HeldStill {
    // 0 means nothing to resume. The guard in the destructor is needed because kill(0, ...) would
    // signal the test's whole process group.
    int pid = 0;
    // A failed assertion leaves the test body early; this still resumes the collector, and does so
    // before TearDown runs.
    ~HeldStill()
    {
        if (pid > 0) {
            kill(pid, SIGCONT);
        }
    }
};

// Forces an order of events that is otherwise rare: the login happens, the key is removed, and
// only then is the login recorded. The session must still end, although the removal could not find
// it in the log.
TEST_F(LiveKeysTest, AKeyRemovedBeforeItsLoginIsRecordedStillEndsThatSession)
{
    StartSftp();
    std::string key = NewKey("racing", {"-t", "ed25519"});
    std::string other = NewKey("staying", {"-t", "ed25519"});
    std::string print = AddKey("alice", key);
    AddKey("alice", other);
    std::vector<int> collectors = qarnsim::live::CollectorProcesses("sftp");
    // With exactly one collector, stopping it is enough to hold back the record.
    ASSERT_EQ(collectors.size(), 1u);
    // The collector reads nothing while alice logs in with the key: her
    // login's record cannot reach the session table before the removal.
    HeldStill collector;
    collector.pid = collectors[0];
    ASSERT_EQ(kill(collector.pid, SIGSTOP), 0);
    HeldSession held;
    Hold(held, "alice", key, "racing");
    // Logged in: a process of the daemon runs as alice's session id.
    const unsigned int aliceSession = qarnsim::live::kIdBase + 1025;
    bool loggedIn = false;
    // The log cannot announce this login while the collector is stopped, so the session's process
    // is looked for instead, for up to about 5 seconds (200 times 25 ms).
    for (int attempt = 0; attempt < 200 && !loggedIn; ++attempt) {
        loggedIn = !RunningAs(aliceSession).empty();
        usleep(loggedIn ? 0 : 25000);
    }
    ASSERT_TRUE(loggedIn) << "alice's key session did not log in";
    EXPECT_TRUE(Logins("alice").empty()) << "the login was recorded: no race left to test";

    KeysResult removed = RemoveAccountKey("alice", print, nullptr);
    ASSERT_EQ(removed.hostCode, 0) << removed.message;
    ASSERT_EQ(kill(collector.pid, SIGCONT), 0);
    // The collector runs again, so the guard is disarmed and will not signal that process id
    // later.
    collector.pid = 0;
    ASSERT_TRUE(WaitLogin("alice", 1).isObject()) << "the login was never recorded";
    EXPECT_GT(Finish(held), 0) << "the removed key's session ran on";
    // The key that stayed still logs in, and that session is left alone.
    EXPECT_EQ(KeyLogin("alice", other), 0);
}

// admin's session stays open while alice's password login is switched off and on. Each round
// checks both that the switch took effect for alice and that admin's client is still running.
TEST_F(LiveKeysTest, PasswordLoginSwitchesKeepOtherAccountsSessionsAndTheDaemon)
{
    StartSftp();
    int daemon = DaemonPid("sftp");
    std::string adminKey = NewKey("admin-key", {"-t", "ed25519"});
    AddKey("admin", adminKey);
    HeldSession admin;
    Hold(admin, "admin", adminKey, "admin");
    ASSERT_TRUE(WaitLogin("admin", 1).isObject()) << "admin's session did not log in";
    // alice's password off, then on again, while admin's session is open.
    for (bool wanted : {false, true}) {
        Json::Value params(Json::objectValue);
        params["password_login"] = wanted;
        KeysResult set = SetPasswordLogin("alice", params, nullptr);
        ASSERT_EQ(set.hostCode, 0) << set.message;
        Outcome attempt = PasswordAttempt("alice", "alice-live");
        // Compares two truth values, so one line serves both rounds: with wanted false the login
        // has to fail, with wanted true it has to succeed.
        EXPECT_EQ(attempt.status == 0, wanted)
            << "alice's password login is not " << (wanted ? "on" : "off") << attempt.output;
        // Off, sshd offers alice no password method at all.
        EXPECT_EQ(Contains(attempt.output, "Permission denied (publickey)"), !wanted)
            << attempt.output;
        EXPECT_EQ(waitpid(admin.pid, nullptr, WNOHANG), 0)
            << "turning alice's password login " << (wanted ? "on" : "off")
            << " ended admin's session";
    }
    EXPECT_EQ(Finish(admin), 0) << "admin's session did not live through the switches";
    EXPECT_EQ(DaemonPid("sftp"), daemon) << "the daemon was renewed";
}

// Holds two sessions of the same account that differ in how they logged in, so ending sessions by
// account alone would fail the test.
TEST_F(LiveKeysTest, PasswordLoginOffEndsOnlyThePasswordSessionsAndOnEndsNone)
{
    StartSftp();
    std::string key = NewKey("own", {"-t", "ed25519"});
    AddKey("alice", key);
    // alice twice: by key and by password.
    HeldSession byKey;
    Hold(byKey, "alice", key, "key");
    // Waiting here before the password client starts settles the order of the records: 1 is the
    // key session and 2 the password session.
    ASSERT_TRUE(WaitLogin("alice", 1).isObject()) << "the key session did not log in";
    HeldSession byPassword;
    HoldWithPassword(byPassword, "alice", "alice-live", "password");
    Json::Value second = WaitLogin("alice", 2);
    ASSERT_TRUE(second.isObject()) << "the password session did not log in";
    EXPECT_EQ(second["method"].asString(), "password");

    Json::Value params(Json::objectValue);
    params["password_login"] = false;
    ASSERT_EQ(SetPasswordLogin("alice", params, nullptr).hostCode, 0);
    // The password client was forked while the key session's pipe was open and holds a copy of its
    // write end. Finishing it first lets the later Finish(byKey) deliver the end of the input.
    EXPECT_GT(Finish(byPassword), 0) << "the password session ran on with password login off";
    EXPECT_EQ(waitpid(byKey.pid, nullptr, WNOHANG), 0) << "turning it off ended the key session";
    params["password_login"] = true;
    ASSERT_EQ(SetPasswordLogin("alice", params, nullptr).hostCode, 0);
    // A listing on the key session works after both switches: it lived.
    EXPECT_EQ(Finish(byKey), 0) << "a switch of password login ended the key session";
    EXPECT_EQ(PasswordLogin("alice", "alice-live"), 0);
}

// The three keys are all authorised for alice, so a refusal can only come from a revocation. One
// is revoked by itself, one through an uploaded list, and one not at all.
TEST_F(LiveKeysTest, AKeyRevocationListRefusesItsKeysBesideThePlainRevokedOnes)
{
    StartSftp();
    std::string plain = NewKey("plain-revoked", {"-t", "ed25519"});
    std::string listed = NewKey("krl-revoked", {"-t", "ecdsa"});
    std::string kept = NewKey("kept", {"-t", "ed25519"});
    for (const std::string &key : {plain, listed, kept}) {
        AddKey("alice", key);
    }
    HeldSession held;
    Hold(held, "alice", listed, "krl");
    ASSERT_TRUE(WaitLogin("alice", 1).isObject()) << "the session did not log in";

    Json::Value params(Json::objectValue);
    params["key"] = Text(plain + ".pub");
    ASSERT_EQ(AddDeviceKey(DeviceKeyList::kRevoked, params, nullptr).hostCode, 0);
    std::string krl = dir + "/revoked.krl";
    // -k writes a revocation list to the file named by -f, here with the one public key given
    // after it.
    Outcome made = RunProgram({"/usr/bin/ssh-keygen", "-q", "-k", "-f", krl, listed + ".pub"}, {});
    ASSERT_EQ(made.status, 0) << made.output;
    // The list is binary and JSON strings carry text, so it is uploaded in base64. The output is
    // passed on with the line breaks that base64 puts in.
    Outcome encoded = RunProgram({"/usr/bin/base64", krl}, {});
    ASSERT_EQ(encoded.status, 0) << encoded.output;
    Json::Value upload(Json::objectValue);
    upload["krl"] = encoded.output;
    KeysResult taken = AddDeviceKey(DeviceKeyList::kRevoked, upload, nullptr);
    ASSERT_EQ(taken.hostCode, 0) << taken.message;

    EXPECT_NE(KeyLogin("alice", listed), 0) << "a key of the revocation list logged in";
    EXPECT_NE(KeyLogin("alice", plain), 0) << "a plain revoked key logged in beside the list";
    EXPECT_EQ(KeyLogin("alice", kept), 0) << "a key revoked nowhere was refused";
    EXPECT_GT(Finish(held), 0) << "the session of a key the list revokes ran on";

    // The list is removed by the word "krl" where a single key would be named by its fingerprint.
    // Revoking had not taken the key from alice's account, so it works again without being added
    // anew.
    KeysResult lifted = RemoveDeviceKey(DeviceKeyList::kRevoked, "krl", nullptr);
    ASSERT_EQ(lifted.hostCode, 0) << lifted.message;
    EXPECT_EQ(KeyLogin("alice", listed), 0) << "the list's key stayed refused without it";
    EXPECT_NE(KeyLogin("alice", plain), 0) << "the plain revoked key logged in";
}

// The user key is at first not registered for alice, so the early logins rest on the certificate
// alone. Later steps revoke the key, lift that again, and finally remove the authority.
TEST_F(LiveKeysTest, CertificatesFollowAuthorityPrincipalValidityAndRevocation)
{
    StartSftp();
    std::string ca = NewKey("ca", {"-t", "ed25519"});
    std::string user = NewKey("user", {"-t", "ed25519"});
    Json::Value params(Json::objectValue);
    params["key"] = Text(ca + ".pub");
    KeysResult trusted = AddDeviceKey(DeviceKeyList::kAuthorities, params, nullptr);
    ASSERT_EQ(trusted.hostCode, 0) << trusted.message;
    std::string caPrint = Data(trusted)["fingerprint"].asString();

    // Each certificate is its own copy of the user key with its -cert.pub.
    auto Certified = [&](const std::string &name, const std::vector<std::string> &options) {
        std::string key = dir + "/" + name;
        RunProgram({"/bin/cp", user, key}, {});
        RunProgram({"/bin/cp", user + ".pub", key + ".pub"}, {});
        // ssh ignores a private key file that other users can read.
        chmod(key.c_str(), 0600);
        std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-s", ca, "-I",
                                         "id-" + name};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(key + ".pub");
        Outcome signed_ = RunProgram(argv, {});
        EXPECT_EQ(signed_.status, 0) << signed_.output;
        return key;
    };
    // The window opens five minutes in the past and closes in an hour, so it covers the moment of
    // the login. The serial 7 and the identity "id-good" are looked for in the login record below.
    std::string good = Certified("good", {"-n", "alice", "-z", "7", "-V", "-5m:+1h"});
    // Each of the next three differs from the good one in a single condition that matters: the
    // principal, a window already over, or one that opens tomorrow.
    std::string bob = Certified("bob", {"-n", "bob", "-V", "-5m:+1h"});
    std::string expired = Certified("expired", {"-n", "alice", "-V", "20200101:20200102"});
    std::string later = Certified("later", {"-n", "alice", "-V", "+1d:+2d"});
    EXPECT_EQ(KeyLogin("alice", good), 0);
    Json::Value record = WaitLogin("alice", 1);
    EXPECT_EQ(record["method"].asString(), "certificate") << record.toStyledString();
    EXPECT_EQ(record["key_id"].asString(), "id-good") << record.toStyledString();
    EXPECT_EQ(record["serial"].asString(), "7") << record.toStyledString();
    EXPECT_EQ(record["authority"].asString(), caPrint) << record.toStyledString();
    EXPECT_NE(KeyLogin("alice", bob), 0) << "another principal logged in";
    EXPECT_NE(KeyLogin("alice", expired), 0) << "an expired certificate logged in";
    EXPECT_NE(KeyLogin("alice", later), 0) << "a certificate not yet valid logged in";

    // Revoked: refused even with the key authorised too.
    AddKey("alice", user);
    // Revoking the underlying key must defeat both ways in: the certificate made for it and the
    // plain key just added to the account.
    params["key"] = Text(user + ".pub");
    ASSERT_EQ(AddDeviceKey(DeviceKeyList::kRevoked, params, nullptr).hostCode, 0);
    EXPECT_NE(KeyLogin("alice", good), 0) << "a revoked key's certificate logged in";
    EXPECT_NE(KeyLogin("alice", user), 0) << "a revoked key logged in";
    // Adding the key again serves to read its fingerprint from the answer, which RemoveDeviceKey
    // needs as the name of the entry.
    KeysResult unrevoked = RemoveDeviceKey(DeviceKeyList::kRevoked,
                                           Data(AddAccountKey("alice", params, nullptr))
                                               ["fingerprint"].asString(),
                                           nullptr);
    ASSERT_EQ(unrevoked.hostCode, 0) << unrevoked.message;
    EXPECT_EQ(KeyLogin("alice", good), 0);

    ASSERT_EQ(RemoveDeviceKey(DeviceKeyList::kAuthorities, caPrint, nullptr).hostCode, 0);
    // The user key is still alice's: take it away to see the certificate alone.
    RemoveAccountKey("alice", Data(AddAccountKey("alice", params, nullptr))["fingerprint"].asString(),
                     nullptr);
    EXPECT_NE(KeyLogin("alice", good), 0) << "a removed authority's certificate logged in";
}

// Here each certificate has its own key, and none of these keys is registered with the account, so
// access depends on the certificates. The list names certificates by serial range and by key id,
// and no key itself.
TEST_F(LiveKeysTest, AListRevokingCertificatesBySerialOrKeyIdEndsTheirOpenSessions)
{
    StartSftp();
    std::string ca = NewKey("ca", {"-t", "ed25519"});
    Json::Value params(Json::objectValue);
    params["key"] = Text(ca + ".pub");
    ASSERT_EQ(AddDeviceKey(DeviceKeyList::kAuthorities, params, nullptr).hostCode, 0);
    // Three certificates of alice: two that the list revokes, one it keeps.
    auto Certified = [&](const std::string &name, const std::string &serial) {
        std::string key = NewKey(name, {"-t", "ed25519"});
        Outcome signed_ = RunProgram({"/usr/bin/ssh-keygen", "-q", "-s", ca, "-I", "id-" + name,
                                      "-n", "alice", "-z", serial, "-V", "-5m:+1h", key + ".pub"},
                                     {});
        EXPECT_EQ(signed_.status, 0) << signed_.output;
        return key;
    };
    std::string bySerial = Certified("by-serial", "8");
    std::string byId = Certified("by-id", "20");
    std::string kept = Certified("kept", "21");
    HeldSession serialSession, idSession, keptSession;
    // Each login is awaited before the next client starts, so records 1, 2 and 3 belong to these
    // sessions in this order.
    Hold(serialSession, "alice", bySerial, "serial");
    ASSERT_TRUE(WaitLogin("alice", 1).isObject()) << "the first certificate did not log in";
    Hold(idSession, "alice", byId, "id");
    ASSERT_TRUE(WaitLogin("alice", 2).isObject()) << "the second certificate did not log in";
    Hold(keptSession, "alice", kept, "kept");
    ASSERT_TRUE(WaitLogin("alice", 3).isObject()) << "the third certificate did not log in";

    std::string spec = dir + "/krl.spec";
    // The range 5-9 takes in serial 8 but not 20 or 21. The certificate with serial 20 is caught
    // by its key id instead, which leaves 21 untouched.
    std::ofstream(spec) << "serial: 5-9\nid: id-by-id\n";
    std::string krl = dir + "/certificates.krl";
    // -s names the authority because serials and key ids have a meaning only within the
    // certificates of one authority.
    Outcome made = RunProgram({"/usr/bin/ssh-keygen", "-q", "-k", "-f", krl, "-s", ca + ".pub",
                               spec}, {});
    ASSERT_EQ(made.status, 0) << made.output;
    Outcome encoded = RunProgram({"/usr/bin/base64", krl}, {});
    ASSERT_EQ(encoded.status, 0) << encoded.output;
    Json::Value upload(Json::objectValue);
    upload["krl"] = encoded.output;
    KeysResult taken = AddDeviceKey(DeviceKeyList::kRevoked, upload, nullptr);
    ASSERT_EQ(taken.hostCode, 0) << taken.message;

    EXPECT_GT(Finish(serialSession), 0) << "the session of a certificate revoked by serial ran on";
    EXPECT_GT(Finish(idSession), 0) << "the session of a certificate revoked by key id ran on";
    // This client was forked last, so neither of the other two holds its write end, and closing
    // the pipe in Finish ends its input. Exit status 0 shows that the list did not reach beyond
    // the certificates it names.
    EXPECT_EQ(Finish(keptSession), 0) << "the session of a certificate not revoked ended";
    EXPECT_NE(KeyLogin("alice", bySerial), 0) << "a certificate revoked by serial logged in";
    EXPECT_EQ(KeyLogin("alice", kept), 0);
}

}  // namespace
}  // namespace livetest
