// The command tables: which words are commands, the general help, the help of one command, the
// short usage after a wrong command line, and the missing-argument checks. Every lookup walks
// the groups in order (peers, console, files, core) and each group's rows in order; the first
// row with the name wins, so "run" finds the peer group's row.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "cli.h"
#include "cli_words.h"

// Finds the table row of a command word, prints help and usage from it, and refuses a wrong
// command line with exit status 2. app_check_args takes the first complaint it gets, from
// bad_option, then the groups' missing functions, then qix_cli_words_check, and prints it with the
// usage and what the groups' after functions add. app_help builds the general help from fixed text
// with the groups' own texts set in between. The tables are constant; g_cmd is the word that
// app_usage looks up, so it has to be set before that call for the usage to be the command's own.
const char *g_cmd = "";

// The 7 blanks match the width of "Usage: ", which app_help_cmd prints before the first line. desc
// needs its newline because the line about the guide follows it directly.
struct app_cmd_row {
    const char *name;
    const char *usage;  // lines after the first indented by 7 blanks
    const char *desc;   // ends with a newline
    const char *example; // or null
};

// missing returns a message or null, and after runs once a command line has been refused. Both are
// called whatever group the command belongs to, so they have to test argv[0] themselves and leave
// foreign commands alone.
struct app_cmd_group {
    const app_cmd_row *rows;
    int count;
    const char *intro, *nodes, *device, *account, *direct, *other; // help texts, each optional
    const char *(*missing)(int argc, char **argv);
    void (*after)(app_ctx *ctx, int argc, char **argv);
};

// A macro and not a variable, because the rows of node and forward join it to their own text as
// neighbouring string literals.
#define FORWARD_SPECS                                                                              \
    "Forwards: -L [BIND:]PORT:HOST:HOSTPORT[/udp]  this port -> HOST:HOSTPORT seen from the node\n" \
    "          -R [BIND:]PORT:HOST:HOSTPORT[/udp]  the node's port -> HOST:HOSTPORT here\n"        \
    "          -D [BIND:]PORT                      a SOCKS5 proxy into the node's network\n"       \
    "          -T NETWORK                          NETWORK (192.168.1.0/24) through the node: a "  \
    "TUN here (root/admin);\n"                                                                     \
    "                                              TCP and UDP only: ping (ICMP) is not carried\n"   \
    "          BIND: 127.0.0.1 if left out, * for every address; IPv6 in brackets\n"

static const app_cmd_row topics[] = {
    {"run",
     "qix run [-d] [--log FILE] [--pidfile FILE] [--node \"NODE\"]... [--once] [--direct "
     "[ADDR:]PORT --psk-file FILE]",
     "Run qix in this terminal (-d: in the background). --node also connects to\nNODE (as for "
     "node add); --once: those sessions only, then end.\nA key or a password typed in NODE "
     "can be seen by other users of this computer\nwhile qix starts: give a key with --psk-file "
     "F, a password with -p - (read\nfrom standard input).\n",
     "qix run --node \"123456789 -L 8080:127.0.0.1:80\" --once"},
    {"node",
     "qix node\n       qix node add NUMBER|NAME|HOST:PORT [-p PASSWORD] [--psk-file F] [--name N] "
     "[--nick T]\n                    [-L|-D|-R|-T SPEC]... [--temp | --once] [--on-demand] "
     "[--no-wait]\n       qix node del NUMBER|NAME|all [--forget]\n       qix node set "
     "NUMBER|NAME [--name NAME] [--nick TEXT]\n       qix node state NUMBER|NAME\n       qix node "
     "wake NUMBER|NAME...",
     "The nodes qix connects to: list, connect and keep (add), stop (del), name\n(set), how it "
     "is and why (state), connect now (wake; nodes on demand: qix\nset peer_idle, or "
     "--on-demand). --temp: for this run of qix only, not saved;\n--once: one session, then "
     "gone; --no-wait: answer at once, not once it connects.\n-p PASSWORD can be seen by other "
     "users of this computer while qix starts:\n-p - reads it from standard input instead. A "
     "direct node's key is safest in a file:\n--psk-file F (--psk - reads it from standard "
     "input).\n" FORWARD_SPECS,
     "qix node add 123456789 -p WXKT-PLMQ --name nas -L 8080:127.0.0.1:80"},
    {"forward",
     "qix forward [NODE]\n       qix forward NODE add -L|-D|-R|-T SPEC... [--save]\n       qix "
     "forward del NUMBER...\n       qix forward NODE del NUMBER|-L|-D|-R|-T SPEC...",
     "List, add or remove a node's forwards while qix runs (--save: kept).\n" FORWARD_SPECS,
     "qix forward 123456789 add -D 1080      then: qix forward del 3"},
};

