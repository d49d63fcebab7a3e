// Process-wide settings of the C library's allocator, made once at the start of main.
#pragma once

namespace kelto::base {

// A session streams messages of tens of kilobytes through several threads. With glibc's defaults,
// memory freed at the top of the heap beyond 128 KiB goes back to the system at once and is faulted
// in again for the next message: page faults, zeroed pages and, with other threads running, a TLB
// shootdown per message. Freed memory up to 1 MiB per arena now stays for reuse, and blocks up to
// 16 MiB, twice the largest inbound message, come from the heap rather than mappings of their own.
// Has no effect on other C libraries.
void keepFreedMemoryForReuse();

}  // namespace kelto::base
