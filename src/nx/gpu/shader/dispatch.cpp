// Stand-in for the control flow and instruction dispatch until the handlers are built: the
// entry function ends at once. The driver's admission, resources and module shape are
// complete; a module from this stand-in declares them but runs no guest instruction.
#include "nx/gpu/shader/translate.h"

void direct_emit_program(DirectCtx *c)
{
    spv_emit_return(&c->emit);
}