static const app_cmd_row console_topics[] = {
    {"enroll", "qix enroll [NAME]", "Give this computer a number (log in first).\n",
     "qix enroll my-pc"},
    {"account",
     "qix account register EMAIL|PHONE NAME [-p PASSWORD]\n       qix account login "
     "EMAIL|PHONE [-p PASSWORD] | --google|--wechat [--name NAME]\n       qix account logout | "
     "show\n       qix account passwd [-p PASSWORD]\n       qix account reset EMAIL|PHONE [-p "
     "PASSWORD]\n       qix account delete [-p PASSWORD | --google | --wechat]",
     "Your account on the platform.\n", "qix account login me@example.com"},
    {"bind", "qix bind NUMBER [-p PASSWORD]",
     "Add a device to your account (its pairing password).\n-p PASSWORD can be seen by other "
     "users of this computer while qix starts:\n-p - reads it from standard input instead.\n",
     "qix bind 123456789 -p WXKT-PLMQ"},
    {"unbind", "qix unbind NUMBER", "Remove a device from your account.\n", "qix unbind 123456789"},
    {"share", "qix share NUMBER [list | public ACCOUNT on|off | revoke ACCOUNT]",
     "Let another account use a device (an invitation code), and manage that.\n",
     "qix share 123456789"},
    {"share-accept", "qix share-accept CODE", "Accept an invitation to use a device.\n",
     "qix share-accept CODE"},
    {"app",
     "qix app [ls]\n       qix app add NODE RESOURCE [--keep]\n       qix app del NODE "
     "RESOURCE|all",
     "My apps: resources of nodes reached through a saved forward.\n", "qix app add 123456789 NAS"},
    {"mapping",
     "qix mapping ls\n       qix mapping add NUMBER [BIND:]PORT:HOST:HOSTPORT [--on "
     "node:N|client:ID] [--disabled]\n       qix mapping add NUMBER HOST:HOSTPORT --public "
     "[--port PORT] [--allow CIDR,...]\n                       [--scheme http|https] [--for "
     "8h|3d|1w | --until 'YYYY-MM-DD HH:MM' | --forever]\n       qix mapping expire ID "
     "8h|3d|1w|'YYYY-MM-DD HH:MM'|never\n       qix mapping allow ID CIDR,...|any\n       qix "
     "mapping del|enable|disable ID\n       qix mapping log [ID] [-n N]",
     "Forwards saved in your account; --public: a port on the platform's address.\n",
     "qix mapping add 123456789 8080:127.0.0.1:80"},
};

static const app_cmd_row help_topics[] = {
    {"files",
     "qix files [ls]\n       qix files add DIRECTORY [--name NAME] [--desc TEXT] [--user "
     "USER]\n       qix files del NAME\n       qix files browse [DIRECTORY] [--json]",
     "Share a directory read only (browse and download in a browser).\n",
     "qix files add /home/me/share --name share"},
    {"files-serve",
     "qix files-serve [--parent PID] [--user NAME] [--log FILE] | --root DIR [--listen "
     "ADDR:PORT]",
     "The file server of qix files (started by qix, not by hand).\n", nullptr},
};

