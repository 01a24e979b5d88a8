// "node": the peers this node connects to.
//
//   node                                  the node table
//   node add TARGET [options] [+ TARGET [options]]... [--once|--temp|--on-demand]
//   node del KEY...|all [--forget]
//   node set KEY [--name NAME] [--nick TEXT]...
//   node state KEY, node wake KEY...
//
// A peer of "node add" is saved in local.json unless --temp or --once; it connects on demand
// when --on-demand is given or peer_idle is set (and it has no reverse forward).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli.h"
#include "cli_int.h"
#include "cli_words.h"
#include "crypto/crypto.h"
#include "engine/core/engine.h"
#include "engine/peers/peers.h"
#include "node/core/node.h"
#include "platform/log.h"
#include "platform/text.h"
#include "qix/call.h"

namespace {

// Printed with exit code 2 when the word after "node" is not a subcommand, or when set, state or
// wake comes with the wrong number of words. "node del" without a key and a bad option of "node
// set" print a usage line of their own.
const char NODE_USAGE[] = "node | node add NUMBER|NAME|HOST:PORT [options] [--temp|--once] | node "
                          "del NAME... [--forget] | node set NAME [--name NAME] [--nick TEXT] | node "
                          "state NAME | node wake NAME...\n";
const char SET_USAGE[] = "node set NUMBER|NAME [--name NAME] [--nick TEXT]\n";
// Size of the buffers that hold a resolved key, a host or a copy of a peer's name; snprintf cuts a
// longer text rather than overrunning them.
constexpr size_t KEY_MAX = 320;
constexpr int FWDS_MAX = 64; // forward words of one group

// A session that exists but is still being set up does not count, so a non-null call alone is not
// enough. node_wake asks the weaker question, whether there is a call at all.
bool is_up(qix_peer *p)
{
    qix_call *c = qix_peer_call(p);
    return c && qix_call_state(c) == QIX_CALL_UP;
}

// One group of "node add": the target and its options, as read.
struct group {
    // The pointers in a group are borrowed from the command's words: nothing is copied, so a group
    // must not outlive the argv it was read from. A null pointer means that the option was not
    // given.
    const char *target;
    const char *password, *psk, *psk_file, *name, *nick;
    // Pairs of kind word and spec, such as "-L" and its value. They lie in memory as one flat run
    // of words, which add_forwards relies on.
    const char *fwd[FWDS_MAX][2];
    int nfwd;
    // Non-zero once a -R forward was read. create_peer then leaves the on-demand mode out, even
    // when --on-demand was given.
    int reverse;
};

// 0, or the exit code after its message.
int read_group(const char *const *w, int n, group *g, qix_out *out)
{
    // Zeroing gives the "not given" state of the options: null pointers, no forwards, no reverse
    // one.
    memset(g, 0, sizeof *g);
    // Needs n to be at least 1. qix_cli_node_add sees to it by skipping empty groups.
    g->target = w[0];
    std::vector<qix_word> role((size_t)n);
    qix_words_node(n, w, role.data());
    for (int i = 1; i < n; i++) {
        // A target with a single word after it cannot be complete, since the options handled here
        // take a value. So with n at 2 the message asks for a value whatever role the word has.
        if (role[i].role == QIX_W_LACKING || (n == 2 && i == 1)) {
            qix_out_printf(out, "peer %s: %s needs a value\n", w[0], w[i]);
            return 2;
        }
        if (role[i].role == QIX_W_UNKNOWN) {
            qix_out_printf(out, "peer %s: unknown option %s\n", w[0], qix_words_shown(w[i]).text);
            return 2;
        }
        // An option word is passed over here and dealt with when its value comes up, one step
        // later, where it is found again at i - 1. An option given twice keeps its last value,
        // while forwards add up.
        if (role[i].role != QIX_W_VALUE)
            continue;
        const char *opt = w[i - 1], *v = w[i];
        if (qix_word_value(role[i], QIX_V_FORWARD)) {
            // Checked before the write, so indexes 0 to 63 are filled and the 65th forward ends
            // the command before a peer is touched.
            if (g->nfwd >= FWDS_MAX) {
                qix_out_printf(out, "peer %s: at most %d forwards at once\n", w[0], FWDS_MAX);
                return 2;
            }
            g->fwd[g->nfwd][0] = opt;
            g->fwd[g->nfwd][1] = v;
            g->nfwd++;
            g->reverse |= opt[1] == 'R';
        } else if (strcmp(opt, "-p") == 0) {
            // An empty password counts as none given, so update_peer does not pass it on and
            // create_peer leaves the field null.
            g->password = *v ? v : nullptr;
        } else if (strcmp(opt, "--psk") == 0) {
            g->psk = v;
        } else if (strcmp(opt, "--psk-file") == 0) {
            g->psk_file = v;
        } else if (strcmp(opt, "--name") == 0) {
            g->name = v;
        } else if (strcmp(opt, "--nick") == 0) {
            g->nick = v;
        }
    }
    return 0;
}

// ---- names and nicks (node set, and node add on a peer that exists) -------------------------

// A name or nick that took effect but is not in local.json: said on the output and in the log,
// exit 3.
int unwritten(qix_engine *e, const char *key, const char *what, const char *value, qix_out *out)
{
    // The whole text must be "nick" for the quotes, so "nick removed" gets none. For key box,
    // "nick" and Lab the line begins: box: nick "Lab", but cannot write. With "nick removed" the
    // value is left out and it begins: box: nick removed, but cannot write.
    const char *quote = strcmp(what, "nick") == 0 ? "\"" : "";
    const char *shown = strstr(what, "removed") ? "" : value;
    qix_out_printf(out, "%s: %s%s%s%s%s, but cannot write %s yet\n", key, what, *shown ? " " : "",
                   quote, shown, quote, e->local.path);
    QIX_LOGW("%s: %s%s%s%s%s in effect, but cannot write %s: not saved yet", key, what,
             *shown ? " " : "", quote, shown, quote, e->local.path);
    return 3;
}

// Names the device key, or removes its name when name is empty. With a peer the name goes through
// the peer's option; without one (p null) it goes to the device entry. Gives 0, 2 when refused, or
// 3 when the name is in effect but not written.
int set_name(qix_engine *e, const char *key, qix_peer *p, const char *name, qix_out *out)
{
    if (p) {
        int rc = qix_peer_setopt(e, qix_peer_id(p), QIX_PEER_OPT_LABEL, name, 0);
        if (rc == QIX_EEXISTS)
            qix_out_printf(out, "the name %s is another node's already\n", name);
        else if (rc == QIX_EARG)
            qix_out_printf(out, "%s: a name is letters, digits, '.', '_', '-' (at most 32), not only digits\n", name);
        else if (rc == QIX_EUNSAVED)
            return unwritten(e, key, *name ? "named" : "name removed", name, out);
        else if (rc != 0)
            qix_out_printf(out, "%s: the name was not set\n", key);
        // The branches above have only printed their message. The unsaved case has returned
        // already, so a non-zero rc here means the name did not take effect.
        if (rc != 0)
            return 2;
    } else {
        char err[400] = "";
        if (qix_peers_name_set(e->peers, name, key, err, sizeof err) != 0) {
            // A failure can also mean that the name was taken and just the write failed. The entry
            // already holding the new name, together with write_failed, tells that case (exit 3)
            // from a refusal. The last argument 0 looks the entry up without making one.
            const local_device *d = qix_local_dev(&e->local, key, 0);
            if (e->local.write_failed && d && strcmp(d->name, name) == 0)
                return unwritten(e, key, *name ? "named" : "name removed", name, out);
            qix_out_printf(out, "%s\n", err);
            return 2;
        }
    }
    if (*name)
        qix_out_printf(out, "%s: named %s\n", key, name);
    else
        qix_out_printf(out, "%s: name removed\n", key);
    return 0;
}

// Sets the nick of key, or removes it when nick is empty, by the same two ways as set_name. Gives
// 0, 2 for a text that is not valid, 1 when it could not be set, or 3 when it is in effect but not
// written.
int set_nick(qix_engine *e, const char *key, qix_peer *p, const char *nick, qix_out *out)
{
    // Checked ahead of both ways, so the direct copy into the device entry below gets a valid text
    // too.
    if (!qix_nick_valid(nick)) {
        qix_out_printf(out, "a nick is up to %d bytes of text without control characters or direction overrides\n", (int)QIX_NICK_MAX);
        return 2;
    }
    if (p) {
        int rc = qix_peer_setopt(e, qix_peer_id(p), QIX_PEER_OPT_NICK, nick, 0);
        if (rc == QIX_EUNSAVED)
            return unwritten(e, key, *nick ? "nick" : "nick removed", nick, out);
        if (rc != 0) {
            qix_out_printf(out, "%s: the nick was not set\n", key);
            return 1;
        }
    } else {
        // The last argument 1 makes an entry if the device has none, so a device without a peer
        // can be given a nick. Null means there is no room for another.
        local_device *dev = qix_local_dev(&e->local, key, 1);
        if (!dev) {
            qix_out_printf(out, "too many devices in %s\n", e->local.path);
            return 1;
        }
        // Memory first, then the modules, then the file: when the save fails the nick is already
        // in effect, which is what unwritten reports.
        snprintf(dev->nick, sizeof dev->nick, "%s", nick);
        qix_mods_nick_set(e, key, nick);
        if (qix_local_save(&e->local) != 0)
            return unwritten(e, key, *nick ? "nick" : "nick removed", nick, out);
    }
    if (*nick)
        qix_out_printf(out, "%s: nick \"%s\"\n", key, nick);
    else
        qix_out_printf(out, "%s: nick removed\n", key);
    return 0;
}

// ---- node add -------------------------------------------------------------------------------

// Adds the forwards of a group; the group's result (0, the exit code of a failure, or 3 when
// only a write failed) and the words of those in effect in added.
int add_forwards(qix_engine *e, qix_peer *p, const group *g, int save, qix_out *out, qix_out *added)
{
    // The array of pairs is handed over as a flat list KIND SPEC KIND SPEC, so 3 forwards are 6
    // words and a group without forwards passes 0 words.
    return qix_cli_add_words(e, p, 2 * g->nfwd, &g->fwd[0][0], save, out, added);
}

// A new peer for group g. The exit code.
int create_peer(qix_engine *e, const char *target, const group *g, int flags, qix_out *out)
{
    // Both --temp and --once make the peer a temporary one. update_peer and add_group use the same
    // test, and the three must agree on what is saved.
    int save = !(flags & (QIX_CLI_TEMP | QIX_CLI_ONCE));
    qix_peer_opt o;
    qix_peer_opt_init_size(&o, sizeof o);
    uint8_t key[32];
    char host[KEY_MAX];
    // The last colon parts host and port, so that an IPv6 address keeps its own colons. In
    // "[::1]:22" the colon is at index 5, n is 5, and the 3 characters after the bracket give the
    // host "::1". In "box.lan:7000" n is 7 and the host is "box.lan".
    const char *colon = strrchr(target, ':');
    if (colon) {
        size_t n = (size_t)(colon - target);
        if (n >= 2 && target[0] == '[' && target[n - 1] == ']')
            snprintf(host, sizeof host, "%.*s", (int)(n - 2), target + 1);
        else
            snprintf(host, sizeof host, "%.*s", (int)n, target);
        long port = qix_port_parse(colon + 1, 1);
        char why[QIX_DIRECT_WHY_MAX];
        if (port < 0) {
            qix_out_printf(out, "peer %s: \"%s\" is not a port number (1 to 65535)\n", g->target,
                           colon + 1);
            return 2;
        }
        // A direct node must come with a key, so the add stops here, before a peer or a device
        // entry is made.
        if (!g->psk && !g->psk_file) {
            qix_out_printf(out, "peer %s: needs --psk-file F (or --psk - to type its key)\n", g->target);
            return 2;
        }
        if (qix_direct_psk_why(g->psk, g->psk_file, key, why, sizeof why) != 0) {
            qix_out_printf(out, "peer %s: %s\n", g->target, why);
            return 2;
        }
        o.target = 2;
        // The options point at host and key on this stack, not at copies, so both must stay intact
        // until qix_peer_create has returned.
        o.host = host;
        o.port = (uint16_t)port;
        o.key = key;
    } else {
        o.number = qix_number_parse(target);
        if (!o.number) {
            qix_out_printf(out, "peer %s: not a number (9 digits with a check digit) or HOST:PORT\n", g->target);
            return 2;
        }
        // The words are well formed but cannot be carried out in this role, hence exit code 1 and
        // not the 2 of a usage error.
        if (e->role == QIX_ROLE_DIRECT) {
            qix_out_printf(out, "peer %s: a device number is reached through the platform, and this "
                                "qix runs without one (direct nodes only: HOST:PORT --psk-file F)\n",
                           g->target);
            return 1;
        }
        o.target = 1;
    }
    o.password = g->password;
    o.name = g->name;
    o.nick = g->nick;
    o.flags = save ? QIX_PERSIST : 0;
    // The user's explicit --on-demand, told apart from the mode that the general rule picks,
    // because it is recorded in the device entry below. A reverse forward or a temporary add rules
    // it out.
    int by_hand = save && !g->reverse && (flags & QIX_CLI_ON_DEMAND);
    // --once goes first. On demand is left to saved peers without a reverse forward, and otherwise
    // the mode stays what qix_peer_opt_init_size set.
    if (flags & QIX_CLI_ONCE)
        o.connect = QIX_CONNECT_ONCE;
    else if (save && !g->reverse && (by_hand || qix_cli_on_demand_rule(e)))
        o.connect = QIX_CONNECT_ON_DEMAND;
    char err[400] = "";
    uint32_t id = 0;
    // A device entry (name, nick, key file) that this add makes goes again when the add fails.
    int had_entry = qix_local_dev(&e->local, target, 0) != nullptr;
    int rc = qix_peer_create(e, &o, &id, err, sizeof err);
    // Wiped before the result is looked at, so that the key does not stay on the stack on either
    // the success or the failure path.
    qix_wipe(key, sizeof key);
    // QIX_EUNSAVED means that the peer exists and only the write failed. It goes on as a success
    // and ends in exit code 3.
    if (rc != 0 && rc != QIX_EUNSAVED) {
        qix_out_printf(out, "%s\n", err[0] ? err : "the peer was not added");
        return rc == QIX_ENOTHERE ? 1 : 2;
    }
    int unsaved = rc == QIX_EUNSAVED;
    qix_peer *p = qix_peers_by_id(e->peers, id);
    if (!p)
        return 1;
    // The path of the key file is recorded for a saved direct node given with --psk-file. A key
    // given with --psk is not recorded by this step.
    if (save && g->psk_file && o.target == 2 && qix_ops_record(e, p, 1, g->psk_file) == QIX_EUNSAVED)
        unsaved = 1;
    if (by_hand) {
        // The mark lets qix_cli_hand_set tell a mode chosen by hand from one that the rule chose.
        // No room for the entry, a refused value or a failed write all count as unsaved and do not
        // undo the add.
        local_device *dev = qix_local_dev(&e->local, qix_peer_name(p), 1);
        if (!dev || qix_local_ext_set(dev, "on_demand_set", "true") != 0 || qix_local_save(&e->local) != 0)
            unsaved = 1;
    }
    int frc = add_forwards(e, p, g, save, out, nullptr);
    if (frc != 0 && frc != 3) {
        // A forward that cannot run fails the add, and a failed add keeps nothing.
        char key[KEY_MAX];
        // Copied first, because the peer's own name cannot be relied on once the peer is removed,
        // and it is needed for the entry and the last message.
        snprintf(key, sizeof key, "%s", qix_peer_name(p));
        qix_peer_remove_id(e, id);
        // An entry that was there before this add stays, with the name, nick and key the user gave
        // it earlier; one that this add brought about goes with the peer.
        if (!had_entry && qix_local_dev(&e->local, key, 0)) {
            qix_local_drop(&e->local, key);
            if (qix_local_save(&e->local) != 0)
                qix_out_printf(out, "(cannot write %s yet)\n", e->local.path);
        }
        qix_out_printf(out, "%s: not added\n", key);
        return 1; // the add failed (its words read: a usage error is 2 before this)
    }
    // For an add that waits, a new direct node is marked pending, but only when the writes before
    // it went well, as the mark goes into the same local.json. If the node is given up, its entry
    // is forgotten too unless it was there before.
    if (save && !(flags & QIX_CLI_NO_WAIT) && o.target == 2 && !unsaved && frc != 3 &&
        qix_cli_trial_add(e, p, !had_entry, 1) != 0)
        unsaved = 1; // on trial, but a crash during the wait would keep it
    if (unsaved || frc == 3) {
        qix_out_printf(out, "%s: connecting, but cannot write %s yet\n", qix_peer_shown(p), e->local.path);
        if (rc != QIX_EUNSAVED) // the peer's own log line said saved: what came after was not
            QIX_LOGW("peer %s: cannot write %s: not all of it saved yet", qix_peer_shown(p), e->local.path);
        return 3;
    }
    // An add that does not wait puts its node on trial as well. Here the entry is forgotten with
    // the node when this add gave it a name or a nick.
    if (save && (flags & QIX_CLI_NO_WAIT))
        qix_cli_trial_add(e, p, g->name || g->nick);
    // An on-demand node would wait for its first connection: the add that waits for it wakes it.
    if (o.connect == QIX_CONNECT_ON_DEMAND && !(flags & QIX_CLI_NO_WAIT))
        qix_peer_connect_now(e, id);
    qix_out_printf(out, "%s: connecting%s\n", qix_peer_shown(p), save ? " (saved)" : "");
    return 0;
}

// A peer that exists: what the group gives it. The exit code.
int update_peer(qix_engine *e, qix_peer *p, const group *g, int flags, qix_out *out)
{
    int save = !(flags & (QIX_CLI_TEMP | QIX_CLI_ONCE));
    char key[KEY_MAX];
    // A copy, since the key is used through the whole function while the peer's options change.
    snprintf(key, sizeof key, "%s", qix_peer_name(p));
    qix_out_printf(out, "%s: already %s\n", qix_peer_shown(p), is_up(p) ? "connected" : "a peer (connecting)");
    if (save)
        qix_cli_trial_end(e, qix_peer_id(p)); // asked again to keep it: kept whatever comes
    // A peer that the platform opened for its port mappings becomes a node of ours, which is
    // kept below like a temporary one; its mappings go on (they stay the platform's).
    int from_platform = save && qix_peer_tag(p) == CLI_TAG_PLATFORM;
    // Taking the temporary tag leads the peer into the branch below that saves temporary ones. The
    // two failure exits before the forwards put the platform tag back, and a new early return must
    // do the same.
    if (from_platform)
        qix_peer_set_tag(p, CLI_TAG_TEMP);
    int result = 0, unsaved = 0; // unsaved: a name or nick in effect that local.json lacks
    if (g->nick)
        result = set_nick(e, key, p, g->nick, out);
    // A failed write is moved aside into unsaved, because the steps that follow run only while
    // result is 0. It comes back as exit code 3 at the end.
    if (result == 3) {
        unsaved = 1;
        result = 0;
    }
    // Only a peer whose session is not up is given the password. A refused password is told but
    // leaves result alone, so the name and the forwards are still dealt with.
    if (result == 0 && g->password && !is_up(p)) {
        int rc = qix_peer_setopt(e, qix_peer_id(p), QIX_PEER_OPT_PASSWORD, g->password, 0);
        if (rc == QIX_EUNSAVED) {
            qix_out_printf(out, "%s: password given: connecting, but cannot write %s yet\n",
                           qix_peer_shown(p), e->local.path);
            QIX_LOGW("%s: password given, but cannot write %s: not saved yet", qix_peer_shown(p),
                     e->local.path);
            unsaved = 1;
        } else if (rc == 0)
            qix_out_printf(out, "%s: password given: connecting\n", qix_peer_shown(p));
        else
            qix_out_printf(out, "%s: the password was not taken\n", qix_peer_shown(p));
    }
    if (result == 0 && g->name) {
        // A node that exists is renamed only by "node set"; a temporary add saves no name.
        const char *label = qix_peer_label(p);
        bool named = label && *label;
        // The cases in order: the same name again says nothing, another name is kept with a hint,
        // an unnamed peer in a temporary add stays unnamed, and an unnamed peer in a saving add
        // gets the name.
        if (named && strcmp(label, g->name) == 0)
            ;
        else if (named)
            qix_out_printf(out, "%s: keeps its name (node set %s --name %s renames it)\n",
                           qix_peer_shown(p), key, g->name);
        else if (!save)
            qix_out_printf(out, "%s: not named (a temporary add saves nothing; node set %s --name %s "
                           "names it)\n", qix_peer_shown(p), key, g->name);
        else
            result = set_name(e, key, p, g->name, out);
    }
    if (result == 3) {
        unsaved = 1;
        result = 0;
    }
    // Only a real failure (1 or 2) is left here. It ends the update before the peer is saved or
    // given a forward; a nick or password set above stays.
    if (result != 0) {
        if (from_platform)
            qix_peer_set_tag(p, CLI_TAG_PLATFORM);
        return result;
    }
    if (save && qix_peer_tag(p) == CLI_TAG_TEMP) {
        uint32_t keep = QIX_CONNECT_KEEP, one = 1;
        // A peer made with --once would otherwise keep that mode after it is saved, so it is
        // switched to keep connecting first.
        if (qix_peer_connect_mode(p) == QIX_CONNECT_ONCE)
            qix_peer_setopt(e, qix_peer_id(p), QIX_PEER_OPT_CONNECT, &keep, sizeof keep);
        int rc = qix_peer_setopt(e, qix_peer_id(p), QIX_PEER_OPT_SAVED, &one, sizeof one);
        if (rc != 0 && rc != QIX_EUNSAVED) {
            if (from_platform)
                qix_peer_set_tag(p, CLI_TAG_PLATFORM);
            qix_out_printf(out, "%s: not saved\n", qix_peer_shown(p));
            return rc == QIX_ENOTHERE ? 1 : 2;
        }
        // The forwards it had stay temporary: only those added from now on are saved.
        for (int i = 0; i < qix_peer_nfwd(p); i++)
            qix_peer_forward_perm_set(p, i, 0);
        // The peer is saved in memory by now, so a failed record is told and logged but not
        // undone: result becomes 3 and the forwards below are still added.
        if (qix_ops_record(e, p, 1, g->psk_file) == 0) {
            QIX_LOGI("peer %s saved", qix_peer_shown(p));
            qix_out_printf(out, "%s: saved\n", qix_peer_shown(p));
        } else {
            qix_out_printf(out, "%s: saved, but cannot write %s yet\n", qix_peer_shown(p), e->local.path);
            QIX_LOGW("peer %s kept, but cannot write %s: not saved yet", qix_peer_shown(p), e->local.path);
            result = 3;
        }
    }
    // The tag is read afresh, so this covers a peer saved just now as well as one saved before. It
    // runs before the forwards are added and is told whether this group brings a reverse one.
    if (qix_peer_tag(p) == CLI_TAG_SAVED)
        qix_cli_apply_rule(e, p, g->reverse);
    qix_out added{};
    // The forwards are saved only if both the add and the peer are: a --temp add to a saved peer
    // gives it temporary forwards. The words of those in effect gather in added for the hint
    // below.
    int frc = add_forwards(e, p, g, save && qix_peer_tag(p) == CLI_TAG_SAVED, out, &added);
    // The text in added starts with a space of its own, which is why the format has none between
    // "add" and it.
    if (added.len)
        qix_out_printf(out, "(the same as: forward %s add%s)\n", qix_peer_shown(p), added.data);
    else if (g->nfwd == 0 && !g->nick && !g->password && !g->name)
        qix_out_printf(out, "(add forwards to it with: forward %s add -L|-D|-R SPEC)\n", qix_peer_shown(p));
    qix_out_free(&added);
    // A forward that failed outweighs a mere write failure, and its code becomes 1. With result 3
    // and frc 1 the answer is 1; with result 0 and frc 3 it is 3.
    if ((frc != 0 && frc != 3) || (frc == 3 && result == 0))
        result = frc == 3 ? 3 : 1;
    // The nick or name write failure set aside above turns up here, but only when nothing else set
    // a result: 0 with unsaved gives 3, while 1 stays 1.
    return result == 0 && unsaved ? 3 : result;
}

// Carries out one group: w[0] is the target and the rest its options, with n at least 1. The words
// are checked and read in full before a peer is made or changed, so a usage error found here
// leaves nothing behind.
int add_group(qix_engine *e, const char *const *w, int n, int flags, qix_out *out)
{
    int save = !(flags & (QIX_CLI_TEMP | QIX_CLI_ONCE));
    if (save)
        for (int i = 0; i < n; i++)
            if (!qix_conf_value_ok(w[i])) {
                qix_out_printf(out, "%s: a saved peer's words must be one line without '#'\n", w[0]);
                return 2;
            }
    char buf[KEY_MAX];
    // The result may point into buf, so buf has to live as long as target is used. A text that
    // comes back unchanged was not a known name, which the next test builds on.
    const char *target = qix_peers_resolve(e->peers, w[0], buf, sizeof buf);
    // Catches a word that looks like a name but belongs to no device. One with a dot, such as
    // "box.lan", is taken for a host without its port; "box" gets the hint about --name. Text that
    // is not a valid name either goes on to create_peer, which refuses it.
    if (strcmp(target, w[0]) == 0 && !strchr(target, ':') && !qix_number_parse(target) &&
        qix_name_valid(target)) {
        if (strchr(target, '.'))
            qix_out_printf(out, "%s: no device has this name; a direct node needs its port: %s:PORT\n",
                           w[0], w[0]);
        else
            qix_out_printf(out, "%s: no device has this name (qix node add NUMBER --name %s gives it)\n", w[0], w[0]);
        return 2;
    }
    group g;
    int rc = read_group(w, n, &g, out);
    if (rc != 0)
        return rc;
    uint64_t number = strchr(target, ':') ? 0 : qix_number_parse(target);
    // The first half matters: number is 0 for HOST:PORT and for text that is no number, and must
    // not match an e->number of 0.
    if (number && number == e->number) {
        qix_out_printf(out, "%llu is this computer's own number: it cannot connect to itself\n",
                       (unsigned long long)number);
        return 2;
    }
    qix_peer *p = qix_peers_find(e->peers, target);
    return p ? update_peer(e, p, &g, flags, out) : create_peer(e, target, &g, flags, out);
}

// ---- node del -------------------------------------------------------------------------------

// Drops the device entry of key (name, nick, pinned key, saved forwards): 0, or 3 when
// local.json could not be written (the entry would come back at the next start).
int forget(qix_engine *e, const char *key, qix_out *out)
{
    // Dropped in memory before the write, so the entry is gone for this run even when local.json
    // still holds it.
    qix_local_drop(&e->local, key);
    int rc = 0;
    if (qix_local_save(&e->local) != 0) {
        qix_out_printf(out, "%s: name, nick and key forgotten, but cannot write %s yet\n", key,
                       e->local.path);
        QIX_LOGW("%s: name, nick and key forgotten, but cannot write %s: not saved yet", key,
                 e->local.path);
        return 3;
    }
    qix_out_printf(out, "%s: name, nick and key forgotten\n", key);
    return rc;
}

// The result of several keys: 1 when any failed, else 3 when any was not written, else 0.
int worst(int so_far, int rc)
{
    // 1 outweighs 3 and 3 outweighs 0: worst(3, 1) is 1, worst(3, 0) is 3. Another code, such as
    // 2, would count as 0, so callers must pass only 0, 1 or 3.
    return so_far == 1 || rc == 1 ? 1 : so_far == 3 || rc == 3 ? 3 : 0;
}

// 0, 1 when the peer stays, or 3 when it is gone but local.json could not be written.
int del_peer(qix_engine *e, qix_peer *p, const char *word, int forget_too, qix_out *out)
{
    if (qix_peer_tag(p) == CLI_TAG_PLATFORM) {
        qix_out_printf(out, "%s: opened for port mappings saved on the platform (removed there)\n", word);
        return 1;
    }
    char key[KEY_MAX];
    // The name and the tag are taken before the removal; afterwards p must not be used. The name
    // serves to look for a new peer under the same key and to forget the entry.
    snprintf(key, sizeof key, "%s", qix_peer_name(p));
    int saved = qix_peer_tag(p) == CLI_TAG_SAVED;
    int rc = qix_peer_remove_id(e, qix_peer_id(p));
    if (rc != 0 && rc != QIX_EUNSAVED) {
        qix_out_printf(out, "%s: not removed\n", word);
        return 1;
    }
    // Port mappings saved on the platform that it carried open a session of their own at once.
    qix_peer *again = qix_peers_find(e->peers, key);
    qix_out_printf(out, "%s: disconnected%s%s", word, saved ? ", removed from the configuration" : "",
                   again && qix_peer_tag(again) == CLI_TAG_PLATFORM
                       ? "; connected again for its port mappings saved on the platform" : "");
    int result = rc == QIX_EUNSAVED ? 3 : 0;
    // Still part of the line begun above; the newline follows separately so that this piece can be
    // fitted in.
    if (result == 3)
        qix_out_printf(out, ", but cannot write %s yet", e->local.path);
    qix_out_printf(out, "\n");
    if (forget_too)
        result = worst(result, forget(e, key, out));
    return result;
}

// Goes over the words twice: first to find --forget, which may stand anywhere, then to act on the
// keys. In "node del a --forget b" both a and b are forgotten. A key that fails does not stop the
// rest; worst joins the results.
int node_del(qix_engine *e, int argc, const char *const *argv, qix_out *out)
{
    int forget_too = 0, keys = 0;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--forget") == 0)
            forget_too = 1;
        else
            keys++;
    }
    if (keys == 0) {
        qix_out_printf(out, "node del NAME|NUMBER|HOST:PORT|all [--forget]\n");
        return 2;
    }
    int result = 0;
    for (int i = 0; i < argc; i++) {
        const char *w = argv[i];
        if (strcmp(w, "--forget") == 0)
            continue;
        // The word is taken before names are resolved, so here "all" means the whole list even if
        // a device has that name.
        if (strcmp(w, "all") == 0) {
            qix_peer *p = qix_peers_first(e->peers);
            while (p) {
                // Fetched before del_peer, which may remove p and with it the link to the next
                // one. Peers opened by the platform are passed over without a message and do not
                // count as a failure.
                qix_peer *next = qix_peer_next(p);
                if (qix_peer_tag(p) != CLI_TAG_PLATFORM) {
                    char shown[KEY_MAX];
                    snprintf(shown, sizeof shown, "%s", qix_peer_shown(p));
                    // Passes 0 for forgetting even when --forget was given: the entries are
                    // dropped together below, with a single write instead of one per peer.
                    result = worst(result, del_peer(e, p, shown, 0, out));
                }
                p = next;
            }
            if (forget_too) {
                // Clears the whole device list, including entries of devices that had no peer. It
                // drops the first entry until the count reaches 0, so it depends on qix_local_drop
                // lowering dev_count.
                while (e->local.dev_count > 0)
                    qix_local_drop(&e->local, e->local.devs[0].key);
                if (qix_local_save(&e->local) != 0) {
                    qix_out_printf(out, "every name, nick and key forgotten, but cannot write %s "
                                        "yet\n", e->local.path);
                    QIX_LOGW("every name, nick and key forgotten, but cannot write %s: not saved "
                             "yet", e->local.path);
                    result = worst(result, 3);
                } else {
                    qix_out_printf(out, "every name, nick and key forgotten\n");
                }
            }
            continue;
        }
        char buf[KEY_MAX];
        const char *key = qix_peers_resolve(e->peers, w, buf, sizeof buf);
        qix_peer *p = qix_peers_find(e->peers, key);
        if (p) {
            result = worst(result, del_peer(e, p, w, forget_too, out));
        } else if (qix_local_dev(&e->local, key, 0)) {
            // The device is known by its entry but has no peer. Without --forget there is nothing
            // to remove, which is told but leaves the result as it was.
            if (forget_too)
                result = worst(result, forget(e, key, out));
            else
                qix_out_printf(out, "%s: not connected; its name, nick and key are kept (--forget removes them)\n", w);
        } else {
            qix_out_printf(out, "%s: not a node here (node lists them)\n", w);
            result = 1;
        }
    }
    return result;
}

