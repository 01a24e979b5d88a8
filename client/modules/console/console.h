// The module "console": what the console program adds on top of the engine for a user with an
// account on the platform: the platform console commands "mapping", "bind" and "enroll", the
// account's device list and nick synchronisation (devices.h), and "apps" (resources of saved
// nodes reached through a saved local forward). Every slot and command runs on the engine thread.
#pragma once

#include "qix/module.h"

struct qix_engine;
struct qix_peer;
struct qix_call;
struct qix_out;
struct local_device;

extern const qix_module qix_mod_console;

// The module's state for the engine: its first word is the bind in progress (or null); null
// when the engine lacks the module.
void **qix_console_of(qix_engine *e);

// Apps (apps.cpp).
int qix_cmd_app(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user,
                qix_out *out);
void qix_apps_json(qix_engine *e, qix_out *out);
void qix_apps_prune(qix_engine *e, const local_device *dev);

// Platform console commands (plat_mapping.cpp, plat_bind.cpp, plat_enroll.cpp).
int qix_plat_mapping(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done,
                     void *user, qix_out *out);
int qix_plat_bind(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user,
                  qix_out *out);
int qix_plat_enroll(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done,
                    void *user, qix_out *out);
// The words of "mapping", "bind" or "enroll" (the command word first) read as their commands
// read them, without an engine, so that the command line refuses a usage error before it starts
// anything: 0, or 2 with what is wrong in out; other commands are not checked here.
int qix_console_words_check(int argc, const char *const *argv, qix_out *out);
// The words of "bind NUMBER [-p PASSWORD]" (the command word first), read by the words' reader
// (cli_words.h): 0 with the device's number and the password (nullptr when none is given), or 2
// with what is wrong in out.
int qix_plat_bind_words(int argc, const char *const *argv, uint64_t *number,
                        const char **password, qix_out *out);
// The words of "mapping" without its command word (plat_mapping.cpp).
int qix_plat_mapping_check(int argc, const char *const *argv, qix_out *out);
void qix_plat_peer_up(qix_engine *e, qix_peer *peer, qix_call *call);
void qix_plat_peer_done(qix_engine *e, qix_peer *peer, const char *reason);
