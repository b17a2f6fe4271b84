// The attribute of the row kernels that are worth a vector build: each is compiled for AVX2 as well as
// the baseline instruction set, and the processor picks one when the program loads. Both clones run
// the same operations in the same order (the build never contracts a multiply and an add), so they
// give the same bits and results do not depend on the machine.
#pragma once

#define TESSALUME_KERNEL_CLONES __attribute__((target_clones("avx2", "default")))

// The same for the kernels that run faster again in AVX-512 where the processor has it (measured per
// kernel: others lose on their short rows), with the same guarantee: every clone gives the same bits.
#define TESSALUME_WIDE_KERNEL_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
