// The console program qix.
#include <malloc.h>

int app_main(int argc, char **argv);

// Bulk data frees and takes back thousands of small buffers a second in bursts (a window's worth
// of segments acknowledged at once, then as many sent): with the allocator's default, sliding
// thresholds the top of the heap was given back to the system after each burst and grown again
// for the next. Fixed thresholds keep up to TRIM_BYTES of freed heap for the next burst; blocks
// of MMAP_BYTES or more still come from their own mappings and leave with them.
constexpr int TRIM_BYTES = 64 << 20;
constexpr int TOP_PAD_BYTES = 4 << 20;
constexpr int MMAP_BYTES = 4 << 20;

int main(int argc, char **argv)
{
    mallopt(M_TRIM_THRESHOLD, TRIM_BYTES);
    mallopt(M_TOP_PAD, TOP_PAD_BYTES);
    mallopt(M_MMAP_THRESHOLD, MMAP_BYTES);
    return app_main(argc, argv);
}
