// Size-versioned public records: their initialisers, the layouts the interface promises, and the
// version and name checks.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "engine/core/engine.h"

// The layouts applications are built against. A change here breaks every built application.
#define QIX_AT(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field)
// Fixes the byte layout of public records at compile time and fills records with defaults for the
// size the caller was built with. Each initialiser passes a full default record through init_with
// to qix_init_sized, which cuts or pads it and stores the caller's size in the first 8 bytes. An
// initialiser must run before the caller sets fields, as it overwrites them. The application name
// and version checks share text_valid.
static_assert(sizeof(qix_options) == QIX_OPTIONS_SIZE);
QIX_AT(qix_options, callbacks, 48);
QIX_AT(qix_options, app_name, 56);
QIX_AT(qix_options, no_log_ring, 72);
QIX_AT(qix_options, runtime, 80);
QIX_AT(qix_options, setup, 88);
QIX_AT(qix_options, flags, 96);
static_assert(sizeof(qix_callbacks) == QIX_CALLBACKS_SIZE);
// Tied to the minimum: media_closed starts 8 bytes before QIX_CALLBACKS_MIN, so moving it means
// moving that limit too.
QIX_AT(qix_callbacks, media_closed, QIX_CALLBACKS_MIN - 8);
QIX_AT(qix_callbacks, event_typed, 72);
static_assert(sizeof(qix_setup) == QIX_SETUP_SIZE);
QIX_AT(qix_setup, root_count, 16);
QIX_AT(qix_setup, serverlist, 24);
QIX_AT(qix_setup, cred, 80);
QIX_AT(qix_setup, password, 88);
QIX_AT(qix_setup, model_cred, 96);
QIX_AT(qix_setup, serial, 104);
QIX_AT(qix_setup, hw_info, 112);
QIX_AT(qix_setup, model, 120);
QIX_AT(qix_setup, direct_host, 128);
QIX_AT(qix_setup, direct_port, 136);
QIX_AT(qix_setup, direct_psk, 144);
QIX_AT(qix_setup, udp_port, 152);
QIX_AT(qix_setup, peer_idle_s, QIX_SETUP_MIN - 4);
static_assert(sizeof(qix_event) == QIX_EVENT_SIZE);
QIX_AT(qix_event, context, 24);
QIX_AT(qix_event, code, 52);
QIX_AT(qix_event, ms, 56);
QIX_AT(qix_event, text, 64);
QIX_AT(qix_event, json, 80);
static_assert(sizeof(qix_peer_opt) == 96);
QIX_AT(qix_peer_opt, number, 16);
QIX_AT(qix_peer_opt, port, 32);
QIX_AT(qix_peer_opt, key, 40);
QIX_AT(qix_peer_opt, connect, 56);
QIX_AT(qix_peer_opt, idle_ms, 60);
QIX_AT(qix_peer_opt, flags, 64);
QIX_AT(qix_peer_opt, name, 72);
QIX_AT(qix_peer_opt, context, 88);
static_assert(sizeof(qix_peer_info) == 552);
QIX_AT(qix_peer_info, host, 24);
QIX_AT(qix_peer_info, port, 280);
QIX_AT(qix_peer_info, label, 282);
QIX_AT(qix_peer_info, nick, 315);
QIX_AT(qix_peer_info, connect, 444);
QIX_AT(qix_peer_info, last_reason, 472);
QIX_AT(qix_peer_info, session, 536);
QIX_AT(qix_peer_info, context, 544);
static_assert(sizeof(qix_forward_opt) == 64);
QIX_AT(qix_forward_opt, kind, 8);
QIX_AT(qix_forward_opt, protocol, 12);
QIX_AT(qix_forward_opt, bind_host, 16);
QIX_AT(qix_forward_opt, bind_port, 24);
QIX_AT(qix_forward_opt, target_host, 32);
QIX_AT(qix_forward_opt, target_port, 40);
QIX_AT(qix_forward_opt, flags, 44);
QIX_AT(qix_forward_opt, context, 48);
QIX_AT(qix_forward_opt, reserved, 56);
static_assert(sizeof(qix_forward_info) == 504);
QIX_AT(qix_forward_info, bind_host, 28);
QIX_AT(qix_forward_info, listen_port, 92);
QIX_AT(qix_forward_info, target_host, 94);
QIX_AT(qix_forward_info, target_port, 350);
QIX_AT(qix_forward_info, state, 352);
QIX_AT(qix_forward_info, state_text, 360);
QIX_AT(qix_forward_info, connections, 424);
QIX_AT(qix_forward_info, refusal, 432);
QIX_AT(qix_forward_info, context, 496);
static_assert(sizeof(qix_resource) == 80);
QIX_AT(qix_resource, name, 16);
QIX_AT(qix_resource, port, 40);
QIX_AT(qix_resource, rule, 48);
QIX_AT(qix_resource, description, 64);
QIX_AT(qix_resource, flags, 72);
static_assert(sizeof(qix_resource_info) == 624);
QIX_AT(qix_resource_info, name, 20);
QIX_AT(qix_resource_info, service, 85);
QIX_AT(qix_resource_info, address, 101);
QIX_AT(qix_resource_info, port, 166);
QIX_AT(qix_resource_info, rule, 168);
QIX_AT(qix_resource_info, path, 232);
QIX_AT(qix_resource_info, description, 361);
// 361 + 257 = 618, the value api_resources.cpp keeps as RESOURCE_INFO_MIN; the two have to change
// together.
static_assert(offsetof(qix_resource_info, description) + sizeof(qix_resource_info::description) == 618);
static_assert(sizeof(qix_pairing_info) == 48);
QIX_AT(qix_pairing_info, paired_at, 40);
static_assert(sizeof(qix_node_info) == 144);
QIX_AT(qix_node_info, account, 32);
QIX_AT(qix_node_info, nat_filtering, 48);
QIX_AT(qix_node_info, public_addr, 52);
QIX_AT(qix_node_info, udp_port, 116);
QIX_AT(qix_node_info, started, 120);
QIX_AT(qix_node_info, unsaved, 136);
static_assert(sizeof(qix_session_info) == 72);
QIX_AT(qix_session_info, remote_number, 16);
QIX_AT(qix_session_info, call_id, 32);
// media_api.cpp accepts 44 bytes or more of these 48, and flag at offset 40 starts within that
// minimum.
static_assert(sizeof(qix_media_opt) == 48);
QIX_AT(qix_media_opt, stream_value, 20);
QIX_AT(qix_media_opt, repair_count, 24);
QIX_AT(qix_media_opt, repair_ratio, 28);
QIX_AT(qix_media_opt, group, 32);
QIX_AT(qix_media_opt, flag, 40);
// qix_media_stats_get asks for at least sizeof this record, so a larger one would turn away
// callers built with 48 bytes.
static_assert(sizeof(qix_media_stats_rec) == 48);
#undef QIX_AT

