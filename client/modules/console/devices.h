// The account's devices: the saved device entries' nicks kept in step with the aliases on the
// platform, both ways, and the node table of "node" with the account's devices first.
//
// A listing job pages through "device_list" and, unless a page was lost, merges the account's
// devices into local.json; a push job sends one "device_update". Jobs are owned by the node's
// request slots between a request and its reply (the node calls every reply exactly once, also
// when the link goes down or the node stops), and are freed at their end. All of it runs on the
// engine thread.
//
// The device entry's extra "nick_synced" holds, as a JSON string, the nick known to be on the
// platform; it is absent when the nick was never synchronised.
#pragma once
#include <cstddef>

#include "qix/module.h"

struct qix_engine;
struct qix_out;

constexpr int QIX_DEVICES_PAGE = 50;      // devices asked for per page
constexpr int QIX_DEVICES_MAX = 9999;     // more than this many ends the paging
constexpr size_t QIX_DEVICE_ID_MAX = 23;  // a device number text, and a cursor
constexpr size_t QIX_DEVICE_ALIAS_MAX = 128;
constexpr size_t QIX_DEVICE_ROLE_MAX = 11;

// What the merge does with one device of the account that has an entry here.
enum qix_dev_action { QIX_DEV_KEEP = 0, QIX_DEV_TAKE = 1, QIX_DEV_PUSH = 2 };

// The merge rule: the local nick, the platform's alias and the remembered synchronised nick
// (null when never synchronised) give the action; *conflict is set when both sides changed to
// different texts (the platform's wins).
qix_dev_action qix_devices_merge_action(const char *nick, const char *alias, const char *synced,
                                        int *conflict);

// Starts a synchronisation when the node is logged in with an account session and the engine
// is not a hosted executor; otherwise does nothing.
void qix_devices_sync(qix_engine *e);
// The listing of "node" without words: answers later through done (returns -1, the pending
// mark), also when it ends at once (then done has been called before this returns); 1 with a
// message in out when the job cannot be made.
int qix_devices_list(qix_engine *e, qix_cmd_done done, void *user, qix_out *out);
// The nick_set hook: pushes the nick of a saved entry keyed by a device number to the platform.
void qix_devices_nick_set(qix_engine *e, const char *device, const char *nick);
