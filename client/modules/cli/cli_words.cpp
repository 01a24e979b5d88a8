// The one reader of a node's words (cli_words.h): the option tables of "node add", "run" and
// "listen", and the readers that every path uses.
#include "cli_words.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_int.h"
#include "fwd_text.h"
#include "crypto/crypto.h"

namespace {

// Sorts the words of commands and node texts into roles, and answers the other questions from
// those roles. qix_words_node reads node words, taking flags out first and pairing the rest;
// qix_words_cmd reads a whole command against the option table picked by its name. The secret
// finder, the masking for messages and the run check call one or both instead of parsing again.
// The forward readers stand apart and share a small table of added kinds, which must be filled
// before its letters are looked up. Buffers that hold cut text are wiped, as it may contain a
// password.
bool is(const char *a, const char *b) { return strcmp(a, b) == 0; }

// ---- the tables ------------------------------------------------------------------------------

const qix_word_opt NODE_OPTS[] = {
    {"--once", QIX_W_FLAG, QIX_V_TEXT, QIX_CLI_ONCE, nullptr},
    {"--temp", QIX_W_FLAG, QIX_V_TEXT, QIX_CLI_TEMP, nullptr},
    {"--on-demand", QIX_W_FLAG, QIX_V_TEXT, QIX_CLI_ON_DEMAND, nullptr},
    {"--no-wait", QIX_W_FLAG, QIX_V_TEXT, QIX_CLI_NO_WAIT, nullptr},
    {"-p", QIX_W_OPTION, QIX_V_SECRET, 0, "Pairing password"},
    {"--psk", QIX_W_OPTION, QIX_V_SECRET, 0, "Pre-shared key"},
    {"--psk-file", QIX_W_OPTION, QIX_V_FILE, 0, nullptr},
    {"--name", QIX_W_OPTION, QIX_V_TEXT, 0, nullptr},
    {"--nick", QIX_W_OPTION, QIX_V_TEXT, 0, nullptr},
};
// A forward of a node: its kind word (a dash and one upper-case letter) and its text.
const qix_word_opt FORWARD_OPT = {nullptr, QIX_W_OPTION, QIX_V_FORWARD, 0, nullptr};

// The flag column is 0 because qix_words_cmd hands back roles only. As --psk is not an option
// here, "run --psk KEY" makes both words unknown, a case that qix_words_secret finds by spelling.
const qix_word_opt RUN_OPTS[] = {
    {"-d", QIX_W_FLAG, QIX_V_TEXT, 0, nullptr},
    {"--once", QIX_W_FLAG, QIX_V_TEXT, 0, nullptr},
    {"--keep", QIX_W_FLAG, QIX_V_TEXT, 0, nullptr},
    {"--direct", QIX_W_OPTION, QIX_V_TEXT, 0, nullptr},
    {"--psk-file", QIX_W_OPTION, QIX_V_FILE, 0, nullptr},
    {"--node", QIX_W_OPTION, QIX_V_NODE, 0, nullptr},
    {"--log", QIX_W_OPTION, QIX_V_FILE, 0, nullptr},
    {"--pidfile", QIX_W_OPTION, QIX_V_FILE, 0, nullptr},
};

const qix_word_opt LISTEN_OPTS[] = {
    {"-d", QIX_W_FLAG, QIX_V_TEXT, 0, nullptr},
    {"--keep", QIX_W_FLAG, QIX_V_TEXT, 0, nullptr},
    {"--psk-file", QIX_W_OPTION, QIX_V_FILE, 0, nullptr},
    {"--psk", QIX_W_OPTION, QIX_V_SECRET, 0, "Pre-shared key"},
    {"--allow", QIX_W_OPTION, QIX_V_TEXT, 0, nullptr},
    {"--log", QIX_W_OPTION, QIX_V_FILE, 0, nullptr},
    {"--pidfile", QIX_W_OPTION, QIX_V_FILE, 0, nullptr},
};

// The options of "bind NUMBER" and of "account VERB ...": the command's own words (the number,
// the verb, an address, a name) stand among them in their order.
const qix_word_opt BIND_OPTS[] = {
    {"-p", QIX_W_OPTION, QIX_V_SECRET, 0, "Pairing password"},
};

const qix_word_opt ACCOUNT_OPTS[] = {
    {"-p", QIX_W_OPTION, QIX_V_SECRET, 0, "account password"},
    {"--name", QIX_W_OPTION, QIX_V_TEXT, 0, nullptr},
    {"--google", QIX_W_FLAG, QIX_V_TEXT, 0, nullptr},
    {"--wechat", QIX_W_FLAG, QIX_V_TEXT, 0, nullptr},
};

// The array reference lets the compiler supply N, so a new entry needs no count kept in step.
// Every entry must have a word, as strcmp cannot take null, which is why FORWARD_OPT stands
// outside the tables.
template <size_t N> const qix_word_opt *find(const qix_word_opt (&table)[N], const char *word)
{
    for (const qix_word_opt &o : table)
        if (is(o.word, word))
            return &o;
    return nullptr;
}

// A node's option: from the table, or a forward's kind word.
const qix_word_opt *node_option(const char *word)
{
    const qix_word_opt *o = find(NODE_OPTS, word);
    if (o)
        return o->takes == QIX_W_OPTION ? o : nullptr;
    return qix_cli_kind_word(word) ? &FORWARD_OPT : nullptr;
}

// ---- module kinds ----------------------------------------------------------------------------

constexpr int KINDS_MAX = 8;
struct kind_reader {
    char letter;
    qix_words_kind_read read;
};
kind_reader g_kinds[KINDS_MAX];
int g_nkinds;

const kind_reader *kind_of(char letter)
{
    for (int i = 0; i < g_nkinds; i++)
        if (g_kinds[i].letter == letter)
            return &g_kinds[i];
    return nullptr;
}

// The words of a text of any length, cut at blanks and tabs; the copy is wiped when it goes (it
// may hold a secret).
struct text_words {
    std::vector<char> buf;
    std::vector<const char *> words;
    // buf must stay declared before words: members are built in that order, and words takes its
    // size from buf. Both are large enough for any text: "a b c" gives 6 bytes and 4 places for
    // its 3 words.
    explicit text_words(const char *text) : buf(strlen(text) + 1), words(buf.size() / 2 + 1)
    {
        int n = qix_words_split(text, buf.data(), buf.size(), words.data(), nullptr,
                                (int)words.size());
        words.resize(n > 0 ? (size_t)n : 0);
    }
    ~text_words() { qix_wipe(buf.data(), buf.size()); }
    text_words(const text_words &) = delete;
    text_words &operator=(const text_words &) = delete;
};

} // namespace

