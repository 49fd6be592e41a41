// The FTP configuration store, /etc/ftp.conf: the fields of the FTP
// configuration record and the single settings (timeout, forced UTF-8,
// ASCII mode, FIPS mode, umask switch, default passive port range). The
// control port that the record holds is also the port that the registry
// shows for "ftp".
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ftp.h"
#include "sim/internal.h"

using namespace qarnsim;

namespace {

// Calls here load this store afresh through KeyValueFile, whose parse is cached while the file is
// unchanged. Setters change keys in the loaded copy and save the whole file, so a failed call
// before the save leaves the store as it was.
const char kFtpPath[] = "/etc/ftp.conf";

// The record's text fields with their buffers.
struct TextField {
    // Both the store key and, through offset and size, the place in QARN_FTP_CONF that the text is
    // copied to or from.
    const char *key;
    size_t offset;
    size_t size;
};

// QARNFTPConfGet() and QARNFTPConfSet() both walk this table, so a text field added here is read
// and written alike; it also needs a line in SeedFtp(), since reading the record fails on a
// missing key.
const TextField kTextFields[] = {
    {"portnum", offsetof(QARN_FTP_CONF, portnum), sizeof(QARN_FTP_CONF::portnum)},
    {"welcome_banner", offsetof(QARN_FTP_CONF, welcome_banner),
     sizeof(QARN_FTP_CONF::welcome_banner)},
    {"anonymous_chroot_share", offsetof(QARN_FTP_CONF, anonymous_chroot_share),
     sizeof(QARN_FTP_CONF::anonymous_chroot_share)},
};

// No size is kept: the loops copy sizeof(int) bytes at the offset, so each member listed must be
// an int.
struct IntField {
    const char *key;
    size_t offset;
};

// The member's name doubles as its store key, so renaming a member in the record also changes the
// key looked up in existing stores.
#define INT_FIELD(name) {#name, offsetof(QARN_FTP_CONF, name)}
const IntField kIntFields[] = {
    INT_FIELD(use_ext_ip),      INT_FIELD(enable_flow_ctrl), INT_FIELD(maxuploadrate),
    INT_FIELD(maxdownloadrate), INT_FIELD(max_clients),      INT_FIELD(anonymous),
    INT_FIELD(anonymous_chroot), INT_FIELD(custom_port_min), INT_FIELD(custom_port_max),
    INT_FIELD(enabled_services), INT_FIELD(enable_utf8),     INT_FIELD(max_conn_per_ip),
    INT_FIELD(enable_fxp),      INT_FIELD(user_chroot),
};
#undef INT_FIELD

// Reads one single setting; `fallback` (negative) when the store cannot be read.
int ReadSetting(const char *key, int fallback)
{
    KeyValueFile file;
    int value = 0;
    // A missing or non-integer value ends in the fallback just like an unreadable file; the
    // failing call has set the pending error.
    if (!file.Load(kFtpPath) || !file.ReadInt(key, value)) {
        return fallback;
    }
    return value;
}

int WriteSetting(const char *key, int value)
{
    KeyValueFile file;
    // The other settings must be loaded first because Save() writes the whole file. A missing
    // store is a failure, not a reason to create one holding a single key.
    if (!file.Load(kFtpPath)) {
        return -1;
    }
    file.SetInt(key, value);
    return file.Save(kFtpPath) ? 0 : -1;
}

int WriteSwitch(const char *key, int on)
{
    // Refused before the store is touched: 2 or -1 gives kErrBadArgument and leaves the old value.
    if (on != 0 && on != 1) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    return WriteSetting(key, on);
}

// The journal form of a text field, read no further than its buffer: a
// text that fills its buffer without a terminator is still journaled (and
// then refused).
std::string BoundedArg(const char *text, size_t size)
{
    // The temporary string supplies the terminator that Arg() needs when the buffer has none.
    return Arg(std::string(text, strnlen(text, size)).c_str());
}

}  // namespace

