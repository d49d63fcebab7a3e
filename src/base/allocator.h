// Process-wide settings of the C library's allocator, made once at the start of main.
#pragma once

namespace kelto::base {

// A session streams messages of tens of kilobytes through several threads. With glibc's defaults,
// memory freed at the top of the heap beyond 128 KiB goes back to the system at once and is faulted
// in again for the next message: page faults, zeroed pages and, with other threads running, a TLB
// shootdown per message. Freed memory up to 1 MiB per arena now stays for reuse, and blocks up to
// 16 MiB, twice the largest inbound message, come from the heap rather than mappings of their own.
// Threads that come and go with remote-desktop sessions would each be handed an arena of their own
// (up to eight per core), and what an arena keeps is kept for good: four arenas are plenty for the
// agent's few busy threads. Has no effect on other C libraries.
void keepFreedMemoryForReuse();

// Hands memory that is free in every arena back to the system. For the end of a large, rare piece of
// work (a remote-desktop session frees tens of megabytes of encoder state), not for every message.
void releaseFreedMemory();

}  // namespace kelto::base
