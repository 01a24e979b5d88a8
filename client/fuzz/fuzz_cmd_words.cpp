// Fuzzes the command interpreter with the words any local user can send to the daemon's
// /v1/cmd: the built-in commands, the run-time settings and the modules' commands of the
// console program ("node", "forward", "mapping", "bind", "enroll", "app"). An input is up to
// eight command lines run in turn on one engine, so that a later line finds what an earlier one
// made; a NUL ends a word and an empty word ends a line.
//
// The engine is made as the console program makes its core (its modules, no direct listener)
// in a folder on a memory file system, and is not started: every command answers before
// qix_command returns. Making an engine binds its UDP sockets, so one engine serves 256 inputs
// before it is made anew (a crash that needs an earlier input's state replays with both inputs
// run in one process, as libFuzzer's -runs over a folder does). Host names are only taken in
// numeric form here: a name would otherwise wait on the system's resolver.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "platform/log.h"
#include "qix/qix.h"

namespace {

constexpr int MAX_LINES = 8;
constexpr size_t MAX_WORDS = 256; // as the route takes them
constexpr size_t WORD_MAX = 1023;
constexpr int INPUTS_PER_ENGINE = 256;

std::string g_dir;

void remove_dir()
{
    if (!g_dir.empty())
        std::system(("rm -rf '" + g_dir + "'").c_str());
}

// A private folder, on a memory file system where there is one (the settings are saved with
// fsync), with a configuration file that sets what a daemon's file would.
const std::string &dir()
{
    if (!g_dir.empty())
        return g_dir;
    char tmpl[] = "/dev/shm/qix-fuzz-cmd-XXXXXX";
    char tmpl2[] = "/tmp/qix-fuzz-cmd-XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d)
        d = mkdtemp(tmpl2);
    if (!d)
        abort();
    g_dir = d;
    atexit(remove_dir);
    FILE *f = fopen((g_dir + "/qix.conf").c_str(), "w");
    if (!f)
        abort();
    fputs("log_level = error\nmax_calls = 8\n", f);
    fclose(f);
    qix_log_set_level(QIX_LOG_ERROR);
    qix_app_modules_register();
    return g_dir;
}

struct Answer {
    int code = -100;
    std::string text;
};

void on_done(void *user, int code, const char *text)
{
    Answer *a = static_cast<Answer *>(user);
    a->code = code;
    a->text = text ? text : "";
}

void no_log(void *, int, const char *) {}

qix_engine *make_engine(const std::string &d)
{
    // What earlier inputs saved is gone, so that each engine starts from the same files.
    unlink((d + "/local.json").c_str());
    static std::string conf = d + "/qix.conf";
    static qix_callbacks cbs;
    qix_callbacks_init(&cbs);
    cbs.log = no_log;
    qix_options o;
    qix_options_init(&o);
    o.conf_dir = d.c_str();
    o.data_dir = d.c_str();
    o.conf_file = conf.c_str();
    o.overrides = "udp_port = 0\ndirect =\n";
    o.role = QIX_ROLE_DIRECT;
    o.app_name = "qix";
    o.callbacks = &cbs;
    qix_engine *e = nullptr;
    char err[400];
    if (qix_create(&o, &e, err, sizeof err) != 0) {
        fprintf(stderr, "fuzz_cmd_words: %s\n", err);
        abort();
    }
    return e;
}

qix_engine *g_engine;
int g_inputs;

void end_engine() { qix_destroy(g_engine); }

} // namespace

// Numeric hosts only (see above); the next definition is the system's or a sanitizer's.
extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res)
{
    using fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    struct addrinfo h = {};
    if (hints)
        h = *hints;
    h.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    return next ? next(node, service, &h, res) : EAI_FAIL;
}

// The engine keeps what the commands add from one input to the next, so libFuzzer's leak check
// after every input that allocated more than it freed would scan the whole heap at almost every
// input, several times slower than the input itself. It is off here; a leak still shows when a
// corpus is replayed under the leak checker, which looks once the engine is gone at the exit.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static std::vector<char *> args;
    args.assign(*argv, *argv + *argc);
    static char no_leaks[] = "-detect_leaks=0";
    args.push_back(no_leaks);
    args.push_back(nullptr);
    *argv = args.data();
    *argc = (int)args.size() - 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &d = dir();
    if (!g_engine) {
        g_engine = make_engine(d);
        atexit(end_engine);
    } else if (++g_inputs % INPUTS_PER_ENGINE == 0) {
        qix_destroy(g_engine);
        g_engine = make_engine(d);
    }
    qix_engine *e = g_engine;
    size_t at = 0;
    for (int line = 0; line < MAX_LINES && at < size; line++) {
        std::vector<std::string> words;
        while (at < size) {
            const uint8_t *nul = static_cast<const uint8_t *>(memchr(data + at, 0, size - at));
            size_t end = nul ? (size_t)(nul - data) : size;
            std::string w(reinterpret_cast<const char *>(data + at), end - at);
            at = end + (nul ? 1 : 0);
            if (w.empty())
                break;
            if (words.size() < MAX_WORDS && w.size() <= WORD_MAX)
                words.push_back(w);
        }
        if (words.empty())
            continue;
        std::vector<const char *> argv;
        for (const std::string &w : words)
            argv.push_back(w.c_str());
        Answer a;
        if (qix_command(e, (int)argv.size(), argv.data(), on_done, &a) != 0)
            abort();
        // Not started, the engine answers at once, with an exit status the console knows.
        if (a.code < 0 || a.code > 3 || a.text.size() != strlen(a.text.c_str()))
            abort();
    }
    return 0;
}