static const app_cmd_row core_topics[] = {
    {"start", "qix start [RUN OPTIONS]",
     "Start qix in the background; the options (those of run) are remembered.\n", "qix start"},
    {"restart", "qix restart [RUN OPTIONS]", "Stop the background qix and start it again.\n",
     "qix restart"},
    {"run", "qix run [-d] [--log FILE] [--pidfile FILE] [--direct [ADDR:]PORT --psk-file FILE]",
     "Run qix in this terminal (-d: in the background).\n", nullptr},
    {"status", "qix status [--json]",
     "The running qix: online, number, peers, forwards and sessions.\n", "qix status"},
    {"get", "qix get [KEY]", "Show the settings (passwords hidden).\n", "qix get log_level"},
    {"set", "qix set KEY VALUE [--no-save]",
     "Change a setting (saved in local.json unless --no-save).\n", "qix set log_level debug"},
    {"log", "qix log [-n LINES]", "The last lines of the log (50).\n", "qix log -n 100"},
    {"stop", "qix stop", "Stop the running qix.\n", nullptr},
    {"web", "qix web [--no-open] [--no-start]",
     "Open the web console in the browser (its address carries a one-time code that lets\nthe "
     "page in, never the control token).\n", "qix web"},
    {"show", "qix show", "This node: number, pairing password, paired callers, owner.\n", nullptr},
    {"passwd", "qix passwd NEW-PASSWORD | --reset  [--clear]",
     "Change the pairing password (--reset: the default; --clear: forget callers).\n",
     "qix passwd hc-iuy-kjclgzji"},
    {"unpair", "qix unpair N|all", "Forget a paired caller (its line in qix show), or all.\n",
     "qix unpair 2"},
    {"owner-reset", "qix owner-reset", "Forget this node's owner account.\n", nullptr},
    {"listen",
     "qix listen [ADDR:]PORT --psk-file FILE [--allow lan|*|NET[:PORTS]]... [-d] [--log FILE]\n"
     "                [--pidfile FILE] [--keep]",
     "Wait for direct connections on UDP port PORT (no platform; a firewall in front of this\n"
     "computer must let UDP port PORT in); the other side: node add HOST:PORT --psk-file FILE.\n"
     "--psk-file is the safe form of the key; --psk - reads it from standard input.\n"
     "--allow lan: this computer and the private subnets of its interfaces (within 10.0.0.0/8,\n"
     "172.16.0.0/12, 192.168.0.0/16, fc00::/7); another network: --allow NET. --allow publishes\n"
     "TCP only; a UDP service: qix resource add udp HOST:PORT NAME.\n"
     "-d, --log and --pidfile (the process id) as for run; --keep changes nothing here.\n",
     "qix listen 9850 --psk-file key"},
    {"genpsk", "qix genpsk", "Print a new random key for listen / node add HOST:PORT.\n", nullptr},
    {"id", "qix id", "This identity's client id and number.\n", nullptr},
    {"resource",
     "qix resource [ls]\n       qix resource add TYPE[/SERVICE] TARGET NAME [--desc TEXT] [--temp]\n     "
     "  qix resource del NAME|all\n       qix resource ls NODE",
     "What those connecting here may reach, nothing else. TYPE TARGET:\ntcp|udp HOST:PORT, "
     "net|socks lan|*|NET[:PORTS], reverse [lan:]*|PORT[-PORT].\nSERVICE (tcp, udp): http|https "
     "(a web page: HOST:PORT/PAGE), rdp, ssh, vnc...\n",
     "qix resource add tcp/http 127.0.0.1:80 \"NAS 管理\""},
    {"service",
     "qix service install [--name NAME] COMMAND [ARGS]\n       qix service "
     "uninstall|start|stop|status [--name NAME]",
     "Run qix as a systemd service that starts with the machine (as root; COMMAND usually\nrun).\n",
     "qix -c /etc/qix/qix.conf service install run"},
};

// ---- missing-argument checks --------------------------------------------------------------
static int digit(const char *w) { return w[0] >= '0' && w[0] <= '9'; }

// The words from `from` on name at least one forward: an option with a word after it, or a
// word that starts with a digit.
static int has_forward(int argc, char **argv, int from)
{
    for (int i = from; i < argc; i++) {
        if (digit(argv[i]))
            return 1;
        // --save takes no value, so a word after it does not make it a forward.
        if (argv[i][0] == '-' && strcmp(argv[i], "--save") != 0 && i + 1 < argc)
            return 1;
    }
    return 0;
}

