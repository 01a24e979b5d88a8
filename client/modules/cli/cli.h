// The command-line module "cli": the engine commands "node" and "forward", which list, add,
// change and remove the peers this node connects to and their forwards, saved in local.json or
// kept for the running engine only. It drives the engine through the public operations on peers
// and forwards and the peer table's accessors, on the engine thread (module commands run there).
//
// Exit codes: 0 done, 1 failed, 2 usage or refused input, 3 done in memory but local.json could
// not be written (for "node state" and "node wake": the peer is missing or its session ended).
#pragma once
#include <cstddef>
#include <cstdint>

#include "qix/module.h"

struct qix_engine;
struct qix_peer;
struct qix_out;
struct local_device;
struct local_forward;

extern const qix_module qix_mod_cli;

// Flags of qix_cli_node_add.
// QIX_CLI_NO_WAIT: nobody waits to see the node connect; a node this add saves is removed again
// when its first session is refused (cli_trial.cpp).
enum { QIX_CLI_TEMP = 1, QIX_CLI_ONCE = 2, QIX_CLI_ON_DEMAND = 4, QIX_CLI_NO_WAIT = 8 };

// The body of "forward" without its command word, and of "node add" without "node add" and the
// flag words; both write their text into out and return the exit code.
int qix_cli_forward(qix_engine *e, int argc, const char *const *argv, qix_out *out);
int qix_cli_node_add(qix_engine *e, int argc, const char *const *argv, int flags, qix_out *out);

// The words of "node add ...", "node del|set|state|wake ..." or "forward NODE add|del ..." (the
// command word first) read as their commands would read them, before anything runs: 2 with the
// first usage error in why (an unknown option, an option without its value, a port out of
// range, a forward text of -L, -D or -R that does not read, a word too many), else 0; other
// commands are not checked here.
constexpr int QIX_CLI_WORDS_MAX = 256;
int qix_cli_words_check(int argc, const char *const *argv, char *why, size_t size);

// Forward number index of a peer as "-%c %s" (kind letter, text) into buf; 0, or -1 when the
// index names no forward.
int qix_cli_fwd_text(qix_peer *p, int index, char *buf, size_t size);
// The same for a forward saved in a device entry (no bind host: no bind part).
void qix_cli_lfwd_text(const local_forward *f, char *buf, size_t size);

// The node table: its header, one line per key, and the lines of every device entry worth
// showing and every peer without an entry that filter (null: none) keeps; the last returns
// whether it printed a line.
typedef int (*qix_cli_filter)(void *arg, const char *key);
void qix_cli_nodes_header(qix_out *out);
void qix_cli_nodes_line(qix_engine *e, qix_out *out, const char *key, const local_device *dev,
                        const char *account);
int qix_cli_nodes_local(qix_engine *e, qix_out *out, qix_cli_filter filter, void *arg);
// The same lines without the header.
int qix_cli_nodes_rows(qix_engine *e, qix_out *out, qix_cli_filter filter, void *arg);

// The table of "node" without words, when another module gives it (the console module lists
// the account's devices first): the command's handler without its words, which may answer later
// through done. Process-wide, set before the first engine; none: the nodes kept here.
typedef int (*qix_cli_lister)(qix_engine *e, qix_cmd_done done, void *user, qix_out *out);
void qix_cli_set_lister(qix_cli_lister fn);
qix_cli_lister qix_cli_get_lister(void);

// True when saved peers connect on demand: peer_idle is above 0 (0, the default: they keep
// connected).
int qix_cli_on_demand_rule(qix_engine *e);
// Puts a saved peer (that the user did not set on demand by hand) into the mode the rule wants:
// on demand, unless the rule is off or the peer has or gets (reverse_adding) a reverse forward.
void qix_cli_apply_rule(qix_engine *e, qix_peer *p, int reverse_adding);
void cli_conf_set(qix_engine *e, const char *key, const char *value);

int cmd_node(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user,
             qix_out *out);
int cmd_forward(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user,
                qix_out *out);
