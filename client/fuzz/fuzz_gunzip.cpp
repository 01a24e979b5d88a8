// Fuzzes the inflate of the web console's files (for a browser that takes no gzip): the input
// is a gzip member. Beyond memory errors it checks that the result keeps the limit asked for
// (the first byte picks it) and that what inflates within a limit inflates the same within a
// greater one.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ctl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const size_t LIMITS[] = {0, 1, 64, 4096, 1u << 20};
    size_t limit = LIMITS[data[0] % (sizeof LIMITS / sizeof LIMITS[0])];
    std::vector<uint8_t> out;
    int rc = qix_gunzip(data + 1, size - 1, &out, limit);
    if (rc == 0 && out.size() > limit)
        abort();
    if (rc == 0 && limit < (1u << 20)) {
        std::vector<uint8_t> again;
        if (qix_gunzip(data + 1, size - 1, &again, 1u << 20) != 0 || again != out)
            abort();
    }
    return 0;
}
