// The tray program's core: everything qix-tray decides without a window system.
//
// 1. It finds the console program `qix` and runs it as a child whose output it reads through a
//    pipe, under a deadline after which the child's whole process group is ended.
// 2. It learns the running daemon's web console address (new on every run) and a one-time code
//    from "qix web --no-open --no-start", trades the code there for a web session credential of
//    its own (good until the daemon ends), then reads GET /v1/status and /v1/nodes at that
//    address with the control client.
// 3. It turns a poll into a tray_state and the texts the tray shows: the state line, the
//    tooltip, one line per port mapping.
// 4. It holds what the window thread decides: the menu's items and which are greyed, what a new
//    state or a finished action shows, the autostart entry, the one-instance lock.
//
// Threads: the poller runs tray_poll and the action threads run tray_qix, each on its own copy
// of the tray_core record (copied under the tray's lock); the tray_ui record belongs to the
// window thread alone.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int TRAY_MAX_LINES = 8;        // mapping lines kept per poll
constexpr int TRAY_TOOLTIP_CHARS = 127;  // the tooltip's limit, in characters
constexpr int64_t TRAY_WEB_AGAIN_MS = 10000;   // "web" at most this often while unreachable
constexpr int64_t TRAY_FORGET_MS = 30000;      // an address this old is learned again on failure
constexpr int TRAY_HTTP_MS = 2000;             // time-out of each control request
constexpr int TRAY_RUN_MS = 60000;             // a child's deadline (QIX_TEST_TRAY_RUN_MS)
constexpr int TRAY_POLL_MS = 3000;             // the poller's period (QIX_TEST_TRAY_POLL_MS)
constexpr int64_t TRAY_FILES_AGAIN_MS = 30000; // the user's file server at most this often

// States of the daemon as the tray sees it.
enum {
    TRAY_NONE = 0,     // no poll yet
    TRAY_NEVER = 1,    // qix never ran here (no control token)
    TRAY_DOWN = 2,     // not running, or not answering
    TRAY_RUNNING = 3,  // running, not connected to the platform
    TRAY_ONLINE = 4,   // running and connected
};

// The tray's own record (copied by value between threads).
struct tray_core {
    char qix[1024];   // the console program
    char conf[1024];  // configuration path, "" for the default
    char addr[128];   // the console's address of this run, IP:PORT, "" while unknown
    char token[128];  // the tray's web session credential, "" while unknown
    int direct;       // the daemon has no platform configured (learned with the credential)
    int64_t web_ms;   // time of the last "web" run (monotonic ms; 0 never)
    int web_state;    // the state that run gave
    char user[64];    // this user's name
};

struct tray_state {
    int state;        // TRAY_*
    int server;
    char account[24], login[128], number[24], version[24], service[64];
    int sessions;
    int mappings;     // every mapping of every node; lines exist for the first 8
    int files;        // the daemon shares folders
    int files_user;   // this user's file server is among its users
    int direct;       // running without a platform configured (direct connections only)
    char lines[TRAY_MAX_LINES][128];
    int64_t began_ms; // when the poll began (tray_ms)
};

// ---- the core (tray_core.cpp, tray_poll.cpp) -----------------------------------------------
// Clears the record, keeps the configuration path (null for none), takes this user's name and
// finds the console program from the tray's own path (tray_find_qix over the system folders).
void tray_init(tray_core *t, const char *tray_path, const char *conf);
// The console program for a tray at tray_path: "qix" in the tray's folder, then in the build
// tree (the tray's folder's sibling "app"), then each of the n folders of dirs, else the bare
// name, which the child's start looks up on PATH. A hit is an existing file that is not a folder.
void tray_find_qix(const char *tray_path, const char *const *dirs, int n, char *out, size_t size);
// Runs the console program with "-c" CONF (when set), the verb and up to two arguments (null for
// none) and keeps its output, with trailing newlines, carriage returns and blanks cut: its exit
// status, or -1 when it cannot be started.
int tray_qix(const tray_core *t, char *out, size_t size, const char *verb,
             const char *arg = nullptr, const char *arg2 = nullptr);
// One poll of the daemon into st (cleared first); may learn or forget the address in t.
void tray_poll(tray_core *t, tray_state *st);
// One of the tray's own actions has ended: the next poll asks "web" at once rather than after
// its 10 s pause (a start the tray ran is seen at once).
void tray_after_action(tray_core *t);
// Opens the web console (at page, or null) in the browser for a daemon whose credential the
// tray holds: a new one-time code through the private redirect file of qix_web_open. 0 when
// the page took it; else -1 with "打开控制台失败\nREASON" in msg.
int tray_open_console(const tray_core *t, const char *page, char *msg, size_t size);
void tray_describe(const tray_state *st, char *out, size_t size);
// The state line, then for a running daemon the mapping lines while they fit in limit
// characters, with "\n…另有 N 个" for the lines left out.
void tray_tooltip(const tray_state *st, char *out, size_t size, int limit);
int64_t tray_ms(void);
// Starts this user's file server ("files-serve" with the tray as its parent and its log in
// $XDG_STATE_HOME/qix, else ~/.local/state/qix), unless one was started less than 30 s before
// *last_ms: 1 started, 0 too soon, -1 when it cannot be started.
int tray_files_server(const tray_core *t, int64_t *last_ms);
// The line of one mapping from its node's name and its members as /v1/nodes gives them.
struct tray_mapping {
    const char *kind, *proto, *listen_host, *target_host, *spec, *status;
    int64_t port, target_port;
};
void tray_mapping_line(const char *node, const tray_mapping *m, char *out, size_t size);
// Copies at most max bytes of src without splitting a UTF-8 sequence (size > max).
void tray_cut(char *out, size_t size, const char *src, size_t max);

