// The stand-in platform's port mappings: a store per account ("mapping_create", "mapping_update",
// "mapping_delete", "mapping_list" by cursor, for the account or for an executor) that pushes
// "mappings_changed" to the links a change concerns; the id-less reports of the nodes
// ("mapping_report", "conn_report", "usage_report"); "pubconn_list" from the connection records
// received; and "quota" answered from the state the control port sets.
#include "tb_platform_internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "node/core/node.h"
#include "platform/json.h"

namespace {

// Keeps port mappings in one store keyed by id and serves them both to connected links and to test
// commands. Link messages enter through tbp_mapping_msg, which sorts them into reports, which get
// no reply, and requests, which are answered under their id. Creation from either side goes
// through tbp_mapping_create, and changes are read by read_changes into a copy, so a refused
// change leaves the store as it was. A change is stored first, and tbp_mappings_changed then tells
// the links concerned. Each update raises the mapping's revision, which is how a late report about
// older settings is recognised and ignored.
constexpr int LIST_LIMIT_MAX = 50;
constexpr int CONNS_KEPT = 10000;

std::string raw(const qix_json_doc *doc, int tok)
{
    // A negative token is how a failed key lookup arrives here, so lookups can be passed in
    // unchecked.
    if (tok < 0)
        return "";
    const qix_json_tok &t = doc->toks[tok];
    return std::string(doc->text + t.start, t.end - t.start);
}

// A missing key, an empty string and a failed read all come back as "", so callers can't tell them
// apart. The extra byte in the buffer is for the terminating NUL.
std::string text(const qix_json_doc *doc, int obj, const char *key, size_t max)
{
    std::string v(max + 1, '\0');
    int n = qix_json_get_str(doc, obj, key, v.data(), v.size());
    return n > 0 ? v.substr(0, (size_t)n) : "";
}

// A decimal id of 1 to 19 digits; 0 otherwise.
uint64_t id_of(const std::string &s)
{
    // 19 digits always fit in 64 bits, so strtoull can't overflow. "0" also yields 0, which makes
    // 0 unusable as a real id.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return strtoull(s.c_str(), nullptr, 10);
}

void answer(tbp_link *l, const char *type, const char *id, const std::string &data)
{
    if (id)
        tbp_send(l, type, id, "ok", nullptr, nullptr, data);
}

void refuse(tbp_link *l, const char *type, const char *id, const std::string &error)
{
    if (id)
        tbp_send(l, type, id, "error", error.c_str(), nullptr, "{}");
}

// Reads the changeable members of a create or update body into m; the error code or "".
std::string read_changes(const qix_json_doc *doc, int data, tbp_mapping *m)
{
    // Members absent from the body keep their present value. An error can come after earlier
    // members were already written to m, so callers pass a mapping that is not in the store yet.
    int tok;
    if ((tok = qix_json_get(doc, data, "enabled")) >= 0) {
        int v;
        if (qix_json_bool(doc, tok, &v) < 0)
            return "bad_request";
        m->enabled = v;
    }
    // Unix time in seconds, as tbp_mapping_json compares it; 0 means no expiry.
    if ((tok = qix_json_get(doc, data, "expires_at")) >= 0 &&
        qix_json_int(doc, tok, 0, INT64_MAX, &m->expires_at) < 0)
        return "bad_request";
    if ((tok = qix_json_get(doc, data, "rate_kbps")) >= 0 &&
        qix_json_int(doc, tok, 0, 2097152, &m->rate_kbps) < 0)
        return "bad_request";
    if ((tok = qix_json_get(doc, data, "allow_from")) >= 0) {
        if (doc->toks[tok].type != QIX_JSON_ARR)
            return "bad_request";
        // The given list replaces the old one as a whole, so an empty array removes all entries.
        m->allow.clear();
        for (int i = 0, it; (it = qix_json_item(doc, tok, i)) >= 0; i++) {
            char a[48];
            // Below 1 covers the empty string as well as a failed read.
            if (qix_json_str(doc, it, a, sizeof a) < 1)
                return "bad_request";
            m->allow.push_back(a);
        }
    }
    return "";
}

// Tells whether the executor named by kind and id runs m. Public mappings match just the hosted
// executor's id; node and client match local mappings alone. So "node" with "12" matches a local
// mapping whose exec_kind is "node" and exec_id "12", and no public one.
bool executes(const tb_platform *p, const tbp_mapping &m, const std::string &kind, const std::string &id)
{
    if (kind == "hosted")
        return m.kind == "public" && id == std::to_string(p->hosted_exec);
    return m.kind == "local" && m.exec_kind == kind && m.exec_id == id;
}

void on_list(tbp_link *l, const qix_json_doc *doc, int data, const char *id)
{
    tb_platform *p = l->srv->p;
    // With an executor member the list holds what that executor runs, whichever account owns it;
    // without one it holds the mappings of the link's account.
    int ex = qix_json_get(doc, data, "executor");
    std::string kind = ex >= 0 ? text(doc, ex, "kind", 15) : "", eid = ex >= 0 ? text(doc, ex, "id", 23) : "";
    if (ex < 0 && !l->account) {
        refuse(l, "mapping_list", id, "no_account");
        return;
    }
    if (ex >= 0) { // an executor asks only for itself
        bool self = (kind == "node" && l->number && eid == std::to_string(l->number)) ||
                    (kind == "client" && eid == std::to_string(l->client_id)) || kind == "hosted";
        if (!self) {
            refuse(l, "mapping_list", id, "forbidden");
            return;
        }
    }
    // The default is set beforehand because the result of the read is not checked.
    int64_t limit = 20;
    qix_json_get_int(doc, data, "limit", 1, LIST_LIMIT_MAX, &limit);
    std::string cursor = text(doc, data, "cursor", 31);
    // The cursor is the last id already given, so the page starts with the next higher one. A
    // cursor that id_of turns into 0 is refused rather than taken as a start from the beginning.
    uint64_t after = cursor.empty() ? 0 : id_of(cursor);
    if (!cursor.empty() && !after) {
        refuse(l, "mapping_list", id, "bad_request");
        return;
    }
    std::string list;
    int n = 0;
    uint64_t last = 0;
    bool more = false;
    // Paging by last id needs this walk to go in ascending id order.
    for (const auto &kv : p->mappings) {
        const tbp_mapping &m = kv.second;
        if (m.id <= after || (ex >= 0 ? !executes(p, m, kind, eid) : m.account != l->account))
            continue;
        // Checked after the filter, so more is set just when a further match exists. With matches
        // 4, 7, 9 and limit 2, the page holds 4 and 7, meeting 9 sets more, and next_cursor is
        // "7"; the next call returns 9 with complete true.
        if (n == limit) {
            more = true;
            break;
        }
        list += (n++ ? "," : "") + tbp_mapping_json(p, m);
        last = m.id;
    }
    std::string body = "{\"mappings\":[" + list + "],\"complete\":" + (more ? "false" : "true");
    if (more)
        body += ",\"next_cursor\":\"" + std::to_string(last) + "\"";
    answer(l, "mapping_list", id, body + "}");
}

// Gives null both for an unknown id and for another account's mapping, so the requester gets the
// same "not_found" for either. The pointer leads into the store and must not be used after the
// mapping is erased.
tbp_mapping *owned(tbp_link *l, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    auto it = p->mappings.find(id_of(text(doc, data, "mapping_id", 23)));
    return it == p->mappings.end() || it->second.account != l->account ? nullptr : &it->second;
}

void on_change(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id)
{
    tb_platform *p = l->srv->p;
    if (!l->account) {
        refuse(l, type, id, "no_account");
        return;
    }
    if (!strcmp(type, "mapping_create")) {
        std::string err;
        // The link's client id is passed along as the executor for a local mapping whose body
        // names none.
        uint64_t mid = tbp_mapping_create(p, l->account, doc, data, &err, l->client_id);
        if (!mid) {
            refuse(l, type, id, err);
            return;
        }
        // The answer goes out before the change notice, here and in the two branches below, so the
        // requester has its result before it hears "mappings_changed".
        answer(l, type, id, tbp_mapping_json(p, p->mappings[mid]));
        tbp_mappings_changed(p, l->account);
        return;
    }
    tbp_mapping *m = owned(l, doc, data);
    if (!m) {
        refuse(l, type, id, "not_found");
        return;
    }
    if (!strcmp(type, "mapping_delete")) {
        // m dangles from here on, so the answer carries an empty object and not the mapping.
        p->mappings.erase(m->id);
        answer(l, type, id, "{}");
        tbp_mappings_changed(p, l->account);
        return;
    }
    // Edited as a copy, since read_changes may fail halfway. Members it doesn't read, such as
    // kind, ports or executor, are left as they are even if the body holds them.
    tbp_mapping changed = *m;
    std::string err = read_changes(doc, data, &changed);
    if (!err.empty()) {
        refuse(l, type, id, err);
        return;
    }
    // The old state and error described the former settings. With the new revision, a report still
    // naming the former one no longer matches in on_report and can't bring them back.
    changed.revision++;
    changed.state.clear();
    changed.error.clear();
    *m = changed;
    answer(l, type, id, tbp_mapping_json(p, *m));
    tbp_mappings_changed(p, l->account);
}

void on_report(tbp_link *l, const char *type, const qix_json_doc *doc, int data)
{
    tb_platform *p = l->srv->p;
    // Kept as raw JSON under its type even if the mapping is unknown or the revision old;
    // tb_platform_reports reads it back. For "usage_report" nothing more is done.
    p->reports[type].push_back(raw(doc, data));
    if (!strcmp(type, "mapping_report")) {
        auto it = p->mappings.find(id_of(text(doc, data, "mapping_id", 23)));
        // The report carries its revision as text, so the comparison is on text: a mapping at
        // revision 4 ignores a report for "3".
        if (it != p->mappings.end() && std::to_string(it->second.revision) == text(doc, data, "revision", 23)) {
            it->second.state = text(doc, data, "state", 15);
            it->second.error = text(doc, data, "error", 79);
        }
    } else if (!strcmp(type, "conn_report")) {
        int arr = qix_json_get(doc, data, "conns");
        for (int i = 0, it; arr >= 0 && (it = qix_json_item(doc, arr, i)) >= 0; i++)
            if (doc->toks[it].type == QIX_JSON_OBJ)
                p->conns.push_back(raw(doc, it));
        // The oldest records are at the front and go first: with 10003 stored, the first 3 are
        // dropped.
        if (p->conns.size() > CONNS_KEPT)
            p->conns.erase(p->conns.begin(), p->conns.begin() + (long)(p->conns.size() - CONNS_KEPT));
    }
}

// The connection records of the account's public mappings, newest first, by page ("before": the
// index of the first record not yet given).
void on_pubconn(tbp_link *l, const qix_json_doc *doc, int data, const char *id)
{
    tb_platform *p = l->srv->p;
    if (!l->account) {
        refuse(l, "pubconn_list", id, "no_account");
        return;
    }
    int64_t limit = 50;
    qix_json_get_int(doc, data, "limit", 1, LIST_LIMIT_MAX, &limit);
    std::string filter = text(doc, data, "mapping_id", 23), before = text(doc, data, "before", 23);
    // Without "before" the walk starts at the newest record. Text that is no decimal id becomes 0,
    // which gives an empty page.
    int64_t from = before.empty() ? (int64_t)p->conns.size() : (int64_t)id_of(before);
    std::string list;
    int n = 0;
    // The min keeps an index beyond the store in range. With 5 records and limit 2, i starts at 4,
    // records 4 and 3 are given, and i stops at 2; "next" is then "3", and a call with that as
    // before resumes at record 2.
    int64_t i = std::min<int64_t>(from, (int64_t)p->conns.size()) - 1;
    // One token array serves all records in turn. A record that does not parse, for instance
    // because it needs more tokens than this, is skipped.
    std::vector<qix_json_tok> toks(256);
    for (; i >= 0 && n < limit; i--) {
        qix_json_doc rec;
        const std::string &r = p->conns[(size_t)i];
        if (qix_json_parse(&rec, r.data(), r.size(), toks.data(), (int)toks.size()) < 0)
            continue;
        // Ownership is looked up in the present store, so records of a deleted mapping are no
        // longer listed.
        auto it = p->mappings.find(id_of(text(&rec, 0, "mapping_id", 23)));
        if (it == p->mappings.end() || it->second.account != l->account ||
            (!filter.empty() && text(&rec, 0, "mapping_id", 23) != filter))
            continue;
        list += (n++ ? "," : "") + r;
    }
    std::string body = "{\"conns\":[" + list + "]";
    // Says that older records remain unexamined, not that one of them matches, so the following
    // page may be empty.
    if (i >= 0)
        body += ",\"next\":\"" + std::to_string(i + 1) + "\"";
    answer(l, "pubconn_list", id, body + "}");
}

void on_quota(tbp_link *l, const qix_json_doc *doc, int data, const char *id)
{
    tb_platform *p = l->srv->p;
    if (!l->account) {
        refuse(l, "quota", id, "no_account");
        return;
    }
    int64_t want = 0;
    qix_json_get_int(doc, data, "want", 0, INT64_MAX, &want);
    // Indexing creates a default entry for an account whose quota was never set.
    const tbp_quota &q = p->quotas[l->account];
    // A state other than "ok" grants nothing, and a negative q.granted means no cap. With want
    // 250, a cap of 100 grants 100 and a cap of -1 grants 250.
    int64_t granted = q.state != "ok" ? 0 : q.granted < 0 ? want : std::min(q.granted, want);
    answer(l, "quota", id,
           "{\"granted\":" + std::to_string(granted) + ",\"state\":\"" + q.state +
               "\",\"level\":" + std::to_string(q.level) + ",\"slow_kbps\":128}");
}

} // namespace

