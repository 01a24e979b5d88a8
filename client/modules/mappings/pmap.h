// The platform-mapping executor: the account's port mappings that the platform asks this node to
// carry out, each made a forward of kind L on a peer for its device. One per engine, owned by the
// mappings module; everything runs on the engine thread.
//
// The executor keeps three lists: the mappings carried out now, the last whole list the platform
// gave (which the expiry timer reads) and the pages of a list still coming in. A list replaces
// the last one only once all its pages are in, so a failed or cut-off request never leaves the
// expiry timer with half a list.
#pragma once
#include <cstddef>
#include <cstdint>

struct qix_node;
struct qix_peers;
struct qix_peer;
struct qix_pmap;

constexpr int QIX_PMAP_MAX = 64;          // mappings carried at most
constexpr int QIX_PMAP_ALLOW_MAX = 16;     // allow-list entries of a public mapping
constexpr size_t QIX_PMAP_ALLOW_LEN = 47;  // characters of one entry
constexpr int QIX_PMAP_PAGE = 20;         // mappings asked for per page
constexpr int64_t QIX_PMAP_RATE_KBPS_MAX = 2097152;
constexpr size_t QIX_PMAP_ALLOW_TEXT_MAX = 399; // characters of an allow list as a user gives it
constexpr size_t QIX_PMAP_ERROR_MAX = 79;       // characters of a reported error
// The error of a public mapping whose new allow list was refused, before the list in force
// ("any", or entries separated by ',' and cut with ",..." when they do not fit the error).
#define QIX_PMAP_ALLOW_REFUSED "allow_from refused; in force: "

// 1 when text is an entry a public mapping's allow list can carry: an IPv4 or IPv6 address or
// network of at most QIX_PMAP_ALLOW_LEN characters, as qix_pub_allow_why takes it; else 0.
int qix_pmap_allow_ok(const char *text);
// An allow list as a user gives it ("any", or addresses and networks separated by ','), checked
// by the rules the executor carries lists out by: 0, or -1 with one line in out naming the value
// and what is wrong, after opt ("--allow", or "" for none). Empty pieces are left out; a list of
// none is refused (it would let everybody in), and so is one of more than QIX_PMAP_ALLOW_MAX.
int qix_pmap_allow_list_check(const char *opt, const char *text, struct qix_out *out);

// Null when memory runs out. tag: the owner tag of the peers it creates.
qix_pmap *qix_pmap_new(qix_node *node, qix_peers *peers, uint32_t tag);
// Cancels its requests and its timer and frees its lists; peers and forwards stay.
void qix_pmap_free(qix_pmap *x);
void qix_pmap_sync(qix_pmap *x);
// Lets go of p, which is being removed: the mappings it carried are marked lost. The count.
int qix_pmap_peer_gone(qix_pmap *x, qix_peer *p);
// Once such a peer is gone: the lost mappings are added again from the last whole list (a peer
// is made for their device when none is left), so they stay open as the platform shows them.
void qix_pmap_reopen(qix_pmap *x);
void qix_pmap_on_forward(qix_pmap *x, qix_peer *p, int index, int up, const char *reason);
void qix_pmap_quota(qix_pmap *x, int off, const char *text);
int qix_pmap_tick(qix_pmap *x);
// The mappings carried now stop being this node's to carry out (it enrolled, and the platform
// lists another executor's mappings for it now): each is reported "stopped" with why (at most
// 63 characters) and its forward removed, until the next list.
void qix_pmap_leave(qix_pmap *x, const char *why);
int qix_pmap_count(const qix_pmap *x);
// The forward text of the carried mapping at an index ("LISTEN:PORT:HOST:PORT"), its id, device
// number and state ("waiting" while none is set); null for an index out of range.
const char *qix_pmap_info(const qix_pmap *x, int index, uint64_t *id, uint64_t *device,
                          const char **state);
