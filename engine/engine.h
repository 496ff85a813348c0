// The embedded HTTP engine as the rest of the program sees it: start and stop, the request handler it is
// given and calls for every request, the request details it hands over, and the connection I/O entry points.
// Plain records and free functions; results are integers, nothing here throws. The handler runs on every
// loop and pool thread at once; a connection's I/O entry points may be called from one thread at a time only.
#pragma once

#include <cstddef>
#include <cstdint>

// One started engine; opaque to callers.
struct server_context;
// One client connection, owned by the thread serving it (its loop, or the pool thread of a request that
// may wait); opaque to callers.
struct client_connection;
// A connection's bytes, plain or TLS (engine/byte_stream.h).
struct byte_stream;

// Option indexes, in the order of the engine's option table. Names are given to server_start by their
// long name (the identifier without the prefix) or by their one-letter short name.
enum engine_option : int32_t {
    OPT_CGI_EXTENSIONS = 0,         // "C" "cgi_extensions"
    OPT_CGI_ENVIRONMENT,            // "E" "cgi_environment"
    OPT_PUT_DELETE_PASSWORDS_FILE,  // "G" "put_delete_passwords_file"
    OPT_CGI_INTERPRETER,            // "I" "cgi_interpreter"
    OPT_PROTECT_URI,                // "P" "protect_uri"
    OPT_AUTHENTICATION_DOMAIN,      // "R" "authentication_domain"
    OPT_SSI_EXTENSIONS,             // "S" "ssi_extensions"
    OPT_ACCESS_LOG_FILE,            // "a" "access_log_file"
    OPT_SSL_CHAIN_FILE,             // "c" "ssl_chain_file"
    OPT_ENABLE_DIRECTORY_LISTING,   // "d" "enable_directory_listing"
    OPT_ERROR_LOG_FILE,             // "e" "error_log_file"
    OPT_GLOBAL_PASSWORDS_FILE,      // "g" "global_passwords_file"
    OPT_INDEX_FILES,                // "i" "index_files"
    OPT_ENABLE_KEEP_ALIVE,          // "k" "enable_keep_alive"
    OPT_ACCESS_CONTROL_LIST,        // "l" "access_control_list"
    OPT_MAX_REQUEST_SIZE,           // "M" "max_request_size"
    OPT_EXTRA_MIME_TYPES,           // "m" "extra_mime_types"
    OPT_LISTENING_PORTS,            // "p" "listening_ports"
    OPT_DOCUMENT_ROOT,              // "r" "document_root"
    OPT_SSL_CERTIFICATE,            // "s" "ssl_certificate"
    OPT_NUM_THREADS,                // "t" "num_threads"
    OPT_RUN_AS_USER,                // "u" "run_as_user"
    OPT_REQUEST_TIMEOUT,            // "T" "request_timeout"
    OPT_NUM_LOOPS,                  // "L" "num_loops"
    NUM_OPTIONS
};

// What the engine tells the request handler (its first argument).
enum request_event : int32_t {
    // A parsed request whose head passed EVENT_REQUEST_HEAD, with its body collected when it is a POST.
    // Non-null result: the handler has answered; the engine sends nothing more.
    EVENT_NEW_REQUEST = 0,
    // The engine is about to send an error reply (status already in request_details::status_code).
    // Non-null result: the engine sends no error reply.
    EVENT_ERROR_REPLY = 1,
    // A line for the error log, in request_details::log_message for the duration of the call.
    // Non-null result: the line is not written to the error log file.
    EVENT_LOG = 2,
    // Once at start when a TLS server context was made. The second argument is that context (an
    // OpenSSL SSL_CTX*, not a connection), the third is null; the result is ignored.
    EVENT_TLS_SETUP = 3,
    // A parsed head (URI decoded and normalised), before any of its body beyond the bytes that came with
    // the head is read: the handler screens it. Non-null result: the handler has answered (refused) it;
    // nothing of the body is read and the engine sends nothing more. Null: the engine collects a POST
    // body without holding a worker, then delivers EVENT_NEW_REQUEST for the request. Every
    // EVENT_NEW_REQUEST follows this event of its own request with a null result.
    EVENT_REQUEST_HEAD = 4
};

enum { MAX_REQUEST_HEADERS = 64 };

