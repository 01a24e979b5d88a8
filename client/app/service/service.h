// The console program as a system service, its background start, and the two probes of the
// daemon's status document that it owns:
//   - service.cpp: "qix service install|uninstall|start|stop|status|run" under systemd, the
//     unit's readiness and stop notices;
//   - unit.cpp: the unit text and systemd's quoting of its command line;
//   - start.cpp: "start", "restart", the automatic start of the daemon and the note that the
//     running daemon is older than the program file;
//   - again.cpp: what a restart brings back of a daemon, kept where it outlives the daemon;
//   - awake.cpp: keep-awake (logind's sleep inhibitor) and the "power" member;
//   - rdp.cpp: the remote-desktop probe and the "rdp" member.
// Everything here runs on the main thread; the probes on the daemon's application loop.
#pragma once
#include <vector>
#include <cstddef>

#include "app.h"

constexpr size_t SVC_NAME_MAX = 63;
constexpr int SVC_MAX_WORDS = 78;
constexpr const char *SVC_UNIT_DIR = "/etc/systemd/system";
constexpr const char *SVC_DESCRIPTION = "QIX: P2P remote access with end-to-end encryption";

extern char g_svc_name[SVC_NAME_MAX + 1]; // "qix" unless "--name NAME"
extern int g_service;                     // this process is the service's body

// ---- the service (service.cpp) -------------------------------------------------------------
// "qix service ..." with the words from "service" on. An exit status, or -1 for "service run"
// under systemd: then *shift is the number of words before the command the service runs, and
// the caller goes on with that command as the service's body.
int app_service(app_ctx *ctx, const char *dir_opt, int argc, char **argv, int *shift);
// The unit of an installed service that runs this program with this configuration: 0 with its
// name in out, or -1.
int qix_svc_find(const char *conf_path, char *out, size_t size);
int qix_svc_start(const char *name); // 0 once it runs (also when it ran already), or -1
void qix_svc_ready(void);            // the daemon answers: systemd hears READY=1
void qix_svc_stopping(void);         // the daemon's teardown begins: STOPPING=1
// The log file the daemon of installed service name writes ("" for none: "log = off"), and the
// words that send a user to it: "FILE (or journalctl -u NAME)", or "journalctl -u NAME".
void svc_unit_log(const char *name, char *out, size_t size);
void svc_log_where(const char *name, char *out, size_t size);
// The service's default log: NAME.log beside the configuration file (in the data directory
// when the configuration was not read).
void svc_log_path(const app_ctx *ctx, const char *name, char *out, size_t size);

// ---- the unit (unit.cpp) -------------------------------------------------------------------
// 1 when name can name a unit of ours: 1 to 63 of [A-Za-z0-9_.-], not beginning with '.' or '-'.
int svc_name_ok(const char *name);
// Appends one word as systemd's command-line parser reads it back unchanged: plain words as
// they are, others in double quotes with '\\', '"' and tab escaped; '%' and '$' doubled. 0, or
// -1 for a word holding a line break or another control character (nothing appended).
int svc_word(qix_out *out, const char *word);
// The unit text of service name running argv (argv[0] the program's absolute path). 0, or -1
// with a message in err.
int svc_unit_text(qix_out *out, const char *name, int argc, const char *const *argv, char *err,
                  size_t err_size);
// The first max words of the unit's ExecStart line, unquoted as svc_word wrote them (a word cut
// to 1099 bytes); their count, or -1 when the unit has no such line.
int svc_unit_argv(const char *unit, char words[][1100], int max);

// ---- file names (start.cpp) ---------------------------------------------------------------
// The form of word, the value of option (as the words' reader finds it; "" for a word that is
// no option's value), that may be stored or handed to a process that runs elsewhere: the file
// of "--psk-file", "--log" and "--pidfile" made absolute, and in a "--node" text its key files.
// 1 with that form in out, 0 when word is kept as it is, or -1 for a key file whose absolute
// name (in out) holds a blank, which a "--node" text cannot carry.
int svc_abs_value(const char *option, const char *word, char *out, size_t size);
// The option whose value each word of a command's words is (argv[0] "run", "listen", or "start"
// and "restart" for run's options), as the words' reader finds it: "" for the others.
std::vector<const char *> svc_value_of(int argc, const char *const *argv);

