// Kills writing hosts, exec and serve, at random moments during a write:
// every write that landed has exactly one change record and every record
// is of a write that landed. A write cut short after it changed the stores
// is recorded at the next write or the next start of a host, marked
// "recovered", with the state before it and the state it left.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <json/reader.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "tests/support/serve.h"

namespace {

using Clock = std::chrono::steady_clock;

long MicrosecondsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// How long writes take on this machine now: the last few that ended
// unkilled. Kills are spread over a little more than their median, so that
// they follow the machine's load and reach the ends of fast writes too.
class WriteTimes {
public:
    void Add(long microseconds)
    {
        recent_.push_back(microseconds);
        if (recent_.size() > 7) {
            recent_.erase(recent_.begin());
        }
    }
    long Span() const
    {
        std::vector<long> sorted = recent_;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2] * 5 / 4;
    }

private:
    std::vector<long> recent_;
};

// One write: which API, and the one value it sets, unique in the run. A
// write landed when its API's state differs after it (a write cut short
// may have done part of its work: an SFTP set pauses the service first).
struct Write {
    bool sftp = false;  // SFTP portnum, else FTP v3 timeout
    int value = 0;
    bool http = false;
    bool killed = false;
    Json::Value before;  // the API's state before the write and after it
    Json::Value after;
};

const char kSftpField[] = "portnum";
const char kFtpField[] = "timeout";

std::string ParamsOf(const Write &write)
{
    return write.sftp ? "{\"enable\":true,\"portnum\":" + std::to_string(write.value) + "}"
                      : "{\"enable_ftp\":true,\"enable_ftps\":false,\"timeout\":" +
                            std::to_string(write.value) + "}";
}

// A writing `qarn-webapi exec`; its pid.
pid_t StartExec(const std::string &root, const Write &write)
{
    std::string params = ParamsOf(write);
    pid_t child = fork();
    if (child == 0) {
        setenv("QARN_ROOT", root.c_str(), 1);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) {
            _exit(127);
        }
        execl(QARN_HOST_BINARY, QARN_HOST_BINARY, "exec", "--module", QARN_MODULE_FILE, "--api",
              write.sftp ? kSftpApi : kFtpApi, "--version", write.sftp ? "1" : "3", "--method",
              "set", "--params", params.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return child;
}

// Sends a write to the server on a connection of its own; the socket, -1
// when it could not be sent.
int SendWrite(const ServeProcess &server, const Write &write)
{
    std::string body = ParamsOf(write);
    std::string request = std::string("POST /api/") + (write.sftp ? kSftpApi : kFtpApi) +
                          (write.sftp ? "/1/set" : "/3/set") +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server.token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// Reads what the server answered until it closes the connection; waits at
// most `microseconds` (the rest of the kill's delay), or without limit
// when negative. True with the answer's status when it came whole.
bool ReadAnswer(int fd, long microseconds, Clock::time_point start, int &status)
{
    std::string text;
    for (;;) {
        long left = microseconds < 0 ? 60000000 : microseconds - MicrosecondsSince(start);
        if (left <= 0) {
            return false;
        }
        pollfd ready = {fd, POLLIN, 0};
        int n = poll(&ready, 1, static_cast<int>(std::max(1L, left / 1000)));
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            if (microseconds < 0) {
                return false;  // a minute without a byte
            }
            continue;
        }
        char chunk[4096];
        ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    if (text.compare(0, 9, "HTTP/1.1 ") != 0 || text.find("\r\n\r\n") == std::string::npos) {
        return false;
    }
    status = atoi(text.c_str() + 9);
    return true;
}

class ServeChangesKillAny : public ServeTest {
protected:
    // An API's state as the stores hold it now; the next opener of the
    // device finishes a half-done commit first.
    Json::Value State(bool sftp)
    {
        qarnsim::Reset();
        Answer answer = sftp ? Call(kSftpApi, 1, "get") : Call(kFtpApi, 3, "get");
        EXPECT_TRUE(answer.success);
        return answer.data;
    }

    std::vector<Json::Value> Records()
    {
        std::vector<Json::Value> records;
        Json::CharReaderBuilder builder;
        builder["failIfExtra"] = true;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // The rotated files first, oldest first (none are expected).
        for (int file = 4; file >= 0; --file) {
            std::ifstream in(root + "/run/changes.log" +
                             (file ? "." + std::to_string(file) : std::string()));
            std::string line;
            while (std::getline(in, line)) {
                Json::Value value;
                std::string errors;
                EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value,
                                          &errors) &&
                            value.isObject())
                    << "not a whole record: " << line.substr(0, 200);
                records.push_back(value);
            }
        }
        return records;
    }
};