// ---- node set, state, wake ------------------------------------------------------------------

int node_set(qix_engine *e, int argc, const char *const *argv, qix_out *out)
{
    char buf[KEY_MAX], key[KEY_MAX];
    const char *resolved = qix_peers_resolve(e->peers, argv[0], buf, sizeof buf);
    // The word must lead to an address or a number, but a peer is not needed: a device that is not
    // connected can be named too, through its entry.
    if (!strchr(resolved, ':') && !qix_number_parse(resolved)) {
        qix_out_printf(out, "%s: not a device number, HOST:PORT or a name given before\n", argv[0]);
        return 1;
    }
    qix_peer *p = qix_peers_find(e->peers, resolved);
    snprintf(key, sizeof key, "%s", p ? qix_peer_name(p) : resolved);
    // With only the key given, the node's row of the table is shown and nothing is changed.
    if (argc == 1) {
        qix_cli_nodes_header(out);
        qix_cli_nodes_line(e, out, key, qix_local_dev(&e->local, key, 0), nullptr);
        return 0;
    }
    int result = 0;
    for (int i = 1; i < argc; i += 2) {
        bool name = strcmp(argv[i], "--name") == 0, nick = strcmp(argv[i], "--nick") == 0;
        // Options come in pairs, so an unknown one or a last one without its value ends the
        // command. Pairs before it have been applied already and stay in effect.
        if ((!name && !nick) || i + 1 >= argc) {
            qix_out_printf(out, "%s", SET_USAGE);
            return 2;
        }
        int rc = name ? set_name(e, key, p, argv[i + 1], out) : set_nick(e, key, p, argv[i + 1], out);
        if (rc != 0 && rc != 3)
            return rc;
        // rc is 0 or 3 here, so the OR gives 0 or 3 as well, and a later success does not hide an
        // earlier write failure.
        result |= rc; // 3: in effect, not written
    }
    return result;
}

