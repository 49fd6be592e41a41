// The ban engine's counts for /metrics (<root>/live/defence/counters):
// refused logins counted, bans made, and the packets that the firewall
// rule refused, read from the rule's own counter. The rule's counter
// starts again at 0 whenever the table is made afresh; the file keeps the
// last value seen of it ("packets_seen"), so that only what the rule
// counted since is added, by this engine or the next one.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "activity/counters.h"
#include "defence/internal.h"
#include "sim/files.h"
#include "sim/programs.h"

namespace qarnsim {
namespace live {

namespace {

const char kNft[] = "/usr/sbin/nft";
const long long kWriteEveryMs = 1000;
const long long kPacketsEveryMs = 2000;

}  // namespace

bool RefusedPackets(long long &packets)
{
    std::string dir = DefenceDir();
    if (dir.empty()) {
        return false;
    }
    std::string out = dir + "/nft-counter." + std::to_string(getpid());
    unlink(out.c_str());
    bool ran = RunProgram({kNft, "list", "chain", "inet", FirewallTable(), "input"}, out);
    std::string text;
    bool read = ran && ReadFile(out, text);
    unlink(out.c_str());
    if (!read) {
        return false;
    }
    packets = 0;
    const char kWord[] = "counter packets ";
    for (size_t at = text.find(kWord); at != std::string::npos; at = text.find(kWord, at)) {
        at += sizeof(kWord) - 1;
        packets += atoll(text.c_str() + at);
    }
    return true;
}

DefenceCounters::DefenceCounters()
{
    CounterValues values = ReadCounters(CountersFile("defence"));
    countedBefore_ = values["counted_until"];
}

void DefenceCounters::Failure(long long timeMs)
{
    if (timeMs <= countedBefore_) {
        return;
    }
    ++failures_;
    countedUntil_ = timeMs > countedUntil_ ? timeMs : countedUntil_;
    changed_ = true;
}

void DefenceCounters::Flush(long long nowMs, bool now)
{
    bool packetsDue = now || nowMs - lastPacketsMs_ >= kPacketsEveryMs;
    if ((!changed_ && !packetsDue) || (!now && nowMs - lastWriteMs_ < kWriteEveryMs)) {
        return;
    }
    lastWriteMs_ = nowMs;
    long long packets = 0;
    bool packetsRead = false;
    if (packetsDue) {
        lastPacketsMs_ = nowMs;
        packetsRead = RefusedPackets(packets);
    }
    if (!changed_ && !packetsRead) {
        return;
    }
    bool written = UpdateCounters(CountersFile("defence"), [&](CounterValues &values) {
        values["failures"] += failures_;
        long long &until = values["counted_until"];
        until = until > countedUntil_ ? until : countedUntil_;
        values["bans"] += bans_;
        if (packetsRead) {
            long long seen = values["packets_seen"];
            values["packets"] += packets >= seen ? packets - seen : packets;
            values["packets_seen"] = packets;
        }
        return true;
    });
    if (written) {
        failures_ = 0;
        bans_ = 0;
        changed_ = false;
    }
}

}  // namespace live
}  // namespace qarnsim
