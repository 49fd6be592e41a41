// Warnings that a write's answer carries beside its data: where, under the
// settings stored after the write, a live daemon does less than those
// settings say. The module knows nothing of the daemons; the host reads the
// stores after the write and adds {"warnings":[...]} to the envelope.
#pragma once

#include <json/value.h>
#include <string>

// The warnings of a write of `api` that succeeded, as an array (empty when
// there are none). Only in live mode, where daemons serve the settings.
//   {"id":"ftp_clients_capped_by_passive_range","message":"...",
//    "client_limit":256,"passive_ports":80,"clients_allowed":40}
// clients_allowed is 0 when the daemon keeps no client limit at all (a
// passive range of one port).
Json::Value WriteWarnings(const std::string &api);

// The FTP daemon's warning under the stored settings, whether or not live
// mode is on: false when there is none (or the stores cannot be read).
bool FtpClientLimitWarning(Json::Value &warning);

// `envelope` ({"success":true,"data":...}) with "warnings" added when
// `warnings` holds any.
void AddWarnings(std::string &envelope, const Json::Value &warnings);
