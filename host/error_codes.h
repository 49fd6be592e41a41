// The error codes that a client of the hosts sees, the module's and the
// hosts' own, with the HTTP status of each and the words that the admin page
// and the Ansible collection show for it (host/error_codes.def).
#pragma once

#include <cstddef>

struct ErrorCodeRow {
    int code;
    int httpStatus;     // 200 for the module's codes
    const char *words;  // for a person, as the admin page shows them
};

// Every row, in the order of the table.
const ErrorCodeRow *ErrorCodeRows(size_t &count);
// The row of `code`, nullptr when the table has none.
const ErrorCodeRow *FindErrorCode(int code);
