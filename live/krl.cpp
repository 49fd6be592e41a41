// The device's key revocation list (see krl.h).
#include "live/krl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/programs.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

// Named as the device sees it: DevicePath turns it into a real path before each use, while the
// error messages show this short form.
const char kKrlPath[] = "/etc/sftp_revoked.krl";
const char kSshKeygen[] = "/usr/bin/ssh-keygen";

// A private folder of its own for ssh-keygen's files, removed with
// everything in it when it goes.
class WorkFolder {
public:
    // mkdtemp fills in the X's in place, so the name has to be a writable array. When it fails,
    // path_ stays empty and Usable() is false; ask that before File(), which would otherwise build
    // a path directly under "/".
    WorkFolder()
    {
        char name[] = "/tmp/qarn-krl-XXXXXX";
        if (mkdtemp(name)) {
            path_ = name;
        }
    }
    // The files go first because rmdir removes only an empty folder. A name handed out but never
    // written just makes its unlink fail, which does no harm.
    ~WorkFolder()
    {
        for (const std::string &file : files_) {
            unlink(file.c_str());
        }
        if (!path_.empty()) {
            rmdir(path_.c_str());
        }
    }
    // A copy would remove the folder while the other object still uses it.
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;
    bool Usable() const { return !path_.empty(); }
    // A file of the folder, removed with it.
    std::string File(const std::string &name)
    {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// Takes lower-case digits only; anything else, "A" to "F" included, gives -1 and makes the caller
// drop the whole hash.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// "SHA256:" and the unpadded base64 of a hash that ssh-keygen lists as 64
// hexadecimal digits; empty when it is not that.
std::string FingerprintOfHex(const std::string &hex)
{
    // 64 digits are the 32 bytes of a SHA-256 hash; the even length also keeps hex[i + 1] below in
    // range.
    if (hex.size() != 64) {
        return "";
    }
    std::string digest;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = HexValue(hex[i]);
        int low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            return "";
        }
        digest += static_cast<char>(high * 16 + low);
    }
    static const char kBase64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "SHA256:";
    // Read as unsigned, since a byte of 0x80 or more in a signed char would turn negative and
    // spoil the bits of its group.
    const unsigned char *data = reinterpret_cast<const unsigned char *>(digest.data());
    // Three bytes become four characters. The 32 bytes give ten full groups (40 characters) and a
    // last one of two bytes, which gives three more and no "=": 43 in all.
    for (size_t i = 0; i < digest.size(); i += 3) {
        unsigned int group = data[i] << 16;
        size_t left = digest.size() - i;
        if (left > 1) {
            group |= data[i + 1] << 8;
        }
        if (left > 2) {
            group |= data[i + 2];
        }
        out += kBase64[(group >> 18) & 63];
        out += kBase64[(group >> 12) & 63];
        if (left > 1) {
            out += kBase64[(group >> 6) & 63];
        }
        if (left > 2) {
            out += kBase64[group & 63];
        }
    }
    return out;
}

// The fingerprint of a "hash: ..." entry: "SHA256:BASE64 # type" or 64
// hexadecimal digits.
std::string EntryFingerprint(const std::string &entry)
{
    if (entry.compare(0, 6, "hash: ") != 0) {
        return "";
    }
    std::string value = entry.substr(6);
    // Cuts off the trailing "# type"; without a space, find gives npos and the whole value stays.
    value = value.substr(0, value.find(' '));
    if (value.compare(0, 7, "SHA256:") == 0) {
        // 7 characters of "SHA256:" and 43 of base64 make 50, the same form that FingerprintOfHex
        // builds, so both kinds of entry compare as equal text.
        return value.size() == 50 ? value : "";
    }
    return FingerprintOfHex(value);
}

// The last line that says something, without control characters.
std::string LastLine(const std::string &text)
{
    std::vector<std::string> lines = SplitLines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string line;
        for (char c : *it) {
            // The cast keeps bytes above 0x7f, as in UTF-8 text, which a signed char would show as
            // negative and so drop.
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
                line += c;
            }
        }
        if (!line.empty()) {
            return line;
        }
    }
    return "";
}

}  // namespace

