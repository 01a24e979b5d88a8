// base64url: any input decodes or is refused without reading or writing out of bounds; a text
// that decodes is the one encoding of its bytes; and any bytes survive an encode-decode trip.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);

    // Decode into a buffer of exactly the decoded size, and into one a byte short.
    size_t need = size / 4 * 3 + (size % 4 > 1 ? size % 4 - 1 : 0);
    std::vector<uint8_t> out(need);
    int n = qix_b64url_decode(text, size, out.data(), out.size());
    if (n >= 0) {
        if ((size_t)n != need)
            abort();
        std::vector<char> again(qix_b64url_len((size_t)n) + 1);
        if (qix_b64url_encode(out.data(), (size_t)n, again.data()) != size ||
            (size > 0 && memcmp(again.data(), text, size) != 0))
            abort();
        if (need > 0) {
            std::vector<uint8_t> small(need - 1);
            if (qix_b64url_decode(text, size, small.data(), small.size()) != -1)
                abort();
        }
    }

    std::vector<char> enc(qix_b64url_len(size) + 1);
    size_t len = qix_b64url_encode(data, size, enc.data());
    if (len != qix_b64url_len(size) || enc[len] != '\0')
        abort();
    std::vector<uint8_t> back(size);
    if (qix_b64url_decode(enc.data(), len, back.data(), back.size()) != (int)size ||
        (size > 0 && memcmp(back.data(), data, size) != 0))
        abort();
    return 0;
}