// Checks the body, fills in the executor and stores the mapping; returns its id, or 0 with a code
// in *err. It does not notify links, which is left to the caller. *err should arrive empty, since
// a code already in it would survive the "bad_request" fallback.
uint64_t tbp_mapping_create(tb_platform *p, uint64_t account, const qix_json_doc *doc, int data,
                            std::string *err, uint64_t client)
{
    tbp_mapping m;
    m.account = account;
    m.device = qix_number_parse(text(doc, data, "device_id", 23).c_str());
    auto dev = p->devices.find(m.device);
    auto owner = p->owners.find(m.device);
    if (!m.device || dev == p->devices.end()) {
        *err = "unknown_device";
        return 0;
    }
    // A device that exists but has no owner is refused just like one owned by another account.
    if (owner == p->owners.end() || owner->second != account) {
        *err = "forbidden";
        return 0;
    }
    int64_t lport = 0, tport = 0;
    bool pub = qix_json_eq(doc, qix_json_get(doc, data, "kind"), "public");
    // Anything but "public", a missing kind included, makes a local mapping.
    m.kind = pub ? "public" : "local";
    m.target_host = text(doc, data, "target_host", 255);
    m.scheme = text(doc, data, "scheme", 7);
    // Read only when present, so that the default of tbp_mapping stays otherwise; a host given as
    // "" is refused below.
    if (qix_json_get(doc, data, "listen_host") >= 0)
        m.listen_host = text(doc, data, "listen_host", 63);
    // read_changes stands last and leaves its own code in *err. If an earlier condition fails it
    // is not run, and the code is filled in below. An absent listen_port is allowed here and
    // leaves lport at 0, but one that is present must be valid.
    if (m.target_host.empty() || m.listen_host.empty() ||
        qix_json_get_int(doc, data, "target_port", 1, 65535, &tport) < 0 ||
        (qix_json_get(doc, data, "listen_port") >= 0 &&
         qix_json_get_int(doc, data, "listen_port", 1, 65535, &lport) < 0) ||
        !(*err = read_changes(doc, data, &m)).empty()) {
        if (err->empty())
            *err = "bad_request";
        return 0;
    }
    m.target_port = (int)tport;
    // Taken before the executor is checked, because the default public port is derived from it;
    // the refusal below hands it back.
    m.id = p->next_mapping++;
    if (pub) {
        // Replaces whatever listen_host the body gave.
        m.listen_host = "0.0.0.0";
        // Without a requested port, the id picks one from 40000 to 59999: id 20005 gives 40005.
        // Ids 20000 apart get the same port.
        m.listen_port = lport ? (int)lport : 40000 + (int)(m.id % 20000);
        m.exec_kind = "hosted";
        m.exec_id = std::to_string(p->hosted_exec);
    } else {
        int ex = qix_json_get(doc, data, "executor");
        // A named executor wins over the asking client. With neither, the kind stays empty and the
        // check below refuses the mapping.
        m.exec_kind = ex >= 0 ? text(doc, ex, "kind", 15) : client ? "client" : "";
        m.exec_id = ex >= 0 ? text(doc, ex, "id", 23) : client ? std::to_string(client) : "";
        // Unlike a public mapping, a local one has no default port and must name its listen_port.
        if (!lport || (m.exec_kind != "node" && m.exec_kind != "client") || m.exec_id.empty() ||
            m.exec_id.find_first_not_of("0123456789") != std::string::npos) {
            *err = "bad_request";
            p->next_mapping--;
            return 0;
        }
        m.listen_port = (int)lport;
    }
    p->mappings[m.id] = m;
    return m.id;
}

