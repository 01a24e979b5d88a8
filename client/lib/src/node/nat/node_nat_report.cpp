// What the node says about its NAT: the "nat" object and the "cand" array that call messages
// carry, and the "nat_report" message to the platform.
#include <arpa/inet.h>
#include <cstdlib>

#include "node/nat/nat.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/sys.h"

constexpr size_t REPORT_BYTES = 1024;


int qix_node_write_nat(qix_node *node, qix_jw *w)
{
    const qix_node_nat *nat = &node->nat;
    qix_jw_key(w, "nat");
    qix_jw_obj(w);
    // QIX_NO_UDP wins over the measurement; until there is a first result, UDP is taken to work.
    qix_jw_kbool(w, "udp", qix_env_set("QIX_NO_UDP") ? 0 : nat->have_result ? nat->udp_ok : 1);
    // With cfg.secure the object tells whether UDP works and nothing about the NAT class or public
    // address. It still has to be closed before the early return.
    if (node->cfg.secure) {
        qix_jw_kbool(w, "secure", 1);
        qix_jw_end(w);
        return 0;
    }
    // Without a successful probe the three classes are sent as value 0, and block and pub_ip are
    // left out.
    int usable = nat->have_result && nat->udp_ok;
    qix_jw_kstr(w, "map", qix_nat_mapping_str(usable ? nat->mapping : 0));
    qix_jw_kstr(w, "alloc", qix_nat_alloc_str(usable ? nat->alloc : 0));
    qix_jw_kstr(w, "filter", qix_nat_filter_str(usable ? nat->filter : 0));
    qix_jw_kint(w, "delta", nat->delta);
    if (usable && nat->alloc == QIX_ALLOC_BLOCK) {
        qix_jw_key(w, "block");
        qix_jw_arr(w);
        qix_jw_int(w, nat->block[0]);
        qix_jw_int(w, nat->block[1]);
        qix_jw_end(w);
    }
    qix_jw_kbool(w, "open", nat->open);
    qix_jw_kbool(w, "ip_varies", nat->ip_varies);
    if (usable) {
        char ip[INET_ADDRSTRLEN];
        // pub_ip is kept in network order, which inet_ntop expects.
        inet_ntop(AF_INET, &nat->pub_ip, ip, sizeof ip);
        qix_jw_kstr(w, "pub_ip", ip);
    }
    qix_jw_kint(w, "at", nat->at);
    qix_jw_end(w);
    return 0;
}

// QIX_TEST_CANDS_LATE=N: no candidates until N ms after the writer first ran in this process.
static int cands_held_back(void)
{
    static int64_t first_ms;
    const char *v = getenv("QIX_TEST_CANDS_LATE");
    if (!v || !*v)
        return 0;
    int64_t now = qix_mono_ms();
    if (!first_ms)
        first_ms = now;
    // With N=500 and a first run at 10000 ms, candidates appear from 10500 ms on. Text that is not
    // a number parses as 0 and holds nothing back.
    return now - first_ms < strtoll(v, nullptr, 10);
}

int qix_node_write_cands(qix_node *node, qix_jw *w)
{
    qix_jw_key(w, "cand");
    qix_jw_arr(w);
    // The array is written either way, empty when the node is secure or the candidates are held
    // back.
    if (!node->cfg.secure && !cands_held_back()) {
        for (int i = 0; i < node->nat.ncand; i++) {
            const qix_cand *c = &node->nat.cands[i];
            char text[QIX_ADDR_TEXT];
            qix_jw_obj(w);
            qix_jw_kstr(w, "t", c->type);
            qix_jw_kstr(w, "a", qix_addr_str(reinterpret_cast<const sockaddr *>(&c->addr), text, sizeof text));
            qix_jw_end(w);
        }
    }
    qix_jw_end(w);
    return 0;
}

int node_nat_write_all(qix_node *node, qix_jw *w)
{
    qix_node_write_nat(node, w);
    return qix_node_write_cands(node, w);
}

void qix_node_report_nat(qix_node *node)
{
    if (!node->logged_in)
        return;
    char data[REPORT_BYTES];
    qix_jw w;
    qix_jw_init(&w, data, sizeof data);
    // The outer object holds "nat" alone; candidates are not part of this message.
    qix_jw_obj(&w);
    qix_node_write_nat(node, &w);
    qix_jw_end(&w);
    if (qix_jw_finish(&w) < 0)
        return; // does not fit: nothing is sent
    qix_node_send(node, "nat_report", 0, data);
}