TEST_F(ServeChangesKillAny, EveryWriteThatLandedHasOneRecordAndEveryRecordAWrite)
{
    const int kKills = 200;
    // Bounded in time whatever the machine's load: fewer kills when slow.
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    std::mt19937 random(4242);
    WriteTimes execTimes;
    WriteTimes httpTimes;
    std::vector<Write> landed;  // in their order
    std::map<bool, Json::Value> state = {{true, State(true)}, {false, State(false)}};
    int nextPort = 3000;
    int nextTimeout = 100;
    auto next = [&](bool sftp, bool http) {
        Write write;
        write.sftp = sftp;
        write.value = sftp ? nextPort++ : nextTimeout++;
        write.before = state[sftp];
        write.http = http;
        return write;
    };
    // What a write left: the other API's state is as it was.
    auto settle = [&](Write &write) {
        write.after = State(write.sftp);
        EXPECT_EQ(JsonText(State(!write.sftp)), JsonText(state[!write.sftp]));
        if (JsonText(write.after) != JsonText(write.before)) {
            state[write.sftp] = write.after;
            landed.push_back(write);
        }
    };
    auto startServer = [&] {
        if (server.pid <= 0) {
            StartServer();
        }
    };
    // Writes run to their ends, timed, for each kind.
    auto measure = [&](bool sftp, bool http) {
        Write write = next(sftp, http);
        auto started = Clock::now();
        if (http) {
            startServer();
            int fd = SendWrite(server, write);
            ASSERT_GE(fd, 0);
            int status = 0;
            started = Clock::now();
            bool answered = ReadAnswer(fd, -1, started, status);
            close(fd);
            ASSERT_TRUE(answered && status == 200) << status;
            httpTimes.Add(MicrosecondsSince(started));
        } else {
            pid_t probe = StartExec(root, write);
            ASSERT_GT(probe, 0);
            int status = 0;
            ASSERT_EQ(waitpid(probe, &status, 0), probe);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            execTimes.Add(MicrosecondsSince(started));
        }
        settle(write);
        ASSERT_EQ(state[sftp][sftp ? kSftpField : kFtpField].asInt(), write.value);
    };
    for (int probe = 0; probe < 3; ++probe) {
        for (bool http : {false, true}) {
            measure(probe % 2 == 0, http);
            ASSERT_FALSE(HasFatalFailure());
        }
    }

    int kills = 0;
    int killedInFlight = 0;
    for (int i = 0; i < kKills && Clock::now() < deadline; ++i) {
        const bool http = i % 2 == 1;
        const bool sftp = (i / 2) % 2 == 0;
        if (i % 16 == 15) {
            measure(sftp, http);  // the times follow the machine's load
            ASSERT_FALSE(HasFatalFailure());
        }
        Write write = next(sftp, http);
        long delay =
            std::uniform_int_distribution<long>(0, (http ? httpTimes : execTimes).Span())(random);
        bool ended = false;
        if (http) {
            startServer();
            int fd = SendWrite(server, write);
            ASSERT_GE(fd, 0);
            auto started = Clock::now();
            int status = 0;
            ended = ReadAnswer(fd, delay, started, status);
            close(fd);
            if (ended) {
                ASSERT_EQ(status, 200);
                httpTimes.Add(MicrosecondsSince(started));
            } else {
                server.Signal(SIGKILL);
                server.Wait();
                ++killedInFlight;
            }
        } else {
            auto started = Clock::now();
            pid_t child = StartExec(root, write);
            ASSERT_GT(child, 0);
            int status = 0;
            while (!ended && MicrosecondsSince(started) < delay) {
                ended = waitpid(child, &status, WNOHANG) == child;
                if (!ended) {
                    usleep(100);
                }
            }
            if (ended) {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                execTimes.Add(MicrosecondsSince(started));
            } else {
                kill(child, SIGKILL);
                ASSERT_EQ(waitpid(child, &status, 0), child);
                killedInFlight += WIFSIGNALED(status) ? 1 : 0;
            }
        }
        write.killed = !ended;
        ++kills;
        SCOPED_TRACE("write " + std::to_string(i));
        settle(write);
    }
    // Enough writes, most of them killed while they ran, or this proves little.
    EXPECT_GE(kills, 40);
    EXPECT_GT(killedInFlight, kills / 2);
    // The next write, and the next start of a server, reconcile what the
    // last kills left.
    measure(true, false);
    measure(false, true);
    ASSERT_FALSE(HasFatalFailure());
    server.Stop();
    struct stat info;
    EXPECT_NE(stat((root + "/run/changes.journal").c_str(), &info), 0)
        << "a write still waits for its record";

    // The records, in their order, are those of the writes that landed, in
    // theirs: each names the fields its write changed, with the values
    // before (or says that they were not known) and after.
    std::vector<Json::Value> records = Records();
    size_t matched = 0;
    int recovered = 0;
    for (; matched < records.size() && matched < landed.size(); ++matched) {
        const Json::Value &record = records[matched];
        const Write &write = landed[matched];
        SCOPED_TRACE("record " + std::to_string(matched) + ": " + record.toStyledString());
        ASSERT_EQ(record["result"].asString(), "ok");
        ASSERT_EQ(record["api"].asString(), write.sftp ? kSftpApi : kFtpApi)
            << "a record of another write";
        EXPECT_EQ(record["via"].asString(), write.http ? "http" : "exec");
        const bool beforeKnown = !record.isMember("before_known");
        std::vector<std::string> named;
        for (const Json::Value &change : record["changes"]) {
            std::string field = change["field"].asString();
            named.push_back(field);
            EXPECT_EQ(JsonText(change["after"]), JsonText(write.after[field])) << field;
            EXPECT_EQ(JsonText(change["before"]),
                      beforeKnown ? JsonText(write.before[field]) : std::string("null"))
                << field;
        }
        for (const std::string &field : write.after.getMemberNames()) {
            bool changed = JsonText(write.after[field]) != JsonText(write.before[field]);
            if (changed || !beforeKnown) {
                EXPECT_NE(std::find(named.begin(), named.end(), field), named.end())
                    << "not named: " << field;
            }
        }
        if (record.get("recovered", false).asBool()) {
            ++recovered;
            EXPECT_TRUE(write.killed) << "an answered write was recovered";
        }
    }
    const int writesWithoutRecord = static_cast<int>(landed.size() - matched);
    const int recordsWithoutWrite = static_cast<int>(records.size() - matched);
    EXPECT_EQ(writesWithoutRecord, 0) << "of " << landed.size() << " writes that landed";
    EXPECT_EQ(recordsWithoutWrite, 0) << "of " << records.size() << " records";
    // Some kills fell between a write and its record.
    EXPECT_GT(recovered, 0);
    printf("%d kills (%d in flight), %zu writes landed, %d records recovered\n", kills,
           killedInFlight, landed.size(), recovered);
}

}  // namespace
