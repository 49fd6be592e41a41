#include "host/admin_changes.h"

#include "activity/activity_log.h"
#include "activity/sessions.h"
#include "host/changes.h"
#include "host/loader.h"

const char kSettingsKind[] = "settings";

std::string AdminChangeLine(long long timeMs, const AdminChange &change)
{
    using qarnsim::live::JsonString;
    const ChangeOrigin &origin = CurrentChangeOrigin();
    std::string line = "{\"time\":\"" + qarnsim::live::FormatUtcMs(timeMs) + "\"";
    line += ",\"via\":" + JsonString(origin.via);
    line += ",\"address\":" + JsonString(origin.address);
    line += ",\"user_agent\":" + JsonString(origin.userAgent);
    line += ",\"kind\":" + JsonString(change.kind);
    line += ",\"api\":" + JsonString(change.api);
    line += ",\"method\":" + JsonString(change.method);
    line += std::string(",\"result\":\"") + (change.refused ? "refused" : "ok") + "\"";
    if (!change.object.isNull()) {
        line += ",\"object\":" + CompactJson(change.object);
    }
    if (!change.cause.empty()) {
        line += ",\"cause\":" + JsonString(change.cause);
    }
    if (!change.revisionBefore.empty() || !change.revisionAfter.empty()) {
        line += ",\"revision_before\":" + JsonString(change.revisionBefore);
        line += ",\"revision_after\":" + JsonString(change.revisionAfter);
    }
    line += ",\"changes\":" +
            CompactJson(change.refused ? Json::Value(Json::arrayValue) : change.changes);
    line += "}\n";
    return line;
}

bool RecordAdminChange(const AdminChange &change)
{
    return AppendChangeLine(AdminChangeLine(qarnsim::live::WallClockMs(), change));
}

bool RecordSessionClose(const std::string &id, int pid, const qarnsim::live::LiveSession &session)
{
    AdminChange change;
    change.kind = "session";
    change.api = "sessions";
    change.method = "close";
    change.object = Json::Value(Json::objectValue);
    change.object["id"] = id;
    if (session.pid == pid && pid != 0) {
        change.object["protocol"] = session.protocol;
        change.object["login"] = session.login;
        change.object["address"] = session.address;
        change.object["port"] = session.port;
    }
    return RecordAdminChange(change);
}

bool RecordPasswordSet(const std::string &login)
{
    AdminChange change;
    change.kind = "password";
    change.api = "passwords";
    change.method = "set";
    change.object = Json::Value(Json::objectValue);
    change.object["login"] = login;
    return RecordAdminChange(change);
}
