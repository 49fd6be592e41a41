// sshd's accepted-login lines (see ssh_login_method.h). sshd writes the
// key after "ssh2: ": "ED25519 SHA256:..." for a key, "ED25519-CERT
// SHA256:... ID KEYID (serial N) CA ED25519 SHA256:..." for a certificate,
// where KEYID is the certificate's text and may hold anything but a line
// break, so it is cut at the last " (serial ".
#include "activity/ssh_login_method.h"

#include <cstring>

namespace qarnsim {
namespace live {

namespace {

bool EndsWith(const std::string &text, const char *end)
{
    size_t n = strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> SshLoginMethod(const std::string &accepted)
{
    std::vector<std::pair<std::string, std::string>> extra;
    const char kAccepted[] = "Accepted ";
    if (accepted.compare(0, strlen(kAccepted), kAccepted) != 0) {
        return extra;
    }
    size_t forAt = accepted.find(" for ");
    if (forAt == std::string::npos) {
        return extra;
    }
    std::string method = accepted.substr(strlen(kAccepted), forAt - strlen(kAccepted));
    if (method != "publickey") {
        extra.push_back({"method", method});
        return extra;
    }
    size_t keyAt = accepted.find(" ssh2: ", forAt);
    if (keyAt == std::string::npos) {
        extra.push_back({"method", method});
        return extra;
    }
    std::string key = accepted.substr(keyAt + 7);
    size_t space = key.find(' ');
    std::string algorithm = key.substr(0, space);
    std::string rest = space == std::string::npos ? "" : key.substr(space + 1);
    std::string fingerprint = rest.substr(0, rest.find(' '));
    if (!EndsWith(algorithm, "-CERT")) {
        extra.push_back({"method", "publickey"});
        extra.push_back({"fingerprint", fingerprint});
        return extra;
    }
    extra.push_back({"method", "certificate"});
    extra.push_back({"fingerprint", fingerprint});
    size_t idAt = rest.find(" ID ");
    size_t serialAt = rest.rfind(" (serial ");
    if (idAt != std::string::npos && serialAt != std::string::npos && serialAt >= idAt + 4) {
        extra.push_back({"key_id", rest.substr(idAt + 4, serialAt - idAt - 4)});
        size_t close = rest.find(')', serialAt);
        if (close != std::string::npos) {
            extra.push_back({"serial", rest.substr(serialAt + 9, close - serialAt - 9)});
            size_t caAt = rest.find(" CA ", close);
            if (caAt != std::string::npos) {
                std::string ca = rest.substr(caAt + 4);
                size_t caSpace = ca.find(' ');
                if (caSpace != std::string::npos) {
                    extra.push_back({"authority", ca.substr(caSpace + 1)});
                }
            }
        }
    }
    return extra;
}

}  // namespace live
}  // namespace qarnsim
