// TLS for the engine: loads libssl and libcrypto by name at start-up, makes the server context from
// ssl_certificate (certificate and key in one PEM file) and ssl_chain_file, runs the handshake of each
// connection on a TLS port and gives its byte stream the TLS operations, which every read and write of
// the connection goes through from then on. OpenSSL 3 locks for itself; our only shared state is the
// entry point table, written once under table_lock.
#include "engine/extras/tls.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include "engine/connection_io.h"
#include "engine/error_log.h"
#include "engine/extras.h"
#include "engine/options.h"

namespace {

// The entry points we call, resolved by name; the types come from the OpenSSL headers only.
struct ssl_functions {
    decltype(&OPENSSL_init_ssl) init_ssl;
    decltype(&TLS_server_method) server_method;
    decltype(&TLS_client_method) client_method;
    decltype(&SSL_CTX_new) ctx_new;
    decltype(&SSL_CTX_free) ctx_free;
    decltype(&SSL_CTX_use_certificate_file) use_certificate_file;
    decltype(&SSL_CTX_use_PrivateKey_file) use_private_key_file;
    decltype(&SSL_CTX_use_certificate_chain_file) use_chain_file;
    decltype(&SSL_CTX_set_verify) set_verify;
    decltype(&SSL_CTX_set_default_verify_paths) set_default_verify_paths;
    decltype(&SSL_new) ssl_new;
    decltype(&SSL_free) ssl_free;
    decltype(&SSL_set_fd) set_fd;
    decltype(&SSL_accept) accept;
    decltype(&SSL_connect) connect;
    decltype(&SSL_read) read;
    decltype(&SSL_write) write;
    decltype(&SSL_get_error) get_error;
    decltype(&SSL_pending) pending;
    decltype(&SSL_shutdown) shutdown;
    decltype(&SSL_set1_host) set1_host;
    decltype(&SSL_ctrl) ctrl;
    decltype(&SSL_get_fd) get_fd;
    decltype(&SSL_set_ex_data) set_ex_data;
    decltype(&SSL_get_ex_data) get_ex_data;
};

struct crypto_functions {
    decltype(&ERR_get_error) get_error;
    decltype(&ERR_error_string_n) error_string_n;
    decltype(&ERR_peek_error) peek_error;
};

struct named_entry {
    const char* name;
    void** slot;
};

std::mutex table_lock;
ssl_functions ssl_fn;
crypto_functions crypto_fn;
std::atomic<bool> tables_loaded{false};

const char* const ssl_library = "libssl.so.3";
const char* const crypto_library = "libcrypto.so.3";

template <typename T>
void** slot_of(T& member) {
    return reinterpret_cast<void**>(&member);
}

bool load_dll(server_context* ctx, const char* library, const named_entry* table, size_t count) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        log_error(logging_connection(ctx), "%s: cannot load %s", "load_dll", library);
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        void* address = dlsym(handle, table[i].name);
        if (address == nullptr) {
            log_error(logging_connection(ctx), "%s: %s: cannot find %s", "load_dll", library, table[i].name);
            dlclose(handle);
            return false;
        }
        *table[i].slot = address;
    }
    // Kept loaded for the life of the process: streams of other engines may still use it.
    return true;
}

