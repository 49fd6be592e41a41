// The device's OpenSSH key revocation list (a KRL, as `ssh-keygen -k`
// writes it), uploaded beside the plain revoked keys and kept as it came
// in <root>/etc/sftp_revoked.krl, root's and written atomically. Only
// ssh-keygen reads KRLs here (`ssh-keygen -Q -l`): one that it cannot read
// is refused, and one that was taken is what sshd's RevokedKeys names,
// with the plain revoked keys added to a copy of it (`ssh-keygen -k -u`).
#pragma once

#include <string>
#include <vector>

namespace qarnsim {
namespace live {

// The largest KRL taken, in bytes.
constexpr size_t kMaxKrlBytes = 512 * 1024;

struct KrlContents {
    // What ssh-keygen lists of it, one entry a line ("hash: SHA256:...",
    // "serial: 5-7", "id: ...", "# CA key ..."), its own header left out.
    std::vector<std::string> entries;
    // The keys it revokes by their hash or blob, as "SHA256:...".
    std::vector<std::string> fingerprints;
};

// Reads `bytes` with ssh-keygen; false with `error` (ssh-keygen's words)
// when it is no KRL.
bool ReadKrl(const std::string &bytes, KrlContents &contents, std::string &error);

// The stored KRL: `present` false when none was uploaded; false with
// `error` when the store cannot be read.
bool LoadRevokedKrl(std::string &bytes, long long &addedMs, bool &present, std::string &error);
bool StoreRevokedKrl(const std::string &bytes, std::string &error);
bool RemoveRevokedKrl(std::string &error);

// Writes to `path` (replacing it whole) the KRL `bytes` with the keys of
// `plainLines` (public key lines, one a line, maybe none) revoked too.
// False with the pending error set.
bool WriteMergedKrl(const std::string &bytes, const std::string &plainLines,
                    const std::string &path);

}  // namespace live
}  // namespace qarnsim
