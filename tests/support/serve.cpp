/*
 * Runs the host binary for tests in two ways: RunHost makes one run through the shell and collects
 * its output, and ServeProcess keeps a forked server alive whose port and token are read from the
 * line it prints on start. ServeTest builds on the latter: SetUp prepares directories, StartServer
 * must succeed before a request can reach the server, and Send, with Post and Get on top of it,
 * passes its answers to Keep. TearDown stops the server first and then hands the kept answers to a
 * Python script that compares them with the OpenAPI document. Client threads share the kept
 * answers under a mutex.
 */
#include "tests/support/serve.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/raw_http.h"
#include "tests/support/tied_child.h"

namespace {

std::string ReadWhole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string Lower(std::string text)
{
    for (char &c : text) {
        // The cast matters because tolower is undefined for negative values, which a plain char
        // above 127 can have.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string PercentEncode(const std::string &text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    // Bytes are read as unsigned so that the shift below gives an index from 0 to 15. A space
    // (0x20) becomes %20, and a two-byte UTF-8 character becomes two escapes, such as %C3%A9.
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 15];
        }
    }
    return encoded;
}

std::string JsonString(const std::string &text)
{
    return JsonText(Json::Value(text));
}

}  // namespace

std::string HttpReply::Header(const std::string &name) const
{
    // Send stores its keys in lower case, so lowering the name makes the lookup ignore case. A
    // header that is absent and one that is empty both give an empty string.
    auto found = headers.find(Lower(name));
    return found == headers.end() ? "" : found->second;
}

// The arguments go into the command unquoted, so the shell splits them and the caller must quote
// whatever needs it. Input and output pass through files, so large output cannot block the host on
// a full pipe.
HostRun RunHost(const std::string &arguments, const std::string &input)
{
    char pattern[] = "/tmp/qarn-run-XXXXXX";
    HostRun run;
    // mkdtemp writes the chosen name into the array, which is why the pattern is no string
    // literal. On failure the caller gets the default status of -1.
    if (!mkdtemp(pattern)) {
        ADD_FAILURE() << "cannot make a directory";
        return run;
    }
    std::string dir = pattern;
    // The temporary stream is closed at the end of this statement, so the input is on disk before
    // the command opens it.
    std::ofstream(dir + "/stdin", std::ios::binary) << input;
    std::string command = std::string("'") + QARN_HOST_BINARY + "' " + arguments + " <'" + dir +
                          "/stdin' >'" + dir + "/stdout' 2>'" + dir + "/stderr'";
    int status = system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadWhole(dir + "/stdout");
    run.err = ReadWhole(dir + "/stderr");
    std::filesystem::remove_all(dir);
    return run;
}

std::map<std::string, std::string> FileSnapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    std::error_code error;
    // Errors end the walk instead of throwing: a directory that cannot be opened gives an empty
    // map, and a later error gives the entries found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::string relative = std::filesystem::relative(it->path(), dir).string();
        // The second test is a prefix match with the slash included, so run/lock is left out while
        // a sibling named runner stays in.
        if (relative == "run" || relative.rfind("run/", 0) == 0) {
            continue;
        }
        // Whatever is no regular file gets the fixed marker, so an empty directory that appears or
        // vanishes still changes the snapshot.
        files[relative] = it->is_regular_file() ? ReadWhole(it->path().string()) : "<dir>";
    }
    return files;
}

// The server goes before its directory, since its standard error is a file in there. This also
// ends a child whose Start returned false after the fork.
ServeProcess::~ServeProcess()
{
    if (pid > 0) {
        Stop();
    }
    if (!dir_.empty()) {
        std::filesystem::remove_all(dir_);
    }
}