// argc counts the command word, so "node add" is 2. A bare "node" or "forward" gets through to the
// final null, since these list what there is. The messages are string literals and need no
// freeing.
static const char *peers_missing(int argc, char **argv)
{
    const char *c = argv[0];
    if (strcmp(c, "node") == 0 && argc >= 2) {
        const char *v = argv[1];
        // One more word is enough here; whether it and the options are well formed is left to
        // qix_cli_words_check, which app_check_args calls after this.
        if (strcmp(v, "add") == 0)
            return argc == 2 ? "which node? Give its number, a name given before, or HOST:PORT"
                             : nullptr;
        if (strcmp(v, "del") == 0 || strcmp(v, "set") == 0 || strcmp(v, "state") == 0 ||
            strcmp(v, "wake") == 0) {
            if (argc == 2)
                return "which node? Give its number or its name (or all)";
            // The shortest complete form, "node set nas --nick T", has five words.
            if (strcmp(v, "set") == 0 && argc < 5)
                return "what to set? --name NAME or --nick TEXT";
            return nullptr;
        }
        // Reached when the second word is none of the verbs above, such as "node nas".
        return "add, del, set or wake? (qix node alone lists the nodes)";
    }
    if (strcmp(c, "forward") == 0 && argc >= 2) {
        const char *v = argv[1];
        // The second word is either a verb or a node, so the verbs are tested first; otherwise
        // "forward add -L ..." would be read as a node called "add".
        if (strcmp(v, "ls") == 0)
            return "no ls needed: qix forward shows the forwards (qix forward NODE those of one "
                   "node)";
        if (strcmp(v, "add") == 0)
            return "the node comes first: qix forward NODE add -L|-D|-R SPEC";
        if (strcmp(v, "del") == 0) {
            if (argc == 2)
                return "which forward? Give its number (qix forward lists them)";
            for (int i = 2; i < argc; i++)
                if (!digit(argv[i]))
                    return "give forward numbers (qix forward lists them), or: qix forward NODE "
                           "del -L|-D|-R SPEC";
            return nullptr;
        }
        // "forward NODE" alone lists that node's forwards and is complete. The return also guards
        // the read of argv[2] below.
        if (argc == 2)
            return nullptr;
        const char *w = argv[2];
        if (strcmp(w, "ls") == 0)
            return "no ls needed: qix forward NODE shows its forwards";
        if (strcmp(w, "add") != 0 && strcmp(w, "del") != 0)
            return "add or del after the node?";
        // Index 3 is the first word after the verb. add and del share the test because a digit at
        // the start fits a forward's number as well as a spec.
        if (!has_forward(argc, argv, 3))
            return strcmp(w, "add") == 0 ? "which forward? Give -L, -D, -R or -T and its spec"
                                         : "which forward? Give its number (qix forward lists them)";
    }
    return nullptr;
}

// The limits count the command word: "account register EMAIL NAME" is complete at 4. Words beyond
// the required ones are not looked at here.
static const char *console_missing(int argc, char **argv)
{
    const char *c = argv[0];
    if ((strcmp(c, "bind") == 0 || strcmp(c, "unbind") == 0 || strcmp(c, "share") == 0) && argc < 2)
        return "which device? Give its number";
    if (strcmp(c, "share-accept") == 0 && argc < 2)
        return "give the invitation code";
    if (strcmp(c, "account") == 0) {
        if (argc < 2)
            return "what to do? register, login, logout, show, passwd, reset or delete";
        if (strcmp(argv[1], "register") == 0 && argc < 4)
            return "give your email or phone and a name";
        // Tests for no further word at all, so "account login --google", which names no email,
        // passes with argc 3.
        if ((strcmp(argv[1], "login") == 0 || strcmp(argv[1], "reset") == 0) && argc == 2)
            return "give your email or phone";
    }
    return nullptr;
}

static const char *core_missing(int argc, char **argv)
{
    const char *c = argv[0];
    if (strcmp(c, "set") == 0 && argc < 3)
        return "give a setting and its value (qix get lists them)";
    if (strcmp(c, "passwd") == 0 && argc < 2)
        return "give the new password, or --reset";
    if (strcmp(c, "unpair") == 0 && argc < 2)
        return "which caller? Its line in qix show, or all";
    if (strcmp(c, "listen") == 0 && argc < 2)
        return "which port? e.g. qix listen 9850 --psk-file key";
    // Commands that take no words but their options: a word more is a mistake to report, not
    // one to ignore ("stop extra" must stop nothing).
    static const char *const no_words[] = {"id", "genpsk", "stop", "status", "show", "owner-reset"};
    // The strcmp in the inner condition ends that loop at once for other commands. Words that look
    // like options are passed over, because bad_option has judged them by the time app_check_args
    // gets here; a lone "-" and a word like "-5" do count as words. "stop extra" gives "extra: it
    // takes no words".
    for (const char *w : no_words)
        for (int i = 1; i < argc && strcmp(c, w) == 0; i++)
            if (argv[i][0] != '-' || argv[i][1] == 0 || (argv[i][1] >= '0' && argv[i][1] <= '9')) {
                // Static because the pointer is returned and used after this function ends. The
                // next refused word overwrites it, so a caller that wants to keep the message must
                // copy it, and two threads must not be in here at once.
                static char why[300];
                // The word is cut at 200 bytes so that the rest of the message still fits in the
                // buffer.
                snprintf(why, sizeof why, "%.200s: it takes no words", argv[i]);
                return why;
            }
    return nullptr;
}