// Builds the JSON form used in answers, lists and the control port's output. Ids and the revision
// are written as strings, ports as numbers. If the writer reports a failure at the end, the result
// is "{}".
std::string tbp_mapping_json(const tb_platform *p, const tbp_mapping &m)
{
    std::string buf(4096, '\0');
    qix_jw w;
    qix_jw_init(&w, buf.data(), buf.size());
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "mapping_id", std::to_string(m.id).c_str());
    qix_jw_kstr(&w, "revision", std::to_string(m.revision).c_str());
    qix_jw_kstr(&w, "device_id", std::to_string(m.device).c_str());
    qix_jw_kstr(&w, "kind", m.kind.c_str());
    qix_jw_kstr(&w, "listen_host", m.listen_host.c_str());
    qix_jw_kint(&w, "listen_port", m.listen_port);
    qix_jw_kstr(&w, "target_host", m.target_host.c_str());
    qix_jw_kint(&w, "target_port", m.target_port);
    qix_jw_kbool(&w, "enabled", m.enabled);
    // The key is followed by a nested object, and each qix_jw_end closes the innermost open one,
    // so the calls must stay paired.
    qix_jw_key(&w, "executor");
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "kind", m.exec_kind.c_str());
    qix_jw_kstr(&w, "id", m.exec_id.c_str());
    qix_jw_end(&w);
    qix_jw_key(&w, "status");
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "state", m.state.c_str());
    if (!m.error.empty())
        qix_jw_kstr(&w, "error", m.error.c_str());
    qix_jw_end(&w);
    if (m.kind == "public") {
        qix_jw_key(&w, "allow_from");
        qix_jw_arr(&w);
        for (const std::string &a : m.allow)
            qix_jw_str(&w, a.c_str());
        qix_jw_end(&w);
        qix_jw_kstr(&w, "public_addr", ("127.0.0.1:" + std::to_string(m.listen_port)).c_str());
        if (!m.scheme.empty())
            qix_jw_kstr(&w, "scheme", m.scheme.c_str());
        qix_jw_kint(&w, "rate_kbps", m.rate_kbps);
    }
    if (m.expires_at) {
        qix_jw_kint(&w, "expires_at", m.expires_at);
        // Worked out at each call, not stored, and true from the very second of expires_at on.
        qix_jw_kbool(&w, "expired", qix_unix_ms() / 1000 >= m.expires_at);
    }
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    (void)p;
    return n < 0 ? "{}" : buf.substr(0, (size_t)n);
}

