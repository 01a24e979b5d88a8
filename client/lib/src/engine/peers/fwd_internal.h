// Shared by the forward files only: what they read of the peer records, in one place.
#pragma once
#include <cstdint>

#include "engine/peers/fwd.h"
#include "engine/peers/peers.h"
#include "node/core/node.h"

inline qix_peer_fwds &pfw(qix_peer *p) { return p->fw; }
inline const qix_peer_fwds &pfw(const qix_peer *p) { return p->fw; }
inline qix_peers *ptable(qix_peer *p) { return p->table; }
inline qix_fwd_table &tfw(qix_peers *t) { return t->fw; }
inline qix_loop *tloop(qix_peers *t) { return t->node->loop; }
inline int p_grant_pending(const qix_peer *p) { return p->grant_pending ? 1 : 0; }
inline void p_idle_reset(qix_peer *p) { p->idle_since = 0; }

// The table's callbacks about forwards; each skipped when its slot is null.
void fwd_cb_state(qix_forward *f, int up, const char *reason);
void fwd_cb_gone(qix_peer *p, int index);
int fwd_cb_refused_set(qix_peer *p);
void fwd_cb_refused(qix_peer *p, int index);

// The forward in use with this id in this peer, or null.
qix_forward *fwd_by_id(qix_peer *p, uint32_t id);
// "-%c %s" for a module kind, else the canonical text, into buf.
const char *fwd_shown(const qix_forward *f, char *buf, size_t size);
// Frees the waiting datagrams of one forward (the others keep their order); closes its waiting
// connections too when conns is set.
void wait_drop_fwd(qix_peer *p, uint32_t fwd_id, int conns);
// Closes the waiting connection of this public connection record, if one waits; 1 when it did.
int wait_drop_pub(qix_peer *p, uint64_t pub_id);
uint64_t fwd_now(void);
// "HOST:PORT/udp not published by the peer" of a UDP forward's target, into buf.
void fwd_udp_refused_text(const qix_forward *f, char *buf, size_t size);
