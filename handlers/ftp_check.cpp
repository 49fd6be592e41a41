// FTPServiceHandler::CheckData: vets a "set" request before anything is read
// or written: presence of the two switches, the JSON type of every key, the
// UTF-8 key of the handler's version, empty texts, the external address's
// length, the control port's range
// and the port conflicts with other services.
#include <string>

#include "handlers/ftp.h"
#include "handlers/ftp_internal.h"
#include "module/params.h"

using ftp::Fail;

namespace {

enum class Kind { Bool, Int, Text };

struct KeyRule {
    const char *key;
    Kind kind;
};

// The optional keys in the order of their type tests.
const KeyRule kOptionalKeys[] = {
    {"timeout", Kind::Int},           {"portnum", Kind::Int},
    {"custom_port_range", Kind::Bool}, {"custom_port", Kind::Text},
    {"use_ext_ip", Kind::Bool},        {"ext_ip", Kind::Text},
    {"enable_fxp", Kind::Bool},        {"enable_fips", Kind::Bool},
    {"enable_ascii", Kind::Bool},      {"enable_flow_ctrl", Kind::Bool},
    {"maxuploadrate", Kind::Int},      {"maxdownloadrate", Kind::Int},
    {"max_conn_per_ip", Kind::Int},
};

bool HasKind(const Json::Value &value, Kind kind)
{
    switch (kind) {
    case Kind::Bool:
        return value.isBool();
    case Kind::Int:
        return value.isInt();
    case Kind::Text:
        return IsText(value);
    }
    return false;
}

// The UTF-8 key that the handler's version reads, with its type.
KeyRule Utf8Key(int version)
{
    if (version > 2) {
        return {"utf8_mode", Kind::Int};
    }
    if (version == 2) {
        return {"use_utf8", Kind::Bool};
    }
    return {"enable_utf8", Kind::Bool};
}

bool IsEmptyText(const Json::Value &params, const char *key)
{
    const Json::Value &value = Member(params, key);
    return value.isString() && value.asString().empty();
}

// The record keeps the external address in 16 bytes with its terminator; a
// longer text would be stored cut to a different address.
const size_t kExtIpMax = 15;

bool IsOverlongExtIp(const Json::Value &params)
{
    const Json::Value &value = Member(params, "ext_ip");
    return value.isString() && value.asString().size() > kExtIpMax;
}

const int kPortMin = 1;
const int kPortMax = 65535;

}  // namespace

bool FTPServiceHandler::CheckData(const Json::Value &params)
{
    const Json::Value &enableFtp = Member(params, "enable_ftp");
    const Json::Value &enableFtps = Member(params, "enable_ftps");
    if (enableFtp.isNull() || enableFtps.isNull()) {
        return Fail(*this, kErrorBadParameter, 245, "Null input.");
    }
    if (!enableFtp.isBool() || !enableFtps.isBool()) {
        return Fail(*this, kErrorBadParameter, 250, "Invalid type of input.");
    }
    for (const KeyRule &rule : kOptionalKeys) {
        const Json::Value &value = Member(params, rule.key);
        if (!value.isNull() && !HasKind(value, rule.kind)) {
            return Fail(*this, kErrorBadParameter, 258, "Invalid type of input.");
        }
    }

    const KeyRule utf8 = Utf8Key(version);
    const Json::Value &utf8Value = Member(params, utf8.key);
    if (!utf8Value.isNull()) {
        if (!HasKind(utf8Value, utf8.kind)) {
            return Fail(*this, kErrorBadParameter, 266, "Invalid type of input.");
        }
        // Taken as unsigned, every negative mode is out of range too.
        if (utf8.kind == Kind::Int && static_cast<unsigned int>(utf8Value.asInt()) > 2) {
            return Fail(*this, kErrorBadParameter, 271, "Wrong UTF-8 webapi parameter");
        }
    }

    if (IsEmptyText(params, "custom_port") || IsEmptyText(params, "ext_ip")) {
        return Fail(*this, kErrorBadParameter, 279, "Empty string input is not allowed.");
    }
    if (IsOverlongExtIp(params)) {
        return Fail(*this, kErrorBadParameter, 281, "Invalid external IP of input.");
    }

    const Json::Value &portnum = Member(params, "portnum");
    if (!portnum.isNull()) {
        // Only a real port fits the record's 8-byte text uncut.
        int port = portnum.asInt();
        if (port < kPortMin || port > kPortMax) {
            return Fail(*this, kErrorBadParameter, 286, "Invalid port value of input.");
        }
        if (WebUtils::IsPortConflict("ftp", port, port)) {
            return Fail(*this, kErrorFtpPortConflict, 292, "Port conflict.");
        }
    }

    const Json::Value &customRange = Member(params, "custom_port_range");
    if (!customRange.isBool() || !customRange.asBool()) {
        return true;
    }
    const Json::Value &customPort = Member(params, "custom_port");
    if (!customPort.isString()) {
        return Fail(*this, kErrorBadParameter, 301,
                    "Set ftp custom port range but port values are not given.");
    }
    int first = 0;
    int last = 0;
    ftp::ReadPortRange(customPort.asString(), first, last);
    if (WebUtils::IsPortConflict("ftp", first, last)) {
        return Fail(*this, kErrorFtpPassivePortConflict, 308, "Port conflict.");
    }
    return true;
}