// ---- options ---------------------------------------------------------------------------------
// The options of the commands whose words this program knows whole: a word that starts with
// "-" and is neither (nor a negative number, nor the value of an option before it) is a usage
// error that names it. node add and forward are checked word by word by the peer commands' own
// reader (qix_cli_words_check, with their forward specifications) before anything starts, the
// platform's and the file commands by their own readers.
struct app_opts {
    const char *cmd;
    const char *flags;  // options alone, each followed by a blank
    const char *valued; // options with a value after them, each followed by a blank
};


// A row with two empty lists refuses whatever looks like an option: "stop --now" ends as "unknown
// option --now". A command without a row, such as node, is not checked by this table, so a new
// option of a listed command has to be added here or it is refused before the command runs.
static const app_opts opt_table[] = {
    {"status", "--json ", ""},
    {"stop", "", ""},
    {"log", "", "-n "},
    {"get", "", ""},
    {"set", "--no-save ", ""},
    {"web", "--no-open --no-start ", ""},
    {"show", "", ""},
    {"passwd", "--reset --clear ", ""},
    {"unpair", "", ""},
    {"owner-reset", "", ""},
    {"id", "", ""},
    {"genpsk", "", ""},
    {"enroll", "", ""},
    {"unbind", "", ""},
    {"share-accept", "", ""},
    {"app", "--keep ", ""},
    {"resource", "--temp ", "--desc "},
};

static int in_list(const char *list, const char *word)
{
    size_t n = strlen(word);
    // A hit counts when it is a whole entry, with the list's start or a blank before it and a
    // blank after it. In "--no-open --no-start " the word "--no" is found but followed by "-", so
    // the search goes on one byte further. This is why the last entry needs its blank too. word
    // must not be empty, which holds for the callers: they pass words of two characters or more.
    for (const char *p = list; (p = strstr(p, word)) != nullptr; p++)
        if ((p == list || p[-1] == ' ') && p[n] == ' ')
            return 1;
    return 0;
}

// The first word of a command line that is no option of its command, or one that lacks its
// value; null when all are known (or the command has no table here).
static const char *bad_option(int argc, char **argv, int *no_value)
{
    // run, and start and restart that hand their options on to it, listen, bind and account:
    // as the reader of their words reads them.
    if (!strcmp(argv[0], "run") || !strcmp(argv[0], "start") || !strcmp(argv[0], "restart") ||
        !strcmp(argv[0], "listen") || !strcmp(argv[0], "bind") || !strcmp(argv[0], "account")) {
        // One entry for each word of argv, at the same index, so role[i] speaks of argv[i].
        std::vector<qix_word> role((size_t)argc);
        qix_words_cmd(argc, argv, role.data());
        for (int i = 1; i < argc; i++) {
            const char *w = argv[i];
            // A lone "-" and a dash before a digit are not options: the first stands for standard
            // input where a secret is expected, the second is a negative number.
            bool dash = w[0] == '-' && w[1] != 0 && !(w[1] >= '0' && w[1] <= '9');
            // An unknown word without a dash is let through here. A lacking one is reported in any
            // case, and no_value then selects "needs a value" over "unknown option" in
            // app_check_args.
            if (role[i].role == QIX_W_LACKING || (role[i].role == QIX_W_UNKNOWN && dash)) {
                *no_value = role[i].role == QIX_W_LACKING;
                return w;
            }
        }
        return nullptr;
    }
    const app_opts *t = nullptr;
    // There is no break after a match, so of two rows with the same name the later would count,
    // unlike in find_row.
    for (const app_opts &o : opt_table)
        if (strcmp(o.cmd, argv[0]) == 0)
            t = &o;
    // Null means "no complaint", so a command that is not in the table passes.
    if (!t)
        return nullptr;
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (w[0] != '-' || w[1] == 0 || (w[1] >= '0' && w[1] <= '9'))
            continue;
        if (in_list(t->flags, w))
            continue;
        if (in_list(t->valued, w)) {
            // "log -n" stops here with no_value set. In "log -n 100" the index moves past 100, so
            // a value is never judged as an option, even one that starts with a dash.
            if (i + 1 >= argc) {
                *no_value = 1;
                return w;
            }
            i++;
            continue;
        }
        *no_value = 0;
        return w;
    }
    return nullptr;
}