// ---- children (tray_run.cpp) ----------------------------------------------------------------
// Runs argv[0] (looked up on PATH when it has no '/') in a process group of its own, standard
// output and error on a pipe, standard input on /dev/null. Keeps at most size - 1 bytes of the
// output. Returns once the child has ended and its output is read (a grandchild that still holds
// the pipe is not waited for), or at the deadline, when the child's whole group is killed.
// Returns the exit status (128 + N for a signal N), or -1 when the child cannot be started.
int tray_run(const char *const *argv, char *out, size_t size, int deadline_ms);
// Starts a detached child (output on /dev/null, its own session) and does not wait; 0, or -1.
int tray_spawn(const char *const *argv);

// ---- the window thread's decisions (tray_ui.cpp) -------------------------------------------
enum {
    TRAY_ID_STATE = 100,
    TRAY_ID_CONSOLE = 101,
    TRAY_ID_START = 102,
    TRAY_ID_STOP = 103,
    TRAY_ID_RESTART = 104,
    TRAY_ID_LOGIN = 105,
    TRAY_ID_LOGOUT = 106,
    TRAY_ID_AUTOSTART = 107,
    TRAY_ID_QUIT = 108,
    TRAY_ID_SEPARATOR = 0,
};

// Autostart as the menu shows it.
enum { TRAY_AUTO_OFF = 0, TRAY_AUTO_ON = 1, TRAY_AUTO_SYSTEM = 2 };

struct tray_item {
    int id;           // TRAY_ID_*; 0 a separator
    char text[160];
    int grey;
    int checkable, checked;
    int is_default;
};
constexpr int TRAY_MENU_MAX = 16;

// What the window thread keeps between messages.
struct tray_ui {
    tray_state st;    // the last state
    int have_st;      // a first state has arrived
    int busy;         // action threads running
    int expect_down;  // the user asked for a stop, restart or quit
    int64_t expect_ms; // when (or when its action ended): only a poll begun later ends it
    int start_qix;    // started with --start-qix
};

// The menu for the last state; returns the number of items.
int tray_menu(const tray_ui *ui, int autostart, tray_item *items, int max);

// What a new poll result asks of the window.
struct tray_news {
    int stopped_balloon; // show "qix 已停止运行" and nothing else
    int start;           // run "start" (the first state with --start-qix)
};
// Takes a new state into ui and says what to show.
tray_news tray_on_state(tray_ui *ui, const tray_state *st);
// The user asked for something that stops the daemon: its end is not news.
void tray_expect_down(tray_ui *ui);

// An action for a menu item; verb null when the item runs no console command.
struct tray_action {
    const char *verb, *arg, *fail; // the console command and the failure's title
    int expect_down;               // a stop is expected
    const char *confirm;           // asked first (OK and Cancel), or null
};
// The action of a menu id, or null for items that are not actions (console, autostart, quit).
const tray_action *tray_action_of(int id);
// An action's thread has ended (its result is about to be shown): one action less is busy, and
// a stop's expectation can only be ended by a poll begun from now on.
void tray_action_ended(tray_ui *ui, const tray_action *a);
// The message of a finished action: "" for success, else "FAIL\nOUTPUT", with the missing
// program's text for a status below 0.
void tray_action_text(const tray_action *a, int status, const char *output, char *out,
                      size_t size);
// Splits a message at its first newline into title and body (in place).
void tray_split(char *text, const char **title, const char **body);
// The question asked before quitting, or null when quitting asks nothing (daemon not running,
// or run as a service).
const char *tray_quit_question(const tray_ui *ui);
// Whether the poller should start this user's file server for the daemon of st.
bool tray_files_wanted(const tray_state *st);

// ---- autostart and the one-instance lock (tray_desktop.cpp) --------------------------------
// The per-user entry ($XDG_CONFIG_HOME or ~/.config, then autostart/qix-tray.desktop) and the
// system-wide one (/etc/xdg/autostart/qix-tray.desktop, or QIX_TEST_TRAY_SYSTEM_AUTOSTART).
void tray_autostart_paths(char *user, size_t user_size, char *system, size_t system_size);
// TRAY_AUTO_SYSTEM when the system-wide entry exists, TRAY_AUTO_ON when the user's entry starts
// this tray (self) with "--start-qix" and conf, else TRAY_AUTO_OFF.
int tray_autostart_get(const char *self, const char *conf);
// Writes (private, whole or not at all) or removes the user's entry; 0, or -1 with errno.
int tray_autostart_set(const char *self, const char *conf, int on);
// Takes the one-instance lock ($XDG_RUNTIME_DIR/qix-tray.lock, else one in /tmp named by the
// user id): its descriptor, kept open for the tray's life, or -1 when another tray holds it.
int tray_lock(void);