void qix_init_sized(void *record, size_t size, const void *defaults, size_t full)
{
    // Below 8 bytes there is no room for the size field, so the record is left as it was.
    if (!record || size < 8)
        return;
    memset(record, 0, size);
    // For a 48-byte record, size 44 copies 44 bytes, and size 60 copies 48 and leaves 12 at zero
    // from the memset.
    memcpy(record, defaults, size < full ? size : full);
    uint64_t sz = size;
    // Written last, since the defaults just copied carry a size of 0.
    memcpy(record, &sz, sizeof sz);
}

template <typename T> static void init_with(T *rec, size_t size, const T &defaults)
{
    qix_init_sized(rec, size, &defaults, sizeof(T));
}

void qix_options_init_size(qix_options *o, size_t size)
{
    qix_options d = {};
    // The one default here that is not zero: an untouched level can be told from an explicit 0.
    d.log_level = -1;
    init_with(o, size, d);
}

void qix_callbacks_init_size(qix_callbacks *c, size_t size) { init_with(c, size, qix_callbacks{}); }

void qix_setup_init_size(qix_setup *s, size_t size)
{
    qix_setup d = {};
    d.punch_lead_ms = -1;
    init_with(s, size, d);
}

void qix_peer_opt_init_size(qix_peer_opt *o, size_t size)
{
    qix_peer_opt d = {};
    d.target = 1;
    init_with(o, size, d);
}

void qix_peer_info_init_size(qix_peer_info *o, size_t size) { init_with(o, size, qix_peer_info{}); }

void qix_forward_opt_init_size(qix_forward_opt *o, size_t size)
{
    qix_forward_opt d = {};
    d.kind = 1;
    init_with(o, size, d);
}

void qix_forward_info_init_size(qix_forward_info *o, size_t size)
{
    init_with(o, size, qix_forward_info{});
}

// qix_resource_put also lays the caller's record over these defaults. Type 1 is tcp there, but
// name, address and port still have to be filled in for it to be accepted.
void qix_resource_init_size(qix_resource *o, size_t size)
{
    qix_resource d = {};
    d.type = 1;
    init_with(o, size, d);
}

void qix_node_info_init_size(qix_node_info *o, size_t size) { init_with(o, size, qix_node_info{}); }

void qix_session_info_init_size(qix_session_info *o, size_t size)
{
    init_with(o, size, qix_session_info{});
}

// open_stream starts from these values too, so a null opt opens a stream with exactly them. A
// repair_count of -1 keeps an untouched field apart from an explicit 0.
void qix_media_opt_default_size(qix_media_opt *o, size_t size)
{
    qix_media_opt d = {};
    d.priority = 1;
    d.max_age_ms = 500;
    d.repair_count = -1;
    init_with(o, size, d);
}

const char *qix_version(void) { return QIX_LIB_VERSION; }

int qix_api_version(void) { return 1; }

// Null, empty and text over QIX_APP_TEXT_MAX bytes fail before ok sees a character. The cast keeps
// bytes from 128 up positive where plain char is signed.
static int text_valid(const char *s, int (*ok)(unsigned char))
{
    if (!s)
        return 0;
    size_t n = strlen(s);
    if (n < 1 || n > QIX_APP_TEXT_MAX)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (!ok(static_cast<unsigned char>(s[i])))
            return 0;
    return 1;
}

// Upper case is refused: "my-app.2" passes and "My-app" does not.
static int name_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Printable ASCII without the space: "1.0+b2" passes, "1.0 b2" does not.
static int ver_char(unsigned char c) { return c >= '!' && c <= '~'; }

int qix_app_name_valid(const char *name) { return text_valid(name, name_char); }

int qix_app_ver_valid(const char *ver) { return text_valid(ver, ver_char); }

// Frees with the library's own C runtime, which matters to an application linked against another
// one. Null is accepted.
void qix_free(void *p) { free(p); }
