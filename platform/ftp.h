// FTP configuration store, FTP share enumeration and FTP chroot rules of
// the device platform.
#pragma once

#include "platform/core.h"

#ifdef __cplusplus
extern "C" {
#endif

// The stored FTP settings. Flags are ints, non-zero meaning on. Fields the
// web API does not use (the banner, the client limit) belong to the
// platform and travel through every read and write unchanged.
typedef struct _tag_QARN_FTP_CONF_ {
    char portnum[8];                   // control port as decimal text
    char welcome_banner[128];          // platform field
    char anonymous_chroot_share[492];  // share that confines anonymous users
    int use_ext_ip;
    int enable_flow_ctrl;
    int maxuploadrate;                 // KB/s
    int maxdownloadrate;               // KB/s
    int max_clients;                   // platform field
    int anonymous;
    int anonymous_chroot;
    int custom_port_min;               // 0: not set
    int custom_port_max;               // 0: not set
    int enabled_services;              // bit 0: FTP, bit 1: FTP over TLS
    int enable_utf8;
    int max_conn_per_ip;               // 0: no limit
    int enable_fxp;
    int user_chroot;
} QARN_FTP_CONF;

int QARNFTPConfGet(QARN_FTP_CONF *conf);
int QARNFTPConfSet(QARN_FTP_CONF conf);

int QARNFTPTimeOutGet(void);
int QARNFTPTimeOutSet(int timeout);
int QARNFTPUseUTF8Get(void);
int QARNFTPUseUTF8Set(int on);
int QARNFTPASCIIEnabledGet(void);
int QARNFTPASCIIEnabledSet(int on);
int QARNFTPFIPSEnabledGet(void);
int QARNFTPFIPSEnabledSet(int on);
int QARNFTPUmaskEnabledGet(void);
int QARNFTPUmaskEnabledSet(int on);
// Writes the first and the last port of the default passive range.
int QARNFTPDefaultPassivePortGet(int ports[2]);

// Fills *plist with the names of the shares selected by `flags`; may
// replace the list. Negative on failure.
int QARNFTPShareEnum(PVEXLCSZLIST *plist, int flags);

// Fills *plist with the stored chroot rule strings; may replace the list.
int QARNFTPChrootRuleEnum(PVEXLCSZLIST *plist);
// Parses one rule string into its kind (non-zero: user), the account name
// and the path. Negative when the rule cannot be parsed.
int QARNFTPChrootRuleParseToName(const char *rule, int *isUser, char *name, int nameSize,
                                 char *path, int pathSize);
// Builds one rule string into buf. Negative when it cannot be built.
int QARNFTPChrootRuleFormat(char *buf, int size, int isUser, unsigned int id, const char *path);
// Replaces the stored chroot rules with the list. Negative on failure.
int QARNFTPChrootRuleSave(PVEXLCSZLIST list);

#ifdef __cplusplus
}
#endif