// "5 --psk KEY + 7 --name" reads as target, option, value, plus, target, lacking. Flags are
// settled in a pass of their own, so in "5 --psk --once KEY" the word KEY is still the value of
// --psk. w needs room for argc entries.
int qix_words_node(int argc, const char *const *argv, qix_word *w)
{
    int flags = 0;
    for (int i = 0; i < argc; i++) {
        const qix_word_opt *o = find(NODE_OPTS, argv[i]);
        w[i] = o && o->takes == QIX_W_FLAG ? qix_word{QIX_W_FLAG, o} : qix_word{0, nullptr};
        if (w[i].role)
            flags |= o->flag;
    }
    // What is left: groups, each a node and then pairs.
    int at = 0; // place in the group: 0 the node, then option and value in turn
    const qix_word_opt *pending = nullptr;
    int pending_at = -1;
    for (int i = 0; i < argc; i++) {
        if (w[i].role == QIX_W_FLAG)
            continue;
        // Tested before the place in the group, so a plus ends the group even where a value is
        // due: in "5 --psk + 7" the option becomes lacking and 7 is a new node.
        if (is(argv[i], "+")) {
            if (pending_at >= 0)
                w[pending_at].role = QIX_W_LACKING;
            pending_at = -1;
            w[i] = {QIX_W_PLUS, nullptr};
            at = 0;
            continue;
        }
        if (at == 0) {
            w[i] = {QIX_W_TARGET, nullptr};
        } else if (at % 2 == 1) {
            pending = node_option(argv[i]);
            pending_at = i;
            w[i] = {pending ? (uint8_t)QIX_W_OPTION : (uint8_t)QIX_W_UNKNOWN, pending};
        } else {
            w[i] = {QIX_W_VALUE, pending};
            pending_at = -1;
        }
        at++;
    }
    // Only the role changes. opt stays, so a known option without its value can be told from an
    // unknown one, whose opt is null; qix_words_text_shown depends on that.
    if (pending_at >= 0)
        w[pending_at].role = QIX_W_LACKING;
    return flags;
}