// Null when the word leads to no peer, which includes a device that has just an entry in
// local.json.
qix_peer *find_key(qix_engine *e, const char *word)
{
    char buf[KEY_MAX];
    return qix_peers_find(e->peers, qix_peers_resolve(e->peers, word, buf, sizeof buf));
}

// The exit code is meant for scripts: 0 when connected, 1 when the peer exists but is neither
// connected nor ended, 3 when it has ended or is not a node here.
int node_state(qix_engine *e, const char *word, qix_out *out)
{
    qix_peer *p = find_key(e, word);
    if (!p) {
        qix_out_printf(out, "%s: not a node here\n", word);
        return 3;
    }
    char status[160];
    qix_peer_status(p, status, sizeof status);
    if (strcmp(status, "connected") == 0) {
        qix_out_printf(out, "%s: connected (%s)\n", qix_peer_shown(p), qix_call_path_label(qix_peer_call(p)));
        return 0;
    }
    const char *why = qix_peer_last_why(p);
    // Connecting again after a session or a try ended (the device stopped, the path went): why
    // it ended, at once, rather than "connecting" until the new try fails.
    if (strcmp(status, "connecting") == 0 && *why && strcmp(why, "starting") != 0) {
        qix_out_printf(out, "%s: connecting again (last: %s)\n", qix_peer_shown(p), qix_peer_why_words(why));
        return 1;
    }
    // A refusal that finishes the peer reads in its own words, in place of its reason.
    const char *words = qix_peer_finished(p) ? qix_peer_refusal_words(why) : nullptr;
    if (words)
        qix_out_printf(out, "%s: ended: %s\n", qix_peer_shown(p), words);
    else
        qix_out_printf(out, "%s: %s\n", qix_peer_shown(p), status);
    // Decided by the status and not by the line printed, so an ended peer gives 3 with or without
    // refusal words. Comparing 5 characters also accepts a status that goes on after "ended".
    return strncmp(status, "ended", 5) == 0 ? 3 : 1;
}

