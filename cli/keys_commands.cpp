// The command line's key login commands (see keys_commands.h).
#include "cli/keys_commands.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "host/dispatch.h"
#include "host/keys.h"
#include "live/krl.h"

namespace {

const int kExitSuccess = 0;
const int kExitApiError = 1;
const int kExitUsage = 2;

// Common end of the commands: the answer on stdout with status 0, or the host's error text on
// stdout and a readable line on stderr with status 1.
int Answer(const KeysResult &result)
{
    if (result.hostCode != 0) {
        printf("%s\n", HostErrorText(result.hostCode, result.message).c_str());
        fprintf(stderr, "qarn-webapi: %s (host code %d)\n", result.message.c_str(),
                result.hostCode);
        return kExitApiError;
    }
    printf("%s\n", result.answer.c_str());
    return kExitSuccess;
}

// The text of FILE, or of standard input for "-"; false when it cannot be
// read. At most a little over `cap` bytes are read: more is refused anyway.
bool ReadFileText(const std::string &file, std::string &text, size_t cap)
{
    text.clear();
    if (file == "-") {
        char chunk[4096];
        size_t n;
        // The size is tested before each read, so once text is past cap no more input is waited
        // for. It can end up to one chunk over cap.
        while (text.size() <= cap && (n = fread(chunk, 1, sizeof(chunk), stdin)) > 0) {
            text.append(chunk, n);
        }
        // fread returns 0 both at the end and on an error; ferror tells them apart.
        return !ferror(stdin);
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    char chunk[4096];
    // The loop goes by gcount, not by the stream's state, because the last, partly filled chunk
    // already sets the fail bit. A file of 5000 bytes gives 4096, then 904, then 0, which ends the
    // loop.
    while (text.size() <= cap && in.read(chunk, sizeof(chunk)).gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
    }
    return true;
}

// Standard base64 of `bytes`, as the revoked list's "krl" takes it.
std::string Base64(const std::string &bytes)
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Read as unsigned, since a negative char would spread its sign bits over the whole group.
    const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes.data());
    // Takes three bytes at a time as one 24-bit group and writes it as four 6-bit digits. Missing
    // bytes count as zero and their digits become "=": the single byte "A" (0x41) gives 16, 16 and
    // two pads, so "QQ==", and "AB" gives "QUI=". Empty input gives an empty text.
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t left = bytes.size() - i;
        unsigned int group = (data[i] << 16) | (left > 1 ? data[i + 1] << 8 : 0) |
                             (left > 2 ? data[i + 2] : 0);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return out;
}

int Usage(const std::string &message)
{
    fprintf(stderr, "qarn-webapi: %s\n", message.c_str());
    return kExitUsage;
}

}  // namespace

// Must run before RunKeysCommands, which reads the pointers set here. Several subcommands write to
// the same login, file and fingerprint fields, so a value means the same whichever of them took
// it.
void AddKeysCommands(CLI::App &app, KeysCommands &c)
{
    c.keys = app.add_subcommand("keys", "Print an account's SFTP keys, or change them");
    // Optional here, unlike in the subcommands: without a login, the plain command lists the
    // accounts.
    c.keys->add_option("LOGIN", c.login, "the account")->type_name("LOGIN");
    c.keysAdd = c.keys->add_subcommand("add", "Add a public key (one authorized_keys line)");
    c.keysAdd->add_option("LOGIN", c.login, "the account")->required()->type_name("LOGIN");
    c.keysAdd->add_option("FILE", c.file, "the .pub file, or - for standard input")
        ->required()
        ->type_name("FILE");
    c.keysRemove = c.keys->add_subcommand("remove", "Remove a key; its sessions end");
    c.keysRemove->add_option("LOGIN", c.login, "the account")->required()->type_name("LOGIN");
    c.keysRemove->add_option("FINGERPRINT", c.fingerprint, "SHA256:... as ssh-keygen -l prints it")
        ->required()
        ->type_name("FINGERPRINT");
    c.keysPassword =
        c.keys->add_subcommand("password", "Turn the account's password logins on or off");
    c.keysPassword->add_option("LOGIN", c.login, "the account")->required()->type_name("LOGIN");
    c.keysPassword->add_option("SWITCH", c.onOff, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}))
        ->type_name("on|off");
    // The order matters: index 0 is the authorities and 1 the revoked keys in lists, listAdd and
    // listRemove, and RunKeysCommands chooses the device list by the same index.
    const char *names[2] = {"authorities", "revoked"};
    const char *helps[2] = {"Print the SFTP user certificate authorities, or change them",
                            "Print the keys refused at every SFTP login, or change them"};
    for (int i = 0; i < 2; ++i) {
        c.lists[i] = app.add_subcommand(names[i], helps[i]);
        c.listAdd[i] = c.lists[i]->add_subcommand("add", "Add a public key");
        c.listAdd[i]
            ->add_option("FILE", c.file, "the .pub file, or - for standard input")
            ->required()
            ->type_name("FILE");
        c.listRemove[i] = c.lists[i]->add_subcommand("remove", "Remove a key");
        c.listRemove[i]
            ->add_option("FINGERPRINT", c.fingerprint, "SHA256:...")
            ->required()
            ->type_name("FINGERPRINT");
    }
    // Only the revoked list has this subcommand, hence its place after the loop and a pointer of
    // its own.
    c.revokedKrl = c.lists[1]->add_subcommand(
        "krl", "Upload a key revocation list (ssh-keygen -k); \"remove krl\" removes it");
    c.revokedKrl->add_option("FILE", c.file, "the KRL file, or - for standard input")
        ->required()
        ->type_name("FILE");
}