namespace qarnsim {

bool SeedFtp()
{
    // Every key of kTextFields and kIntFields must appear here. The seven from "timeout" on lie
    // outside the record and are reached by the single-setting calls; "use_utf8" is one of them
    // and is separate from the record's "enable_utf8".
    return SeedFile(kFtpPath, {
                                  {"portnum", "21"},
                                  {"welcome_banner", "Welcome to the QARN FTP server."},
                                  {"anonymous_chroot_share", ""},
                                  {"use_ext_ip", "0"},
                                  {"enable_flow_ctrl", "0"},
                                  {"maxuploadrate", "0"},
                                  {"maxdownloadrate", "0"},
                                  {"max_clients", "256"},
                                  {"anonymous", "0"},
                                  {"anonymous_chroot", "0"},
                                  {"custom_port_min", "0"},
                                  {"custom_port_max", "0"},
                                  {"enabled_services", "1"},
                                  {"enable_utf8", "1"},
                                  {"max_conn_per_ip", "10"},
                                  {"enable_fxp", "0"},
                                  {"user_chroot", "0"},
                                  {"timeout", "300"},
                                  {"use_utf8", "0"},
                                  {"ascii", "0"},
                                  {"fips", "0"},
                                  {"umask", "0"},
                                  {"passive_port_min", "55536"},
                                  {"passive_port_max", "55899"},
                              });
}

}  // namespace qarnsim