bool ReadKrl(const std::string &bytes, KrlContents &contents, std::string &error)
{
    // Emptied first, so that a refused list never leaves the entries of an earlier one behind.
    contents = KrlContents();
    if (bytes.empty() || bytes.size() > kMaxKrlBytes) {
        error = bytes.empty() ? "the key revocation list is empty"
                              : "the key revocation list is larger than " +
                                    std::to_string(kMaxKrlBytes / 1024) + " KiB";
        return false;
    }
    WorkFolder work;
    if (!work.Usable() || access(kSshKeygen, X_OK) != 0) {
        error = "ssh-keygen cannot be run to read the key revocation list";
        return false;
    }
    std::string krl = work.File("revoked.krl");
    std::string listing = work.File("listing");
    if (!WriteFileAtomic(krl, bytes)) {
        error = "the key revocation list cannot be read";
        return false;
    }
    bool read = RunProgram({kSshKeygen, "-Q", "-l", "-f", krl}, listing);
    std::string text;
    ReadFile(listing, text);
    if (!read) {
        // ssh-keygen names the file: its words without our temporary path.
        std::string why = LastLine(text);
        // Keeps what follows the last ": ", so of "A: B: C" only "C" is reported.
        size_t colon = why.rfind(": ");
        error = "this is not an OpenSSH key revocation list (ssh-keygen -Q: " +
                (colon == std::string::npos ? why : why.substr(colon + 2)) + ")";
        return false;
    }
    // Only these three header forms are skipped, not every "#" line, because an entry such as "#
    // CA key ..." starts that way too.
    for (const std::string &line : SplitLines(text)) {
        if (line.empty() || line.compare(0, 6, "# KRL ") == 0 ||
            line.compare(0, 15, "# Generated at ") == 0 || line.compare(0, 10, "# Comment:") == 0) {
            continue;
        }
        contents.entries.push_back(line);
        // Entries by serial or id have no fingerprint: they are listed, but add nothing to
        // fingerprints.
        std::string print = EntryFingerprint(line);
        if (!print.empty()) {
            contents.fingerprints.push_back(print);
        }
    }
    return true;
}

bool LoadRevokedKrl(std::string &bytes, long long &addedMs, bool &present, std::string &error)
{
    bytes.clear();
    addedMs = 0;
    present = false;
    std::string path = DevicePath(kKrlPath);
    if (path.empty()) {
        error = "the device root cannot be used";
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Only a missing file means that there is no list; any other failure is an error, so an
        // unreadable list is not mistaken for none.
        if (errno == ENOENT) {
            return true;
        }
        error = std::string(kKrlPath) + " cannot be read";
        return false;
    }
    if (!ReadFile(path, bytes)) {
        error = std::string(kKrlPath) + " cannot be read";
        return false;
    }
    present = true;
    // The file's modification time in milliseconds: 5 s and 250000000 ns give 5250.
    addedMs = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return true;
}

bool StoreRevokedKrl(const std::string &bytes, std::string &error)
{
    std::string path = DevicePath(kKrlPath);
    if (path.empty() || !WriteFileAtomic(path, bytes)) {
        error = std::string(kKrlPath) + " cannot be written";
        return false;
    }
    // Set explicitly, since chmod does not depend on the umask.
    chmod(path.c_str(), 0644);
    return true;
}

bool RemoveRevokedKrl(std::string &error)
{
    std::string path = DevicePath(kKrlPath);
    // A list that is already gone counts as removed, so a repeated call succeeds.
    if (path.empty() || (unlink(path.c_str()) != 0 && errno != ENOENT)) {
        error = std::string(kKrlPath) + " cannot be removed";
        return false;
    }
    return true;
}

bool WriteMergedKrl(const std::string &bytes, const std::string &plainLines,
                    const std::string &path)
{
    // With nothing to add, the bytes go out unchanged and ssh-keygen is not run.
    if (plainLines.empty()) {
        return WritePrivateFile(path, bytes, 0644);
    }
    WorkFolder work;
    if (!work.Usable()) {
        SIM_ERROR(kErrIo);
        return false;
    }
    std::string krl = work.File("merged.krl");
    std::string keys = work.File("plain.pub");
    std::string log = work.File("log");
    std::string merged;
    // With -u, ssh-keygen adds the keys to the list that -f names, in place; without it a new list
    // would replace the uploaded revocations. Hence the order: write both inputs, run, then read
    // the same file back.
    if (!WriteFileAtomic(krl, bytes) || !WriteFileAtomic(keys, plainLines) ||
        !RunProgram({kSshKeygen, "-q", "-k", "-u", "-f", krl, keys}, log) ||
        !ReadFile(krl, merged)) {
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    // Reached only with a complete merged list, so a failure above leaves the file at path as it
    // was.
    return WritePrivateFile(path, merged, 0644);
}

}  // namespace live
}  // namespace qarnsim