// Tries the keys one after another; an unknown or ended one makes the exit code 3 but does not
// keep the others from being woken.
int node_wake(qix_engine *e, int argc, const char *const *argv, qix_out *out)
{
    int failed = 0;
    for (int i = 0; i < argc; i++) {
        qix_peer *p = find_key(e, argv[i]);
        if (!p) {
            qix_out_printf(out, "%s: not a node here\n", argv[i]);
            failed = 1;
            continue;
        }
        // Read before the wake, which may start a session itself; afterwards the two messages
        // could not be told apart. A session still being set up counts here too.
        int had = qix_peer_call(p) != nullptr;
        if (qix_peer_connect_now(e, qix_peer_id(p)) == 0) {
            qix_out_printf(out, "%s: %s\n", argv[i], had ? "has a session" : "connecting");
        } else {
            qix_out_printf(out, "%s: ended\n", argv[i]);
            failed = 1;
        }
    }
    return failed ? 3 : 0;
}

} // namespace

// Splits the words at "+" into groups and adds them in order, with the same flags for the whole
// command. The first real failure ends it, and groups before that one stay added. A write failure
// goes on to the next group and makes the exit code 3.
int qix_cli_node_add(qix_engine *e, int argc, const char *const *argv, int flags, qix_out *out)
{
    if ((flags & QIX_CLI_ON_DEMAND) && (flags & (QIX_CLI_TEMP | QIX_CLI_ONCE))) {
        qix_out_printf(out, "--on-demand is for saved nodes (not with --temp or --once)\n");
        return 2;
    }
    int handled = 0, result = 0;
    for (int start = 0; start < argc;) {
        int end = start;
        while (end < argc && strcmp(argv[end], "+") != 0)
            end++;
        // Nothing between two "+", or before the first, is skipped rather than refused. For the
        // words a + b --nick x, the first group is index 0 alone and the second starts at 2 with n
        // at 3.
        if (end > start) {
            int rc = add_group(e, argv + start, end - start, flags, out);
            handled++;
            if (rc != 0 && rc != 3)
                return rc == 2 ? 2 : 1; // a usage error stays one
            if (rc == 3)
                result = 3;
        }
        // Steps over the "+". After the last group end equals argc, so start becomes argc + 1 and
        // the loop ends.
        start = end + 1;
    }
    if (!handled) {
        qix_out_printf(out, "no peer given\n");
        return 2;
    }
    return result;
}

