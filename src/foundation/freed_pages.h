// Giving the pages of freed memory back to the system (malloc_trim).
//
// glibc sets its allocator up on the first call into it. A process whose
// allocations all go to another allocator (a sanitizer's) reaches glibc's
// only through the trim, and that set-up is not safe on two threads at
// once: two workers ending their first rescan pass together crashed in it.
// The first trim of the process is therefore made alone; every later one
// runs on any thread without a lock of ours.
#ifndef FOUNDATION_FREED_PAGES_H_
#define FOUNDATION_FREED_PAGES_H_

// Gives back what the allocator holds free beyond its needs, in every
// arena. Any thread; the first call of the process holds back any other
// until it is done.
void GiveBackFreedPages();

#endif  // FOUNDATION_FREED_PAGES_H_
