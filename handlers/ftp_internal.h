// Pieces shared by the source files of the FTP settings handler (ftp.cpp,
// ftp_check.cpp, ftp_apply.cpp, ftp_switch.cpp, ftp_changelog.cpp); not for
// use outside them.
#pragma once

#include <string>

#include "module/handler.h"
#include "platform/ftp.h"

namespace ftp {

// The source name of every log line of the FTP settings handler.
extern const char kSource[];

// Bits of the record's enabled_services word.
const int kServiceFtp = 1;
const int kServiceFtps = 2;

// Logs `message` at `line`, records `code` and returns false: the common
// ending of a failing step.
bool Fail(ServiceHandler &handler, int code, int line, const char *message);

// The record's control port text read as a base-10 number, as strtol reads
// it (0 when the text holds no number).
int StoredPort(const QARN_FTP_CONF &conf);

// Reads "FIRST:LAST" as two decimal numbers the way "%d:%d" does: a number
// that the text does not supply stays 0, a number outside the int range is
// clamped to it.
void ReadPortRange(const std::string &text, int &first, int &last);

// Switches the FTP services over to `enabledServices`: stops all three,
// sets both run keys to 2, sends the two stop events, then starts what the
// word turns on with run key 1 and a start event. On a failing call it logs,
// sets 1902 on `handler` and returns false.
bool SwitchServices(ServiceHandler &handler, int enabledServices);

}  // namespace ftp
