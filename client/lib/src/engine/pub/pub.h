// The engine's published resources (pub.cpp) and the "resource" command (pub_cmd.cpp). Engine
// thread only. Results are the public API's codes, with one message in err (snprintf rules).
#pragma once
#include <cstddef>

#include "engine/core/local.h"

struct qix_engine;
struct qix_call;
struct qix_out;
struct qix_json_doc;

// Bytes of the resources message (the JSON array) a caller may be sent: one control message
// holds it with room for its envelope.
constexpr size_t QIX_PUB_MESSAGE_MAX = 12000;

// Loads the fixed resources of qix.conf, then the saved ones of local.json, and builds the
// policies. 0, or -1 with the message.
int qix_pub_load(qix_engine *e, char *err, size_t len);
void qix_pub_free(qix_engine *e);
int qix_pub_apply(qix_engine *e); // rebuilds both policies from the list: 0, or -1
// Adds or replaces by name: 0, -1 (the message would be too long), -4 (save asked where nothing
// is saved), -6, -7 (policy table full: nothing changed), -8 (32 resources), -9 (in effect, not
// saved), -11 (a fixed resource of that name).
int qix_pub_put(qix_engine *e, const qix_res *res, char *err, size_t len);
// Removes the resource of that name, or every one not fixed when name is null: 0, -2 (nothing
// to delete), -6, -7, -9, -11.
int qix_pub_remove(qix_engine *e, const char *name, char *err, size_t len);
// A stored resources message (local.json, a peer's) into list (room for QIX_RES_LIST_MAX): the
// count, or -1 when it does not read.
int qix_pub_read(const char *text, qix_res *list);
void qix_pub_send(qix_engine *e, qix_call *call); // the "resources" event on one call
void qix_pub_json(qix_engine *e, qix_out *out);   // the list as the resources message
// A peer's "resources" control event: data is the event's data token.
void qix_pub_heard(qix_engine *e, qix_call *call, const qix_json_doc *doc, int data);
// The "resource" command: its exit status, output into out.
int qix_cmd_resource(qix_engine *e, int argc, const char **argv, qix_out *out);