// Prints the daemon's text of a command under a title, indented, on standard error.
static void show_now(app_ctx *ctx, const char *title, int argc, const char *const *argv)
{
    qix_out o{};
    // The title is printed once there is text to go under it. When the call fails or the answer is
    // empty, nothing appears, and the usage error stands alone.
    if (app_ctl_text(ctx, argc, argv, &o) >= 0 && o.len > 0) {
        fprintf(stderr, "%s\n", title);
        // Splits the text in place by writing a zero over each newline, so o.data is used up
        // afterwards. The test of *line ends the loop after a final newline, without an extra
        // blank line.
        for (char *line = o.data; *line;) {
            char *eol = strchr(line, '\n');
            if (eol)
                *eol = 0;
            fprintf(stderr, "    %s\n", line);
            if (!eol)
                break;
            line = eol + 1;
        }
    }
    // Runs after a failed call as well; o was zeroed at the start, so it is in a defined state
    // either way.
    qix_out_free(&o);
}

// After a refused del this shows what there is to delete, from the running daemon. The three
// branches are "node del", "forward del" and "forward NODE del"; the last one passes the node on,
// so the list holds that node's forwards. Other commands fall through without output.
static void peers_after(app_ctx *ctx, int argc, char **argv)
{
    if (strcmp(argv[0], "node") == 0 && argc >= 2 && strcmp(argv[1], "del") == 0) {
        const char *w[] = {"node"};
        show_now(ctx, "Nodes now:", 1, w);
    } else if (strcmp(argv[0], "forward") == 0 && argc >= 2 && strcmp(argv[1], "del") == 0) {
        const char *w[] = {"forward"};
        show_now(ctx, "Forwards now:", 1, w);
    } else if (strcmp(argv[0], "forward") == 0 && argc >= 3 && strcmp(argv[2], "del") == 0) {
        const char *w[] = {"forward", argv[1]};
        show_now(ctx, "Forwards now:", 2, w);
    }
}

// Fills two members at once, rows and count. t must be the array itself: for a pointer, sizeof
// would give a wrong count.
#define ROWS(t) t, (int)(sizeof t / sizeof t[0])