// ---- what a restart brings back (again.cpp) ---------------------------------------------------
// The words after the command: 32 "--node" texts and the other options of "run" repeated.
constexpr int SVC_AGAIN_WORDS = 2 * APP_MAX_NODES + 16;
constexpr size_t SVC_AGAIN_WORD_BYTES = 4096;
// The command ("run", or "listen" and its port) and its options.
struct svc_again {
    int nhead;
    char head[2][SVC_AGAIN_WORD_BYTES];
    int nopts;
    char opts[SVC_AGAIN_WORDS][SVC_AGAIN_WORD_BYTES];
    char conf[APP_PATH_SIZE]; // the configuration it ran with; "" when not said (an older qix)
};
// The daemon's words (argv[0] "run" or "listen") into ctx->again: a JSON array of the words as
// given, file names absolute and "-d" left out, or a JSON string that says why they cannot be
// brought back (a key or a pairing password among them, too many or too long words).
void app_again_note(app_ctx *ctx, int argc, char **argv);
// Writes ctx->again and the configuration's path to DIR/restart.json (private), once the daemon
// runs. 0; or -1 when it cannot be written, after the older file was removed (a restart must
// not bring back an older qix), and -2 when even that failed; each failure is logged and said.
int app_again_keep(const app_ctx *ctx);
// The member "restart" of a status document (or of DIR/restart.json), and "restart_conf", the
// configuration it ran with (into again->conf): 1 with the words in again; 0 when there is
// none; -1 with the reason they cannot be brought back in why; -2 when the member is there but
// cannot be read as words (why says so).
int svc_again_read(const char *doc, svc_again *again, char *why, size_t why_size);
// The same from DIR/restart.json: 0 when the file does not exist; -2 also when it cannot be
// read. why names the file.
int svc_again_load(const app_ctx *ctx, svc_again *again, char *why, size_t why_size);
// What of the running daemon (its status document) a restart with again does not bring back:
// a node of its "--node" texts that was removed, one whose forwards of this run changed, and a
// node added for this run only, as "NAME (what)" joined by ", " appended to out; nothing when
// the two agree or the status cannot be read.
void svc_again_changes(const char *status, const svc_again *again, qix_out *out);

// ---- the qix that holds a data folder (holder.cpp) ------------------------------------------
// When process pid started, in clock ticks since boot (field 22 of /proc/PID/stat, which every
// user may read), or -1.
long long svc_process_started(pid_t pid);
// What the daemon writes into DIR/qix.lock once it holds it: its process id and when that
// process started, a line each, which name it to the functions below. The length, or -1.
int svc_folder_lock_text(char *text, size_t size);
// The process of a qix that holds this data folder (its lock on DIR/qix.lock, which names it),
// whether or not it answers on the control interface; 0 when none does, -1 after a message
// (who: what says it) when the lock file is another user's, so that it cannot be told.
pid_t svc_folder_holder(const app_ctx *ctx, const char *who);
// "stop" of the qix that holds this data folder, when it answers at no control address: ended
// (SIGTERM) once it is confirmed as this user's qix holding the lock, and waited for. 0 when it
// has ended (said on standard output), 1 after a message when it runs on or the lock file is
// another user's, -1 when no qix holds the folder.
int svc_folder_stop(const app_ctx *ctx);

// ---- background start (start.cpp) ----------------------------------------------------------
// The words after "start": 0 started or running, 1 failed, 2 not options of run.
int app_start(app_ctx *ctx, int argc, char **argv, int verbose);
// "restart" with the words after it: 0 started again, 1 failed or cannot bring back what ran
// (nothing stopped then), 2 words that are no options of run (nothing stopped).
int app_restart(app_ctx *ctx, int argc, char **argv);
int app_autostart_cmd(const char *word);
int app_autostart(app_ctx *ctx); // 0 (running, started, or control = off), or 1
void app_note_old(app_ctx *ctx);

// ---- the system bus on the application loop (bus.cpp) ----------------------------------------
struct svc_bus;
struct sd_bus;
svc_bus *svc_bus_new(qix_loop *loop); // null when there is no system bus to connect to
void svc_bus_free(svc_bus *b);        // null-safe; pending calls are dropped unanswered
sd_bus *svc_bus_get(svc_bus *b);      // for sd_bus_call_method_async and the like
int svc_bus_ok(svc_bus *b);           // 0 once the connection is lost (make a new one)
void svc_bus_pump(svc_bus *b);        // after a call is queued: sends it and waits on the loop

// ---- keep-awake (awake.cpp) ----------------------------------------------------------------
struct app_awake;
app_awake *app_awake_new(app_ctx *ctx); // null when it cannot be made
void app_awake_free(app_awake *a);      // null-safe; releases a held inhibitor
void app_awake_json(app_awake *a, qix_out *out);

// ---- remote desktop (rdp.cpp) --------------------------------------------------------------
// The member, built from what is known now; with a loop, the desktop service's state is asked
// of systemd on it (the answer counts from the next build), without one it is not asked.
void app_rdp_json(qix_loop *loop, qix_out *out);
void app_rdp_end(void); // drops the bus and a question on its way (when the loop is freed)

// The console's members of the status document, each with a comma: "service" (first, when this
// process is the service) and, after the file sharing's, "restart" (what a restart brings
// back: the command's words, or why it cannot), "rdp" and "power".
void svc_status_member(qix_out *out);
int app_status_members(app_ctx *ctx, qix_out *out);