bool load_tables(server_context* ctx) {
    std::lock_guard<std::mutex> guard(table_lock);
    if (tables_loaded) return true;
    ssl_functions s{};
    crypto_functions c{};
    const named_entry ssl_table[] = {
        {"OPENSSL_init_ssl", slot_of(s.init_ssl)},
        {"TLS_server_method", slot_of(s.server_method)},
        {"TLS_client_method", slot_of(s.client_method)},
        {"SSL_CTX_new", slot_of(s.ctx_new)},
        {"SSL_CTX_free", slot_of(s.ctx_free)},
        {"SSL_CTX_use_certificate_file", slot_of(s.use_certificate_file)},
        {"SSL_CTX_use_PrivateKey_file", slot_of(s.use_private_key_file)},
        {"SSL_CTX_use_certificate_chain_file", slot_of(s.use_chain_file)},
        {"SSL_CTX_set_verify", slot_of(s.set_verify)},
        {"SSL_CTX_set_default_verify_paths", slot_of(s.set_default_verify_paths)},
        {"SSL_new", slot_of(s.ssl_new)},
        {"SSL_free", slot_of(s.ssl_free)},
        {"SSL_set_fd", slot_of(s.set_fd)},
        {"SSL_accept", slot_of(s.accept)},
        {"SSL_connect", slot_of(s.connect)},
        {"SSL_read", slot_of(s.read)},
        {"SSL_write", slot_of(s.write)},
        {"SSL_get_error", slot_of(s.get_error)},
        {"SSL_pending", slot_of(s.pending)},
        {"SSL_shutdown", slot_of(s.shutdown)},
        {"SSL_set1_host", slot_of(s.set1_host)},
        {"SSL_ctrl", slot_of(s.ctrl)},
        {"SSL_get_fd", slot_of(s.get_fd)},
        {"SSL_set_ex_data", slot_of(s.set_ex_data)},
        {"SSL_get_ex_data", slot_of(s.get_ex_data)},
    };
    const named_entry crypto_table[] = {
        {"ERR_get_error", slot_of(c.get_error)},
        {"ERR_error_string_n", slot_of(c.error_string_n)},
        {"ERR_peek_error", slot_of(c.peek_error)},
    };
    if (!load_dll(ctx, ssl_library, ssl_table, sizeof(ssl_table) / sizeof(ssl_table[0])) ||
        !load_dll(ctx, crypto_library, crypto_table, sizeof(crypto_table) / sizeof(crypto_table[0]))) {
        return false;
    }
    s.init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ssl_fn = s;
    crypto_fn = c;
    tables_loaded = true;
    return true;
}

// The text of the calling thread's oldest queued TLS error, or "" when there is none.
const char* last_tls_error(char* buf, size_t size) {
    buf[0] = '\0';
    const unsigned long code = crypto_fn.get_error();
    if (code != 0) crypto_fn.error_string_n(code, buf, size);
    return buf;
}

void clear_tls_errors() {
    while (crypto_fn.get_error() != 0) {
    }
}

// A stream reads and writes its own duplicate of the socket and closes it when freed: the connection's
// descriptor may be closed (and its number reused) before the stream is freed, and the close message
// must never go to whatever file then has that number. A write may take a record at a time, and a retry
// may come from a buffer that has moved since (its first bytes the same): a loop's writer queues more
// behind what waits, and a worker's writes on, from where the last one stopped.
SSL* new_stream(SSL_CTX* ssl_ctx, int sock, server_context* ctx) {
    if (sock < 0) return nullptr;
    const int own = fcntl(sock, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    SSL* ssl = ssl_fn.ssl_new(ssl_ctx);
    if (ssl == nullptr || ssl_fn.set_fd(ssl, own) != 1) {
        if (ssl != nullptr) ssl_fn.ssl_free(ssl);
        close(own);
        return nullptr;
    }
    ssl_fn.set_ex_data(ssl, 0, ctx);
    ssl_fn.ctrl(ssl, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                nullptr);
    return ssl;
}

// Runs the server or client handshake on the stream's socket, made non-blocking, waiting in short slices
// so that a client that never completes it cannot keep a worker past server_stop. true when it
// succeeded. The socket stays non-blocking: every read of the stream comes back at once, and whoever
// needs to wait does so on the descriptor (a worker in slices that watch the engine's stop, a loop in
// its dispatcher).
bool run_handshake(SSL* ssl, bool as_server) {
    const int fd = ssl_fn.get_fd(ssl);
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    const server_context* ctx = static_cast<const server_context*>(ssl_fn.get_ex_data(ssl, 0));
    bool done = false;
    for (;;) {
        const int rc = as_server ? ssl_fn.accept(ssl) : ssl_fn.connect(ssl);
        if (rc == 1) {
            done = true;
            break;
        }
        const int reason = ssl_fn.get_error(ssl, rc);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) break;
        if (ctx != nullptr && ctx->stop_flag.load() != STOP_RUNNING) break;
        pollfd pfd{fd, static_cast<short>(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (poll(&pfd, 1, 100) < 0 && errno != EINTR) break;
    }
    return done;
}

// A peer that has gone away makes a TLS write raise SIGPIPE, which would end the whole process: the
// signal is held back on this thread for the duration and discarded. Reads need it as much as writes:
// the library answers some records itself (an alert for a record it cannot use, for instance), and that
// answer goes to the socket from within the read.
class sigpipe_blocked {
  public:
    sigpipe_blocked() {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
    }
    // errno is kept: callers tell "nothing yet" (EAGAIN) from a failure by it after the read or write,
    // and the discarding wait sets it to EAGAIN whenever no signal was pending.
    ~sigpipe_blocked() {
        if (sigismember(&previous_, SIGPIPE)) return;
        const int saved_errno = errno;
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_only_, nullptr, &no_wait) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        errno = saved_errno;
    }
    sigpipe_blocked(const sigpipe_blocked&) = delete;
    sigpipe_blocked& operator=(const sigpipe_blocked&) = delete;

  private:
    sigset_t pipe_only_;
    sigset_t previous_;
};

}  // namespace

