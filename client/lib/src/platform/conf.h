// The configuration store: key = value pairs in load order, from the configuration file, the
// command line's overrides and run-time settings. The meaning of each key belongs to its
// reader; the store only keeps pairs, knows which keys exist, which hold paths and which may
// repeat, and edits configuration files in place.
//
// A store is used by one thread at a time (its owner's loop thread).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/file_io.h"

struct qix_out;

// Entries of one source: a configuration file, the settings saved at run time, an
// application's overrides. A store holds at most this many unless its max says otherwise.
constexpr int QIX_CONF_MAX_ENTRIES = 128;
// Keys that the engine itself adds to its working configuration.
constexpr int QIX_CONF_INTERNAL_MAX = 8;
// The working configuration: the file, the saved settings and the overrides, each with its
// full room, and the engine's own keys, so that what each source may hold always fits.
constexpr int QIX_CONF_MERGED_MAX = 3 * QIX_CONF_MAX_ENTRIES + QIX_CONF_INTERNAL_MAX;
constexpr size_t QIX_CONF_KEY_MAX = 47;       // bytes of a key
constexpr size_t QIX_CONF_VALUE_MAX = 1023;   // bytes of a stored value
constexpr size_t QIX_CONF_VALUE_OK_MAX = 999; // bytes of a value a user may set
constexpr size_t QIX_CONF_LINE_MAX = 4095;    // bytes of a file line; longer lines are skipped
constexpr size_t QIX_CONF_PATH_SIZE = 1024;

// Embedded in its owner; zero-filled is empty.
struct qix_conf {
    int32_t n;            // entries
    int32_t cap;          // slots allocated in keys, vals and val_caps
    char **keys;          // owned, each at most QIX_CONF_KEY_MAX bytes
    char **vals;          // owned, each at most QIX_CONF_VALUE_MAX bytes
    size_t *val_caps;     // allocated size of each value
    char **retired;       // replaced values, kept until qix_conf_free so that pointers from
    int32_t nretired;     // qix_conf_get stay readable for the store's lifetime
    char path[QIX_CONF_PATH_SIZE]; // the loaded file, absolute when it could be made so
    char bad_key[QIX_CONF_KEY_MAX + 1]; // key of the first value refused for its length
    int32_t full_line; // the first line of the loaded file left out because the store held
                       // its most entries already; 0 when none was
    int32_t max;       // the most entries; 0 for QIX_CONF_MAX_ENTRIES
};

// Reads key = value lines: "#" starts a comment, key and value are trimmed of whitespace, "="
// may occur in the value, lines without "=" or with an empty key are ignored, and a line
// longer than QIX_CONF_LINE_MAX bytes is skipped whole. Each pair goes through
// qix_conf_set_rel, so a bad pair is refused alone; the first line that would have been a 129th
// entry is noted in full_line. 0, or -1 when the file cannot be opened.
int qix_conf_load(qix_conf *conf, const char *path);
// The refusal of a loaded file that held more entries than a store may: its name, full_line and
// the limit.
void qix_conf_full_why(const qix_conf *conf, char *out, size_t size);
// Warns (log, with the file and line number) about every line of a configuration file that is
// not taken as the user wrote it: a line that does not parse, a key that known (or, when null,
// qix_conf_known) does not know, and a value its reader would not take (a number out of range,
// a word not in its list, control characters). Values of other keys are never printed. Each
// warning is also added to warnings (when given) as a line. 0, or -1 when the file cannot be
// opened.
int qix_conf_check_file(const char *path, int (*known)(void *arg, const char *key), void *arg,
                        qix_out *warnings = nullptr);
// 0, or -1 when the value is longer than QIX_CONF_VALUE_MAX (the key becomes bad_key if none
// is recorded yet), or a new entry would be one beyond the store's most, has an empty key or
// one longer than QIX_CONF_KEY_MAX, or memory is short; the store is unchanged then. A repeatable key always
// gains an entry; any other key's value is replaced.
int qix_conf_set(qix_conf *conf, const char *key, const char *value);
// 1 when a set of key would not need an entry beyond the store's most (the key is there and
// not a repeatable one, or there is room for another entry).
int qix_conf_has_room(const qix_conf *conf, const char *key);
int qix_conf_max(const qix_conf *conf); // the most entries the store holds
// qix_conf_set, after a relative value of a path key (neither empty nor "off") was put in the
// directory of the configuration file conf_path.
int qix_conf_set_rel(qix_conf *conf, const char *conf_path, const char *key, const char *value);
const char *qix_conf_get(const qix_conf *conf, const char *key, const char *def); // first value
const char *qix_conf_get_n(const qix_conf *conf, const char *key, int n); // n-th value, or null
// The key's value, else def in the directory of the loaded file, else def. out is empty when
// the result does not fit in size bytes. Returns out.
char *qix_conf_get_path(const qix_conf *conf, const char *key, const char *def, char *out,
                        size_t size);
int qix_conf_known(const char *key); // 1 for a key of the known table
const char *qix_conf_known_key(int i); // the i-th key of the known table, or null past the end
// The one rule of a key's value, for every reader: the file's check at start, "set", and the
// command line's check before it asks a daemon. 0 when the key's reader takes the value as
// written (any value of a key without a fixed form), else -1 with what the value must be in why
// (one line, without the key or the value).
int qix_conf_value_why(const char *key, const char *value, char *why, size_t size);
// 1 for a key whose value is a secret (a password, a credential, a pre-shared key): never
// shown, by "get", in the answer of "set", in the log, in a warning of the configuration's
// check or in the status; also wiped from the command line of "set". Else 0.
int qix_conf_secret(const char *key);
// 1 when the value holds a control character, which is never repeated in a warning (it could
// forge or hide lines of the log).
int qix_conf_has_control(const char *value);
// A decimal number as strtol reads it in base 10 (leading blanks and a sign allowed) with
// nothing after it, from min to max: 0 with it in n (when given), or -1.
int qix_conf_number(const char *text, long min, long max, long *n);
// 1 for a key that only a node with a platform reads (a node of direct links only has no use
// for it), else 0.
int qix_conf_platform_key(const char *key);
// 1 when the value may be set by a user: no byte below 32, no DEL, no "#", at most
// QIX_CONF_VALUE_OK_MAX bytes.
int qix_conf_value_ok(const char *value);
// Frees dst (which keeps its max), then copies the path, bad_key and every pair of src in
// order; 0, or -1 with dst freed.
int qix_conf_copy(qix_conf *dst, const qix_conf *src);
void qix_conf_free(qix_conf *conf); // wipes and frees everything, zero-fills the record

// Edits a configuration file in place and writes it back privately (0600). For a single key,
// the first line of the key becomes "key = value" (or goes when value is null) and later lines
// of the key go; for a repeatable key, lines whose value equals match go (when match is given)
// and "key = value" is appended when value is given. Other lines stay as they are. A missing
// file counts as empty. 0, or -1 for a key not made of a-z and "_", a value that fails
// qix_conf_value_ok, or a file that cannot be read or written.
int qix_conf_file_edit(const char *path, const char *key, const char *match, const char *value);
