// Memory given back after a large call (see free_memory.h).
#include "serve/free_memory.h"

#include <dlfcn.h>
#include <malloc.h>

// serve runs on jemalloc (linked with it, README "Benchmarks"): its arenas
// serve parallel reads without the lock waits of glibc's few arenas, and
// the freed pages of a large call can all be given back (glibc keeps them
// scattered among live blocks, where malloc_trim cannot reach them).
// jemalloc's own decay (freed pages kept for ten seconds) stays as it is
// for calls of every day; after a call of more than a MB the pages are
// purged at once (ReturnFreedMemory). Giving every freed page back at once
// (dirty_decay_ms:0) would cost parallel reads their speed: 8 loads at
// once took 1.95 times one alone, against 1.45 with the decay.
void ReturnFreedMemory()
{
    using Mallctl = int (*)(const char *, void *, size_t *, void *, size_t);
    // Looked up rather than linked, so that the sanitizer builds (which
    // keep their own allocators) use glibc's trim.
    static const Mallctl mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
    if (mallctl) {
        // Every arena (MALLCTL_ARENAS_ALL), dirty and muzzy pages alike.
        mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    } else {
        malloc_trim(0);
    }
}