int qix_words_split(const char *text, char *buf, size_t size, const char **words, size_t *at,
                    int max)
{
    int n = 0;
    size_t used = 0;
    for (const char *p = text;;) {
        p += strspn(p, " \t");
        size_t len = strcspn(p, " \t");
        if (len == 0)
            return n;
        if (n >= max)
            return -1;
        // used never exceeds size, so the subtraction cannot wrap. A word needs len + 1 bytes:
        // with size 4, "abc" fits and "abcd" gives -2.
        if (len >= size - used || used >= size)
            return -2;
        memcpy(buf + used, p, len);
        buf[used + len] = 0;
        words[n] = buf + used;
        if (at)
            at[n] = (size_t)(p - text);
        used += len + 1;
        n++;
        p += len;
    }
}

const char *qix_words_text_secret(const char *text)
{
    text_words t(text);
    std::vector<qix_word> w(t.words.size());
    qix_words_node((int)t.words.size(), t.words.data(), w.data());
    // The pointer returned leads to the table's own literal, so it outlives t and its wiped
    // buffer. A --psk with nothing after it is lacking and has no value word, so it is not
    // counted.
    for (size_t i = 0; i < w.size(); i++)
        if (qix_word_value(w[i], QIX_V_SECRET))
            return w[i].opt->word;
    return nullptr;
}

namespace {

// The option table of a command of qix_words_cmd, and whether words that are no option are its
// own (bind's number, account's verb, address and name) rather than unknown.
struct cmd_table {
    const qix_word_opt *opts;
    size_t count;
    bool own_words;
};

cmd_table table_of(const char *cmd)
{
    if (is(cmd, "listen"))
        return {LISTEN_OPTS, sizeof LISTEN_OPTS / sizeof *LISTEN_OPTS, false};
    if (is(cmd, "bind"))
        return {BIND_OPTS, sizeof BIND_OPTS / sizeof *BIND_OPTS, true};
    if (is(cmd, "account"))
        return {ACCOUNT_OPTS, sizeof ACCOUNT_OPTS / sizeof *ACCOUNT_OPTS, true};
    return {RUN_OPTS, sizeof RUN_OPTS / sizeof *RUN_OPTS, false};
}

// Where what may be a secret begins in an option word: just past its "=" ("--psk=KEY"); 0 when
// the word is no option or holds no "=".
size_t option_value_at(const char *word)
{
    // For "--psk=KEY" the "=" is at 5 and the result is 6. A real position is at least 2, which
    // leaves 0 free to mean none.
    const char *eq = word[0] == '-' ? strchr(word, '=') : nullptr;
    return eq ? (size_t)(eq + 1 - word) : 0;
}

} // namespace

