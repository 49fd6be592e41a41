// Whether a key login the collector reads late still holds: judged by the
// prints of the login folder that the SFTP daemon's keys are written from;
// and a password login, by the key-only group written there.
#include <gtest/gtest.h>
#include <fstream>
#include <ostream>
#include <sys/stat.h>

#include "activity/key_logins.h"
#include "tests/support/device.h"

namespace {

using qarnsim::live::ActivityRecord;
using qarnsim::live::WithdrawnKeySession;

const char kKept[] = "SHA256:keptkeptkeptkeptkeptkeptkeptkeptkeptkep";
const char kGone[] = "SHA256:gonegonegonegonegonegonegonegonegonegon";
const char kRevoked[] = "SHA256:revokedrevokedrevokedrevokedrevokedrevo";

struct Case {
    const char *name;
    const char *protocol;
    const char *login;
    const char *method;
    const char *fingerprint;
    bool ended;
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

class KeyLoginsTest : public DeviceTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        std::string folder = root + "/live/sftp/logins";
        for (const std::string &dir : {root + "/live", root + "/live/sftp", folder,
                                       folder + "/key_prints"}) {
            mkdir(dir.c_str(), 0755);
        }
        std::ofstream(folder + "/key_prints/alice") << kKept << "\n" << kRevoked << "\n";
        std::ofstream(folder + "/revoked_prints") << kRevoked << "\n";
        // carol and dave take no password any more.
        std::ofstream(folder + "/group") << "qarn-key-only:x:99998:carol,dave\n";
    }
};

TEST_P(KeyLoginsTest, ALoginEndsOnlyWhenItsKeyWasTakenAway)
{
    const Case &c = GetParam();
    ActivityRecord record;
    record.protocol = c.protocol;
    record.login = c.login;
    record.action = "login";
    record.result = "ok";
    record.extra = {{"method", c.method}, {"fingerprint", c.fingerprint}, {"session", "4242"}};
    EXPECT_EQ(WithdrawnKeySession(record), c.ended ? 4242 : 0);
}

// Certificates revoked by the key revocation list's serials and key ids,
// as ssh-keygen -Q -l lists them, per signing authority.
TEST(RevokedCertificatesTest, SerialsAndKeyIdsCountForTheirAuthorityAlone)
{
    std::string text = qarnsim::live::RevokedCertificatesText(
        {"# CA key ssh-ed25519 SHA256:ca1", "serial: 5", "serial: 7-9", "id: lost laptop",
         "# CA key ssh-ed25519 SHA256:ca2", "id: other", "hash: SHA256:keykeykey"});
    struct {
        const char *name, *authority, *serial, *keyId;
        bool revoked;
    } cases[] = {
        {"a serial of the list", "SHA256:ca1", "5", "x", true},
        {"a serial in a range", "SHA256:ca1", "8", "x", true},
        {"the range's end", "SHA256:ca1", "9", "x", true},
        {"a serial between", "SHA256:ca1", "6", "x", false},
        {"a key id with a space", "SHA256:ca1", "100", "lost laptop", true},
        {"a key id of another authority", "SHA256:ca1", "100", "other", false},
        {"the other authority's key id", "SHA256:ca2", "100", "other", true},
        {"a serial of another authority", "SHA256:ca2", "8", "x", false},
        {"no authority named", "", "8", "lost laptop", false},
        {"a serial that is no number", "SHA256:ca1", "8x", "x", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qarnsim::live::CertificateRevoked(text, c.authority, c.serial, c.keyId),
                  c.revoked)
            << c.name << "\n" << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyLoginsTest,
    ::testing::Values(
        Case{"key still the login's", "sftp", "alice", "publickey", kKept, false},
        Case{"key removed", "sftp", "alice", "publickey", kGone, true},
        Case{"key revoked though still listed", "sftp", "alice", "publickey", kRevoked, true},
        // A certificate's key is in no account's list: only its revocation counts.
        Case{"certificate of an unlisted key", "sftp", "alice", "certificate", kGone, false},
        Case{"certificate of a revoked key", "sftp", "alice", "certificate", kRevoked, true},
        // No prints of the login: nothing is known, nothing ends.
        Case{"login without prints", "sftp", "bob", "publickey", kGone, false},
        // A name that would lead out of the folder reads nothing there.
        Case{"a login that names no file", "sftp", "../revoked_prints", "publickey", kGone, false},
        Case{"password login", "sftp", "alice", "password", "", false},
        Case{"not sftp", "ftp", "alice", "publickey", kGone, false},
        // A password login read after its password login was turned off.
        Case{"password login of a key-only login", "sftp", "dave", "password", "", true},
        Case{"password login of a name within a member's", "sftp", "car", "password", "", false},
        Case{"key login of a key-only login", "sftp", "carol", "publickey", kGone, false},
        Case{"FTP login of a key-only login", "ftp", "carol", "password", "", false}));

}  // namespace
