/*
 * Formats messages printf-style and sends each to syslog at LOG_ERR, using a stack buffer first
 * and the heap only for long texts. The platform-error variant passes through the same function.
 */
#include "module/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <syslog.h>

#include "platform/core.h"

void LogError(const char *source, int line, const char *format, ...)
{
    char small[512];
    va_list args;
    va_start(args, format);
    // The first vsnprintf consumes args, so a second pass needs its own copy, ended on each path.
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        syslog(LOG_ERR, "%s:%d %s", source, line, format);
        return;
    }
    // The returned length leaves out the NUL: 511 characters fit here, 512 take the second pass.
    if (static_cast<size_t>(length) < sizeof(small)) {
        va_end(again);
        syslog(LOG_ERR, "%s:%d %s", source, line, small);
        return;
    }
    // A long message (a large request, say) is logged whole.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    text.resize(static_cast<size_t>(length));
    syslog(LOG_ERR, "%s:%d %s", source, line, text.c_str());
}

void LogPlatformError(const char *source, int line, const char *message)
{
    int number = VEXLCErrGet();
    const char *file = VEXLCErrorGetFile();
    int errorLine = VEXLCErrorGetLine();
    LogError(source, line, "%s[0x%04X %s:%d]", message, number, file ? file : "", errorLine);
}

std::string EscapeForLog(const std::string &text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // Unsigned, so UTF-8 bytes from 0x80 up don't compare as negative and pass through unchanged.
    for (unsigned char c : text) {
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            // Backslash, x, two digits and the NUL: byte 0x1B becomes \x1B.
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02X", c);
            escaped += hex;
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}