extern "C" {

int QARNFTPConfGet(QARN_FTP_CONF *conf)
{
    // Enter() comes before the argument check, so a call with a null pointer is still journaled
    // and an armed fault takes precedence.
    if (Enter("QARNFTPConfGet", {})) {
        return -1;
    }
    if (!conf) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    KeyValueFile file;
    if (!file.Load(kFtpPath)) {
        return -1;
    }
    // The record read from the same parse last time on this thread; the
    // parse is kept alive with it, so that its address names that parse.
    thread_local std::shared_ptr<const KeyValueEntries> decodedFrom;
    thread_local QARN_FTP_CONF decoded;
    // Null on a thread's first call, which therefore decodes. Later, the same parse means
    // unchanged entries, and the copy replaces all the lookups.
    if (decodedFrom && decodedFrom == file.Loaded()) {
        *conf = decoded;
        return 0;
    }
    // Decoded into a local, so that a bad field halfway leaves both the caller's record and the
    // thread's kept one untouched.
    QARN_FTP_CONF read;
    memset(&read, 0, sizeof(read));
    char *bytes = reinterpret_cast<char *>(&read);
    for (const TextField &field : kTextFields) {
        const std::string *text = file.Find(field.key);
        // The terminator needs a byte too: an 8-byte buffer takes 7 characters, and a text of 8 is
        // refused rather than cut.
        if (!text || text->size() >= field.size) {
            SIM_ERROR(kErrBadFormat);
            return -1;
        }
        memcpy(bytes + field.offset, text->c_str(), text->size() + 1);
    }
    for (const IntField &field : kIntFields) {
        int value = 0;
        if (!file.ReadInt(field.key, value)) {
            return -1;
        }
        memcpy(bytes + field.offset, &value, sizeof(value));
    }
    // Kept only once every field has been read, so decodedFrom never names a parse whose decoding
    // failed.
    decoded = read;
    decodedFrom = file.Loaded();
    *conf = read;
    return 0;
}

int QARNFTPConfSet(QARN_FTP_CONF conf)
{
    // The record's texts come from the caller and may lack a terminator, hence BoundedArg(). The
    // lambda runs only when a journal is kept.
    if (Enter("QARNFTPConfSet", [&] { return Args{BoundedArg(conf.portnum, sizeof(conf.portnum)),
                                 BoundedArg(conf.anonymous_chroot_share,
                                            sizeof(conf.anonymous_chroot_share)),
                                 Arg(conf.enabled_services)}; })) {
        return -1;
    }
    KeyValueFile file;
    // Loading first preserves the settings that the record does not carry, such as "timeout" and
    // the passive port range.
    if (!file.Load(kFtpPath)) {
        return -1;
    }
    const char *bytes = reinterpret_cast<const char *>(&conf);
    for (const TextField &field : kTextFields) {
        const char *text = bytes + field.offset;
        // strnlen() returns the full buffer size when no terminator is found, which the check
        // below takes as a refusal.
        size_t length = strnlen(text, field.size);
        // A text must end inside its buffer and keep the file's line format.
        if (length == field.size || HasControlCharacter(std::string(text, length))) {
            SIM_ERROR(kErrBadArgument);
            return -1;
        }
        // The first Set() gives this file its own copy of the entries, so the cached parse shared
        // with other readers stays unchanged.
        file.Set(field.key, std::string(text, length));
    }
    for (const IntField &field : kIntFields) {
        int value = 0;
        memcpy(&value, bytes + field.offset, sizeof(value));
        file.SetInt(field.key, value);
    }
    // The registry's "ftp" entry changes in the same commit as the record.
    std::string port(conf.portnum, strnlen(conf.portnum, sizeof(conf.portnum)));
    // The first write of the call: a field refused in the loops above leaves both the store and
    // the registry alone.
    return SaveWithRegistryPorts(file, kFtpPath, "ftp", port) ? 0 : -1;
}

int QARNFTPTimeOutGet(void)
{
    if (Enter("QARNFTPTimeOutGet", {})) {
        return -1;
    }
    return ReadSetting("timeout", -1);
}

int QARNFTPTimeOutSet(int timeout)
{
    if (Enter("QARNFTPTimeOutSet", [&] { return Args{Arg(timeout)}; })) {
        return -1;
    }
    // A number rather than a switch, so it bypasses the 0 or 1 check of WriteSwitch().
    return WriteSetting("timeout", timeout);
}

int QARNFTPUseUTF8Get(void)
{
    if (Enter("QARNFTPUseUTF8Get", {})) {
        return -1;
    }
    return ReadSetting("use_utf8", -1);
}

int QARNFTPUseUTF8Set(int on)
{
    if (Enter("QARNFTPUseUTF8Set", [&] { return Args{Arg(on)}; })) {
        return -1;
    }
    // Changes "use_utf8" alone; the record's "enable_utf8" keeps its value.
    return WriteSwitch("use_utf8", on);
}

int QARNFTPASCIIEnabledGet(void)
{
    if (Enter("QARNFTPASCIIEnabledGet", {})) {
        return -1;
    }
    return ReadSetting("ascii", -1);
}

int QARNFTPASCIIEnabledSet(int on)
{
    if (Enter("QARNFTPASCIIEnabledSet", [&] { return Args{Arg(on)}; })) {
        return -1;
    }
    return WriteSwitch("ascii", on);
}

int QARNFTPFIPSEnabledGet(void)
{
    if (Enter("QARNFTPFIPSEnabledGet", {})) {
        return -1;
    }
    return ReadSetting("fips", -1);
}

int QARNFTPFIPSEnabledSet(int on)
{
    // Journaled before WriteSwitch() checks the value, so a refused value still shows in the
    // journal.
    if (Enter("QARNFTPFIPSEnabledSet", [&] { return Args{Arg(on)}; })) {
        return -1;
    }
    return WriteSwitch("fips", on);
}

int QARNFTPUmaskEnabledGet(void)
{
    if (Enter("QARNFTPUmaskEnabledGet", {})) {
        return -1;
    }
    return ReadSetting("umask", -1);
}

int QARNFTPUmaskEnabledSet(int on)
{
    if (Enter("QARNFTPUmaskEnabledSet", [&] { return Args{Arg(on)}; })) {
        return -1;
    }
    return WriteSwitch("umask", on);
}

int QARNFTPDefaultPassivePortGet(int ports[2])
{
    if (Enter("QARNFTPDefaultPassivePortGet", {})) {
        return -1;
    }
    if (!ports) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    KeyValueFile file;
    int first = 0;
    int last = 0;
    // Both ends come from one Load(), so they belong to the same version of the file.
    if (!file.Load(kFtpPath) || !file.ReadInt("passive_port_min", first) ||
        !file.ReadInt("passive_port_max", last)) {
        return -1;
    }
    // Stored only after both reads succeeded; on failure the caller's array is unchanged.
    ports[0] = first;
    ports[1] = last;
    return 0;
}

}  // extern "C"
