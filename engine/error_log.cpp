// Error replies, the error log and the access log, shared by every engine unit. The handler sees each
// reply and line first; what it declines goes to the client or to the configured log file. Runs on the
// thread owning the connection; files are opened per line, so concurrent workers need no lock.
#include "engine/error_log.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/connection_io.h"
#include "engine/options.h"
#include "engine/request_parse.h"

void* call_request_handler(client_connection* conn, int32_t event) {
    if (conn->ctx == nullptr || conn->ctx->request_handler == nullptr) return nullptr;
    return conn->ctx->request_handler(event, conn, &conn->request);
}

client_connection* logging_connection(server_context* ctx) {
    // Per thread, so that start-up on one thread and an accept thread elsewhere never share it.
    static thread_local client_connection record;
    record.ctx = ctx;
    // No socket: a handler that writes to this record must reach nothing (0 would be standard input).
    record.stream.fd = -1;
    return &record;
}

const char* format_ipv4(uint32_t host_order_ip, char* buf, size_t size) {
    snprintf(buf, size, "%u.%u.%u.%u", host_order_ip >> 24, (host_order_ip >> 16) & 0xff,
             (host_order_ip >> 8) & 0xff, host_order_ip & 0xff);
    return buf;
}

void log_error(client_connection* conn, const char* format, ...) {
    char message[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);

    conn->request.log_message = message;
    void* handled = call_request_handler(conn, EVENT_LOG);
    conn->request.log_message = nullptr;
    if (handled != nullptr) return;

    const char* file_name = option_value(conn->ctx, OPT_ERROR_LOG_FILE);
    if (file_name == nullptr) return;
    FILE* fp = fopen(file_name, "a");
    if (fp == nullptr) return;
    char ip[16];
    fprintf(fp, "[%010lu] [error] [client %s] ", static_cast<unsigned long>(time(nullptr) & 0xffffffffu),
            format_ipv4(conn->request.remote_ip, ip, sizeof(ip)));
    if (conn->request.request_method != nullptr) {
        fprintf(fp, "%s %s: ", conn->request.request_method,
                conn->request.uri != nullptr ? conn->request.uri : "");
    }
    fprintf(fp, "%s\n", message);
    fclose(fp);
}

bool should_keep_alive(const client_connection* conn) {
    const char* setting = option_value(conn->ctx, OPT_ENABLE_KEEP_ALIVE);
    if (conn->ends_connection != 0) return false;
    if (setting == nullptr || strcmp(setting, "yes") != 0 || !keep_alive_wanted(&conn->request)) return false;
    // Body bytes nobody read would be taken for the next request's head.
    if (find_request_header(&conn->request, "Transfer-Encoding") != nullptr) return false;
    return conn->content_len <= 0 || conn->consumed_content >= conn->content_len;
}

const char* connection_header_value(const client_connection* conn) {
    // Announce keep-alive only when the connection really stays open: a client told keep-alive that then
    // sees the connection close would send its next request into a closed socket.
    return should_keep_alive(conn) ? "keep-alive" : "close";
}

namespace {

void send_error_reply(client_connection* conn, int status, const char* reason, const char* headers,
                      const char* format, va_list ap) {
    conn->request.status_code = status;
    // After a head it could not read (413: over the buffer; 400: not a request) or a body it will not
    // take (413), the engine cannot tell where a next request would begin: nothing more is read.
    if (status == 400 || status == 413) conn->ends_connection = 1;
    if (call_request_handler(conn, EVENT_ERROR_REPLY) != nullptr) return;

    char body[512];
    int len = 0;
    body[0] = '\0';
    if (status > 199 && status != 204 && status != 304) {
        len = snprintf(body, sizeof(body), "Error %d: %s", status, reason);
        if (len > static_cast<int>(sizeof(body)) - 2) len = static_cast<int>(sizeof(body)) - 2;
        log_error(conn, "%s", body);
        body[len++] = '\n';
        body[len] = '\0';
        const int text = vsnprintf(body + len, sizeof(body) - static_cast<size_t>(len), format, ap);
        if (text > 0) len += text;
        if (len > static_cast<int>(sizeof(body)) - 1) len = static_cast<int>(sizeof(body)) - 1;
    }
    // Head and body in one write, so that they leave in one segment. The head is formatted as the
    // connection's formatted write would (at most FORMATTED_WRITE_LIMIT characters), the body up to its
    // first zero byte, as "%s" would send it.
    char head[FORMATTED_WRITE_LIMIT + 1];
    const int head_len = format_for_connection(
        conn, head,
        "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\n%sContent-Length: %d\r\nConnection: %s\r\n\r\n",
        status, reason, headers, len, connection_header_value(conn));
    const size_t body_len = strnlen(body, static_cast<size_t>(len));
    char reply[sizeof(head) + sizeof(body)];
    memcpy(reply, head, static_cast<size_t>(head_len));
    memcpy(reply + head_len, body, body_len);
    const int sent = conn_write(conn, reply, static_cast<size_t>(head_len) + body_len);
    if (sent > head_len) conn->num_bytes_sent += sent - head_len;
}

}  // namespace

void reply_error(client_connection* conn, int status, const char* reason, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    send_error_reply(conn, status, reason, "", format, ap);
    va_end(ap);
}

void reply_error_with_headers(client_connection* conn, int status, const char* reason, const char* headers,
                              const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    send_error_reply(conn, status, reason, headers, format, ap);
    va_end(ap);
}

void write_access_log(client_connection* conn) {
    const char* file_name = option_value(conn->ctx, OPT_ACCESS_LOG_FILE);
    if (file_name == nullptr) return;

    const request_details& request = conn->request;
    char date[64];
    const time_t birth = static_cast<time_t>(conn->birth_time);
    struct tm local;
    localtime_r(&birth, &local);
    strftime(date, sizeof(date), "%d/%b/%Y:%H:%M:%S %z", &local);
    char ip[16];
    char line[2048];
    int len = snprintf(line, sizeof(line), "%s - %s [%s] \"%s %s HTTP/%s\" %d %" PRId64,
                       format_ipv4(request.remote_ip, ip, sizeof(ip)),
                       request.remote_user != nullptr ? request.remote_user : "-", date,
                       request.request_method != nullptr ? request.request_method : "-",
                       request.uri != nullptr ? request.uri : "-",
                       request.http_version != nullptr ? request.http_version : "-", request.status_code,
                       conn->num_bytes_sent);
    for (const char* name : {"Referer", "User-Agent"}) {
        if (len < 0 || len >= static_cast<int>(sizeof(line))) break;
        const char* value = find_request_header(&request, name);
        len += snprintf(line + len, sizeof(line) - static_cast<size_t>(len),
                        value != nullptr ? " \"%s\"" : " -", value);
    }
    // Offered to the handler first, like every log line: a program that keeps its own log files takes it.
    conn->request.log_message = line;
    conn->request.log_level = LOG_LEVEL_ACCESS;
    void* handled = call_request_handler(conn, EVENT_LOG);
    conn->request.log_message = nullptr;
    conn->request.log_level = LOG_LEVEL_ERROR;
    if (handled != nullptr) return;

    FILE* fp = fopen(file_name, "a");
    if (fp == nullptr) return;
    fprintf(fp, "%s\n", line);
    fclose(fp);
}