// The child becomes the server with standard output on a pipe; the parent reads that pipe up to
// the first newline and takes port and token from it.
bool ServeProcess::Start(const std::vector<std::string> &arguments,
                         const std::string &environment, std::string &error)
{
    // A second start replaces the first server and its directory.
    if (pid > 0) {
        Stop();
    }
    if (!dir_.empty()) {
        std::filesystem::remove_all(dir_);
        dir_.clear();
    }
    char pattern[] = "/tmp/qarn-serve-XXXXXX";
    if (!mkdtemp(pattern)) {
        error = "cannot make a directory";
        return false;
    }
    dir_ = pattern;
    int out[2];
    if (pipe(out) != 0) {
        error = "cannot make a pipe";
        return false;
    }
    std::vector<std::string> words = {QARN_HOST_BINARY, "serve"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::string errPath = dir_ + "/stderr";
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        qarntest::EndWithParent(parent);
        std::istringstream assignments(environment);
        std::string assignment;
        // Assignments are split at white space, so a value cannot contain a space. The first
        // equals sign divides name and value: A=b=c sets A to b=c.
        while (assignments >> assignment) {
            size_t equals = assignment.find('=');
            setenv(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str(), 1);
        }
        // Standard error goes to a file, not a pipe, so nobody has to drain it while the server
        // runs and Stderr can read it after the exit.
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out[1], 1);
        dup2(err, 2);
        close(out[0]);
        close(out[1]);
        close(err);
        std::vector<char *> argv;
        for (std::string &word : words) {
            argv.push_back(&word[0]);
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached when execv fails. _exit skips the exit handlers and buffered output that the
        // child copied from the test process.
        _exit(127);
    }
    // While the parent held this write end, the read below would never see end of file after a
    // server that died early.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        error = "cannot fork";
        return false;
    }
    std::string text;
    // At most 600 rounds of up to 100 ms each, so a silent server is given about a minute. A line
    // may arrive in several chunks, hence the search over the whole text.
    for (int waited = 0; waited < 600 && text.find('\n') == std::string::npos; ++waited) {
        pollfd ready = {out[0], POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char chunk[512];
        ssize_t n = read(out[0], chunk, sizeof(chunk));
        // End of file means that the server closed its output, usually by exiting, so waiting
        // longer is pointless.
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    startLine = text.substr(0, text.find('\n'));
    std::smatch match;
    static const std::regex kUrl("https?://127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]{64})");
    // On a mismatch pid stays set, so Stop or the destructor still ends and reaps the child.
    if (!std::regex_search(startLine, match, kUrl)) {
        error = "no start line; got \"" + text + "\", standard error: " + Stderr();
        return false;
    }
    port = atoi(match[1].str().c_str());
    token = match[2];
    return true;
}

void ServeProcess::Signal(int signal)
{
    // The check is essential: kill with a pid of -1 would signal every process the user may
    // signal.
    if (pid > 0) {
        kill(pid, signal);
    }
}

int ServeProcess::Wait()
{
    // 3000 rounds of 10 ms give the server about 30 seconds. With no child the loop is skipped and
    // the result is -1.
    for (int waited = 0; waited < 3000 && pid > 0; ++waited) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // Once reaped, the number may be given to another process, so it is forgotten here and
            // later signals do nothing.
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(10 * 1000);
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        // This wait may block because SIGKILL cannot be caught; it also keeps the child from
        // staying a zombie.
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    return -1;
}

// A server that was already reaped gives -1 here, not its earlier status.
int ServeProcess::Stop()
{
    Signal(SIGTERM);
    return Wait();
}

std::string ServeProcess::Stderr() const
{
    return ReadWhole(dir_ + "/stderr");
}

void ServeTest::SetUp()
{
    DeviceTest::SetUp();
    // A server that refuses a body closes the connection under a writer.
    signal(SIGPIPE, SIG_IGN);
    // The directory lies beside the device root, not in it: a root of /x/root gives /x/scratch.
    // Test files therefore stay out of a snapshot of the root.
    scratch = root.substr(0, root.rfind('/')) + "/scratch";
    webDir = scratch + "/web";
    std::filesystem::create_directories(webDir);
}

void ServeTest::TearDown()
{
    // A test that stopped the server itself has left pid at -1 and skips this; otherwise SIGTERM
    // must lead to exit status 0.
    if (server.pid > 0) {
        EXPECT_EQ(server.Stop(), 0) << server.Stderr();
    }
    // The list is read without the mutex, so threads that send requests must be joined before the
    // test body ends.
    if (!kept_.empty()) {
        std::string answers = scratch + "/answers.jsonl";
        std::ofstream out(answers);
        for (const std::string &line : kept_) {
            out << line << "\n";
        }
        out.close();
        std::string command = std::string("/usr/bin/python3 '") + QARN_SOURCE_DIR +
                              "/tests/support/check_answers.py' '" + QARN_SOURCE_DIR +
                              "/serve/openapi.json' '" + answers + "' 2>&1";
        std::string report;
        FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char chunk[4096];
        size_t n;
        // The report is read to its end before pclose, so the script can finish writing and its
        // exit status reflects the check.
        while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            report.append(chunk, n);
        }
        EXPECT_EQ(pclose(pipe), 0) << "answers that do not match the OpenAPI document:\n"
                                   << report;
    }
    DeviceTest::TearDown();
}

