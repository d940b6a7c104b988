// The account services "acc:u0", "acc:u1" and "acc:su": a console with exactly one user,
// who always exists and answers every request.
#pragma once

#include <stdint.h>

struct SvcObj;

// The one user's identifier (the little-endian words 0x0123456789ABCDEF and
// 0xFEDCBA9876543210); the applet manager's user launch parameter names it too.
extern const uint8_t g_user_id[16];

SvcObj *new_acc(void);
