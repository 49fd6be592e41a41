// qarn-passwd USER: sets the live login password of a device account on
// the device root ($QARN_ROOT, or var/device). The password is read from
// the terminal (twice, not echoed) or as one line from standard input; it
// is never an argument, so it does not show in the process list. Only its
// hash is stored. With QARN_SIM_LIVE=1 running daemons take it at once and
// only this login's open sessions end.
#include <cstdio>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "host/admin_changes.h"
#include "host/changes.h"
#include "live/live.h"
#include "sim/sim.h"

namespace {

bool ReadLine(const char *prompt, bool terminal, std::string &line)
{
    struct termios saved;
    if (terminal) {
        fputs(prompt, stderr);
        tcgetattr(0, &saved);
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(0, TCSAFLUSH, &quiet);
    }
    line.clear();
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n') {
        line += static_cast<char>(c);
    }
    if (terminal) {
        tcsetattr(0, TCSAFLUSH, &saved);
        fputs("\n", stderr);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return c != EOF || !line.empty();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: qarn-passwd USER   (the password is read from standard input)\n");
        return 2;
    }
    qarnsim::InstallLiveMode();
    bool terminal = isatty(0) != 0;
    std::string password;
    std::string again;
    if (!ReadLine("New password: ", terminal, password) ||
        (terminal && !ReadLine("Again: ", terminal, again))) {
        fprintf(stderr, "qarn-passwd: no password given\n");
        return 1;
    }
    if (terminal && password != again) {
        fprintf(stderr, "qarn-passwd: the two passwords differ; nothing changed\n");
        return 1;
    }
    bool set = qarnsim::SetLoginPassword(argv[1], password);
    std::fill(password.begin(), password.end(), '\0');
    std::fill(again.begin(), again.end(), '\0');
    if (!set) {
        fprintf(stderr, "qarn-passwd: cannot set the password of %s (unknown account, empty "
                        "password or unreadable store under %s)\n",
                argv[1], qarnsim::Root().c_str());
        return 1;
    }
    // Recorded as the command line's other changes are, by this program.
    ChangeOrigin origin{"exec", "", "qarn-passwd"};
    ChangeOriginScope originScope(origin);
    if (!RecordPasswordSet(argv[1])) {
        fprintf(stderr, "qarn-passwd: password set, but the change log could not record it\n");
        qarnsim::LiveAccountsChanged();
        return 1;
    }
    if (!qarnsim::LiveAccountsChanged()) {
        fprintf(stderr, "qarn-passwd: password set; a live daemon could not take it\n");
        return 1;
    }
    fprintf(stderr, "qarn-passwd: password of %s set\n", argv[1]);
    return 0;
}
