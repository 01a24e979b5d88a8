// Shared inside the command-line module.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qix/qix.h"

struct qix_engine;
struct qix_peer;
struct qix_out;

constexpr size_t QIX_CLI_TEXT_MAX = 320;  // "-X " and a forward's text
constexpr size_t QIX_CLI_ADDED_MAX = 600; // the words of the forwards one "node add" added
enum { CLI_TAG_TEMP = 0, CLI_TAG_SAVED = 1, CLI_TAG_PLATFORM = 3 }; // owner tags of peers

// Adds the forwards that the words name (KIND SPEC pairs; other words, such as "--save", are
// skipped) to p in order, saved or not: a line each into out, and " KIND SPEC" into added (when
// not null) for each one in effect. Once p holds all the forwards it may, the rest are not
// tried, and one line says the limit and names them. The exit code of the first failure (a
// later failure replaces a 3).
int qix_cli_add_words(qix_engine *e, qix_peer *p, int n, const char *const *w, int save,
                      qix_out *out, qix_out *added);
// The delete step: the forward of p that KIND SPEC names. The exit code.
int qix_cli_del_step(qix_engine *e, qix_peer *p, const char *kind, const char *spec, qix_out *out);
// True when the user chose the peer's on-demand mode by hand ("on_demand_set").
int qix_cli_hand_set(qix_engine *e, qix_peer *p);
const char *qix_cli_tag_name(uint32_t tag); // "saved", "platform" or "temporary"
// A forward's kind word: a dash and one upper-case letter.
inline bool qix_cli_kind_word(const char *w) { return w[0] == '-' && w[1] >= 'A' && w[1] <= 'Z' && !w[2]; }

// Nodes on trial (cli_trial.cpp): a node that "node add --no-wait" created and saved is removed
// again (and its entry forgotten when forget is set) if it gives up before its first session
// comes up. A direct node that an add which waits created and saved (waited) is pending in
// local.json until it answers or that add can wait no longer: removed when qix stops before it
// answered meanwhile (the add cannot), and at the next start when qix ended otherwise. trial_end
// takes a node off trial (a later add of it, its first session up). 0, or -1 when the pending
// mark could not be written.
int qix_cli_trial_add(qix_engine *e, qix_peer *p, int forget, int waited = 0);
void qix_cli_trial_end(qix_engine *e, uint32_t peer_id);
struct qix_call;
// The answer of a "forward NODE add" that asked the device for reverse forwards waits for the
// device's (cli_rev_wait.cpp): hold takes the add's text and code and returns -1 when it waits
// (the answer then goes through done), or code when none of ids awaits an answer. The engine's
// slots and the module's end finish the waits; the list's head is the module state's.
struct cli_rev_wait;
int qix_cli_rev_hold(qix_engine *e, qix_peer *p, const uint32_t *ids, int n, int code,
                     qix_out *out, qix_cmd_done done, void *user);
void cli_peer_fwd(qix_engine *e, qix_peer *peer, int fwd, int up, const char *reason);
void qix_cli_rev_peer_done(qix_engine *e, qix_peer *peer);
void qix_cli_rev_end(qix_engine *e);       // every wait answered at once
cli_rev_wait **qix_cli_rev_list(qix_engine *e); // null without the module's state
// What "qix forward" adds to forward index of p's state: the port chosen, why it is refused.
void qix_cli_fwd_hint(qix_peer *p, int index, char *buf, size_t size);
int cli_create(qix_engine *e, char *err, size_t err_len);
int cli_end(qix_engine *e, int phase);
void cli_destroy(qix_engine *e);
void cli_peer_up(qix_engine *e, qix_peer *peer, qix_call *call);
void cli_peer_done(qix_engine *e, qix_peer *peer, const char *reason);
