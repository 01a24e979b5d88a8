// What the words of a node mean: the words of "node add" (after "add"), a "--node" text of "run",
// the options of "run" and of "listen", and the items of "forward NODE add|del". Which option is
// a flag, which takes a value, which value is a secret or names a file, and the bounds, are said
// here once; every reader of these words goes through this reader: the engine's "node add" and
// "forward", the check before anything starts, the wiper that takes secrets off the command line,
// the words that a restart remembers and replays, and what start and service install refuse to
// keep.
//
// How the words of "node add" read (a "--node" text is cut into such words at blanks and tabs):
//   1. the flags (--once, --temp, --on-demand, --no-wait) are taken out wherever they stand;
//   2. the rest forms groups separated by a "+" standing alone; each group is one node;
//   3. a group's first word is its node (a number, a name, HOST:PORT), the rest come in pairs:
//      an option and its value. An option that the table lacks is unknown, but still takes the
//      word after it as its value, so that what follows keeps its place.
// No other spelling exists: "--psk=KEY" is an unknown option, and its text is refused.
#pragma once
#include <cstddef>
#include <cstdint>

// What one word is.
enum qix_word_role : uint8_t {
    QIX_W_TARGET = 1, // the node of a group
    QIX_W_PLUS,       // "+" between groups
    QIX_W_FLAG,       // an option that stands alone
    QIX_W_OPTION,     // an option followed by its value
    QIX_W_VALUE,      // the value of the option before it (see the option's value role)
    QIX_W_UNKNOWN,    // an option that the command does not take (its value follows it)
    QIX_W_LACKING,    // an option whose value is missing: the last word
    QIX_W_WORD,       // a word of a command's own (listen's port), no option
};

// What the value of an option is.
enum qix_value_kind : uint8_t {
    QIX_V_TEXT = 0, // a text of its own (a name, a port, a network)
    QIX_V_SECRET,   // a key or a password: never kept, shown or remembered; "-" reads it from
                    // standard input
    QIX_V_FILE,     // a file name, made absolute where it is kept or handed on
    QIX_V_NODE,     // a node text of "run" (words of node add, one node)
    QIX_V_FORWARD,  // a forward's text after its kind word (-L SPEC)
};

// One option of a command.
struct qix_word_opt {
    const char *word; // nullptr for a forward's kind word (a dash and one upper-case letter)
    uint8_t takes;    // QIX_W_FLAG or QIX_W_OPTION
    uint8_t value;    // qix_value_kind of its value
    int flag;         // node add: its QIX_CLI_ flag (cli.h); 0 for others
    const char *label; // a secret's prompt when it is read from standard input
};

// One word as read: its role and the option it is, or whose value it is (nullptr for others).
struct qix_word {
    uint8_t role;
    const qix_word_opt *opt;
};

// Whether w is the value of an option whose value is of kind (a qix_value_kind).
inline bool qix_word_value(const qix_word &w, uint8_t kind)
{
    return w.role == QIX_W_VALUE && w.opt && w.opt->value == kind;
}

// Bounds of "run": at most this many "--node" options, and this many words in all their texts
// together (with a "+" between two nodes). More is refused, naming the bound.
constexpr int QIX_RUN_NODES_MAX = 32;
constexpr int QIX_RUN_NODE_WORDS_MAX = 250;
// The longest word of a node text.
constexpr size_t QIX_WORD_BYTES = 1024;

// The words of "node add" after "add" (or of one node text): each word's role into w (argc
// entries). Returns the flags given (QIX_CLI_ONCE, ...), 0 for none.
int qix_words_node(int argc, const char *const *argv, qix_word *w);

// Cuts text at blanks and tabs: up to max words, each a pointer into buf (size bytes, which
// receives the words, each ended by a 0), and the offset of each word in text into at (may be
// nullptr). Their count, or -1 when there are more than max words, or -2 when they do not fit
// into buf.
int qix_words_split(const char *text, char *buf, size_t size, const char **words, size_t *at,
                    int max);

// The option ("-p" or "--psk") of the first secret in a node text, read as node add reads it;
// nullptr when it holds none.
const char *qix_words_text_secret(const char *text);

// text for a message: a node text with the value of each secret in it (-p, --psk), and what
// follows the "=" of an unknown option (--psk=KEY), shown as "****", into out (cut to size).
void qix_words_text_shown(const char *text, char *out, size_t size);

// The words of a command, each word's role into w (argc entries; argv[0] is the command):
//   - "run" (or "start", "restart" for the options that they hand on to run) and "listen"
//     (argv[1] its port, a word of its own): every word is an option of theirs or unknown;
//   - "bind NUMBER [-p PASSWORD]" and "account VERB ... [-p PASSWORD] [--name NAME]
//     [--google|--wechat]": a word that is no option and does not read as one (a dash and a
//     letter) is a word of the command's own (the number, the verb, an address, a name), in
//     its place among the options.
// Unknown options take no value here.
void qix_words_cmd(int argc, const char *const *argv, qix_word *w);

// An option word as a message names it: whole, or up to its "=" and then "...", as what follows
// the "=" may be a secret given in a spelling that no reader takes ("--psk=KEY"). Cut to 60 bytes.
struct qix_word_shown {
    char text[64];
};
qix_word_shown qix_words_shown(const char *word);

// The first secret among the words of a command of qix_words_cmd, in an option of its own or in
// a "--node" text; also "--psk" or "-p" standing where they are no option (a key given to the
// wrong command is a key still). Its option ("-p" or "--psk") and the word that holds it (*at,
// may be nullptr), or nullptr when there is none.
const char *qix_words_secret(int argc, const char *const *argv, int *at);

// The words of "run" read whole, as run reads them before anything starts: an unknown option,
// a value missing, a node text that does not read as node add reads it, more nodes or words
// than the bounds. 0, or 2 with the message in why.
int qix_words_run_check(int argc, const char *const *argv, char *why, size_t size);

// A forward's text of kind letter (L, D, R, or a module's kind registered below) that does not
// read: 2 with why (the kind, the text and the reason), else 0.
int qix_words_forward_bad(char letter, const char *spec, char *why, size_t size);
// A module's forward kind, known to the readers that run without an engine: its letter and the
// reader of its text (0 or more when the text reads, else its reason in err). Process-wide, set
// before the first command is read.
typedef int (*qix_words_kind_read)(const char *text, char *err, size_t err_size);
void qix_words_add_kind(char letter, qix_words_kind_read read);
// Whether letter is a kind of forward (L, D, R or one added).
int qix_words_kind_known(char letter);

// The items after "forward NODE add|del": kind words with their texts, "--save" (add), and
// forward numbers (del). 0 when they read, else 2 with the reason in why; *save and *reverse
// (may be nullptr) say whether "--save" and a reverse forward were given.
int qix_words_forward_items(int add, int argc, const char *const *argv, char *why, size_t size,
                            int *save, int *reverse);
// The words of "forward del NUMBER...": 0 when each is a forward number, else 2 with the
// reason in why ("the node comes first" when the first word is no number at all).
int qix_words_forward_del_bad(int argc, const char *const *argv, char *why, size_t size);
// A forward number: 1 to 10 digits.
int qix_words_forward_number(const char *w);
