// The text of a forward as commands, local.json, the node documents and events write it: a kind
// word ("-L", "-D", "-R", or a module's "-T"), a blank and the forward text.
//
//   L and R: [BIND:]PORT:HOST:HOSTPORT[/udp|/tcp]
//   D:       [BIND:]PORT[/tcp]
//
// Fields are separated by ':'; a field that starts with '[' and whose first ']' is followed by
// ':' or the end of the text is the text between the brackets (an IPv6 address keeps its
// colons). An empty BIND or "*" means all addresses ("0.0.0.0"); no BIND leaves the record's
// bind host null. A text printed by qix_fwd_spec reads back in as the same forward.
#pragma once
#include <cstddef>
#include <cstdint>

struct qix_forward_opt;

// Reads TEXT of kind 'L', 'D' or 'R' into o (initialised here first). The text is copied into
// scratch and cut there; o's strings point into scratch (or at "0.0.0.0"), which must outlive
// o's use. 0, or -1 with no message: a bad kind, a text that does not fit in scratch, a wrong
// number of fields, a bad port, an empty host, "/udp" on D. A refused D text leaves the
// listening port 0xffff.
int qix_fwd_parse(char kind, const char *text, qix_forward_opt *o, char *scratch,
                  size_t scratch_size);

// Why qix_fwd_parse refuses TEXT of kind: the field at fault, in words, into why.
constexpr size_t QIX_FWD_WHY_TEXT = 320; // longer texts are "too long" here
void qix_fwd_why(char kind, const char *text, char *why, size_t size);

// Prints the forward text (no kind word) into out, always terminated and cut at size.
// A bind host of "127.0.0.1" (or null) is left out; "0.0.0.0" prints as "*"; hosts holding ':'
// (or opening a '[' they never close) go in brackets; kind D prints no target. The length written.
size_t qix_fwd_spec(char kind, int udp, const char *bind_host, uint16_t port,
                    const char *target_host, uint16_t target_port, char *out, size_t size);

// Cuts text in place at its ':' separators (bracket rule above) into parts. The number of parts,
// or -1 when max is 0 or the text has more than max parts.
int qix_fwd_split(char *text, char **parts, int max);

// "0.0.0.0" for an empty text or "*", else the text itself.
const char *qix_fwd_bind(const char *text);