// Notifies logged-in links of the account itself, and nodes or clients of any other account that
// execute one of its mappings. A node numbered 12 hears of it if a mapping of the account has
// exec_kind "node" and exec_id "12". The message carries no details of the change.
void tbp_mappings_changed(tb_platform *p, uint64_t account)
{
    for (tbp_link *l : p->links) {
        if (!l->logged_in)
            continue;
        bool concerned = l->account == account;
        for (const auto &kv : p->mappings)
            concerned = concerned || (kv.second.account == account &&
                                      ((kv.second.exec_kind == "node" && kv.second.exec_id == std::to_string(l->number)) ||
                                       (kv.second.exec_kind == "client" && kv.second.exec_id == std::to_string(l->client_id))));
        if (concerned)
            tbp_send(l, "mappings_changed", nullptr, nullptr, nullptr, nullptr, "{}");
    }
}

// Returns 1 when the message was dealt with here, even by refusing it, and 0 when the type is not
// one handled here or a request lacks its id.
int tbp_mapping_msg(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id)
{
    if (!strcmp(type, "mapping_report") || !strcmp(type, "conn_report") || !strcmp(type, "usage_report")) {
        if (!id)
            on_report(l, type, doc, data);
        else
            refuse(l, type, id, "bad_request"); // reports carry no id
        return 1;
    }
    if (!id)
        return 0;
    bool ours = !strcmp(type, "mapping_list") || !strcmp(type, "mapping_create") || !strcmp(type, "mapping_update") ||
                !strcmp(type, "mapping_delete") || !strcmp(type, "pubconn_list") || !strcmp(type, "quota");
    // Asked only for the types served here, so other types reach the final return 0 without
    // passing through it. When it returns true, the request is not carried out.
    if (ours && tbp_request_seen(l, doc, data, type, id))
        return 1;
    if (!strcmp(type, "mapping_list"))
        on_list(l, doc, data, id);
    else if (!strcmp(type, "mapping_create") || !strcmp(type, "mapping_update") || !strcmp(type, "mapping_delete"))
        on_change(l, type, doc, data, id);
    else if (!strcmp(type, "pubconn_list"))
        on_pubconn(l, doc, data, id);
    else if (!strcmp(type, "quota"))
        on_quota(l, doc, data, id);
    else
        return 0;
    return 1;
}

