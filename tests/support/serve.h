// Fixtures for the hosts run as programs: a running `qarn-webapi serve` on
// 127.0.0.1 with a free port in the test's device root, an HTTP client for
// it that keeps every answer for a check against the OpenAPI document, a
// snapshot of the device's files and runs of `qarn-webapi exec`.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/device.h"

struct HttpReply {
    int status = 0;  // 0 when no answer came
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string Header(const std::string &name) const;
};

struct HostRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the host binary with `arguments` (shell words) in the device root of
// the calling test (QARN_ROOT), feeding `input` on standard input.
HostRun RunHost(const std::string &arguments, const std::string &input = "");

// Every file under `dir` with its content, by path relative to `dir`,
// leaving out the host's own run/ directory.
std::map<std::string, std::string> FileSnapshot(const std::string &dir);

class ServeProcess {
public:
    ~ServeProcess();
    // Starts the server; false with `error` when it did not print its start
    // line within a bounded time.
    bool Start(const std::vector<std::string> &arguments, const std::string &environment,
               std::string &error);
    // Sends SIGTERM and waits (bounded) for the exit; the exit status, or -1
    // after it had to be killed.
    int Stop();
    // Sends a signal without waiting.
    void Signal(int signal);
    // Waits (bounded) for the exit; the exit status or -1.
    int Wait();
    std::string Stderr() const;

    pid_t pid = -1;
    int port = 0;
    std::string startLine;
    std::string token;

private:
    std::string dir_;
};

// A test with its own device root and a server on it.
class ServeTest : public DeviceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the server with extra `arguments`; the web folder is a fresh
    // one of the test unless the arguments name one.
    void StartServer(const std::vector<std::string> &arguments = {},
                     const std::string &environment = "");

    // Requests; the bearer token is the server's unless given.
    HttpReply Post(const std::string &path, const std::string &body);
    HttpReply Get(const std::string &path,
                  const std::vector<std::pair<std::string, std::string>> &query = {});
    HttpReply Send(const std::string &method, const std::string &path, const std::string &body,
                   const std::vector<std::pair<std::string, std::string>> &headers,
                   bool withToken = true);
    // Sends raw bytes on a new connection and reads until the server closes
    // it (bounded); the status of the answer, 0 when none came.
    HttpReply Raw(const std::string &bytes);

    ServeProcess server;
    std::string webDir;
    std::string scratch;  // a private directory for the test's files

    // Keeps an answer to an /api route for the check against the API
    // document when the test ends; Send keeps its own, a test keeps those
    // of other clients (curl over HTTPS).
    void Keep(const std::string &method, const std::string &path, const HttpReply &reply);

private:
    std::mutex keptMutex_;  // clients of several threads keep answers
    std::vector<std::string> kept_;
};

// A POST body and a GET query that carry the same parameters.
std::vector<std::pair<std::string, std::string>> QueryOf(const std::string &paramsJson);
