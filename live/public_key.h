// One OpenSSH public key as an authorized_keys line names it: checked,
// decoded and fingerprinted. Only the key itself is taken ("TYPE BASE64
// [COMMENT]"): no options before it, no certificate, no private key, no
// weak or unknown type.
#pragma once

#include <string>

namespace qarnsim {
namespace live {

// The longest key line taken, in bytes.
constexpr size_t kMaxKeyLine = 16 * 1024;

struct PublicKey {
    std::string algorithm;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
    std::string blob;         // the base64 text, as given
    std::string comment;      // may be empty
    std::string fingerprint;  // "SHA256:..." as ssh-keygen -l prints it
    std::string type;         // "ED25519", "ECDSA", "RSA", "ED25519-SK", "ECDSA-SK"
    int bits = 0;
    // The line sshd reads: algorithm, blob and comment.
    std::string Line() const;
};

enum class KeyRefusal {
    kNone,
    kPrivateKey,   // a private key (PEM or OpenSSH block): never stored or echoed
    kBadText,      // empty, too long, a line break, NUL or another control character
    kOptions,      // options before the key
    kCertificate,  // a certificate, not a key
    kWeakType,     // ssh-dss, RSA under 2048 bits
    kUnknownType,  // a type that is not an OpenSSH public key type
    kBadKey,       // bad base64, a blob that does not match its type or does not parse
};

// Parses one line. A single final line feed is passed over. On a refusal
// `message` says why in plain words; it never quotes the text given.
KeyRefusal ParsePublicKeyLine(const std::string &text, PublicKey &key, std::string &message);

// "SHA256:" and the unpadded base64 of the SHA-256 of `blob` (decoded).
std::string KeyFingerprint(const std::string &decodedBlob);

// Standard base64 as a file or an upload carries it: line breaks and other
// white space between the groups are passed over. False when it is not.
bool DecodeBase64Text(const std::string &text, std::string &out);

}  // namespace live
}  // namespace qarnsim