int set_ssl_option(server_context* ctx) {
    const char* certificate = option_value(ctx, OPT_SSL_CERTIFICATE);
    if (certificate == nullptr) return 1;
    if (!load_tables(ctx)) return 0;

    char error[256];
    clear_tls_errors();
    SSL_CTX* ssl_ctx = ssl_fn.ctx_new(ssl_fn.server_method());
    if (ssl_ctx == nullptr) {
        log_error(logging_connection(ctx), "SSL_CTX_new error: %s", last_tls_error(error, sizeof(error)));
        return 1;
    }
    // Owned by the context from here on, so a failed start frees it with the context.
    ctx->ssl_ctx = reinterpret_cast<ssl_ctx_st*>(ssl_ctx);
    if (ctx->request_handler != nullptr) {
        ctx->request_handler(EVENT_TLS_SETUP, reinterpret_cast<client_connection*>(ssl_ctx), nullptr);
    }
    if (ssl_fn.use_certificate_file(ssl_ctx, certificate, SSL_FILETYPE_PEM) != 1 ||
        ssl_fn.use_private_key_file(ssl_ctx, certificate, SSL_FILETYPE_PEM) != 1) {
        log_error(logging_connection(ctx), "%s: cannot open %s: %s", "set_ssl_option", certificate,
                  last_tls_error(error, sizeof(error)));
        return 0;
    }
    const char* chain = option_value(ctx, OPT_SSL_CHAIN_FILE);
    if (chain != nullptr && ssl_fn.use_chain_file(ssl_ctx, chain) != 1) {
        log_error(logging_connection(ctx), "%s: cannot open %s: %s", "set_ssl_option", chain,
                  last_tls_error(error, sizeof(error)));
        return 0;
    }
    return 1;
}

void free_ssl_context(ssl_ctx_st* ssl_ctx) {
    if (ssl_ctx != nullptr && tables_loaded) ssl_fn.ctx_free(reinterpret_cast<SSL_CTX*>(ssl_ctx));
}

