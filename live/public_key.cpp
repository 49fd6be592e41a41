// OpenSSH public key lines (see public_key.h). The blob is read as sshd
// reads it (RFC 4251 strings and mpints) so that a type that does not
// match its blob, a truncated blob or trailing bytes are refused here
// rather than passed over by sshd at a login. The fingerprint is OpenSSL's
// SHA-256 over the decoded blob, base64 without padding, which is what
// ssh-keygen -l prints.
#include "live/public_key.h"

#include <cstdint>
#include <cstring>
#include <openssl/sha.h>

namespace qarnsim {
namespace live {

namespace {

// A character's position here is its six-bit value. Decoding searches the string and encoding
// indexes it, so the order must not change.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c)
{
    // The zero byte is kept away from strchr, which would match the string's terminator and give
    // 64, a value outside the six-bit range.
    const char *at = c ? strchr(kBase64, c) : nullptr;
    return at ? static_cast<int>(at - kBase64) : -1;
}

// Strict base64: the standard alphabet, whole groups of four, padding only
// at the end.
bool DecodeBase64(const std::string &text, std::string &out)
{
    out.clear();
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    // Each round turns four characters into one to three bytes. For "QQ==" the values are 16, 16,
    // 0, 0, the group is 0x410000, and with two pads only its top byte 0x41 is written, which is
    // "A".
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            unsigned char c = static_cast<unsigned char>(text[i + j]);
            // Padding counts only as the third or fourth character of the last group. Anywhere
            // else "=" falls through to the lookup below, which refuses it because it is not in
            // the alphabet.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            // Once a pad was seen, an ordinary character is refused too, so "QQ=A" fails. On
            // failure `out` may already hold the bytes of earlier groups.
            if (pad > 0 || (v[j] = Base64Value(c)) < 0) {
                return false;
            }
        }
        unsigned int group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((group >> 16) & 0xFF);
        if (pad < 2) {
            out += static_cast<char>((group >> 8) & 0xFF);
        }
        if (pad < 1) {
            out += static_cast<char>(group & 0xFF);
        }
    }
    return true;
}

// Writes two characters for one leftover byte and three for two, with nothing in place of the
// missing ones. A 32-byte digest gives ten full groups and two bytes over, so 40 + 3 = 43
// characters.
std::string EncodeBase64Unpadded(const unsigned char *data, size_t size)
{
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        // Bytes missing from the last group stay zero in the low bits, so the final character
        // written is filled up with zero bits.
        unsigned int group = static_cast<unsigned int>(data[i]) << 16;
        if (i + 1 < size) {
            group |= static_cast<unsigned int>(data[i + 1]) << 8;
        }
        if (i + 2 < size) {
            group |= data[i + 2];
        }
        out += kBase64[(group >> 18) & 63];
        out += kBase64[(group >> 12) & 63];
        if (i + 1 < size) {
            out += kBase64[(group >> 6) & 63];
        }
        if (i + 2 < size) {
            out += kBase64[group & 63];
        }
    }
    return out;
}

