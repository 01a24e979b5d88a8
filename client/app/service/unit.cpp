// The systemd unit of the service and the quoting of its command line.
//
// systemd splits ExecStart at blanks, honours double quotes with C escapes inside them,
// replaces "%x" specifiers and "$NAME" variables in every word, and takes a lone unquoted ';'
// as the end of a command. A word written by svc_word reads back as itself under all four rules,
// so the service runs exactly the command that was installed.
#include <cstdio>
#include <cstring>

#include "service/service.h"

int svc_name_ok(const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n > SVC_NAME_MAX || name[0] == '.' || name[0] == '-')
        return 0;
    for (const char *p = name; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
              *p == '_' || *p == '.' || *p == '-'))
            return 0;
    return 1;
}

static int plain(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("/._-+=:,@", c) != nullptr;
}

int svc_word(qix_out *out, const char *word)
{
    int quote = *word == 0;
    for (const unsigned char *p = (const unsigned char *)word; *p; p++) {
        if ((*p < 0x20 && *p != '\t') || *p == 0x7f)
            return -1;
        if (!plain((char)*p) && *p != '%' && *p != '$')
            quote = 1;
    }
    if (quote)
        qix_out_write(out, "\"", 1);
    for (const char *p = word; *p; p++) {
        switch (*p) {
        case '%': qix_out_write(out, "%%", 2); break;
        case '$': qix_out_write(out, "$$", 2); break;
        case '\\': qix_out_write(out, "\\\\", 2); break;
        case '"': qix_out_write(out, "\\\"", 2); break;
        case '\t': qix_out_write(out, "\\t", 2); break;
        default: qix_out_write(out, p, 1);
        }
    }
    if (quote)
        qix_out_write(out, "\"", 1);
    return 0;
}

int svc_unit_text(qix_out *out, const char *name, int argc, const char *const *argv, char *err,
                  size_t err_size)
{
    int failed = 0;
    if (argc < 1 || argv[0][0] != '/') {
        snprintf(err, err_size, "the program's path is not absolute");
        return -1;
    }
    qix_out line{}, post{};
    for (int i = 0; i < argc; i++) {
        if (i)
            qix_out_write(&line, " ", 1);
        if (svc_word(&line, argv[i]) != 0) {
            snprintf(err, err_size, "a word of the command holds a line break: %.200s", argv[i]);
            qix_out_free(&line);
            return -1;
        }
    }
    // After every end of the body: "PROGRAM -c CONFIG --dir DIR service ended --name NAME",
    // which restarts a failed one by the ladder (service.cpp). systemd's own Restart= stays off.
    if (argc >= 5 && strcmp(argv[1], "-c") == 0 && strcmp(argv[3], "--dir") == 0) {
        const char *words[] = {argv[0], "-c", argv[2], "--dir", argv[4], "service", "ended",
                               "--name", name};
        for (const char *w : words) {
            if (post.len)
                qix_out_write(&post, " ", 1);
            svc_word(&post, w);
        }
    }
    qix_out_printf(out,
                   "[Unit]\nDescription=%s (%s)\nWants=network-online.target\n"
                   "After=network-online.target\n\n[Service]\nType=notify\nNotifyAccess=main\n"
                   "ExecStart=%s\n%s%s%sRestart=no\nTimeoutStartSec=60\n"
                   "TimeoutStopSec=20\n\n[Install]\nWantedBy=multi-user.target\n",
                   SVC_DESCRIPTION, name, line.data ? line.data : "", post.len ? "ExecStopPost=" : "",
                   post.len ? post.data : "", post.len ? "\n" : "");
    failed = line.failed || post.failed;
    qix_out_free(&post);
    qix_out_free(&line);
    if (failed || out->failed) {
        snprintf(err, err_size, "no memory");
        return -1;
    }
    return 0;
}

int svc_unit_argv(const char *unit, char words[][1100], int max)
{
    const char *p = strstr(unit, "\nExecStart=");
    if (!p)
        return -1;
    p += strlen("\nExecStart=");
    int n = 0;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == 0 || *p == '\n')
            return n;
        if (n == max)
            return n;
        size_t len = 0;
        int quoted = *p == '"';
        if (quoted)
            p++;
        while (*p && *p != '\n' && (quoted ? *p != '"' : (*p != ' ' && *p != '\t'))) {
            char c = *p++;
            if ((c == '%' || c == '$') && *p == c) {
                p++;
            } else if (c == '\\' && quoted && *p && *p != '\n') {
                c = *p == 't' ? '\t' : *p;
                p++;
            }
            if (len + 1 < sizeof words[n])
                words[n][len++] = c;
        }
        if (quoted && *p == '"')
            p++;
        words[n++][len] = 0;
    }
}
