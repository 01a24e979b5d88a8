// "enroll [NAME]": asks the platform for a device number for this node, on behalf of the account
// logged in here. The node keeps the number and its device certificate and becomes a device.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "mappings.h"
#include "pmap.h"
#include "crypto/cert.h"
#include "engine/core/engine.h"
#include "node/core/node.h"
#include "plat.h"
#include "platform/file_io.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/text.h"

namespace {

constexpr size_t CERT_MAX = 1024;

struct ctx {
    qix_engine *e;
    qix_cmd_done done;
    void *user;
};

void finish(ctx *c, int code, const char *text)
{
    c->done(c->user, code, text);
    delete c;
}

// Whether node.json can be written: not a folder, and a file can be made and renamed beside it.
// Asked before the platform gives a number that no node could keep.
bool can_write(const char *path)
{
    struct stat st;
    if (!path || (stat(path, &st) == 0 && !S_ISREG(st.st_mode)))
        return false;
    std::string probe = std::string(path) + ".probe";
    if (qix_file_write(probe.c_str(), "", 0, 0600) != 0)
        return false;
    unlink(probe.c_str());
    return true;
}

// The mappings this computer carried out under its client id stop here: as a device it carries
// out the ones on node:NUMBER. They are named in out, reported "stopped" to the platform (which
// would show them listening still) and their forwards closed.
void leave_client_mappings(qix_engine *e, uint64_t number, qix_out *out)
{
    qix_pmap *x = qix_mappings_pmap(e);
    int n = qix_pmap_count(x);
    if (n == 0 || e->node_cfg.hosted_exec)
        return;
    qix_out_printf(out, "these mappings ran here for client %" PRIu64 " and stop now (this computer "
                        "carries out the mappings on node:%" PRIu64 "; qix mapping add ... --on "
                        "node:%" PRIu64 " makes one):\n",
                   e->node.client_id, number, number);
    for (int i = 0; i < n; i++) {
        uint64_t id = 0, device = 0;
        const char *spec = qix_pmap_info(x, i, &id, &device, nullptr);
        qix_out_printf(out, "  #%-4" PRIu64 " %" PRIu64 "  %s\n", id, device, spec ? spec : "");
    }
    char why[64];
    snprintf(why, sizeof why, "this computer is node %" PRIu64 " now", number);
    qix_pmap_leave(x, why);
}

// The node logs in again, now as the device: its link is dropped and made again at once (a
// zero-delay timer, so that the link is not closed under the reply that is being read).
void relogin_run(qix_loop *, void *arg)
{
    qix_engine *e = static_cast<qix_engine *>(arg);
    console_state_of(e)->relogin_t = nullptr;
    if (e->step > 0 || !e->node_up) // the engine is ending
        return;
    QIX_LOGI("enrol: logging in again as the device");
    node_link_drop(&e->node, "logging in as the enrolled device", 0, 1);
    node_reconnect_now(&e->node);
}

void reply(qix_node *node, const qix_json_doc *doc, int ok, void *arg)
{
    ctx *c = static_cast<ctx *>(arg);
    qix_engine *e = c->e;
    char text[1100];
    int data = doc && ok ? qix_json_get(doc, 0, "data") : -1;
    if (data < 0) {
        char err[1024];
        plat_err("node_enroll", doc, err, sizeof err);
        snprintf(text, sizeof text, "node_enroll failed: %s\n", err);
        finish(c, 1, text);
        return;
    }
    char num[24];
    uint8_t cert[CERT_MAX];
    int n = qix_json_get_b64(doc, data, "cert", cert, sizeof cert);
    uint64_t number = 0;
    if (qix_json_get_str(doc, data, "number", num, sizeof num) > 0)
        number = qix_number_parse(num);
    if (!number || n < 1 || (size_t)n > sizeof node->dev_cert) {
        finish(c, 1, "node_enroll: bad reply\n");
        return;
    }
    node->cfg.number = number;
    memcpy(node->dev_cert, cert, (size_t)n);
    node->dev_cert_len = (uint64_t)n;
    node->cfg.node_role = 1;
    char password[16], err[256];
    if (qix_become_node(e, number, password, err, sizeof err) < 0) {
        snprintf(text, sizeof text, "cannot write %s\n", e->node_json_path);
        finish(c, 1, text);
        return;
    }
    if (e->callee) {
        e->callee->owner = node->account_id;
        qix_callee_save(e->callee);
    }
    snprintf(num, sizeof num, "%09" PRIu64, number);
    snprintf(text, sizeof text, "number:           %.3s %.3s %.3s\npairing password: %s\n", num, num + 3,
             num + 6, password);
    qix_wipe(password, sizeof password);
    QIX_LOGI("enrolled as %" PRIu64 " (command line)", number);
    qix_out said{};
    qix_out_write(&said, text, strlen(text));
    leave_client_mappings(e, number, &said);
    finish(c, 0, said.data && !said.failed ? said.data : text);
    qix_wipe(text, sizeof text);
    if (said.data)
        qix_wipe(said.data, said.len);
    qix_out_free(&said);
    console_state *cs = console_state_of(e);
    if (!cs->relogin_t)
        cs->relogin_t = qix_timer_add(node->loop, 0, relogin_run, e);
}

} // namespace

int qix_plat_enroll(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user,
                    qix_out *out)
{
    if (qix_console_words_check(argc, argv, out) != 0)
        return 2;
    if (e->has_cred) {
        qix_out_printf(out, "a vendor credential gives this identity its number\n");
        return 1;
    }
    if (e->number) {
        qix_out_printf(out, "already enrolled as %" PRIu64 "\n", e->number);
        return 1;
    }
    if (plat_check(e, "log in to an account first (qix account login)", out))
        return 1;
    if (!can_write(e->node_json_path)) {
        qix_out_printf(out, "cannot write %s: no number asked for\n", e->node_json_path ? e->node_json_path : "node.json");
        return 1;
    }
    char body[256];
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    qix_jw_obj(&w);
    if (argc >= 2)
        qix_jw_kstr(&w, "name", argv[1]);
    qix_jw_kstr(&w, "fw", QIX_LIB_VERSION);
    qix_jw_end(&w);
    ctx *c = new (std::nothrow) ctx{e, done, user};
    if (!c)
        return 1;
    if (qix_jw_finish(&w) < 0 || qix_node_request(&e->node, "node_enroll", body, reply, c) < 0) {
        delete c;
        qix_out_printf(out, "cannot send the request\n");
        return 1;
    }
    return -1;
}
