// A device that enrols by model: the enrolment material the node presents, and what the engine
// does once the platform gave it a number (node.json, the callee state, the default password).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/engine.h"
#include "platform/file_io.h"
#include "platform/sys.h"

namespace {

constexpr const char PASSWORD_CHARS[] = "23456789ABCDEFGHJKMNPQRSTUVWXYZ"; // no 0, 1, I, L, O
constexpr unsigned PASSWORD_BYTE_LIMIT = 248; // 8 * 31: bytes at or above it are thrown away

} // namespace

// Fills out with two groups of four characters joined by a dash, such as "7KQM-X2HD", plus the
// terminating zero: exactly 10 bytes.
void qix_random_password(char out[10])
{
    static_assert(sizeof PASSWORD_CHARS - 1 == 31);
    int n = 0;
    while (n < 8) {
        uint8_t b;
        qix_random(&b, 1);
        // Keeps the draw even: bytes 248 to 255 would map to remainders 0 to 7 again and make the
        // first eight characters likelier than the rest.
        if (b >= PASSWORD_BYTE_LIMIT)
            continue;
        // Characters 0 to 3 go to positions 0 to 3, characters 4 to 7 to positions 5 to 8, leaving
        // 4 for the dash.
        out[n < 4 ? n : n + 1] = PASSWORD_CHARS[b % 31];
        n++;
    }
    out[4] = '-';
    out[9] = 0;
}

// Returns 0 with nothing built when there is no model credential or the device already has a
// number.
int qix_engine_enroll_material(qix_engine *e)
{
    if (!e->model || e->number)
        return 0;
    qix_enroll_material *m = static_cast<qix_enroll_material *>(calloc(1, sizeof *m));
    if (!m)
        return -1;
    const qix_model_id *mi = e->model;
    memcpy(m->chain, mi->chain, mi->chain_len);
    m->chain_len = mi->chain_len;
    memcpy(m->sign_sk, mi->sign_sk, sizeof m->sign_sk);
    snprintf(m->serial, sizeof m->serial, "%s", mi->serial);
    m->hw_count = mi->count < QIX_ENROLL_HW_MAX ? mi->count : QIX_ENROLL_HW_MAX;
    for (int i = 0; i < m->hw_count; i++) {
        snprintf(m->hw[i].name, sizeof m->hw[i].name, "%s", mi->labels[i]);
        memcpy(m->hw[i].hash, mi->hashes[i], sizeof m->hw[i].hash);
    }
    memcpy(m->key, mi->model_key, sizeof m->key);
    e->enroll = m;
    // The node's configuration borrows the same block; e->enroll is the pointer it is freed
    // through.
    e->node_cfg.enroll = m;
    return 0;
}

void qix_engine_enroll_free(qix_engine *e)
{
    if (!e->enroll)
        return;
    // The block holds the signing secret and the model key, so it is wiped before the heap gets it
    // back.
    qix_wipe(e->enroll, sizeof *e->enroll);
    free(e->enroll);
    e->enroll = nullptr;
}

// Writes node.json before touching the engine, so a failed write leaves number, password and
// callee as they were.
int qix_become_node(qix_engine *e, uint64_t number, char *password_out, char *err, size_t err_len)
{
    char pw[10];
    qix_random_password(pw);
    char text[96];
    // At most 57 characters, with a 20-digit number and the 9-character password, so n is the full
    // length and nothing is cut.
    int n = snprintf(text, sizeof text, "{\"number\":\"%" PRIu64 "\",\"password\":\"%s\"}\n", number, pw);
    int wrote = qix_file_write(e->node_json_path, text, (size_t)n, 0600);
    qix_wipe(text, sizeof text);
    if (wrote < 0) {
        qix_wipe(pw, sizeof pw);
        return qix_engine_fail(err, err_len, "cannot write %s: the number is lost at the next start",
                               e->node_json_path);
    }
    e->number = number;
    snprintf(e->password, sizeof e->password, "%s", pw);
    // An existing callee is reused and initialised again with the new number and password.
    if (!e->callee) {
        e->callee = static_cast<qix_callee *>(calloc(1, sizeof *e->callee));
        if (!e->callee) {
            qix_wipe(pw, sizeof pw);
            return qix_engine_fail(err, err_len, "no memory for the callee state");
        }
    }
    qix_callee_init(e->callee, e->state_path, number, e->id.seed, pw);
    // The published resources are applied to the new callee here once they exist in the engine.
    if (e->node_up && e->node.dev_cert_len && e->node.dev_cert_len <= sizeof e->callee->cert) {
        memcpy(e->callee->cert, e->node.dev_cert, e->node.dev_cert_len);
        e->callee->cert_len = e->node.dev_cert_len;
    }
    // On when the key is unset; text that does not start with a nonzero number turns it off.
    e->callee->hosted_trust = atoi(qix_conf_get(&e->conf, "hosted_trust", "1")) != 0;
    qix_callee_save(e->callee);
    if (e->node_up)
        qix_callee_attach(e->callee, &e->node);
    // A caller that wants the password passes room for 10 bytes; null skips the copy.
    if (password_out)
        memcpy(password_out, pw, sizeof pw);
    qix_wipe(pw, sizeof pw);
    if (qix_events_typed(e)) {
        qix_event ev = {};
        ev.type = QIX_EV_ENROLLED;
        ev.number = number;
        qix_ev_queue(e, &ev);
    } else {
        qix_emit(e, "enrolled", "{\"number\":\"%" PRIu64 "\"}", number);
    }
    return 0;
}
