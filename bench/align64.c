/* A preload library for timing two builds side by side: every block of 4 KiB or more that malloc hands
 * out starts on a 64-byte cache line, so that the grid arrays of both builds sit alike whatever smaller
 * allocations came before them, as the program itself places them (see README.md, "Comparing two
 * builds").
 *
 *   cc -O2 -shared -fPIC -o align64.so bench/align64.c
 *   LD_PRELOAD=$PWD/align64.so <dir>/app/tessalume --config examples/<example>.toml
 *
 * free and realloc take memalign's blocks as they are. */
#include <malloc.h>
#include <stddef.h>

extern void* __libc_malloc(size_t n);

void* malloc(size_t n) {
    return n >= 4096 ? memalign(64, n) : __libc_malloc(n);
}
