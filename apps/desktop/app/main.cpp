#include <malloc.h>

#include "app/startup.hpp"

int main() {
  // Large buffers (a screenshot's 8 MB frame, the encoder's strips) get mappings of their own,
  // which go back to the system when they are freed. By default the allocator raises this
  // threshold to the largest buffer freed so far, and from the second screenshot on each frame
  // came from a heap that kept its pages between screenshots.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Two heaps for all threads. By default each thread that allocates gets a heap of its own (up
  // to eight per processor), and the runtime's workers, one per processor and idle while the user
  // is signed out, each kept the pages of one: 0.4 to 1 MiB at idle. Nothing here allocates at a
  // rate where threads would queue for a heap.
  mallopt(M_ARENA_MAX, 2);
  tavelo::app::run();
}