namespace {

// Sends the close message, frees the stream and closes its own descriptor.
void free_tls_stream(SSL* ssl) {
    const int own = ssl_fn.get_fd(ssl);
    {
        sigpipe_blocked guard;
        ssl_fn.shutdown(ssl);
    }
    clear_tls_errors();
    ssl_fn.ssl_free(ssl);
    if (own >= 0) close(own);
}

// What a stream read or write that returned n amounts to, in the byte stream's terms: n bytes,
// STREAM_WAIT when the socket would block (either way round: a read may need to write and a write to
// read), STREAM_END at the peer's end (the TLS close message, or its socket's end without one),
// STREAM_FAILED for a broken stream. Called with errno cleared first.
int64_t stream_result(SSL* ssl, int n) {
    if (n > 0) return n;
    const int reason = ssl_fn.get_error(ssl, n);
    const int cause = errno;
    const unsigned long queued = reason == SSL_ERROR_SSL ? crypto_fn.peek_error() : 0;
    clear_tls_errors();
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return STREAM_WAIT;
    if (reason == SSL_ERROR_SYSCALL && (cause == EAGAIN || cause == EWOULDBLOCK || cause == EINTR)) {
        return STREAM_WAIT;
    }
    // A peer that closes its socket without the close message has still ended the stream.
    if (reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && cause == 0) ||
        (queued != 0 && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        return STREAM_END;
    }
    return STREAM_FAILED;
}

int64_t tls_receive(byte_stream* stream, void* destination, size_t length) {
    SSL* ssl = reinterpret_cast<SSL*>(stream->tls);
    sigpipe_blocked guard;
    errno = 0;
    return stream_result(ssl,
                         ssl_fn.read(ssl, destination, static_cast<int>(std::min<size_t>(length, INT_MAX))));
}

int64_t tls_send(byte_stream* stream, const void* data, size_t length) {
    SSL* ssl = reinterpret_cast<SSL*>(stream->tls);
    sigpipe_blocked guard;
    errno = 0;
    return stream_result(ssl, ssl_fn.write(ssl, data, static_cast<int>(std::min<size_t>(length, INT_MAX))));
}

int tls_pending(const byte_stream* stream) {
    return ssl_fn.pending(reinterpret_cast<SSL*>(stream->tls));
}

void tls_release(byte_stream* stream) {
    if (stream->tls != nullptr) free_tls_stream(reinterpret_cast<SSL*>(stream->tls));
    stream->tls = nullptr;
}

const byte_stream_ops tls_ops = {tls_receive, tls_send, tls_pending, tls_release};

// The stream's operations become TLS over ssl: freed with the stream from now on.
void use_tls(byte_stream* stream, SSL* ssl) {
    stream->tls = reinterpret_cast<ssl_st*>(ssl);
    stream->ops = &tls_ops;
}

}  // namespace

int attach_tls(client_connection* conn) {
    if (conn->ctx == nullptr || conn->ctx->ssl_ctx == nullptr || !tables_loaded) return 0;
    SSL* ssl = new_stream(reinterpret_cast<SSL_CTX*>(conn->ctx->ssl_ctx), connection_socket(conn), conn->ctx);
    if (ssl == nullptr) return 0;
    use_tls(&conn->stream, ssl);  // freed with the stream, also after a failed handshake
    sigpipe_blocked guard;
    clear_tls_errors();
    const bool accepted = run_handshake(ssl, true);
    clear_tls_errors();
    return accepted ? 1 : 0;
}

bool tls_connect_stream(client_connection* conn, byte_stream* stream, const char* host) {
    if (!tables_loaded) return false;
    char error[256];
    clear_tls_errors();
    // A context of its own: the server context cannot make client streams. The stream holds a
    // reference, so dropping ours here frees the context with the stream.
    SSL_CTX* client_ctx = ssl_fn.ctx_new(ssl_fn.client_method());
    if (client_ctx == nullptr) {
        log_error(conn, "SSL_CTX_new error: %s", last_tls_error(error, sizeof(error)));
        return false;
    }
    ssl_fn.set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
    ssl_fn.set_default_verify_paths(client_ctx);
    SSL* ssl = new_stream(client_ctx, stream->fd, conn->ctx);
    ssl_fn.ctx_free(client_ctx);
    if (ssl == nullptr) return false;
    in_addr ignored;
    if (inet_pton(AF_INET, host, &ignored) != 1) {
        ssl_fn.ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host));
    }
    sigpipe_blocked guard;
    if (ssl_fn.set1_host(ssl, host) != 1 || !run_handshake(ssl, false)) {
        log_error(conn, "%s: TLS handshake with %s failed: %s", "conn_connect", host,
                  last_tls_error(error, sizeof(error)));
        free_tls_stream(ssl);
        return false;
    }
    use_tls(stream, ssl);
    return true;
}