// Text between the masks is copied unchanged, blanks included; done marks how much of it is dealt
// with. In "5 --psk KEY" the value is at 8, so "5 --psk " is copied, **** is added and done
// becomes 11. With size 0, out is not touched.
void qix_words_text_shown(const char *text, char *out, size_t size)
{
    if (size == 0)
        return;
    size_t len = strlen(text);
    std::vector<char> buf(len + 1);
    std::vector<const char *> words(len / 2 + 1);
    std::vector<size_t> at(words.size());
    int n = qix_words_split(text, buf.data(), buf.size(), words.data(), at.data(),
                            (int)words.size());
    std::vector<qix_word> w(n > 0 ? (size_t)n : 0);
    qix_words_node((int)w.size(), words.data(), w.data());
    std::string shown;
    size_t done = 0;
    for (size_t i = 0; i < w.size(); i++) {
        // A secret's value, or what follows the "=" of an unknown option ("--psk=KEY").
        bool unknown = w[i].role == QIX_W_UNKNOWN || (w[i].role == QIX_W_LACKING && !w[i].opt);
        // In "5 --psk=KEY" the word starts at 2 and from is 6, so the first 8 bytes stay readable.
        // A secret's own value word has from 0 and is hidden whole.
        size_t from = unknown ? option_value_at(words[i]) : 0;
        if (qix_word_value(w[i], QIX_V_SECRET) || from > 0) {
            shown.append(text + done, at[i] + from - done);
            shown += "****";
            done = at[i] + strlen(words[i]);
        }
    }
    shown.append(text + done);
    qix_wipe(buf.data(), buf.size());
    snprintf(out, size, "%s", shown.c_str());
    qix_wipe(shown.data(), shown.size());
}

// One pass from left to right, in which an option takes the next word whatever it looks like: in
// "run --node --once", --once is the value. In qix_words_node a flag is never a value.
void qix_words_cmd(int argc, const char *const *argv, qix_word *w)
{
    cmd_table t = table_of(argc > 0 ? argv[0] : "");
    bool listen = argc > 0 && is(argv[0], "listen");
    int first = listen ? 2 : 1;
    for (int i = 0; i < argc && i < first; i++)
        w[i] = {QIX_W_WORD, nullptr};
    for (int i = first; i < argc; i++) {
        const qix_word_opt *o = nullptr;
        for (size_t k = 0; k < t.count && !o; k++)
            if (is(t.opts[k].word, argv[i]))
                o = &t.opts[k];
        if (!o) {
            // A word of the command's own, unless it reads as an option ("-", a negative number
            // and the like are words).
            const char *a = argv[i];
            // "-p5" reads as an option; "-", "-5" and "5" do not. For run and listen this changes
            // nothing, as own_words is false there.
            bool dash = a[0] == '-' && a[1] != 0 && !(a[1] >= '0' && a[1] <= '9');
            w[i] = {t.own_words && !dash ? (uint8_t)QIX_W_WORD : (uint8_t)QIX_W_UNKNOWN, nullptr};
        } else if (o->takes == QIX_W_FLAG) {
            w[i] = {QIX_W_FLAG, o};
        } else if (i + 1 >= argc) {
            w[i] = {QIX_W_LACKING, o};
        } else {
            w[i] = {QIX_W_OPTION, o};
            w[i + 1] = {QIX_W_VALUE, o};
            i++;
        }
    }
}

const char *qix_words_secret(int argc, const char *const *argv, int *at)
{
    if (argc <= 0)
        return nullptr;
    std::vector<qix_word> w((size_t)argc);
    qix_words_cmd(argc, argv, w.data());
    for (int i = 0; i < argc; i++) {
        const char *found = nullptr;
        if (qix_word_value(w[i], QIX_V_SECRET))
            found = w[i].opt->word;
        else if (qix_word_value(w[i], QIX_V_NODE))
            found = qix_words_text_secret(argv[i]);
        else if (w[i].role == QIX_W_UNKNOWN && (is(argv[i], "--psk") || is(argv[i], "-p")) &&
                 i + 1 < argc)
            found = argv[i], i++;
        // Here i is at the word that holds the secret. After a stray --psk or -p, the branch above
        // has already moved it from the option to its value.
        if (found) {
            if (at)
                *at = i;
            // found may point into argv, whose text the caller can change later, so one of two
            // literals is returned. No other spelling gets this far.
            return is(found, "-p") ? "-p" : "--psk";
        }
    }
    return nullptr;
}