int RunKeysCommands(KeysCommands &c)
{
    Json::Value params(Json::objectValue);
    // All three add commands send a key text as "key", so it is read once here, before the
    // branches below use params. An unreadable file ends with the usage status and no call to the
    // host.
    if (c.keysAdd->parsed() || c.listAdd[0]->parsed() || c.listAdd[1]->parsed()) {
        std::string text;
        // A little over the longest key line.
        if (!ReadFileText(c.file, text, 64 * 1024)) {
            return Usage("cannot read " + c.file);
        }
        params["key"] = text;
    }
    // The subcommands are tested before the plain form, because keys counts as parsed with each of
    // them too.
    if (c.keys->parsed()) {
        if (c.keysAdd->parsed()) {
            return Answer(AddAccountKey(c.login, params, nullptr));
        }
        if (c.keysRemove->parsed()) {
            return Answer(RemoveAccountKey(c.login, c.fingerprint, nullptr));
        }
        if (c.keysPassword->parsed()) {
            // The parse admits only "on" and "off", so anything but "on" here is "off".
            params["password_login"] = c.onOff == "on";
            return Answer(SetPasswordLogin(c.login, params, nullptr));
        }
        return Answer(c.login.empty() ? ListKeyAccounts(nullptr) : GetAccountKeys(c.login, nullptr));
    }
    // The first list that was parsed returns its answer, so at most one of the two is handled in a
    // run.
    for (int i = 0; i < 2; ++i) {
        DeviceKeyList list = i == 0 ? DeviceKeyList::kAuthorities : DeviceKeyList::kRevoked;
        if (!c.lists[i]->parsed()) {
            continue;
        }
        if (c.listAdd[i]->parsed()) {
            return Answer(AddDeviceKey(list, params, nullptr));
        }
        if (i == 1 && c.revokedKrl->parsed()) {
            std::string bytes;
            // Reading past the largest allowed size keeps an oversized list recognisable as such,
            // instead of cutting it to a length that would fit.
            if (!ReadFileText(c.file, bytes, qarnsim::live::kMaxKrlBytes + 1)) {
                return Usage("cannot read " + c.file);
            }
            // The list is binary and a JSON string holds text, so the bytes travel as base64. The
            // "key" field stays unset here, as it is filled only for the add commands.
            params["krl"] = Base64(bytes);
            return Answer(AddDeviceKey(list, params, nullptr));
        }
        if (c.listRemove[i]->parsed()) {
            return Answer(RemoveDeviceKey(list, c.fingerprint, nullptr));
        }
        return Answer(GetDeviceKeys(list, nullptr));
    }
    // None of these commands was parsed; -1 cannot be confused with the exit statuses 0 to 2.
    return -1;
}
