/* The encoding groups of the Advanced SIMD forms that kiv_a64_fast_simd writes out lane
 * by lane, for tests that generate words of them. */
#ifndef TROQ_TESTS_A64_FAST_FORMS_H
#define TROQ_TESTS_A64_FAST_FORMS_H

#include <cstdint>

struct FastForm {
    uint32_t mask, value;
};
inline const FastForm k_fast_forms[] = {
    {0x9FF80400u, 0x0F000400u}, /* modified immediate (MOVI) */
    {0xBFE0FC00u, 0x0E000C00u}, /* DUP from a general register */
    {0xBFE0FC00u, 0x0E000400u}, /* DUP from an element */
    {0xFFE0FC00u, 0x4E001C00u}, /* INS from a general register */
    {0xFFE08400u, 0x6E000400u}, /* INS from an element */
    {0xBFE0FC00u, 0x0E003C00u}, /* UMOV */
    {0x9F20FC00u, 0x0E201C00u}, /* three-same logic */
    {0x9F20FC00u, 0x0E208400u}, /* three-same ADD, SUB */
    {0xBFA0FC00u, 0x0E20D400u}, /* FADD */
    {0xBFA0FC00u, 0x0EA0D400u}, /* FSUB */
    {0xBFA0FC00u, 0x2E20DC00u}, /* FMUL */
    {0xBFA0FC00u, 0x2E20FC00u}, /* FDIV */
    {0xBFA0FC00u, 0x0E20CC00u}, /* FMLA */
    {0xBFA0FC00u, 0x0EA0CC00u}, /* FMLS */
    {0xBF80F400u, 0x0F809000u}, /* FMUL by element */
    {0xBF80F400u, 0x0F801000u}, /* FMLA by element */
    {0xBF80F400u, 0x0F805000u}, /* FMLS by element */
    {0xFF80F400u, 0x5F809000u}, /* scalar FMUL by element */
    {0xFF80F400u, 0x5F801000u}, /* scalar FMLA by element */
    {0xFF80F400u, 0x5F805000u}, /* scalar FMLS by element */
};

#endif