int qix_words_run_check(int argc, const char *const *argv, char *why, size_t size)
{
    if (argc <= 0)
        return 0;
    std::vector<qix_word> w((size_t)argc);
    qix_words_cmd(argc, argv, w.data());
    int nodes = 0, words = 0;
    for (int i = 1; i < argc; i++) {
        if (w[i].role == QIX_W_UNKNOWN) {
            snprintf(why, size, "unknown option %s", qix_words_shown(argv[i]).text);
            return 2;
        }
        if (w[i].role == QIX_W_LACKING) {
            snprintf(why, size, "%s needs a value", argv[i]);
            return 2;
        }
        if (!qix_word_value(w[i], QIX_V_NODE))
            continue;
        // One node text: the words node add would take, within the bounds of all of them.
        text_words t(argv[i]);
        int n = (int)t.words.size();
        if (++nodes > QIX_RUN_NODES_MAX) {
            snprintf(why, size, "--node: at most %d nodes", QIX_RUN_NODES_MAX);
            return 2;
        }
        // The comparison adds 1 for the plus between two nodes: texts of 3 and 5 words count 3,
        // then 3 + 1 + 5 = 9. The bound tested next also keeps n within nw, so it must come before
        // nw is filled.
        words += (nodes > 1) + n;
        if (words > QIX_RUN_NODE_WORDS_MAX) {
            snprintf(why, size, "--node: at most %d words in all the node texts together",
                     QIX_RUN_NODE_WORDS_MAX);
            return 2;
        }
        for (int k = 0; k < n; k++)
            if (strlen(t.words[(size_t)k]) >= QIX_WORD_BYTES) {
                // Not shown: it may be a secret.
                snprintf(why, size, "--node: a word of at most %zu characters (word %d of the "
                                    "text)", QIX_WORD_BYTES - 1, k + 1);
                return 2;
            }
        if (n == 0) {
            snprintf(why, size, "--node \"%s\": which node? Give its number, a name given "
                                "before, or HOST:PORT", argv[i]);
            return 2;
        }
        char shown[QIX_WORD_BYTES];
        qix_words_text_shown(argv[i], shown, sizeof shown);
        // The two extra places hold "node" and "add", so the text is checked like a typed command.
        // The other entries point into t, which must live until the check returns.
        const char *nw[QIX_RUN_NODE_WORDS_MAX + 2] = {"node", "add"};
        for (int k = 0; k < n; k++)
            nw[k + 2] = t.words[(size_t)k];
        char node_why[600];
        if (qix_cli_words_check(n + 2, nw, node_why, sizeof node_why) != 0) {
            snprintf(why, size, "--node \"%s\": %s", shown, node_why);
            return 2;
        }
    }
    return 0;
}

// The first reader given for a letter stays; a repeat, or a ninth kind, leaves the table as it
// was.
void qix_words_add_kind(char letter, qix_words_kind_read read)
{
    if (kind_of(letter) || g_nkinds >= KINDS_MAX)
        return;
    g_kinds[g_nkinds++] = {letter, read};
}

int qix_words_kind_known(char letter)
{
    return letter == 'L' || letter == 'D' || letter == 'R' || kind_of(letter) != nullptr;
}

