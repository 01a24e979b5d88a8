/*
 * Serves a list of interface addresses that the test fills in: fake_if_list copies it out in order
 * and drops entries beyond max, and the builders make zeroed IPv4 or IPv6 records from address
 * text.
 */
#include "fake_ifs.h"

#include <arpa/inet.h>

namespace qixtest {

std::vector<qix_if_addr> fake_ifs;

int fake_if_list(qix_if_addr *out, int max)
{
    int n = 0;
    for (const auto &a : fake_ifs)
        if (n < max)
            out[n++] = a;
    return n;
}

qix_if_addr fake_if4(const char *text, uint32_t loopback, uint32_t prefix)
{
    qix_if_addr a = {};
    a.family = AF_INET;
    inet_pton(AF_INET, text, a.addr);
    a.prefix = prefix;
    a.loopback = loopback;
    return a;
}

qix_if_addr fake_if6(const char *text, uint32_t prefix)
{
    qix_if_addr a = {};
    a.family = AF_INET6;
    inet_pton(AF_INET6, text, a.addr);
    a.prefix = prefix;
    return a;
}

} // namespace qixtest
