// Digest authentication: which password file guards a request (protect_uri, global_passwords_file or the
// directory's ".htpasswd"), the challenge, the header parser, the response check with libcrypto's MD5,
// and the nonces an engine issued. Workers call in concurrently; the nonce store takes its own lock and
// the rest works on the calling worker's connection only.
#include "engine/extras/digest_auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/random.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/error_log.h"
#include "engine/extras.h"
#include "engine/options.h"
#include "engine/path_mapping.h"
#include "engine/unframed_reply.h"

// Deleting the store destroys its mutex too, so no worker may still be issuing or checking nonces.
void free_nonce_store(digest_nonce_store* store) {
    delete store;
}

// ---- Header parsing and the response check (pure) ----

bool parse_digest_header(const char* value, char* storage, size_t storage_size, digest_header* out) {
    *out = digest_header{};
    // out has been cleared already, so after a false return its fields are all null.
    if (value == nullptr || storage_size == 0 || strncasecmp(value, "Digest ", 7) != 0) return false;
    snprintf(storage, storage_size, "%s", value + 7);

    char* p = storage;
    while (*p == ' ' || *p == '\t') ++p;
    // For username="ann", qop=auth the first round cuts the name at "=", ends the value at the
    // space, drops the trailing comma and then the quotes, leaving username and ann. The second
    // round reads qop and auth up to the end of the text.
    while (*p != '\0') {
        char* name = p;
        char* equals = strchr(p, '=');
        if (equals == nullptr) break;
        p = equals;
        while (*p == '=') *p++ = '\0';
        char* val = p;
        char* space = strchr(p, ' ');
        if (space == nullptr) {
            p += strlen(p);
        } else {
            p = space;
            while (*p == ' ') *p++ = '\0';
        }
        size_t len = strlen(val);
        if (len > 0 && val[len - 1] == ',') val[--len] = '\0';
        // For "ann" in quotes, len is 5: the closing quote at index 4 becomes the terminator and
        // val moves past the opening one. The length test keeps a single quote character from
        // being treated as a pair.
        if (len >= 2 && val[0] == '"') {
            val[len - 1] = '\0';
            ++val;
        } else if (len == 0) {
            break;
        }
        // Names not listed here, such as realm, are skipped. When a name is repeated the last
        // value stands.
        if (strcmp(name, "username") == 0) {
            out->user = val;
        } else if (strcmp(name, "cnonce") == 0) {
            out->cnonce = val;
        } else if (strcmp(name, "response") == 0) {
            out->response = val;
        } else if (strcmp(name, "uri") == 0) {
            out->uri = val;
        } else if (strcmp(name, "qop") == 0) {
            out->qop = val;
        } else if (strcmp(name, "nc") == 0) {
            out->nc = val;
        } else if (strcmp(name, "nonce") == 0) {
            out->nonce = val;
        }
    }
    return true;
}

void md5_hex_joined(char* out, const char* const* texts, size_t count) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    // The separator goes before each text but the first, so "GET" and "/a" are hashed as "GET:/a".
    for (size_t i = 0; i < count && texts[i] != nullptr; ++i) {
        if (i > 0) EVP_DigestUpdate(md, ":", 1);
        EVP_DigestUpdate(md, texts[i], strlen(texts[i]));
    }
    EVP_DigestFinal_ex(md, digest, &digest_len);
    EVP_MD_CTX_free(md);
    static const char hex[] = "0123456789abcdef";
    // Each of the 16 bytes gives two digits, high half first: 0x3f becomes "3f". With the closing
    // zero that fills the 33 bytes of out.
    for (unsigned int i = 0; i < 16; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xf];
    }
    out[32] = '\0';
}

bool digest_response_matches(const char* method, const char* ha1, const char* uri, const char* nonce,
                             const char* nc, const char* cnonce, const char* qop, const char* response) {
    if (response == nullptr || strlen(response) != 32) return false;
    char ha2[33];
    const char* second[] = {method, uri};
    md5_hex_joined(ha2, second, 2);
    char expected[33];
    // HA1 comes ready made from the password file, so the server needs no plain password. The
    // order of the fields is fixed by the Digest scheme; changing it would make every correct
    // client fail.
    const char* whole[] = {ha1, nonce, nc, cnonce, qop, ha2};
    md5_hex_joined(expected, whole, 6);
    return strcasecmp(expected, response) == 0;
}

// ---- Issued nonces ----

