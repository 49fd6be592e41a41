// Warnings of a write's answer (see write_warnings.h).
#include "host/write_warnings.h"

#include "host/loader.h"
#include "live/live.h"

namespace {

// Compares the FTP client limit that the settings ask for with the one in force under the passive
// port range, and reports a shortfall in the answer of a write. WriteWarnings gathers the warnings
// as a JSON array, and AddWarnings splices that array into an envelope already rendered as text.
// An empty array leaves the envelope as it was.
const char kFtpApi[] = "QARN.Core.VizoVuvo.FTP";

}  // namespace

bool FtpClientLimitWarning(Json::Value &warning)
{
    qarnsim::FtpClientLimit limit;
    if (!qarnsim::ReadFtpClientLimit(limit)) {
        return false;
    }
    // A configured limit of zero or less counts as none set, so the default is compared instead.
    int wanted = limit.configured > 0 ? limit.configured : limit.defaultLimit;
    // Zero in force stands for no limit at all, so it goes on to a warning.
    if (limit.inForce != 0 && limit.inForce >= wanted) {
        return false;
    }
    // Both ends count: 50000-50079 is 80 ports, half of that is 40 clients, and a wanted limit of
    // 256 needs 512 ports.
    long long ports = static_cast<long long>(limit.passiveLast) - limit.passiveFirst + 1;
    std::string range = std::to_string(limit.passiveFirst) + "-" + std::to_string(limit.passiveLast);
    std::string what = limit.configured > 0
                           ? "the client limit of " + std::to_string(wanted)
                           : "pure-ftpd's own limit of " + std::to_string(wanted) + " clients";
    std::string message;
    if (limit.inForce == 0) {
        message = "the passive range " + range + " has one port: with it the FTP daemon keeps no "
                  "client limit at all, not " + what + "; a range of at least " +
                  std::to_string(2 * wanted) + " ports keeps the limit";
    } else {
        message = "at most " + std::to_string(limit.inForce) + " FTP clients at once: the daemon " +
                  "allows half the " + std::to_string(ports) + " ports of the passive range " +
                  range + ", fewer than " + what + "; a range of at least " +
                  std::to_string(2 * wanted) + " ports allows them all";
    }
    warning = Json::Value(Json::objectValue);
    warning["id"] = "ftp_clients_capped_by_passive_range";
    warning["message"] = message;
    warning["client_limit"] = wanted;
    warning["passive_ports"] = static_cast<Json::Int64>(ports);
    warning["clients_allowed"] = limit.inForce;
    return true;
}

Json::Value WriteWarnings(const std::string &api)
{
    Json::Value warnings(Json::arrayValue);
    if (!qarnsim::LiveMode()) {
        return warnings;
    }
    Json::Value warning;
    if (api == kFtpApi && FtpClientLimitWarning(warning)) {
        warnings.append(warning);
    }
    return warnings;
}

void AddWarnings(std::string &envelope, const Json::Value &warnings)
{
    if (warnings.empty() || envelope.empty() || envelope.back() != '}') {
        return;
    }
    // The closing brace makes way for the new member: {"success":true} becomes
    // {"success":true,"warnings":[...]}.
    envelope.pop_back();
    envelope += ",\"warnings\":" + CompactJson(warnings) + "}";
}
