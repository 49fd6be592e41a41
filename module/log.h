// The module's one way to log: syslog at LOG_ERR, each line "<source>:<line> "
// followed by the message. `source` is the unit's name (handler, ftp,
// security, sftp, chroot) and `line` the message's fixed number.
#pragma once

#include <string>

void LogError(const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Logs `message` followed by the platform's pending error as
// "[0x%04X %s:%d]": number, file and line, read in that order.
void LogPlatformError(const char *source, int line, const char *message);

// `text` with its control characters written as escapes (\n, \t, \r or
// \xNN), for a text from a request that a log line embeds: a line break in
// it must not start a record of its own.
std::string EscapeForLog(const std::string &text);
