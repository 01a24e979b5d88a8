// Fuzzes the DNS TXT answer parser: any bytes must be refused or parsed without reading past
// the message, and the validating pass must agree with the delivering one.
#include <cstdint>
#include <cstdlib>

#include "channel/dns.h"

static void count(const uint8_t *text, size_t len, void *arg)
{
    uint8_t sink = 0; // touch every byte so that the sanitizer sees an overrun
    for (size_t i = 0; i < len; i++)
        sink = (uint8_t)(sink ^ text[i]);
    asm volatile("" : : "r"(sink));
    ++*static_cast<int *>(arg);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int calls = 0;
    int n = qix_dns_txt_answers(data, size, count, &calls);
    if (n >= 0 && n != calls)
        abort();
    if (n < 0 && calls != 0)
        abort();
    return 0;
}
