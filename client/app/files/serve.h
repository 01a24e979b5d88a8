// The file-server child's parts: the request target read into a path inside a share
// (serve_path.cpp), the HTTP answers (serve_http.cpp), folder pages and browse answers
// (serve_list.cpp), and the process with its lease thread (serve_main.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "files.h"

struct qix_http_conn;
struct qix_http_request;

constexpr size_t SERVE_PATH_MAX = 2048;     // decoded bytes of a target's path (under this)
constexpr int SERVE_LIST_MAX = 10000;       // entries on one folder page
constexpr int SERVE_BROWSE_DIRS_MAX = 800;  // folder names in one browse answer
// A browse answer stops taking names once it holds this many bytes and says it was cut, so
// that answers always fit the daemon's lease body beside the share report.
constexpr size_t SERVE_BROWSE_ANSWER_MAX = 12000;

// One served folder. root_fd is the descriptor every path is opened beneath (O_PATH).
struct serve_share {
    int in_use;
    char name[FILES_NAME_MAX + 1];
    char dir[FILES_DIR_MAX + 1]; // as given
    char real[4096];             // its real path; "" when it could not be opened
    int root_fd;                 // -1 when none
    int listen_fd;               // -1 when none
    int port;
    char error[FILES_ERR_MAX + 1];
};

// A request target read whole: 0, or the status to answer (400 for raw control bytes, which
// would otherwise reach a Location header; 404 for everything a share cannot hold).
struct serve_target {
    char rel[SERVE_PATH_MAX + 1]; // the segments joined with '/'; "" for the share's top
    int nseg;
    int slash;                    // the decoded path ended with '/'
    const char *last;             // the last segment inside rel (rel itself when none)
    const char *query;            // from the '?' on, or null
};
int serve_target_read(const char *target, serve_target *t);

// Finds rel beneath the share through a handle that opens nothing, checks it, and opens it for
// reading only when it is a regular file or a folder: 0 with fd and st; -1 when it is not
// there, leaves the share or is anything else, a device node or a FIFO never being opened (the
// caller answers 404 and closes nothing). Reasons for the log go to why.
int serve_open(const serve_share *sh, const char *rel, int *fd, struct stat *st, const char **why);
// 1 when the descriptor's real path is the share's real path or lies under it (exact bytes).
int serve_inside(const serve_share *sh, int fd);

// The HTTP handler of every share's listening socket; the user value is the share's index.
void serve_request(void *state, qix_http_conn *c, const qix_http_request *req);
// The table serve_request reads (loop thread), and what it calls when a share's folder changed.
void serve_set_shares(serve_share *shares, void (*changed)(void) = nullptr);
// A share serves the folder now at its path: one removed and made again (or another moved into
// its place) from then on, and none while there is none (root_fd -1, "folder gone"). 1 when the
// share changed, else 0. Shares that never opened are left as they are.
int serve_share_recheck(serve_share *sh);

// The folder page of an open folder: 200 with the page, 403 when it cannot be read.
void serve_list_page(qix_http_conn *c, const serve_share *sh, const serve_target *t, int dir_fd);
// A browse answer {"id":ID,"sep":"/",...} for path ("" for the places) appended to out.
void serve_browse_answer(qix_out *out, int64_t id, const char *path);

// Text helpers shared by the page and the headers.
void serve_html(qix_out *out, const char *s, size_t len);
const char *serve_ctype(const char *name);
