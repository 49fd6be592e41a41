// Service control of the device platform, by service name. Every call that
// can fail returns a negative result on failure.
#pragma once

#include "platform/core.h"

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero when the service is enabled.
int VEXLServiceIsEnabled(const char *service);
int VEXLServiceStart(const char *service, int flags);
int VEXLServiceStop(const char *service, int flags);
int VEXLServicePause(const char *service);
int VEXLServiceResume(const char *service);

// Lower-level control used when the FTP services are switched over.
int VEXLServicectlStart(const char *service, int flags);
int VEXLServicectlStop(const char *service, int flags);
int VEXLServicecfgRunKeySet(const char *service, int value);
// Sends the platform event `event` with the entries of `hash`.
int VEXLServicectlEventEmit(const char *event, PVEXLCSZHASH hash, int flags);

#ifdef __cplusplus
}
#endif