// argv[0] is the command word itself and argv[1] the subcommand. done and user matter just for the
// bare "node", where a lister may take them over to answer; the subcommands write to out and
// return their exit code directly.
int cmd_node(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user,
             qix_out *out)
{
    const char *sub = argc >= 2 ? argv[1] : nullptr;
    if (!sub) {
        // A registered lister gives the table, and its return value is passed on as it is. Without
        // one, the table of this computer's own nodes is printed, or a hint when that has no rows.
        if (qix_cli_lister lister = qix_cli_get_lister())
            return lister(e, done, user, out);
        if (!qix_cli_nodes_local(e, out, nullptr, nullptr))
            qix_out_printf(out, "no nodes here yet: node add NUMBER|HOST:PORT connects to one\n");
        return 0;
    }
    if (strcmp(sub, "add") == 0) {
        const char *words[QIX_CLI_WORDS_MAX];
        std::vector<qix_word> role((size_t)(argc - 2));
        // The flags may stand anywhere among the words, so they are gathered over the whole line
        // and left out of the list below. role[0] belongs to argv[2], hence the shift by 2.
        int n = 0, flags = qix_words_node(argc - 2, argv + 2, role.data());
        for (int i = 2; i < argc; i++) {
            if (role[(size_t)(i - 2)].role == QIX_W_FLAG)
                continue;
            // n equals QIX_CLI_WORDS_MAX when this is reached, so the message shows the limit
            // itself.
            if (n >= QIX_CLI_WORDS_MAX) {
                qix_out_printf(out, "node add: at most %d words\n", n);
                return 2;
            }
            words[n++] = argv[i];
        }
        return qix_cli_node_add(e, n, words, flags, out);
    }
    // "del" is passed on even without a key because node_del has its own usage line. The
    // subcommands below check their word count here, as node_set and node_state read their first
    // word without looking.
    if (strcmp(sub, "del") == 0)
        return node_del(e, argc - 2, argv + 2, out);
    if (strcmp(sub, "set") == 0 && argc >= 3)
        return node_set(e, argc - 2, argv + 2, out);
    if (strcmp(sub, "state") == 0 && argc == 3)
        return node_state(e, argv[2], out);
    if (strcmp(sub, "wake") == 0 && argc >= 3)
        return node_wake(e, argc - 2, argv + 2, out);
    qix_out_printf(out, "%s", NODE_USAGE);
    return 2;
}
