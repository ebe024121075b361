#include <malloc.h>

#include "app/startup.hpp"

int main() {
  // Large buffers (a screenshot's 8 MB frame, the encoder's strips) get mappings of their own,
  // which go back to the system when they are freed. By default the allocator raises this
  // threshold to the largest buffer freed so far, and from the second screenshot on each frame
  // came from a heap that kept its pages between screenshots.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  tavelo::app::run();
}
