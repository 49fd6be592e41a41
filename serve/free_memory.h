// Gives the memory that freed blocks held back to the system, after a call
// that used much of it: jemalloc's arenas purged when the program runs on
// jemalloc (free_memory.cpp), else glibc's malloc_trim.
#pragma once

void ReturnFreedMemory();