// Reads RFC 4251 fields from a blob.
class BlobReader {
public:
    // Only a reference is kept, so the blob must outlive the reader and stay unchanged while it is
    // read.
    explicit BlobReader(const std::string &blob) : blob_(blob) {}
    // Reads a four-byte big-endian length and then that many bytes. `value` is set only on
    // success. A length that runs past the end leaves the position behind the length field, so a
    // caller has to stop at the first false.
    bool String(std::string &value)
    {
        // The position never passes the blob's size, so this unsigned subtraction cannot wrap.
        if (blob_.size() - at_ < 4) {
            return false;
        }
        const unsigned char *p = reinterpret_cast<const unsigned char *>(blob_.data()) + at_;
        uint32_t length = (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        at_ += 4;
        // The length is compared with what remains rather than added to the position, so a huge
        // length cannot overflow the check.
        if (length > blob_.size() - at_) {
            return false;
        }
        value = blob_.substr(at_, length);
        at_ += length;
        return true;
    }
    bool AtEnd() const { return at_ == blob_.size(); }

private:
    const std::string &blob_;
    size_t at_ = 0;
};

// The bit length of a positive mpint; 0 for a negative or badly formed one.
int MpintBits(const std::string &mpint)
{
    size_t first = 0;
    // An mpint is two's complement, so a set top bit in the first byte means a negative number,
    // which no RSA value may be.
    if (mpint.empty() || (static_cast<unsigned char>(mpint[0]) & 0x80) != 0) {
        return 0;
    }
    while (first < mpint.size() && mpint[first] == 0) {
        ++first;
    }
    // A leading zero is only there to keep the sign bit clear.
    if (first > 1 || (first == 1 && (first >= mpint.size() ||
                                      (static_cast<unsigned char>(mpint[first]) & 0x80) == 0))) {
        return 0;
    }
    if (first == mpint.size()) {
        return 0;
    }
    unsigned char top = static_cast<unsigned char>(mpint[first]);
    // Whole bytes below the top one count eight bits each, and the loop adds the bits in use in
    // the top byte. A 257-byte modulus of 00 and then C0 has 255 * 8 + 8 = 2048 bits.
    int bits = static_cast<int>(mpint.size() - first - 1) * 8;
    while (top) {
        ++bits;
        top >>= 1;
    }
    return bits;
}

// ReadKeyFields picks the layout from these fields: type "RSA" first, then any row with a curve as
// ECDSA, and everything else as Ed25519. A new row must fit one of those three.
struct KnownType {
    const char *algorithm;
    const char *type;
    const char *curve;  // ECDSA: the curve the blob must name
    int pointSize;      // ECDSA: the uncompressed point's length
    bool security;      // a FIDO key: an application string follows
};

// A point is one format byte and two coordinates: 1 + 2 * 32 = 65, 1 + 2 * 48 = 97, and 1 + 2 * 66
// = 133, since 521 bits need 66 bytes.
const KnownType kTypes[] = {
    {"ssh-ed25519", "ED25519", nullptr, 0, false},
    {"ssh-rsa", "RSA", nullptr, 0, false},
    {"ecdsa-sha2-nistp256", "ECDSA", "nistp256", 65, false},
    {"ecdsa-sha2-nistp384", "ECDSA", "nistp384", 97, false},
    {"ecdsa-sha2-nistp521", "ECDSA", "nistp521", 133, false},
    {"sk-ssh-ed25519@openssh.com", "ED25519-SK", nullptr, 0, true},
    {"sk-ecdsa-sha2-nistp256@openssh.com", "ECDSA-SK", "nistp256", 65, true},
};

// The match is exact and case-sensitive. The result points into the static table, so it stays
// valid and is not freed.
const KnownType *FindType(const std::string &algorithm)
{
    for (const KnownType &known : kTypes) {
        if (algorithm == known.algorithm) {
            return &known;
        }
    }
    return nullptr;
}

bool EndsWith(const std::string &text, const char *end)
{
    size_t n = strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// Certificate names extend a plain key's name with a suffix, so testing the end covers them for
// every key algorithm.
bool IsCertificateType(const std::string &word)
{
    return EndsWith(word, "-cert-v01@openssh.com") || EndsWith(word, "-cert-v00@openssh.com");
}

// The blob's fields after its type; false with `message` when they do not
// fit the type.
bool ReadKeyFields(const KnownType &known, BlobReader &reader, int &bits, std::string &message)
{
    std::string a;
    std::string b;
    // The blob holds the exponent first and the modulus second. The key's size comes from the
    // modulus, while the exponent only has to be a positive, well-formed number.
    if (strcmp(known.type, "RSA") == 0) {
        if (!reader.String(a) || !reader.String(b)) {
            message = "the RSA key's blob is cut short";
            return false;
        }
        bits = MpintBits(b);
        if (bits == 0 || MpintBits(a) == 0) {
            message = "the RSA key's blob does not hold a valid key";
            return false;
        }
    } else if (known.curve) {
        if (!reader.String(a) || !reader.String(b)) {
            message = "the ECDSA key's blob is cut short";
            return false;
        }
        if (a != known.curve) {
            message = "the key's blob names the curve of another type";
            return false;
        }
        // The size is compared first, so the first byte exists when it is read. 0x04 marks an
        // uncompressed point, the only form with these lengths.
        if (b.size() != static_cast<size_t>(known.pointSize) || b[0] != 0x04) {
            message = "the ECDSA key's blob does not hold a valid point";
            return false;
        }
        bits = known.pointSize == 65 ? 256 : known.pointSize == 97 ? 384 : 521;
    } else {
        if (!reader.String(a) || a.size() != 32) {
            message = "the Ed25519 key's blob does not hold a 32-byte key";
            return false;
        }
        bits = 256;
    }
    // The application string follows the key fields in both security key layouts, so it has to be
    // read before the end check, which would otherwise take it for extra bytes. Its content is not
    // examined.
    if (known.security && !reader.String(a)) {
        message = "the security key's blob has no application";
        return false;
    }
    if (!reader.AtEnd()) {
        message = "the key's blob has bytes after the key";
        return false;
    }
    return true;
}

}  // namespace

// Rebuilds the line with single spaces between the parts, and with no trailing space when there is
// no comment.
std::string PublicKey::Line() const
{
    return algorithm + " " + blob + (comment.empty() ? "" : " " + comment);
}

// Accepts base64 wrapped over several lines or indented by dropping blanks and line breaks first.
// The strict rules then apply to what is left, so padding is still required.
bool DecodeBase64Text(const std::string &text, std::string &out)
{
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            compact += c;
        }
    }
    return DecodeBase64(compact, out);
}

