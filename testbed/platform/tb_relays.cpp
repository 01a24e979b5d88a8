// The stand-in platform's relay assignment. No relay service runs in the stand-in yet (the UDP
// relay and the WebSocket relay of calls come with the relay work): calls get no "relay"
// member and relay requests are answered with an error.
#include "tb_platform_internal.h"

#include <cstring>

std::string tbp_relay_members(tb_platform *p, tbp_call *c)
{
    (void)p;
    (void)c;
    return "";
}

void tbp_relay_forget(tb_platform *p, tbp_call *c)
{
    (void)p;
    (void)c;
}

int tbp_relay_msg(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id,
                  tbp_call *c, int from_callee)
{
    (void)doc;
    (void)data;
    (void)c;
    (void)from_callee;
    if (strcmp(type, "relay_switch") != 0 && strcmp(type, "relay_release") != 0)
        return 0;
    if (id)
        tbp_send(l, type, id, "error", "unavailable", nullptr, "{}");
    return 1;
}
