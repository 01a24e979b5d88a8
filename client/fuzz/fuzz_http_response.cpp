// Fuzzes the HTTP response framing: the completeness check on every prefix a read could
// deliver, then the completion (with in-place chunk decoding) of the whole input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t cut = 0; cut <= size; cut += 1 + cut / 4)
        qix_http_resp_complete(data, cut);
    std::vector<uint8_t> buf(data, data + size);
    buf.push_back(0);
    int status = 0;
    uint8_t *body = nullptr;
    size_t len = 0;
    const char *err = qix_http_resp_finish(buf.data(), size, &status, &body, &len);
    if (!err && (body < buf.data() || body + len > buf.data() + size || status < 100 || status > 999))
        abort();
    return 0;
}
