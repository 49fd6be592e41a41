// The module's face to the host: the API table and the entry functions.
// Each entry function builds one handler on its own stack, runs one flow
// on it and returns; it reports only through the response.
#pragma once

#include "platform/webapi.h"

// What the module exports; everything else stays hidden.
#define QARN_EXPORT __attribute__((visibility("default")))

typedef void (*APIHandlerFunc)(QARN::APIRequest *request, QARN::APIResponse *response);

struct APITableEntry {
    const char *api;
    int version;
    const char *method;
    APIHandlerFunc handler;
};

extern "C" {
// The table: thirteen rows followed by an all-zero row.
QARN_EXPORT extern const APITableEntry gTable[];
QARN_EXPORT const APITableEntry *GetAPITable();
}

QARN_EXPORT void FTPGet(QARN::APIRequest *request, QARN::APIResponse *response);
QARN_EXPORT void FTPSet(QARN::APIRequest *request, QARN::APIResponse *response);
QARN_EXPORT void FTPGetV2(QARN::APIRequest *request, QARN::APIResponse *response);
QARN_EXPORT void FTPSetV2(QARN::APIRequest *request, QARN::APIResponse *response);
QARN_EXPORT void FTPGetV3(QARN::APIRequest *request, QARN::APIResponse *response);
QARN_EXPORT void FTPSetV3(QARN::APIRequest *request, QARN::APIResponse *response);
QARN_EXPORT void FTPSecurityGet(QARN::APIRequest *request, QARN::APIResponse *response);
QARN_EXPORT void FTPSecuritySet(QARN::APIRequest *request, QARN::APIResponse *response);
QARN_EXPORT void FTPSecurityShareGet(QARN::APIRequest *request, QARN::APIResponse *response);
QARN_EXPORT void FTPChrootUserLoad(QARN::APIRequest *request, QARN::APIResponse *response);
QARN_EXPORT void FTPChrootUserSave(QARN::APIRequest *request, QARN::APIResponse *response);
QARN_EXPORT void SFTPGet(QARN::APIRequest *request, QARN::APIResponse *response);
QARN_EXPORT void SFTPSet(QARN::APIRequest *request, QARN::APIResponse *response);
