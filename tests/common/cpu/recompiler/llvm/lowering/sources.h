// Where the harness's cases come from: a table of families, each a decoder pattern whose
// words are drawn at random inside the pattern (every defined case index, random values in
// every other field) plus assembly forms that llvm-mc-22 encodes. A family belongs to a
// group, and each group is one differential test. Adding a family is one table row.
//
// Every case gets a random register state; words that touch memory get base registers
// that put their accesses inside the case's window, branches get targets inside the
// runner's arena. The architecture's CONSTRAINED UNPREDICTABLE forms and the forms and
// registers that differ from qemu's model by design are left out, all in one table.
#pragma once

#include <string>
#include <vector>

#include "common/cpu/recompiler/llvm/lowering/harness.h"

// The groups of the family table, in table order.
std::vector<const char *> lh_groups();

// The cases of a group ("integer", "system", "memory", "flow", "fp_arith", ...); false with
// the reason.
bool lh_group_cases(const char *group, std::vector<LhSource> *cases, std::string *error);

// The reason a word is left out of the comparison, or null when it is compared.
const char *lh_excluded(uint32_t w);
