// The audio side as the service start-up sees it: the start step and the body of the audio
// clock thread. The renderer, audio-out objects and their events arrive with the audio
// services; until then the clock keeps its 5 ms beat with nothing to render.
#pragma once

struct SvcObj;
struct KEvent;

// Creates the audio renderer's kernel event ("audio renderer") and keeps it.
void audio_init(void);
extern KEvent *g_audren_event;
// Body of the audio clock thread; never returns.
[[noreturn]] void audio_clock(void);

// Constructors of the audio services' managers; until the services exist their commands
// are answered as undeclared ones.
SvcObj *new_audren(void);
SvcObj *new_audout(void);
SvcObj *new_hwopus(void);
