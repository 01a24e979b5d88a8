// The state files of older installations, local.conf (settings and saved peers) and known
// (device keys), converted once into local.json. The old files are renamed with ".old" only
// after local.json is written, so a failed write loses nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "engine/core/local.h"
#include "platform/text.h"

// Reads the two older text formats into a qix_local in memory and, as a separate step, renames the
// source files. local_convert_old hands each file it can open to its reader. Both readers take
// lines through next_line and pass over those they cannot use, so one bad line does not stop the
// conversion. Both reach devices by key through qix_local_dev, creating what is missing. Saving is
// left to the caller, between local_convert_old and local_old_retire.
static bool next_line(FILE *f, char *buf, size_t cap);

namespace {

constexpr size_t OLD_LINE_MAX = 1199;
constexpr int PEER_WORDS_MAX = 64;

std::string trim(const std::string &s, const char *lead, const char *tail)
{
    size_t a = s.find_first_not_of(lead);
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(tail);
    // Catches a text of line-end characters only, which passes the first test when lead lacks
    // them: "\r\n" gives a = 0 and b = npos.
    return b == std::string::npos || b < a ? "" : s.substr(a, b - a + 1);
}

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> out;
    size_t at = 0;
    // Words past the limit are dropped without an error.
    while (out.size() < PEER_WORDS_MAX) {
        at = s.find_first_not_of(" \t", at);
        if (at == std::string::npos)
            break;
        size_t end = s.find_first_of(" \t", at);
        out.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? s.size() : end;
    }
    return out;
}

void peer_line(qix_local *l, const std::string &value)
{
    std::vector<std::string> w = words(value);
    if (w.empty())
        return;
    local_device *d = qix_local_dev(l, w[0].c_str(), 1);
    if (!d)
        return;
    d->save = 1;
    // Options are read in pairs after the key, and an unknown option still uses up its value. A
    // last option without a value is ignored: with 4 words, i = 1 is handled and i = 3 stops the
    // loop.
    for (size_t i = 1; i + 1 < w.size(); i += 2) {
        const std::string &opt = w[i], &arg = w[i + 1];
        if (opt == "--psk-file")
            snprintf(d->psk_file, sizeof d->psk_file, "%s", arg.c_str());
        else if (opt == "--psk")
            snprintf(d->psk, sizeof d->psk, "%s", arg.c_str());
        else if (opt == "--name" && qix_name_valid(arg.c_str()))
            snprintf(d->name, sizeof d->name, "%s", arg.c_str());
    }
}

} // namespace

void local_old_conf_read(qix_local *l, FILE *f)
{
    // Room for OLD_LINE_MAX bytes, the newline and the terminating null.
    char buf[OLD_LINE_MAX + 2];
    while (next_line(f, buf, sizeof buf)) {
        std::string line = buf;
        // A '#' cuts the line even inside a value; without one, find gives npos and substr keeps
        // the whole line.
        line = line.substr(0, line.find('#'));
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq), " \t", " \t\r\n");
        std::string value = trim(line.substr(eq + 1), " \t", " \t\r\n");
        if (key == "peer")
            peer_line(l, value);
        else if (!key.empty())
            qix_conf_set(&l->settings, key.c_str(), value.c_str());
    }
}

void local_old_known_read(qix_local *l, FILE *f)
{
    char buf[OLD_LINE_MAX + 2];
    while (next_line(f, buf, sizeof buf)) {
        const char *cur = buf;
        char key[QIX_NAME_MAX + 1], pub_text[QIX_NICK_MAX + 1];
        if (qix_text_word(&cur, key, sizeof key) < 0 || qix_text_word(&cur, pub_text, sizeof pub_text) < 0)
            continue;
        uint8_t pub[33];
        if (qix_b64url_decode(pub_text, strlen(pub_text), pub, sizeof pub) != 32)
            continue;
        // A key without a peer line still makes an entry, but save is not set for it here.
        local_device *d = qix_local_dev(l, key, 1);
        if (d) {
            memcpy(d->pub, pub, 32);
            d->has_key = 1;
        }
    }
}

// One line of at most OLD_LINE_MAX bytes into buf; a longer line is read to its end and skipped.
static bool next_line(FILE *f, char *buf, size_t cap)
{
    while (fgets(buf, (int)cap, f)) {
        size_t n = strlen(buf);
        // A full buffer without a newline means the line goes on. Its rest must be read away, or
        // it would come back as a line of its own.
        if (n < cap - 1 || buf[n - 1] == '\n')
            return true;
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    return false;
}

int local_convert_old(qix_local *l, const char *data_dir)
{
    std::string dir = data_dir;
    bool any = false;
    if (FILE *f = fopen((dir + "/local.conf").c_str(), "r")) {
        local_old_conf_read(l, f);
        fclose(f);
        any = true;
    }
    if (FILE *f = fopen((dir + "/known").c_str(), "r")) {
        local_old_known_read(l, f);
        fclose(f);
        any = true;
    }
    return any ? 1 : 0;
}

void local_old_retire(const char *data_dir)
{
    for (const char *name : {"local.conf", "known"}) {
        std::string from = std::string(data_dir) + "/" + name;
        // Either file may be absent; rename then fails and the loop goes on.
        rename(from.c_str(), (from + ".old").c_str());
    }
}
