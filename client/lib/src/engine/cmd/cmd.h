// The command interpreter's words and the run-time settings (engine thread only).
#pragma once
#include <cstddef>
#include <cstdint>

struct qix_engine;
struct qix_out;
struct qix_peer;
struct qix_call;

// Exit statuses: 0 done, 1 failed, 2 usage or bad value, 3 done but not remembered.
int qix_cmd_is_settable(const char *key); // takes effect at once when set
const char *qix_cmd_settable_key(int i);  // the i-th key of "get", or null past the end
// The current value of a key as text, cut to size; an unknown key gives the empty text.
char *qix_cmd_get(qix_engine *e, const char *key, char *buf, size_t size);
// Checks and applies one setting, remembered for the next start when save; one line into out.
int qix_cmd_set(qix_engine *e, const char *key, const char *value, int save, qix_out *out);
int qix_cmd_set_words(qix_engine *e, int argc, const char *const *argv, qix_out *out);
int qix_cmd_get_words(qix_engine *e, int argc, const char *const *argv, qix_out *out);
// The words of "get" and "set" (argv[0] the command) checked without an engine, as those two
// check them, but for a module's own check of its key's value: the command line checks them
// before it starts a daemon to ask. 0 (also for other commands), or 2 with the message.
int qix_cmd_settings_check(int argc, const char *const *argv, qix_out *out);
// The words of "log [-n LINES]": 0 with the count of lines (50 without -n), or 2 with what is
// wrong in out; the command line reads them so before it asks the daemon.
int qix_cmd_log_lines(int argc, const char *const *argv, long *lines, qix_out *out);
int qix_cmd_log(int argc, const char *const *argv, qix_out *out);

// The status documents (status.cpp): the text of "status", the status JSON, the configuration
// JSON and the sessions JSON, each ending in a newline.
void qix_cmd_status_text(qix_engine *e, qix_out *out);
void qix_cmd_status_json(qix_engine *e, qix_out *out);
void qix_cmd_config_json(qix_engine *e, qix_out *out);
void qix_cmd_sessions_json(qix_engine *e, qix_out *out);
// The "peers" array of the status JSON, and the peer whose session a call is (status_peers.cpp).
void qix_cmd_peers_json(qix_engine *e, qix_out *out);
void qix_cmd_forwards_text(qix_engine *e, qix_out *out); // the "forwards:" part of the text

qix_peer *qix_cmd_call_peer(qix_engine *e, qix_call *call);
const char *qix_cmd_tag_name(uint32_t tag); // "saved", "platform" or "temporary"
// Durations and sizes as the status text shows them.
void qix_cmd_running_text(int64_t ms, char *buf, size_t size);
void qix_cmd_up_text(int64_t s, char *buf, size_t size);
void qix_cmd_bytes_text(uint64_t n, char *buf, size_t size);
