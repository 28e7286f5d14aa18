// Giving the pages of freed memory back to the system.
#include "foundation/freed_pages.h"

#include <malloc.h>

#include <mutex>

void GiveBackFreedPages() {
  static std::once_flag first;
  bool trimmed = false;
  std::call_once(first, [&] {
    (void)malloc_trim(0);  // only says whether memory was given back
    trimmed = true;
  });
  if (!trimmed) (void)malloc_trim(0);
}
