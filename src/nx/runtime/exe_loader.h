// Loading the game's executables into guest memory: every executable the code module's
// descriptor names is placed at the address it was recompiled for, its segments unpacked,
// its states and permissions set, and compared with what was recompiled (build id, and for
// an NRO its layout): recompiled code only makes sense over exactly those bytes.
#pragma once

// 0 when every executable was loaded; -1 after the first failure, with its reason logged.
// Executables loaded before a failure stay mapped (the run ends anyway).
int loader_load(void);
