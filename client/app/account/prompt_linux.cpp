// Reading an answer from standard input after a prompt on standard error; for a secret the
// terminal's echo is off while it is typed.
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "plat.h"

int plat_prompt(const char *label, char *out, size_t size, int secret)
{
    fprintf(stderr, "%s: ", label);
    fflush(stderr);
    termios saved{};
    bool quiet = secret && isatty(0) && tcgetattr(0, &saved) == 0;
    if (quiet) {
        termios t = saved;
        t.c_lflag &= ~(tcflag_t)ECHO;
        tcsetattr(0, TCSAFLUSH, &t);
    }
    // One line, read a byte at a time so that nothing past it is taken from the input.
    size_t n = 0;
    bool too_long = false;
    char c;
    while (read(0, &c, 1) == 1 && c != '\n') {
        if (n + 1 < size)
            out[n++] = c;
        else
            too_long = true;
    }
    if (n > 0 && out[n - 1] == '\r')
        n--;
    out[n] = 0;
    c = 0;
    if (quiet) {
        tcsetattr(0, TCSAFLUSH, &saved);
        fputc('\n', stderr);
    }
    if (too_long) {
        qix_wipe(out, size);
        fprintf(stderr, "%s: too long (at most %zu characters)\n", label, size - 1);
        return -1;
    }
    return 0;
}
