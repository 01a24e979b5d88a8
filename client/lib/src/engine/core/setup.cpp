// Configuration given as a qix_setup record instead of a file: each field becomes the key a
// configuration file would have held. The application's overrides may not name those keys.
#include <cstdio>
#include <cstring>

#include "engine/core/engine.h"
#include "platform/file_io.h"

namespace {

// An inclusive limit of 1 MiB for a server list handed over in memory. A list named by
// serverlist_file is not measured here.
constexpr uint64_t SERVERLIST_MAX_BYTES = 1048576;

// qix_setup_key_taken looks these up in the application's overrides. Each key written by the
// functions below has to be listed, or an override could name it as well. The list also holds
// serial_file and direct_psk_file, which nothing here writes.
const char *const setup_keys[] = {
    "root",          "serverlist",      "serverlist_saved", "server",    "server_pub",
    "doh_servers",   "cred",            "password",         "model_cred", "serial",
    "serial_file",   "hw_info",         "model",            "direct",    "direct_psk",
    "direct_psk_file", "udp_port",      "portmap",          "connect_mode", "max_calls",
    "punch_lead_ms", "punch_sockets",   "report_host",      "hosted_trust", "peer_idle",
};

int fail(char *err, size_t len, const char *msg)
{
    return qix_engine_fail(err, len, "qix_setup: %s", msg);
}

// Null and the empty string both count as "not given", so a zeroed text field leaves its key out.
bool given(const char *s) { return s && *s; }

// A refused value only raises *bad and the caller goes on. qix_setup_conf looks at the flag once
// at the end, so the flag must never be cleared on the way.
void set(qix_conf *conf, const char *key, const char *value, bool *bad)
{
    if (qix_conf_set(conf, key, value) < 0)
        *bad = true;
}

void set_b64(qix_conf *conf, const char *key, const uint8_t *bytes, size_t n, bool *bad)
{
    // Room for the encoding of at most 64 bytes and the terminator. Nothing checks n, so a caller
    // must stay within 64; the calls here pass 32.
    char text[qix_b64url_len(64) + 1];
    qix_b64url_encode(bytes, n, text);
    set(conf, key, text, bad);
}

void set_u(qix_conf *conf, const char *key, long long v, bool *bad)
{
    // The longest 64-bit value, -9223372036854775808, takes 20 characters and the terminator, so
    // 24 is enough.
    char text[24];
    snprintf(text, sizeof text, "%lld", v);
    set(conf, key, text, bad);
}

int platform_keys(const qix_setup &s, const char *data_dir, qix_conf *conf, char *err,
                  size_t len, bool *bad)
{
    if (!s.roots || (s.root_count != 1 && s.root_count != 2))
        return fail(err, len, "roots: 1 or 2 root keys of the platform");
    // With L as the length of one encoded key, this is 2L + 2 bytes: two keys, the comma between
    // them and the terminator. The strcat calls rely on root_count being at most 2, as checked
    // above.
    char roots[2 * (qix_b64url_len(32) + 1)] = "";
    for (int i = 0; i < s.root_count; i++) {
        char one[qix_b64url_len(32) + 1];
        qix_b64url_encode(s.roots[i], 32, one);
        if (i)
            strcat(roots, ",");
        strcat(roots, one);
    }
    set(conf, "root", roots, bad);
    // The list comes from memory or from a file, never both. Having neither is accepted only when
    // server_url names a server directly.
    if (s.serverlist && given(s.serverlist_file))
        return fail(err, len, "serverlist or serverlist_file: one of the two");
    if (s.serverlist) {
        if (s.serverlist_len < 1 || s.serverlist_len > SERVERLIST_MAX_BYTES)
            return fail(err, len, "serverlist: 1 byte to 1 MB");
        // The configuration takes a path, so a list in memory is first written to the data
        // directory. The name adds 23 characters to data_dir, well within the 64 spare bytes.
        char path[QIX_ENGINE_PATH_MAX + 64];
        snprintf(path, sizeof path, "%s/serverlist-builtin.bin", data_dir);
        if (qix_file_write(path, s.serverlist, s.serverlist_len, 0600) < 0)
            return qix_engine_fail(err, len, "qix_setup: serverlist: cannot write %s", path);
        set(conf, "serverlist", path, bad);
    } else if (given(s.serverlist_file)) {
        set(conf, "serverlist", s.serverlist_file, bad);
    } else if (!given(s.server_url)) {
        return fail(err, len, "serverlist or serverlist_file: one of the two");
    }
    // Three cases: null leaves the key unset, an empty string writes "off", and any other text is
    // passed on as it is.
    if (s.serverlist_saved)
        set(conf, "serverlist_saved", *s.serverlist_saved ? s.serverlist_saved : "off", bad);
    if (given(s.server_url)) {
        if (!s.server_pub)
            return fail(err, len, "server_url needs server_pub");
        set(conf, "server", s.server_url, bad);
        set_b64(conf, "server_pub", s.server_pub, 32, bad);
    }
    if (given(s.doh_servers))
        set(conf, "doh_servers", s.doh_servers, bad);
    return 0;
}

int device_keys(const qix_setup &s, qix_conf *conf, char *err, size_t len, bool *bad)
{
    if (given(s.cred) && given(s.model_cred))
        return fail(err, len, "cred or model_cred, not both");
    if (given(s.cred)) {
        if (!given(s.password))
            return fail(err, len, "cred needs password (the device's default pairing password)");
        set(conf, "cred", s.cred, bad);
        set(conf, "password", s.password, bad);
    }
    if (given(s.model_cred)) {
        set(conf, "model_cred", s.model_cred, bad);
        // The serial and hw_info fields are read only together with model_cred. With cred, or with
        // no credential, they are ignored without an error.
        if (given(s.serial))
            set(conf, "serial", s.serial, bad);
        if (given(s.hw_info))
            set(conf, "hw_info", s.hw_info, bad);
    }
    if (given(s.model))
        set(conf, "model", s.model, bad);
    // Port 0 means no direct listener: direct_host and direct_psk are then not looked at.
    if (s.direct_port) {
        if (!s.direct_psk)
            return fail(err, len, "direct_port needs direct_psk");
        // One byte more than a value may have: a longer host is refused, not cut.
        char direct[QIX_CONF_VALUE_MAX + 2];
        int n;
        if (given(s.direct_host) && strchr(s.direct_host, ':'))
            n = snprintf(direct, sizeof direct, "[%s]:%u", s.direct_host, s.direct_port);
        else if (given(s.direct_host))
            n = snprintf(direct, sizeof direct, "%s:%u", s.direct_host, s.direct_port);
        else
            n = snprintf(direct, sizeof direct, "%u", s.direct_port);
        if (n < 0 || (size_t)n >= sizeof direct)
            *bad = true;
        else
            set(conf, "direct", direct, bad);
        set_b64(conf, "direct_psk", s.direct_psk, 32, bad);
    }
    return 0;
}

int number_keys(const qix_setup &s, qix_conf *conf, char *err, size_t len, bool *bad)
{
    // All ranges are checked before any key of this group is written. A punch_lead_ms of -1 is
    // allowed because it stands for "not given".
    if (s.udp_port > 65535 || s.max_calls > 4096 || s.punch_lead_ms < -1 ||
        s.punch_lead_ms > 5000 || s.punch_sockets > 4096 || s.peer_idle_s > 86400)
        return fail(err, len, "udp_port, max_calls, punch_lead_ms, punch_sockets or peer_idle_s out of range");
    if (s.udp_port)
        set_u(conf, "udp_port", s.udp_port, bad);
    if (s.no_portmap)
        set(conf, "portmap", "0", bad);
    if (s.secure)
        set(conf, "connect_mode", "secure", bad);
    if (s.max_calls)
        set_u(conf, "max_calls", s.max_calls, bad);
    // Unlike the other numbers here, 0 is a real value and is written; only -1 leaves the key out.
    if (s.punch_lead_ms >= 0)
        set_u(conf, "punch_lead_ms", s.punch_lead_ms, bad);
    if (s.punch_sockets)
        set_u(conf, "punch_sockets", s.punch_sockets, bad);
    if (s.no_host_report)
        set(conf, "report_host", "0", bad);
    if (s.no_hosted_trust)
        set(conf, "hosted_trust", "0", bad);
    if (s.peer_idle_s)
        set_u(conf, "peer_idle", s.peer_idle_s, bad);
    return 0;
}

} // namespace

