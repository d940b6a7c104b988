// The input guide's stand-in (see input_prompts.h).
#include "nx/runtime/platform/input_prompts.h"

void input_prompts_update(TroqInputFamily, const KivPadMap *, int) {}