// The level of a line the engine hands to EVENT_LOG.
enum { LOG_LEVEL_ERROR = 0, LOG_LEVEL_ACCESS = 2, LOG_LEVEL_DEBUG = 3 };

struct request_header {
    char* name;
    char* value;
};

// The request as the handler sees it. Strings point into the worker's request buffer (valid only during
// the handler call) unless said otherwise.
struct request_details {
    char* request_method;  // "GET", "POST", "HEAD", "CONNECT", "PUT" or "DELETE"
    char* uri;             // percent-decoded, normalised, without the query
    char* http_version;    // the text after "HTTP/", e.g. "1.1"
    char* query_string;    // text after the first "?", not decoded; null without one
    // The engine's copy of exactly the bytes received when the head was complete (request line,
    // headers, blank line and any body bytes that came with them), zero-terminated; valid until the
    // request is done. A zero byte inside does not end it: data_length bytes are valid.
    char* raw_request;
    char* remote_user;    // heap copy of the Digest user name, or null
    char* log_message;    // set only while EVENT_LOG is delivered
    int32_t log_level;    // with log_message: LOG_LEVEL_ERROR, LOG_LEVEL_ACCESS (an access line) or _DEBUG
    uint32_t remote_ip;   // host byte order
    int32_t remote_port;  // host byte order
    int32_t status_code;  // -1 until a reply status is recorded
    int32_t is_tls;
    int32_t num_headers;  // 0 to MAX_REQUEST_HEADERS
    int32_t data_length;  // bytes in raw_request
    int32_t head_length;  // bytes of raw_request up to and including the blank line
    request_header http_headers[MAX_REQUEST_HEADERS];
    // The listening end the client connected to, host byte order (lets the front name the whole
    // connection when it checks the calling process).
    uint32_t local_ip;
    int32_t local_port;
    // The body length the head declares (its one Content-Length, digits only); -1 without one. A head
    // whose length is anything else never reaches the handler: the engine answers it with 400.
    int64_t content_length;
};

// A request handler, given to server_start (server_callbacks::request_handler): the program's server front,
// or a test's own. Null result = not handled. Runs on every loop and pool thread at once (on the starting
// thread for EVENT_TLS_SETUP), so it must keep no unguarded shared state.
using request_handler_fn = void* (*)(int32_t event, client_connection* connection, request_details* request);

// The two ends of an accepted connection, host byte order: the client's, and this server's that it
// reached.
struct connection_ends {
    uint32_t remote_ip;
    int32_t remote_port;
    uint32_t local_ip;
    int32_t local_port;
};

// What the program gives the engine at start besides its options; every member may be null.
struct server_callbacks {
    // Sees every request, error reply and log line of this engine first (request_event). Null: the engine
    // answers every request by itself (files, its own replies) and writes its lines to its log files.
    request_handler_fn request_handler;
    // The caller check, made once per connection as it is accepted (after the access list let it in),
    // before anything of its head is awaited: CALLER_ALLOWED or CALLER_REFUSED for the process that owns
    // the client end. An allowed connection carries the verdict (conn_caller_verdict); a refused one is
    // sent caller_refusal at once and ends, and is never counted among the connections that wait for a
    // head. Runs on the loop that accepted the connection, which waits for it, and on every loop at once;
    // it must not throw. Null: every connection starts unchecked, and the handler decides.
    int32_t (*check_caller)(const connection_ends* ends);
    // The bytes a refused caller is sent, zero-terminated; copied by server_start. Null: none.
    const char* caller_refusal;
    // Whether the handler's answer to this parsed head (URI decoded and normalised, body not yet read)
    // may wait: for another process, the network, a lock held long. Such a request is served by a
    // thread of the pool (num_threads); any other on its connection's loop, with the engine's own
    // requests that never wait, where the handler's writes are queued rather than waited for and it must
    // not block. Runs on the loop; it must not throw. Null: every request the handler sees may wait.
    int32_t (*request_may_wait)(const request_details* request);
};

// Starts the engine. options: name, value, name, value, ..., null. The values are copied; so are the
// callbacks (null: none). Null on failure (unknown option, null value, password file missing, TLS set-up
// failed, bad access list); the reason is logged through the handler's EVENT_LOG and the error log.
server_context* server_start(const char** options, const server_callbacks* callbacks = nullptr);
// Stops the engine: returns once every loop and pool thread has ended; frees the context.
void server_stop(server_context* context);