// Returns 0, or a negative value with the message in err. On failure conf may already hold some of
// the keys and the server list file may already be written, so the caller must not go on with
// conf.
int qix_setup_conf(const qix_setup *setup, int role, const char *data_dir, qix_conf *conf,
                   char *err, size_t len)
{
    qix_setup s;
    qix_setup_init_size(&s, sizeof s);
    if (!setup || setup->size < QIX_SETUP_MIN)
        return fail(err, len, "not initialised (qix_setup_init)");
    // Only the smaller of the two sizes is copied over the defaults. A caller with a shorter
    // record keeps the defaults for the fields it lacks, and the extra tail of a longer record is
    // ignored.
    memcpy(&s, setup, setup->size < sizeof s ? setup->size : sizeof s);
    bool bad = false;
    // An engine with the direct role needs no root keys or server list, so any platform fields it
    // was given are passed over unchecked.
    if (role != QIX_ROLE_DIRECT && platform_keys(s, data_dir, conf, err, len, &bad) < 0)
        return -1;
    if (device_keys(s, conf, err, len, &bad) < 0 || number_keys(s, conf, err, len, &bad) < 0)
        return -1;
    if (bad)
        return fail(err, len, "a value is too long");
    return 0;
}

// Returns the first match in the order of setup_keys, not in the order of the overrides, or null
// when none is named.
const char *qix_setup_key_taken(const qix_conf *conf)
{
    for (const char *key : setup_keys)
        if (qix_conf_get(conf, key, nullptr))
            return key;
    return nullptr;
}
