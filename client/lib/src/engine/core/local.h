// The run-time state file local.json and its model, and the resources a device publishes (the
// resource line, the resources message and the policy rules they make).
//
// A qix_local store is used on one thread (its owner's). Operations change memory only; the
// owner calls qix_local_save when it decides.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/conf.h"

struct qix_out;
struct qix_policy;
struct qix_json_doc;

// ---- resources ------------------------------------------------------------------------------
constexpr size_t QIX_RES_NAME_MAX = 64, QIX_RES_TARGET_MAX = 63, QIX_RES_TYPE_MAX = 7;
constexpr size_t QIX_RES_SVC_MAX = 15, QIX_RES_DESC_MAX = 256, QIX_RES_PATH_MAX = 128;
constexpr size_t QIX_RES_LINE_MAX = 599;
constexpr int QIX_RES_LIST_MAX = 32;

struct qix_res {
    char name[QIX_RES_NAME_MAX + 1];
    char target[QIX_RES_TARGET_MAX + 1];
    char type[QIX_RES_TYPE_MAX + 1];
    char service[QIX_RES_SVC_MAX + 1];
    char desc[QIX_RES_DESC_MAX + 1];
    char path[QIX_RES_PATH_MAX + 1];
    uint8_t fixed; // from qix.conf: not changed at run time
    uint8_t save;  // kept in local.json
};

// Each returns 0 (or a count), or -1 with one message in err. A new resource (a line, a check)
// has a target that matches what it names; a list read back (local.json, a peer's) also takes
// a net or socks target that an older qix took though it matches nobody (an IPv6 form of IPv4,
// an unspecified address).
int qix_res_from_line(qix_res *res, const char *line, char *err, size_t len);
int qix_res_check(const qix_res *res, char *err, size_t len);
int qix_res_parse(const qix_json_doc *doc, int arr, qix_res *list, int max, char *err, size_t len);
void qix_res_json(qix_out *out, const qix_res *list, int count);
int qix_res_rules(qix_policy *policy, const qix_res *list, int count); // 0, or -1 (a rule refused)
char *qix_res_normalize(const char *text, size_t len); // malloc'd canonical text, or null
int qix_res_is_web(const qix_res *res);
int qix_res_is_service(const qix_res *res);

// ---- local.json -----------------------------------------------------------------------------
constexpr size_t QIX_LOCAL_PATH_MAX = 999;
constexpr int QIX_LOCAL_START_MAX = 32;
constexpr int QIX_LOCAL_DEVICES_MAX = 256;
constexpr int QIX_LOCAL_FWDS_MAX = 16;
constexpr int QIX_LOCAL_EXTRAS_MAX = 8;
constexpr size_t QIX_LOCAL_KEY_MAX = 299;   // a device's key: a number or HOST:PORT
constexpr size_t QIX_NAME_MAX = 32, QIX_NICK_MAX = 128;
constexpr size_t QIX_LOCAL_PASSWORD_MAX = 127;
constexpr size_t QIX_LOCAL_EXTRA_KEY_MAX = 47;
// An extra sits at the fourth level of the file (root, "devices", the device): its value may
// nest three levels more within the reader's depth limit.
constexpr int QIX_LOCAL_EXTRA_DEPTH = 3;

struct local_forward {
    char kind;      // 'L', 'D', 'R', or a module's letter 'A'..'Z'
    uint8_t udp;
    char listen[64];
    uint16_t port;
    char host[256];
    uint16_t hostport;
    char spec[300]; // module kinds: the whole forward text
};

struct local_extra {
    char *key;
    char *value; // raw JSON text
};

struct local_device {
    char key[QIX_LOCAL_KEY_MAX + 1];
    char name[QIX_NAME_MAX + 1];
    char nick[QIX_NICK_MAX + 1];
    uint8_t save, on_demand, has_key;
    int32_t idle_ms;
    char psk_file[512];
    char psk[64];
    // The pairing password of a saved device that is not paired yet: kept until the pairing is
    // done, so that a restart before the device was seen still pairs. Secret like psk.
    char password[QIX_LOCAL_PASSWORD_MAX + 1];
    local_forward fwds[QIX_LOCAL_FWDS_MAX];
    int32_t fwd_count;
    uint8_t pub[32];
    char *resources; // normalised resources message, or null
    local_extra extras[QIX_LOCAL_EXTRAS_MAX];
    int32_t extra_count;
    // What the load refused for a number out of range, kept as written so that a save does not
    // lose it: the forwards (their JSON texts joined by ","), and the "idle_ms" value (written
    // back while idle_ms is 0). Null when none.
    char *kept_fwds;
    char *kept_idle_ms;
};

struct qix_local {
    char path[QIX_LOCAL_PATH_MAX + 1];
    qix_conf settings;
    char *start[QIX_LOCAL_START_MAX];
    int32_t start_count;
    local_device *devs;
    int32_t dev_count, dev_cap;
    char *resources; // normalised resources message, or null
    int32_t write_failed;
};

int qix_local_load(qix_local *l, const char *data_dir, char *err, size_t len); // 0, or -1
int qix_local_save(qix_local *l);                                              // 0, or -1
void qix_local_free(qix_local *l);
local_device *qix_local_dev(qix_local *l, const char *key, int create);
local_device *qix_local_by_name(qix_local *l, const char *name);
int qix_local_drop(qix_local *l, const char *key);
// The entry stays (name, nick, extras) but is no longer a saved node: no key, no forwards, no
// pairing password, no connect mode.
void qix_local_unsave(local_device *d);
const char *qix_local_ext(const local_device *d, const char *key);
// value: raw JSON, refused (-1) unless it parses whole within the file's nesting room.
int qix_local_ext_set(local_device *d, const char *key, const char *value);
int qix_local_fwd_same(const local_forward *a, const local_forward *b);
int qix_local_fwd_add(local_device *d, const local_forward *f);
int qix_local_fwd_del(local_device *d, const local_forward *f);
void qix_local_fwd_clear(local_device *d);
void qix_local_start_clear(qix_local *l);
int qix_local_start_add(qix_local *l, const char *arg);
int qix_name_valid(const char *text);
int qix_nick_valid(const char *text);

// Internal to the store's files (and reached by the fuzz targets without a data directory).
// local.json's text into an empty l: 0, or -1 (l may hold part of it; free it either way).
int local_parse(qix_local *l, const char *text, size_t len);
void local_old_conf_read(qix_local *l, FILE *f);  // local.conf's settings and saved peers
void local_old_known_read(qix_local *l, FILE *f); // known's device keys
int local_convert_old(qix_local *l, const char *data_dir); // 1 converted, 0 nothing, -1 failure
void local_old_retire(const char *data_dir);               // the old files get ".old"
