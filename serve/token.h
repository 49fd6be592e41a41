// The access token of the HTTP host: 32 random bytes as 64 hex digits, kept
// in a token file of mode 0600 and reused while that file exists.
#pragma once

#include <string>

// The default token file: <device root>/run/webapi.token.
std::string DefaultTokenFile(std::string &error);

// Reads the token from `path`, or creates the file with a new token when it
// does not exist. Refuses a file that is not a regular file owned by this
// user, is readable or writable by others, or holds no valid token.
bool LoadOrCreateToken(const std::string &path, std::string &token, std::string &error);

// Compares a presented token with the expected one in time that does not
// depend on where they differ.
bool TokenMatches(const std::string &expected, const std::string &presented);

// The token of an "Authorization: Bearer TOKEN" header value, "" when the
// value is not of that form.
std::string BearerToken(const std::string &authorization);
