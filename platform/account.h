// Shares, users and groups of the device platform.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _tag_QARNSHARE_ {
    char *szName;
    char *szComment;
    char *szPath;      // the share's directory
    int fStatus;
} QARNSHARE, *PQARNSHARE;

// Looks a share up; on success *pshare holds a new share object.
int QARNShareGet(const char *name, PQARNSHARE *pshare);
// The user's privilege on the share; 4 means no access.
int QARNShareUserPrivGet(const char *user, PQARNSHARE share);
void QARNShareFree(PQARNSHARE share);

// Account records. The platform owns them: a lookup may reuse the record
// that the slot already holds, and the caller frees none of them.
typedef struct _tag_QARNUSER_ {
    char *szName;
    unsigned int uid;
    unsigned int gid;
} QARNUSER, *PQARNUSER;

typedef struct _tag_QARNGROUP_ {
    char *szName;
    unsigned int gid;
} QARNGROUP, *PQARNGROUP;

int QARNUserGet(const char *name, PQARNUSER *puser);
int QARNGroupGet(const char *name, PQARNGROUP *pgroup);

#ifdef __cplusplus
}
#endif