// ---- what tests and the control port set and read ----------------------------------------

void tb_platform_set_owner(tb_platform *p, uint64_t device, uint64_t account)
{
    if (account)
        p->owners[device] = account;
    else
        p->owners.erase(device); // as its owner's unbinding leaves it
}

// 0 stands for no owner; find is used so that asking adds no entry.
uint64_t tb_platform_owner(const tb_platform *p, uint64_t device)
{
    auto it = p->owners.find(device);
    return it == p->owners.end() ? 0 : it->second;
}

// A negative granted lifts the cap, and any state but "ok" makes on_quota grant 0. Links are not
// told from here; the "quota" command does that itself.
void tb_platform_set_quota(tb_platform *p, uint64_t account, const std::string &state, int64_t granted,
                           int64_t level)
{
    tbp_quota &q = p->quotas[account];
    q.state = state;
    q.granted = granted;
    q.level = level;
}

uint64_t tb_platform_add_mapping(tb_platform *p, uint64_t account, const std::string &json, std::string *err)
{
    std::vector<qix_json_tok> toks(512);
    qix_json_doc doc;
    // The root must be an object, because its token 0 is passed on as the body whose keys are
    // looked up.
    if (qix_json_parse(&doc, json.data(), json.size(), toks.data(), (int)toks.size()) < 0 ||
        doc.toks[0].type != QIX_JSON_OBJ) {
        *err = "bad_request";
        return 0;
    }
    // Client 0 means there is no asking client to fall back on, so a local mapping must name its
    // executor in the JSON.
    uint64_t id = tbp_mapping_create(p, account, &doc, 0, err, 0);
    if (id)
        tbp_mappings_changed(p, account);
    return id;
}