uint64_t digest_issue_nonce(digest_nonce_store* store, int64_t now) {
    // The nonce a client is given comes from the kernel's generator, as every identifier a client sees;
    // libcrypto's generator (seeded from the same source) only where the call is missing.
    uint64_t nonce = 0;
    while (nonce == 0) {
        const ssize_t got = getrandom(&nonce, sizeof(nonce), 0);
        if (got == static_cast<ssize_t>(sizeof(nonce))) continue;
        if (got < 0 && errno == EINTR) {
            nonce = 0;
            continue;
        }
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof(nonce)) != 1) nonce = 0;
    }
    std::lock_guard<std::mutex> guard(store->lock);
    digest_nonce_entry* slot = nullptr;
    digest_nonce_entry* oldest = &store->entries[0];
    for (digest_nonce_entry& entry : store->entries) {
        if (entry.issued_at == 0 || now - entry.issued_at >= DIGEST_NONCE_LIFETIME_SECONDS) {
            slot = &entry;
            break;
        }
        if (entry.issued_at < oldest->issued_at) oldest = &entry;
    }
    if (slot == nullptr) slot = oldest;
    *slot = digest_nonce_entry{nonce, now > 0 ? now : 1, 0};
    return nonce;
}

namespace {

bool parse_decimal_u64(const char* text, uint64_t* value) {
    // strtoull would also take leading spaces and a sign, turning "-1" into the largest value, so
    // the first character has to be a digit.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    // strtoull reports overflow only through errno, which has to be cleared first to tell a new
    // error from an old one. Text after the digits, as in "12x", is refused too.
    errno = 0;
    *value = strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

bool parse_nonce_count(const char* text, uint32_t* value) {
    if (text == nullptr) return false;
    const size_t len = strlen(text);
    // Eight hexadecimal digits always fit in 32 bits. Checking every character also refuses signs,
    // spaces and an "0x" prefix, which strtoul would accept; "0000000a" gives 10.
    if (len == 0 || len > 8 || strspn(text, "0123456789abcdefABCDEF") != len) return false;
    *value = static_cast<uint32_t>(strtoul(text, nullptr, 16));
    return true;
}

}  // namespace

bool digest_accept_nonce(digest_nonce_store* store, const char* nonce_text, const char* nc_text,
                         int64_t now) {
    uint64_t nonce = 0;
    uint32_t nc = 0;
    if (!parse_decimal_u64(nonce_text, &nonce) || nonce == 0 || !parse_nonce_count(nc_text, &nc))
        return false;
    // Comparing the count and recording it happen under one lock, so two workers holding the same
    // request count cannot both be granted.
    std::lock_guard<std::mutex> guard(store->lock);
    for (digest_nonce_entry& entry : store->entries) {
        if (entry.issued_at == 0 || entry.nonce != nonce) continue;
        // A time before the issue time, as after the clock was set back, is refused like an
        // expired nonce.
        if (now < entry.issued_at || now - entry.issued_at >= DIGEST_NONCE_LIFETIME_SECONDS) return false;
        // After count 3 was accepted, 5 passes and is recorded; a later 4 or another 5 is refused.
        // A count of 0 never passes, since last_nc starts at 0.
        if (nc <= entry.last_nc) return false;
        entry.last_nc = nc;
        return true;
    }
    return false;
}

digest_nonce_store* engine_nonce_store(server_context* ctx) {
    // Several workers may need the store first at the same moment: one creates it while the others
    // wait. The context owns it.
    std::call_once(ctx->nonce_store_once, [ctx] { ctx->nonce_store.reset(new digest_nonce_store()); });
    return ctx->nonce_store.get();
}

// ---- Password files and the request ----

namespace {

// The nonce use a request has already been granted. PUT and DELETE may be checked twice in one request
// (the URI's password file, then put_delete_passwords_file); the second check must not count the same
// nonce use as a replay. Reset by the first check of every request.
struct granted_use {
    const client_connection* conn;
    // Compared as a pointer, not as text: it is the address of the remote_user copy made for the
    // request.
    const char* user_copy;
    char nonce[32];
    char nc[16];
};
// Both checks of a request run on the worker owning the connection, so one record per thread is
// enough and needs no lock.
thread_local granted_use last_granted;

bool nonce_use_allowed(client_connection* conn, const digest_header& header, bool first_check) {
    if (first_check) last_granted = granted_use{};
    if (header.nonce == nullptr || header.nc == nullptr) return false;
    // The connection, user copy, nonce and count all have to match the recorded grant. Then the
    // store is not asked again, because it would refuse the count it has just recorded.
    if (last_granted.conn == conn && last_granted.user_copy == conn->request.remote_user &&
        strcmp(last_granted.nonce, header.nonce) == 0 && strcmp(last_granted.nc, header.nc) == 0) {
        return true;
    }
    if (!digest_accept_nonce(engine_nonce_store(conn->ctx), header.nonce, header.nc, time(nullptr))) {
        return false;
    }
    last_granted.conn = conn;
    last_granted.user_copy = conn->request.remote_user;
    snprintf(last_granted.nonce, sizeof(last_granted.nonce), "%s", header.nonce);
    snprintf(last_granted.nc, sizeof(last_granted.nc), "%s", header.nc);
    return true;
}

FILE* open_default_password_file(client_connection* conn, const char* path, const rooted_file* file) {
    const char* global = option_value(conn->ctx, OPT_GLOBAL_PASSWORDS_FILE);
    // A configured global file takes the place of the per-directory files, which are then not
    // looked at.
    if (global != nullptr) {
        FILE* fp = fopen(global, "r");
        if (fp == nullptr) log_error(conn, "fopen(%s): %s", global, strerror(errno));
        return fp;
    }
    if (path[0] == '\0') return nullptr;  // the URI maps to no file, so no directory guards it
    return open_folder_password_file(path, file);
}

}  // namespace

int match_password_file(client_connection* conn, FILE* fp) {
    char storage[DIGEST_HEADER_STORAGE];
    digest_header header;
    if (!parse_digest_header(conn_get_header(conn, "Authorization"), storage, sizeof(storage), &header)) {
        return 0;
    }
    // A null remote_user marks the first check of a request, so the field has to be null again
    // before the next request on the same connection.
    const bool first_check = conn->request.remote_user == nullptr;
    if (header.user == nullptr) return 0;
    // The parsed fields point into storage on this stack frame, so the name is copied to outlive
    // the call. It is the name the client claims and stays set even when 0 is returned.
    if (first_check) conn->request.remote_user = strdup(header.user);

    const char* domain = option_value(conn->ctx, OPT_AUTHENTICATION_DOMAIN);
    char line[256];
    char user[256];
    char line_domain[256];
    char ha1[256];
    while (fgets(line, sizeof(line), fp) != nullptr) {
        // The widths of 255 leave room for the terminating zero in the 256-byte buffers. Lines
        // without all three fields are skipped.
        if (sscanf(line, "%255[^:]:%255[^:]:%255s", user, line_domain, ha1) != 3) continue;
        if (strcmp(user, header.user) != 0 || domain == nullptr || strcmp(line_domain, domain) != 0) continue;
        // The response is checked before the nonce use, because granting a use records its count:
        // a wrong response must not use up a count the real client still needs. The first line
        // with this user and domain decides, and later ones are not read.
        return digest_response_matches(conn->request.request_method, ha1, header.uri, header.nonce, header.nc,
                                       header.cnonce, header.qop, header.response) &&
                       nonce_use_allowed(conn, header, first_check)
                   ? 1
                   : 0;
    }
    return 0;
}

int check_authorization(client_connection* conn, const char* path, const rooted_file* opened) {
    FILE* fp = nullptr;
    text_span prefix, file;
    // The first entry whose prefix begins the URI ends the search, so more specific prefixes have
    // to be listed before shorter ones that also match.
    for (const char* list = option_value(conn->ctx, OPT_PROTECT_URI);
         (list = next_list_item(list, &prefix, &file)) != nullptr;) {
        if (strncmp(conn->request.uri, prefix.ptr, prefix.len) != 0) continue;
        char name[PATH_BUFFER_SIZE];
        // The file name is a span inside the option text, and fopen needs it zero-terminated.
        snprintf(name, sizeof(name), "%.*s", static_cast<int>(file.len), file.ptr);
        fp = fopen(name, "r");
        if (fp == nullptr)
            log_error(conn, "%s: cannot open %s: %s", "check_authorization", name, strerror(errno));
        break;
    }
    if (fp == nullptr) fp = open_default_password_file(conn, path, opened);
    if (fp == nullptr) return 1;
    const int authorized = match_password_file(conn, fp);
    fclose(fp);
    return authorized;
}

void send_authorization_request(client_connection* conn) {
    conn->request.status_code = 401;
    // Each challenge takes a new slot in the nonce store. The nonce is sent as decimal text, the
    // form digest_accept_nonce parses when the client returns it.
    const uint64_t nonce = digest_issue_nonce(engine_nonce_store(conn->ctx), time(nullptr));
    conn_printf(conn,
                "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", "
                "nonce=\"%" PRIu64 "\"\r\n\r\n",
                option_value(conn->ctx, OPT_AUTHENTICATION_DOMAIN), nonce);
    end_unframed_reply(conn);
}

int put_delete_authorized(client_connection* conn) {
    const char* name = option_value(conn->ctx, OPT_PUT_DELETE_PASSWORDS_FILE);
    // Without a password file PUT and DELETE are refused, the opposite of check_authorization,
    // where no applicable file lets the request go on.
    if (name == nullptr) return 0;
    FILE* fp = fopen(name, "r");
    if (fp == nullptr) return 0;
    // If check_authorization already matched this request, remote_user is set and the same nonce
    // count is accepted again from the recorded grant.
    const int authorized = match_password_file(conn, fp);
    fclose(fp);
    return authorized;
}