void ServeTest::StartServer(const std::vector<std::string> &arguments,
                            const std::string &environment)
{
    // Port 0 lets the kernel pick a free port, so tests can run side by side; Start learns the
    // real one from the start line.
    std::vector<std::string> words = {"--listen", "127.0.0.1:0"};
    bool namesWebDir = false;
    for (const std::string &word : arguments) {
        namesWebDir = namesWebDir || word == "--web-dir";
    }
    if (!namesWebDir) {
        words.push_back("--web-dir");
        words.push_back(webDir);
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::string error;
    // A failed assertion leaves just this function, so the calling test goes on unless it checks
    // for a fatal failure.
    ASSERT_TRUE(server.Start(words, environment, error)) << error;
}

void ServeTest::Keep(const std::string &method, const std::string &path, const HttpReply &reply)
{
    // Skipped are paths outside the API, requests without an answer, and HEAD, whose answers carry
    // no body to compare.
    if (path.rfind("/api", 0) != 0 || reply.status == 0 || method == "HEAD") {
        return;
    }
    std::string route = path.substr(0, path.find('?'));
    // The media type without its parameters: an answer that is no JSON
    // (an export) is checked for a type its route lists.
    std::string type = reply.Header("content-type");
    type = type.substr(0, type.find(';'));
    std::lock_guard<std::mutex> hold(keptMutex_);
    kept_.push_back("{\"method\":" + JsonString(method) + ",\"path\":" + JsonString(route) +
                    ",\"status\":" + std::to_string(reply.status) +
                    ",\"type\":" + JsonString(type) + ",\"body\":" + JsonString(reply.body) + "}");
}

HttpReply ServeTest::Send(const std::string &method, const std::string &path,
                          const std::string &body,
                          const std::vector<std::pair<std::string, std::string>> &headers,
                          bool withToken)
{
    HttpReply reply;
    try {
        // A client for each call means that threads share no connection.
        httplib::Client client("127.0.0.1", server.port);
        client.set_read_timeout(300, 0);
        client.set_write_timeout(300, 0);
        client.set_keep_alive(false);
        httplib::Request request;
        request.method = method;
        request.path = path;
        // Without the token no Authorization header is added here, so a test can send none or one
        // of its own.
        if (withToken) {
            request.set_header("Authorization", "Bearer " + server.token);
        }
        for (const auto &header : headers) {
            request.set_header(header.first, header.second);
        }
        // This runs after the caller's headers so that a given Content-Type wins. POST and PUT are
        // marked as JSON even with an empty body.
        if (method == "POST" || method == "PUT" || !body.empty()) {
            request.body = body;
            if (!request.has_header("Content-Type")) {
                request.set_header("Content-Type", "application/json");
            }
        }
        httplib::Result result = client.send(request);
        // The reply still has status 0 here, which is how a test sees that no answer came.
        if (!result) {
            return reply;
        }
        reply.status = result->status;
        reply.body = result->body;
        for (const auto &header : result->headers) {
            // A header sent more than once keeps its last value.
            reply.headers[Lower(header.first)] = header.second;
        }
    } catch (const std::exception &e) {
        ADD_FAILURE() << "HTTP client failed: " << e.what();
    }
    Keep(method, path, reply);
    return reply;
}

HttpReply ServeTest::Post(const std::string &path, const std::string &body)
{
    return Send("POST", path, body, {});
}

HttpReply ServeTest::Get(const std::string &path,
                         const std::vector<std::pair<std::string, std::string>> &query)
{
    std::string target = path;
    for (size_t i = 0; i < query.size(); ++i) {
        // A pair of path and "/a b" gives ?path=%2Fa%20b, so separators inside a value cannot
        // split the query.
        target += (i == 0 ? "?" : "&") + PercentEncode(query[i].first) + "=" +
                  PercentEncode(query[i].second);
    }
    return Send("GET", target, "", {});
}

HttpReply ServeTest::Raw(const std::string &bytes)
{
    HttpReply reply;
    RawConnection client(server.port);
    if (!client.Open()) {
        ADD_FAILURE() << "cannot connect";
        return reply;
    }
    client.Send(bytes);
    std::string text = client.ReadAnswer(30);
    // The prefix is nine characters long, so the number starts at offset 9: "HTTP/1.1 404 Not
    // Found" gives 404. Headers are not filled in, and the answer is not kept for the API check.
    if (text.rfind("HTTP/1.1 ", 0) == 0) {
        reply.status = atoi(text.c_str() + 9);
        size_t end = text.find("\r\n\r\n");
        reply.body = end == std::string::npos ? "" : text.substr(end + 4);
    }
    return reply;
}

std::vector<std::pair<std::string, std::string>> QueryOf(const std::string &paramsJson)
{
    std::vector<std::pair<std::string, std::string>> query;
    Json::Value params = ParseJson(paramsJson);
    // The text must hold a JSON object. Only its top-level members become parameters; a nested
    // value is passed on whole as one.
    for (const std::string &key : params.getMemberNames()) {
        query.push_back({key, JsonText(params[key])});
    }
    return query;
}
