// Fuzzes the device store's files as another local user or a damaged disk could leave them: the
// first byte picks local.json, or the older local.conf or known; the rest is the file's text.
// The older files are read through an in-memory stream, so no file is touched per input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/local.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t which = data[0] % 3;
    std::vector<char> text(data + 1, data + size);
    qix_local l;
    memset(&l, 0, sizeof l);
    if (which == 0) {
        text.push_back(0);
        local_parse(&l, text.data(), text.size() - 1);
    } else {
        if (text.empty())
            return 0;
        FILE *f = fmemopen(text.data(), text.size(), "r");
        if (!f)
            return 0;
        if (which == 1)
            local_old_conf_read(&l, f);
        else
            local_old_known_read(&l, f);
        fclose(f);
    }
    // Whatever was read is a store the program then works with: names are looked up, and
    // every device is reachable by its key.
    for (int i = 0; i < l.dev_count; i++) {
        local_device *d = &l.devs[i];
        if (qix_local_dev(&l, d->key, 0) != d)
            abort();
        if (d->name[0])
            qix_local_by_name(&l, d->name);
    }
    qix_local_free(&l);
    return 0;
}