// Formats at most 511 characters (longer output is cut and the cut is logged) and sends them. Bytes sent.
int conn_printf(client_connection* connection, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sends all bytes (through TLS when the connection has it); stops at the first failed send. Bytes sent.
// On a connection's loop what the socket cannot take at once is queued and leaves as the client reads:
// the bytes count as sent, and the loop never waits for them.
int conn_write(client_connection* connection, const void* data, size_t length);
// For a POST with a valid Content-Length: up to length body bytes, first those that came with the head,
// then those the engine collected (or, on a TLS connection, from the socket until the request's
// deadline). Bytes delivered; 0 when there is no (more) body. A body that ended short of its length
// (the client's end, or the request time-out) is delivered as far as it arrived.
int conn_read_body(client_connection* connection, void* destination, size_t length);
// Value of the first header of that name, ignoring case; null if none.
const char* conn_get_header(const client_connection* connection, const char* name);
// Finds name=value at the start of data or after a "&" (name ignoring case) and decodes the value
// (percent escapes, "+" as space) into destination, zero-terminated. Decoded length, or -1 when the
// name is absent (destination then empty) or the value does not fit.
int query_get_value(const char* data, size_t data_length, const char* name, char* destination,
                    size_t destination_size);
// Switches the socket to non-blocking (it stays so) and reads at most one byte: 1 if one was read.
int conn_poll_byte(client_connection* connection, char* destination);
// 1 if a zero-length send on the socket succeeds, else 0.
int conn_is_alive(client_connection* connection);
// Closes the socket at once; later I/O on the connection fails and the worker does not close it again.
// Result of the close (0, or -1 when it was already closed).
int conn_close_socket(client_connection* connection);
// Hands the connection's byte stream (its socket, and its TLS state on a TLS connection) to the caller,
// who owns it from now on (engine/byte_stream.h): the engine neither reads, frees nor closes it again,
// and the worker finishes the request as after conn_close_socket. false when the socket was already
// closed or taken. Lets the web socket layer serve an upgraded connection without the worker.
bool conn_take_stream(client_connection* connection, byte_stream* into);
// The reply being written to the request ends the connection: once the request is done the connection is
// closed, and nothing more the client sent on it is read, however keep-alive would decide. For replies
// that end at the close or carry no Content-Length, and for requests left without a reply.
void conn_end_after_reply(client_connection* connection);
// The caller check's verdict on the connection, kept with the connection from one request to the next:
// the process that owns a socket cannot change while it is open, so its caller is looked up once per
// connection. Every accepted connection starts with the verdict of server_callbacks::check_caller, or
// unchecked when there is none (the handler then looks it up and sets it).
enum caller_verdict : int32_t { CALLER_UNCHECKED = 0, CALLER_ALLOWED = 1, CALLER_REFUSED = 2 };
int32_t conn_caller_verdict(const client_connection* connection);
void conn_set_caller_verdict(client_connection* connection, int32_t verdict);
// 1 when every descriptor below the reserve's line is taken now: the reserve at the top of the process's
// descriptor limit is for new page requests, so a connection that would hold its descriptor for long (a
// web socket) is refused instead. 0 otherwise, and for a connection without a socket.
int conn_descriptors_in_reserve(client_connection* connection);
// Lines the handler writes about clients, at the rate of the access list's refusals (a few a second
// named, the rest counted and told in one line once that second is over), so that no client can fill the
// disk with them; each kind is limited on its own. They reach the handler as EVENT_LOG on the engine's
// logging connection (no peer), at the level of their kind. Any worker thread.
enum limited_line_kind : int32_t {
    LIMITED_FOREIGN_ORIGIN = 0,  // a request or upgrade refused for a foreign Referer or Origin (error)
    LIMITED_REQUEST_TRACE = 1    // a request's route and screening verdict (debug)
};
void conn_log_limited(client_connection* connection, int32_t kind, const char* line);

// The engine's counts for a status line, each read on its own (the set is no snapshot of one instant).
struct server_counts {
    int64_t connections_open;     // accepted and not yet closed, web sockets left out
    int64_t refused_access_list;  // closed at accept by the access list
    int64_t refused_caller;       // refused at accept by the caller check
};
void server_get_counts(server_context* ctx, server_counts* counts);

// The request being served on the connection (the same record the handler was given).
request_details* conn_request(client_connection* connection);