// The order of the groups decides which row find_row returns for a name that occurs twice, and the
// order of the lines within a section of the help. The initialisers go by position: after the rows
// come intro, nodes, device, account, direct, other, missing, after, so a text put one place off
// appears under another heading.
static const app_cmd_group parts[] = {
    {ROWS(topics), nullptr,
     "  node add, del   connect to a node and keep it, stop; node wake: now\n  forward         add "
     "or remove forwarded ports while connected\n",
     nullptr, nullptr, "  node add HOST:PORT --psk-file FILE   connect to it\n", nullptr,
     peers_missing, peers_after},
    {ROWS(console_topics),
     "qix - reach your devices (NAS, computers) from anywhere, over an\nend-to-end encrypted "
     "connection: directly (p2p) when the networks allow,\nelse through the platform's relay.\n",
     "  node            list them; node set: name them\n  app             my apps: their web "
     "pages and services, opened in a click\n",
     "  enroll          give this computer a number (needs an account)\n",
     "  account         register, login, logout, show, reset, delete\n  bind, unbind    add a "
     "device to your account, remove it\n  share, share-accept   let another account use a "
     "device\n  mapping         port forwards saved in your account\n",
     nullptr,
     "\nExample: open a NAS's web page (port 80) as http://127.0.0.1:8080\n  qix node add "
     "123456789 -p WXKT-PLMQ -L 8080:127.0.0.1:80\n  qix node\n",
     console_missing, nullptr},
    {ROWS(help_topics), nullptr, nullptr,
     "  files           share a directory read only (browse and download)\n", nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {ROWS(core_topics), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, core_missing,
     nullptr},
};

// Compares whole words, case included; there are no abbreviations. The result points into a
// constant table and stays valid for the whole run.
static const app_cmd_row *find_row(const char *name)
{
    for (const app_cmd_group &g : parts)
        for (int i = 0; i < g.count; i++)
            if (strcmp(g.rows[i].name, name) == 0)
                return &g.rows[i];
    return nullptr;
}

int app_is_cmd(const char *word) { return find_row(word) != nullptr; }

// The texts of one section of every group, the first under a heading when one is given.
static void section(FILE *f, const char *app_cmd_group::*text, const char *heading)
{
    // first is cleared at the first text found, not at the first group, so the heading is printed
    // once and left out when no group has a text for this section. text is a pointer to member: it
    // picks the same column from each group.
    int first = 1;
    for (const app_cmd_group &g : parts) {
        if (!(g.*text))
            continue;
        if (first && heading)
            fprintf(f, "\n%s\n", heading);
        first = 0;
        fputs(g.*text, f);
    }
}

void app_help(FILE *f, const char *conf_path)
{
    // Remembers whether a group brought its own introduction; the general one below takes its
    // place when none did.
    int intro = 0;
    for (const app_cmd_group &g : parts)
        if (g.intro) {
            fputs(g.intro, f);
            intro = 1;
        }
    if (!intro)
        fputs("qix - reach this device from anywhere, over an end-to-end encrypted\nconnection: "
              "directly (p2p) when the networks allow, else through the\nplatform's relay. (A "
              "device build: no account or console commands.)\n",
              f);
    fputs("\nUsage: qix [-c CONFIG] COMMAND [ARGS]\n       qix help COMMAND        what a command "
          "does, its options, examples\n\nStart and watch qix (other commands start it when "
          "needed)\n  start, restart  start qix in the background, or start it again\n  run       "
          "      run qix in this terminal\n  status          sessions: with whom, P2P or Relayed, "
          "round trip, bytes\n  log             recent log lines\n  stop            stop qix\n  "
          "web             the same in a browser (the web console)\n",
          f);
    // The calls of section stand between fixed blocks, and their order is the order on the screen.
    // The nodes texts come from two groups, the peers' first, under this one heading.
    section(f, &app_cmd_group::nodes, "Other nodes (devices, computers)");
    fputs("\nAs a device (others connect to it)\n  show            number, pairing password, "
          "paired callers, owner\n  passwd          change the pairing password\n  unpair       "
          "   forget callers that paired\n  owner-reset     forget the owner account\n  resource  "
          "      what those connecting here may reach (web pages, LAN...)\n",
          f);
    // No heading, because these lines continue the block "As a device" printed just above. Moved
    // elsewhere, they would appear to belong to another heading.
    section(f, &app_cmd_group::device, nullptr);
    section(f, &app_cmd_group::account, "Account");
    fputs("\nWithout the platform (two computers and a shared key)\n  listen          wait for "
          "direct connections\n",
          f);
    // Also without a heading: the line for node add goes between listen and genpsk, in the block
    // on working without the platform.
    section(f, &app_cmd_group::direct, nullptr);
    fputs("  genpsk          make a key\n\nOther\n  get, set        read or change settings\n  id "
          "             this identity's id and number\n  service         run qix as a system "
          "service (systemd)\n",
          f);
    section(f, &app_cmd_group::other, nullptr);
    fprintf(f, "\nConfiguration: %s (-c to use another file)\n", conf_path);
}

// Where the user's guide is: installed beside this program (its folder's ../share/doc/qix), or,
// for a program that is not installed, its place in the source.
static void guide_path(char *buf, size_t size)
{
    char exe[APP_PATH_SIZE];
    // readlink writes no final zero, so one byte is kept back for it. It returns -1 on failure,
    // which the test n > 0 below catches along with an empty result.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // The comma expression ends the string before strrchr reads it. For "/usr/bin/qix" the slash
    // found is the last one, and cutting there leaves "/usr/bin".
    char *slash = n > 0 ? (exe[n] = 0, strrchr(exe, '/')) : nullptr;
    if (slash) {
        *slash = 0;
        int len = snprintf(buf, size, "%s/%s", exe, QIX_GUIDE_FROM_BIN);
        char real[PATH_MAX];
        // The length is tested first so that a shortened path is never looked up. realpath fails
        // when the path does not exist, which makes it the test for the guide being there, and it
        // also takes the ".." out of what is shown. The resolved name may be longer than the
        // joined one, so its length is tested as well.
        if (len > 0 && (size_t)len < size && realpath(buf, real) && strlen(real) < size) {
            snprintf(buf, size, "%s", real);
            return;
        }
    }
    // Reached from any failed step; it also replaces the joined path that an unsuccessful try has
    // left in buf.
    snprintf(buf, size, "docs/usage.md (with qix's documentation)");
}

int app_help_cmd(FILE *f, const char *name)
{
    // The help goes to f but the complaint to standard error, so output sent to a file or a pipe
    // holds help text or nothing.
    const app_cmd_row *r = find_row(name);
    if (!r) {
        fprintf(stderr, "qix: no command \"%s\" (qix help lists them)\n", name);
        return 2;
    }
    char guide[APP_PATH_SIZE + 64];
    guide_path(guide, sizeof guide);
    fprintf(f, "Usage: %s\n\n%sThe full guide: %s.\n", r->usage, r->desc, guide);
    return 0;
}

void app_usage_of(const char *name)
{
    // g_cmd starts as an empty string, so app_usage called before a command is known prints this
    // general line.
    if (!name || !*name) {
        fputs("Usage: qix [-c CONFIG] COMMAND [ARGS]   (qix help lists the commands)\n", stderr);
        return;
    }
    const app_cmd_row *r = find_row(name);
    if (!r) {
        fprintf(stderr, "qix: no command \"%s\" (qix help lists them)\n", name);
        return;
    }
    fputs("Usage:   ", stderr);
    const char *line = r->usage;
    // Prints the usage one line at a time, since "Usage:   " is two characters wider than the
    // tables' indent of 7. The blanks at the start of each further line are dropped and 9 are put
    // in their place, so lines indented more deeply in the table end up in the same column.
    for (;;) {
        const char *eol = strchr(line, '\n');
        if (!eol) {
            fprintf(stderr, "%s\n", line);
            break;
        }
        fprintf(stderr, "%.*s\n         ", (int)(eol - line), line);
        line = eol + 1;
        while (*line == ' ')
            line++;
    }
    if (r->example)
        fprintf(stderr, "Example: %s\n", r->example);
    fprintf(stderr, "More:    qix help %s\n", name);
}

void app_usage(void)
{
    // Ends the process with the status of a usage error, so a caller has to finish what must be
    // done, such as printing its own message, beforehand.
    app_usage_of(g_cmd);
    exit(2);
}

// Traced for "qix node del": bad_option has no row for node and returns null, peers_missing sees
// argc 2 and asks which node, then the usage follows, peers_after adds the nodes of the running
// daemon, and the result is 2. ctx is used for that last list alone.
int app_check_args(app_ctx *ctx, int argc, char **argv)
{
    const char *msg = nullptr;
    char why[300];
    int no_value = 0;
    // Unknown options come first, as the most exact complaint: it names the word at fault, where a
    // later check might ask for an argument that a mistyped option only seems to lack.
    if (const char *opt = bad_option(argc, argv, &no_value)) {
        snprintf(why, sizeof why, no_value ? "%s needs a value" : "unknown option %s", qix_words_shown(opt).text);
        msg = why;
    }
    // With a message already set, the test of msg keeps the missing functions from running, so the
    // first complaint is the one shown.
    for (const app_cmd_group &g : parts)
        if (!msg && g.missing && (msg = g.missing(argc, argv)) != nullptr)
            break;
    // node add and forward: the words the daemon would refuse, refused before it is started.
    char words_why[600];
    // words_why is declared outside the condition because msg may point into it until the print
    // below.
    if (!msg && qix_cli_words_check(argc, argv, words_why, sizeof words_why) != 0)
        msg = words_why;
    if (!msg)
        return 0;
    fprintf(stderr, "qix %s: %s\n", argv[0], msg);
    app_usage_of(argv[0]);
    // Runs last so that the lists stand below the usage. It goes through all groups, whichever one
    // complained.
    for (const app_cmd_group &g : parts)
        if (g.after)
            g.after(ctx, argc, argv);
    return 2;
}
