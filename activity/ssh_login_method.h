// How an SFTP login logged in, from sshd's "Accepted METHOD for LOGIN
// from A port P ssh2[: KEY]" line: the extra keys of its login record.
//   password                  method=password
//   publickey, a key          method=publickey fingerprint=SHA256:...
//   publickey, a certificate  method=certificate fingerprint=SHA256:...
//                             key_id=... serial=N authority=SHA256:...
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qarnsim {
namespace live {

std::vector<std::pair<std::string, std::string>> SshLoginMethod(const std::string &accepted);

}  // namespace live
}  // namespace qarnsim
