// Shared by the platform console commands: the checks before a request and the device line.
#pragma once
#include <cstddef>
#include <cstdint>

struct qix_engine;
struct qix_out;
struct qix_json_doc;

// The console module's state (qix_console_of points at its first member).
struct plat_bind;
struct qix_timer;
struct console_state {
    plat_bind *bind;      // the bind in progress, or null
    plat_bind *lingering; // ended binds whose approval request is still out on a live call
    qix_timer *relogin_t; // an enrolment's new login, about to start
};
console_state *console_state_of(qix_engine *e);
struct qix_call;
void plat_bind_call_ended(qix_engine *e, qix_call *call); // a lingering bind's session ended
void plat_bind_free_all(qix_engine *e);

// The online and account checks: 0, or 1 with the message in out. no_account is the message
// printed without an account session.
int plat_check(qix_engine *e, const char *no_account, qix_out *out);
// "%.3s %.3s %.3s  %-8s %-7s %-8s %s\n" of a device object of the platform.
void plat_device_line(const qix_json_doc *doc, int obj, qix_out *out);
// The text of a failed reply to a request of that type, as the terminal may show it
// (qix_plat_error_text: what the error means for the request and what to do).
void plat_err(const char *type, const qix_json_doc *doc, char *out, size_t size);
