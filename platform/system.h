// Firewall and system event log of the device platform.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Reloads the firewall rules. Negative on failure.
int QARNFwRuleHup(void);

// Writes one entry of the system event log.
int QARNLogSet1(int category, int level, unsigned int event,
                const char *text1, const char *text2, const char *text3, const char *text4);

#ifdef __cplusplus
}
#endif
