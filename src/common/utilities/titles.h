// A game's title from its control file (NACP) and its title id from its program
// descriptor (NPDM), and the title id as folder-name text.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The id that stands for "no title id".
#define KIV_DEFAULT_TITLE 0x0100000000001000ull

// 1 with the first non-empty language entry's name, cleaned (control bytes dropped, cut to
// out_size - 1 bytes on a UTF-8 boundary, outer spaces removed); 0 with an empty out.
int kiv_nacp_name(const uint8_t *nacp, size_t size, char *out, size_t out_size);
// The program id of the ACI0 record, or KIV_DEFAULT_TITLE when the data has none.
uint64_t kiv_npdm_title(const uint8_t *npdm, size_t size);
// 1 with 16 upper-case hex digits in out (at least 17 bytes); 0 with an empty out for 0
// and KIV_DEFAULT_TITLE.
int kiv_title_text(uint64_t id, char *out);