// For L, D and R, qix_fwd_parse decides and qix_fwd_why only finds the wording, so a rule changed
// in one must change in the other. why is written only when the result is 2.
int qix_words_forward_bad(char letter, const char *spec, char *why, size_t size)
{
    char reason[QIX_FWD_WHY_TEXT];
    if (letter == 'L' || letter == 'D' || letter == 'R') {
        qix_forward_opt o;
        char scratch[QIX_FWD_WHY_TEXT];
        if (qix_fwd_parse(letter, spec, &o, scratch, sizeof scratch) == 0)
            return 0;
        qix_fwd_why(letter, spec, reason, sizeof reason);
        snprintf(why, size, "bad forward -%c %s: %s", letter, spec, reason);
        return 2;
    }
    const kind_reader *k = kind_of(letter);
    if (!k) {
        char kinds[2 * KINDS_MAX + 16] = "-L, -D, -R";
        for (int i = 0; i < g_nkinds; i++)
            snprintf(kinds + strlen(kinds), sizeof kinds - strlen(kinds), ", -%c", g_kinds[i].letter);
        snprintf(why, size, "-%c: not a kind of forward (%s)", letter, kinds);
        return 2;
    }
    // Cleared so that a reader which fails without giving a reason leads to the general message
    // below, not to leftover bytes.
    reason[0] = 0;
    if (k->read(spec, reason, sizeof reason) >= 0)
        return 0;
    if (reason[0])
        snprintf(why, size, "%s", reason); // the kind's reader names the forward itself
    else
        snprintf(why, size, "bad forward -%c %s", letter, spec);
    return 2;
}

int qix_words_forward_number(const char *w)
{
    size_t n = strspn(w, "0123456789");
    return n > 0 && n <= 10 && w[n] == 0;
}

// *save and *reverse are set but never cleared, so the caller must start them at 0. A del accepts
// kind words without reading their texts, and refuses --save as an unknown option.
int qix_words_forward_items(int add, int argc, const char *const *argv, char *why, size_t size,
                            int *save, int *reverse)
{
    int items = 0;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        if (qix_cli_kind_word(a)) {
            if (i + 1 >= argc) {
                snprintf(why, size, "%s needs a value", a);
                return 2;
            }
            if (add && qix_words_forward_bad(a[1], argv[i + 1], why, size))
                return 2;
            if (reverse)
                *reverse |= a[1] == 'R';
            i++;
        } else if (add && is(a, "--save")) {
            if (save)
                *save = 1;
            // Skips the count, so --save by itself still ends in the question which forward is
            // meant.
            continue;
        } else if (a[0] == '-' && a[1]) {
            snprintf(why, size, "unknown option %s", qix_words_shown(a).text);
            return 2;
        } else if (add) {
            snprintf(why, size, "%s: not a forward (-L, -D or -R and its spec)", a);
            return 2;
        } else if (!qix_words_forward_number(a)) {
            snprintf(why, size, "%s: not a forward number (qix forward lists them)", a);
            return 2;
        }
        items++;
    }
    if (items == 0) {
        snprintf(why, size, "which forward? Give %s", add ? "-L, -D, -R or -T and its spec"
                                                          : "its number (qix forward lists them)");
        return 2;
    }
    return 0;
}

int qix_words_forward_del_bad(int argc, const char *const *argv, char *why, size_t size)
{
    // The first character alone picks this message: "office" is taken for a misplaced node, while
    // "12x" goes on to the loop and is refused as a number. No words give 0.
    if (argc > 0 && (argv[0][0] < '0' || argv[0][0] > '9')) {
        snprintf(why, size, "the node comes first: forward NODE del ...");
        return 2;
    }
    for (int i = 0; i < argc; i++)
        if (!qix_words_forward_number(argv[i])) {
            snprintf(why, size, "%s: not a forward number (qix forward lists them)", argv[i]);
            return 2;
        }
    return 0;
}

// The 64 bytes hold 60 of the word, three dots and the closing 0; "--psk=KEY" comes out as
// "--psk=...". As a returned value it lives until the end of the snprintf call that uses its text.
qix_word_shown qix_words_shown(const char *word)
{
    qix_word_shown s{};
    size_t value_at = option_value_at(word);
    int n = value_at > 0 ? (int)value_at : (int)strlen(word);
    if (n > 60)
        n = 60;
    snprintf(s.text, sizeof s.text, "%.*s%s", n, word, value_at > 0 || word[n] ? "..." : "");
    return s;
}
