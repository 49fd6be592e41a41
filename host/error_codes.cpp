/*
 * Builds one constant table from error_codes.def, which both the full listing and the lookup by
 * code read.
 */
#include "host/error_codes.h"

namespace {

#define QARN_CODE(code, httpStatus, words) {code, httpStatus, words},
// Entries of these three kinds expand to nothing, so they get no row here.
#define QARN_CODE_ON_READ(code, words)
#define QARN_CODE_FOR_TASK(code, words)
#define QARN_TEXT(name, words)
const ErrorCodeRow kRows[] = {
#include "host/error_codes.def"
};
#undef QARN_CODE
#undef QARN_CODE_ON_READ
#undef QARN_CODE_FOR_TASK
#undef QARN_TEXT

} // namespace

const ErrorCodeRow *ErrorCodeRows(size_t &count)
{
    count = sizeof kRows / sizeof kRows[0];
    return kRows;
}

const ErrorCodeRow *FindErrorCode(int code)
{
    // Scans in table order, so the first row wins if a code appears twice.
    for (const ErrorCodeRow &row : kRows) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}
