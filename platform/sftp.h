// SFTP configuration store of the device platform.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _tag_QARN_SFTP_CONFIG_ {
    int enable;                 // SFTP switched on in the stored configuration
    int max_sessions;           // platform field
    char host_key_type[16];     // platform field
    unsigned int portnum;       // the SFTP port
    int idle_timeout;           // platform field
} QARN_SFTP_CONFIG;

// Fills *config. Negative on failure.
int QARNSFTPConfigGet(int flags, QARN_SFTP_CONFIG *config);
// Stores the SFTP port. Negative on failure.
int QARNSFTPConfigSet(int portnum);
// Non-zero when the SFTP service is alive.
int QARNSFTPIsAlive(void);

#ifdef __cplusplus
}
#endif