std::vector<std::string> tb_platform_reports(const tb_platform *p, const std::string &type)
{
    auto it = p->reports.find(type);
    return it == p->reports.end() ? std::vector<std::string>() : it->second;
}

// "" means no such mapping, which the "show_mapping" command relies on.
std::string tb_platform_mapping(const tb_platform *p, uint64_t id)
{
    auto it = p->mappings.find(id);
    return it == p->mappings.end() ? "" : tbp_mapping_json(p, it->second);
}

void tb_platform_mappings_changed(tb_platform *p, uint64_t account) { tbp_mappings_changed(p, account); }

// Runs one control command and appends its output to *out. Returns 0 after adding "ok", -1 when
// the command is refused, and 1 when it is none of these or has too few arguments for the branches
// that count them. args must hold at least the command name.
int tbp_store_command(tb_platform *p, const std::vector<std::string> &args, const std::string &rest,
                      std::string *out)
{
    const std::string &cmd = args[0];
    // Text that doesn't start with a number becomes 0, so "owner" with such an account removes the
    // owner.
    auto number = [](const std::string &s) { return strtoull(s.c_str(), nullptr, 10); };
    if (cmd == "owner" && args.size() >= 3) {
        tb_platform_set_owner(p, number(args[1]), number(args[2]));
    } else if (cmd == "quota" && args.size() >= 3) {
        // Leaving out the amount means -1, no cap.
        tb_platform_set_quota(p, number(args[1]), args[2], rest.empty() ? -1 : strtoll(rest.c_str(), nullptr, 10));
        tbp_quota &q = p->quotas[number(args[1])];
        for (tbp_link *l : p->links) // the account's nodes hear of it, as from a real platform
            if (l->logged_in && l->account == number(args[1]))
                tbp_send(l, "quota", nullptr, nullptr, nullptr, nullptr, "{\"state\":\"" + q.state + "\"}");
    } else if (cmd == "mapping" && args.size() >= 3) {
        // Puts JSON containing spaces together again: args[2] of {"enabled": and rest of true}
        // become {"enabled": true}.
        std::string err, json = args[2] + (rest.empty() ? "" : " " + rest);
        uint64_t id = tb_platform_add_mapping(p, number(args[1]), json, &err);
        if (!id) {
            *out += "refused: " + err + "\n";
            return -1;
        }
        *out += std::to_string(id) + "\n";
    } else if (cmd == "mapping_set" && args.size() >= 3) {
        // A change made elsewhere (the web, another client): the platform's own checks only.
        auto it = p->mappings.find(number(args[1]));
        std::string json = args[2] + (rest.empty() ? "" : " " + rest);
        std::vector<qix_json_tok> toks(512);
        qix_json_doc doc;
        if (it == p->mappings.end() || qix_json_parse(&doc, json.data(), json.size(), toks.data(), (int)toks.size()) < 0 ||
            doc.toks[0].type != QIX_JSON_OBJ) {
            *out += "refused: bad_request\n";
            return -1;
        }
        // Same steps as an update over a link: edit a copy, raise the revision, drop the old
        // status, store, then notify.
        tbp_mapping changed = it->second;
        std::string err = read_changes(&doc, 0, &changed);
        if (!err.empty()) {
            *out += "refused: " + err + "\n";
            return -1;
        }
        changed.revision++;
        changed.state.clear();
        changed.error.clear();
        it->second = changed;
        tbp_mappings_changed(p, changed.account);
    } else if (cmd == "mapping_next" && args.size() == 2) { // the id of the next mapping made
        // 0 is refused because tbp_mapping_create returns it for failure.
        if (!number(args[1]))
            return -1;
        p->next_mapping = number(args[1]);
    } else if (cmd == "mapping_del") {
        auto it = p->mappings.find(number(args[1]));
        if (it == p->mappings.end()) {
            *out += "no mapping " + args[1] + "\n";
            return -1;
        }
        // Read before the erase, which invalidates it; the notice afterwards still needs the
        // account.
        uint64_t account = it->second.account;
        p->mappings.erase(it);
        tbp_mappings_changed(p, account);
    } else if (cmd == "show_mapping") {
        std::string m = tb_platform_mapping(p, number(args[1]));
        if (m.empty())
            return -1;
        *out += m + "\n";
    } else if (cmd == "reports") {
        for (const std::string &r : tb_platform_reports(p, args[1]))
            *out += r + "\n";
    } else {
        // Returns ahead of the "ok" line, leaving *out untouched for the caller.
        return 1;
    }
    *out += "ok\n";
    return 0;
}
