// The audio side as the service start-up sees it: the start step and the body of the audio
// clock thread. The renderer, audio-out objects and their events arrive with the audio
// services; until then the clock keeps its 5 ms beat with nothing to render.
#pragma once

void audio_init(void);
// Body of the audio clock thread; never returns.
[[noreturn]] void audio_clock(void);
