// The table of error codes against the codes the hosts answer with: every
// host code has a row with words, and its HTTP status is the one the README
// gives (the code's first three digits).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "host/certificate.h"
#include "host/defence.h"
#include "host/dispatch.h"
#include "host/error_codes.h"
#include "host/keys.h"
#include "host/log_pages.h"
#include "host/log_pages_export.h"
#include "host/tls_policy.h"

// Checks the error table from both directions. The first loop looks up each code in a hand-kept
// list and compares the row with the status derived from the number; the second walks the table
// itself for repeated codes and for the status of codes below 4000. The closing count ties the two
// together, so a row added without a matching list entry fails the test.
TEST(ErrorCodes, EveryHostCodeHasARowWithItsStatusAndWords)
{
    const int hostCodes[] = {
        kHostNotJson, kHostNotObject, kHostTooDeep, kHostBadVersion, kHostPartialBody,
        kHostBadHead, kHostBadIfMatch, kHostBadFraming, kHostLengthAndCoding, kHostFoldedField,
        kHostUnauthorized, kHostNotFound, kHostMethodNotAllowed, kHostChanged, kHostTooLarge,
        kHostHeadTooLarge, kHostModuleFault, kHostLockFailed, kHostTooManyConnections,
        kHostStatusFailed, kHostChangeLogFailed, kHostCodingNotImplemented,
        kHostBadFilter, kHostBadPaging, kHostBadSessionId, kHostNoSuchSession,
        kHostLogUnreadable, kHostCloseFailed, kHostBadFormat,
        kHostBadPolicy, kHostBadAddress, kHostNoSuchBan, kHostPolicyStore, kHostBansStore,
        kHostFirewall, kHostDaemonRestart, kHostAllowedAddress, kHostBansOff,
        kHostCertTooLarge, kHostCertNotPem, kHostCertKeyEncrypted, kHostCertKeyMismatch,
        kHostCertNotValidNow, kHostCertWeakKey, kHostCertManyKeys, kHostCertBadChain,
        kHostCertNotServer, kHostCertStore, kHostBadTlsPolicy,
        kHostTlsPolicyStore,
        kHostAnonymousAccount, kHostNoSuchLogin, kHostNoSuchKey, kHostTooManyKeys, kHostBadKey,
        kHostPrivateKey, kHostBadKeyParams, kHostKeyStore, kHostKeysDaemon, kHostBadKrl,
    };
    for (int code : hostCodes) {
        SCOPED_TRACE(code);
        const ErrorCodeRow *row = FindErrorCode(code);
        // An assertion that ends the test here, since the checks below dereference the row.
        ASSERT_NE(row, nullptr);
        // Integer division drops the last digit, so 4045 gives 404.
        EXPECT_EQ(row->httpStatus, code / 10);
        EXPECT_EQ(HttpStatusOf(code), code / 10);
        EXPECT_GT(std::string(row->words).size(), 0u);
    }
    size_t count = 0;
    const ErrorCodeRow *rows = ErrorCodeRows(count);
    std::set<int> seen;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(rows[i].code);
        // A lookup returns a single row, so a repeated code shows up only in this walk.
        EXPECT_TRUE(seen.insert(rows[i].code).second) << "twice in the table";
        if (rows[i].code < 4000) {
            EXPECT_EQ(rows[i].httpStatus, 200); // the module's codes come with 200
        }
    }
    // The list holds 60 codes and the table six rows more, so 66 are expected; a new host code
    // needs both a row and a list entry.
    EXPECT_EQ(count, sizeof hostCodes / sizeof hostCodes[0] + 6);
}
