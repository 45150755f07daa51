/* The wavetable bank and the spectral oscillator's harmonic tables as
   read-only data of the library.

   The data is generated at build time by tools/bankgen/bankgen.py
   (engine/BankData.cmake runs it; by hand:
   python3 tools/bankgen/bankgen.py --bin wavetable_bank.bin) and included
   here byte for byte. QLUME_BANK_FILE names the generated file. The symbols
   are hidden: they are shared inside the library and never exported. */

#ifndef QLUME_BANK_FILE
#error "QLUME_BANK_FILE must name the generated wavetable bank"
#endif

/* 256 tables x 8 levels x 513 float32 samples. */
#define BANK_BYTES (256 * 8 * 513 * 4)
/* 4 x 8 float32 amplitudes, then 4 x 8 float64 amplitudes. */
#define TABLE_HARMONICS_BYTES (4 * 8 * 4)
#define FOLD_HARMONICS_BYTES (4 * 8 * 8)

        .section .rodata.qlume_bank, "a", %progbits

        .balign 64
        .globl qlumeBankSamples
        .hidden qlumeBankSamples
        .type qlumeBankSamples, %object
qlumeBankSamples:
        .incbin QLUME_BANK_FILE, 0, BANK_BYTES
        .size qlumeBankSamples, . - qlumeBankSamples

        .balign 8
        .globl qlumeTableHarmonics
        .hidden qlumeTableHarmonics
        .type qlumeTableHarmonics, %object
qlumeTableHarmonics:
        .incbin QLUME_BANK_FILE, BANK_BYTES, TABLE_HARMONICS_BYTES
        .size qlumeTableHarmonics, . - qlumeTableHarmonics

        .balign 8
        .globl qlumeFoldHarmonics
        .hidden qlumeFoldHarmonics
        .type qlumeFoldHarmonics, %object
qlumeFoldHarmonics:
        .incbin QLUME_BANK_FILE, BANK_BYTES + TABLE_HARMONICS_BYTES, FOLD_HARMONICS_BYTES
        .size qlumeFoldHarmonics, . - qlumeFoldHarmonics

        /* Data only: the library needs no executable stack. */
        .section .note.GNU-stack, "", %progbits