std::string KeyFingerprint(const std::string &decodedBlob)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(decodedBlob.data()), decodedBlob.size(),
           digest);
    return "SHA256:" + EncodeBase64Unpadded(digest, sizeof(digest));
}

// Checks run from the raw text to the blob's inner fields, and the first that fails decides the
// refusal and its message. After a refusal `key` has no algorithm, blob or fingerprint, though
// `bits` may already be set.
KeyRefusal ParsePublicKeyLine(const std::string &given, PublicKey &key, std::string &message)
{
    key = PublicKey();
    message.clear();
    // A private key first: it holds line breaks, and its text must never
    // be quoted back.
    if (given.find("PRIVATE KEY") != std::string::npos ||
        given.find("-----BEGIN") != std::string::npos) {
        message = given.find("PRIVATE KEY") != std::string::npos ||
                          given.find("-----BEGIN SSH2") == std::string::npos
                      ? "this is a private key (a PEM or OpenSSH private key block), not a "
                        "public key: paste the line of the .pub file; a private key never "
                        "leaves its owner's machine, so make a new one if it was shared"
                      : "this is a PEM block, not an OpenSSH public key line (ssh-keygen -i "
                        "turns one into such a line)";
        return given.find("PRIVATE KEY") != std::string::npos ? KeyRefusal::kPrivateKey
                                                               : KeyRefusal::kBadText;
    }
    std::string text = given;
    // Just one final line feed is forgiven. A line ending in CR LF keeps its carriage return,
    // which the scan below refuses.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (text.size() > kMaxKeyLine) {
        message = "the key line is longer than " + std::to_string(kMaxKeyLine) + " bytes";
        return KeyRefusal::kBadText;
    }
    // Tabs are refused here too, which is why the splitting below looks for spaces alone. Bytes
    // from 0x80 up pass, so a comment may hold UTF-8 text.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            message = c == '\n'   ? "the key line holds a line break: give one key"
                      : c == '\r' ? "the key line holds a carriage return"
                      : c == 0    ? "the key line holds a NUL character"
                                  : "the key line holds a control character";
            return KeyRefusal::kBadText;
        }
    }
    size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) {
        message = "the key line is empty";
        return KeyRefusal::kBadText;
    }
    // In "ssh-rsa AAAA me" the type ends at 7 and the blob spans 8 to 12. A missing part is
    // carried along as npos, which substr takes as "to the end", and a missing blob becomes an
    // empty string.
    size_t end = text.find(' ', begin);
    std::string first = text.substr(begin, end == std::string::npos ? end : end - begin);
    size_t blobBegin = end == std::string::npos ? end : text.find_first_not_of(' ', end);
    size_t blobEnd = blobBegin == std::string::npos ? blobBegin : text.find(' ', blobBegin);
    std::string second =
        blobBegin == std::string::npos
            ? ""
            : text.substr(blobBegin, blobEnd == std::string::npos ? blobEnd : blobEnd - blobBegin);

    // This and the DSA test come before the table lookup, because neither kind is in the table and
    // both would be reported as an unknown type.
    if (IsCertificateType(first)) {
        message = "this is a certificate, not a key: a certificate logs in through its "
                  "authority (/api/sftp/authorities) with no key stored";
        return KeyRefusal::kCertificate;
    }
    if (first == "ssh-dss") {
        message = "ssh-dss (DSA) keys are weak and not taken: use ed25519, ECDSA or RSA of "
                  "2048 bits or more";
        return KeyRefusal::kWeakType;
    }
    const KnownType *known = FindType(first);
    // The line is refused either way, and this test only picks the clearer reason. The searches
    // for " ssh-" and " ecdsa-" cover quoted options with spaces inside, where the key type is not
    // the second word.
    if (!known) {
        // "no-pty ssh-ed25519 AAAA...", "command=\"...\" ssh-rsa ...": the
        // key after options.
        if (first.find('=') != std::string::npos || first.find(',') != std::string::npos ||
            first.find('"') != std::string::npos || FindType(second) || IsCertificateType(second) ||
            second == "ssh-dss" || text.find(" ssh-") != std::string::npos ||
            text.find(" ecdsa-") != std::string::npos) {
            message = "options before the key (command=, from=, no-pty, ...) are not taken: "
                      "give the key alone";
            return KeyRefusal::kOptions;
        }
        message = "the key type is not one of ssh-ed25519, ecdsa-sha2-nistp256/384/521, "
                  "ssh-rsa, sk-ssh-ed25519@openssh.com, sk-ecdsa-sha2-nistp256@openssh.com";
        return KeyRefusal::kUnknownType;
    }
    std::string decoded;
    if (second.empty() || !DecodeBase64(second, decoded)) {
        message = "the key's blob is not valid base64";
        return KeyRefusal::kBadKey;
    }
    BlobReader reader(decoded);
    std::string inner;
    if (!reader.String(inner)) {
        message = "the key's blob is cut short";
        return KeyRefusal::kBadKey;
    }
    // The type is stated twice, in the line and inside the blob, and both must agree. A line that
    // says ssh-rsa over an Ed25519 blob stops here, before its fields are read by the wrong
    // layout.
    if (inner != first) {
        message = IsCertificateType(inner)
                      ? "the blob is a certificate, not a key"
                      : "the key's blob is of another type than the line names";
        return IsCertificateType(inner) ? KeyRefusal::kCertificate : KeyRefusal::kBadKey;
    }
    if (!ReadKeyFields(*known, reader, key.bits, message)) {
        return KeyRefusal::kBadKey;
    }
    // The type has to be tested along with the size, since elliptic curve keys have 256 to 521
    // bits and would fail an RSA limit. Exactly 2048 bits is accepted.
    if (strcmp(known->type, "RSA") == 0 && key.bits < 2048) {
        message = "RSA keys under 2048 bits are weak and not taken (this one has " +
                  std::to_string(key.bits) + ")";
        return KeyRefusal::kWeakType;
    }
    if (strcmp(known->type, "RSA") == 0 && key.bits > 16384) {
        message = "RSA keys over 16384 bits are not taken";
        return KeyRefusal::kWeakType;
    }
    // Filled in only after every check has passed. The blob is kept in the base64 form that was
    // given.
    key.algorithm = first;
    key.blob = second;
    key.type = known->type;
    if (blobEnd != std::string::npos) {
        size_t commentBegin = text.find_first_not_of(' ', blobEnd);
        if (commentBegin != std::string::npos) {
            key.comment = text.substr(commentBegin);
            // Spaces at the end are dropped, while those between the comment's words stay as
            // given.
            while (!key.comment.empty() && key.comment.back() == ' ') {
                key.comment.pop_back();
            }
        }
    }
    // Hashed from the decoded bytes, so the same key has the same fingerprint whatever its comment
    // or spacing.
    key.fingerprint = KeyFingerprint(decoded);
    return KeyRefusal::kNone;
}

}  // namespace live
}  // namespace qarnsim
