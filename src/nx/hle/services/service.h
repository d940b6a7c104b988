// Service objects and the service registry.
//
// Every service interface instance the game talks to is a SvcObj: a name, a dispatch
// function and private data, reference counted and held by sessions and domains. The
// registry maps each service name to a constructor; it is filled once at start (before
// any guest thread runs) and read without a lock afterwards.
#pragma once

#include <atomic>
#include <stdint.h>

struct IpcCtx;
struct SvcObj;

typedef uint32_t (*SvcDispatch)(SvcObj *o, IpcCtx *c);
typedef SvcObj *(*SvcCtor)(void);

struct SvcObj {
    const char *name; // interface name shown in logs
    SvcDispatch dispatch;
    void (*destroy)(SvcObj *o); // may be null: releases what the service holds
    std::atomic<int> refs;
    void *data;    // zero-filled private block, or null
    uint64_t u[8]; // words free for the service's own use
    // 1 + the last command whose not-implemented lines are used up (ipc_warn_obj), 0 none.
    std::atomic<uint32_t> quiet_cmd;
};

struct SvcReg {
    char name[16]; // at most 15 characters used, the rest zero
    SvcCtor ctor;
};

enum { SVC_REG_MAX = 256 };

// A zeroed object with one reference and, for data_size != 0, a zeroed data block.
SvcObj *svcobj_new(const char *name, SvcDispatch dispatch, uint64_t data_size);
void svcobj_ref(SvcObj *o);
void svcobj_unref(SvcObj *o);

void svc_register(const char *name, SvcCtor ctor);
SvcObj *svc_open(const char *name);
int svc_registered(const char *name);
int svc_reg_count(void);
// The name of the i-th registration (in registration order), or null past the end.
const char *svc_reg_name(int i);
// Registers the core services; the first step of the runtime's service start-up.
void svc_core_init(void);

SvcObj *new_sm(void);
uint32_t generic_disp(SvcObj *o, IpcCtx *c);

// Test seam: forget every registration.
void svc_reset_registry(void);
