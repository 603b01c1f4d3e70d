/* The pixels of a see-through frame's picture, and of the copy of what its
 * window was given. Plain C over the C library, shared by the program, the
 * bench's floor and the unit tests.
 *
 * A window of a whole screen (the snip's overlay) needs about 15 MB of them
 * twice over, all fresh at its first frame: each of their pages was faulted
 * in on its first touch, which held the loop for about 90 ms at
 * 2560 x 1440. Pixels that large get a mapping of their own, on huge pages
 * where the system offers them on request, and go back to the system as
 * soon as they are freed; smaller ones come from the heap. */
#pragma once
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#define KEPT_OWN_MAPPING_BYTES ((size_t)8 << 20)
#define KEPT_HUGE_PAGE ((size_t)2 << 20)

typedef struct {
  unsigned char *data;
  size_t mapped; /* the length of its own mapping; 0 for the heap's */
} KeptPixels;

/* `bytes` of pixels, all zero; no data when no memory is left. */
static inline KeptPixels kept_pixels_new(size_t bytes) {
  KeptPixels px = {NULL, 0};
  if (bytes >= KEPT_OWN_MAPPING_BYTES) {
    const size_t len = (bytes + KEPT_HUGE_PAGE - 1) & ~(KEPT_HUGE_PAGE - 1);
    /* One huge page more, so the pixels can start on a huge page's boundary. */
    unsigned char *room =
        (unsigned char *)mmap(NULL, len + KEPT_HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room != MAP_FAILED) {
      unsigned char *at = (unsigned char *)(((uintptr_t)room + KEPT_HUGE_PAGE - 1) & ~(uintptr_t)(KEPT_HUGE_PAGE - 1));
      if (at > room) munmap(room, (size_t)(at - room));
      munmap(at + len, (size_t)(room + len + KEPT_HUGE_PAGE - (at + len)));
#ifdef MADV_HUGEPAGE
      madvise(at, len, MADV_HUGEPAGE);
#endif
      px.data = at;
      px.mapped = len;
      return px;
    }
  }
  px.data = (unsigned char *)calloc(bytes ? bytes : 1, 1);
  return px;
}

static inline void kept_pixels_free(KeptPixels *px) {
  if (px->mapped) munmap(px->data, px->mapped);
  else free(px->data);
  px->data = NULL;
  px->mapped = 0;
}
