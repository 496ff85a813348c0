// Opening handshake arithmetic and reply texts for the draft 76 / draft 75 and RFC 6455 protocols.
// Pure functions over the request's headers and bytes; libcrypto supplies MD5, SHA-1 and base64.
#include "websocket/Handshake.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "engine/request_parse.h"
#include "websocket/RefererCheck.h"

namespace {

// RFC 6455 fixes this text, and the client computes the same hash from it, so changing one
// character makes clients reject the upgrade.
const char* const kRfc6455Guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

const char* const kForbiddenReply =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
const char* const kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* const kVersionRequiredReply =
    "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
const char* const kUnavailableReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Returns the raw hash bytes, not hex. Building the string with an explicit length keeps zero
// bytes inside the hash. A libcrypto failure is thrown and not caught in this file, so it leaves
// buildHandshakeReply as an exception.
std::string digest(const EVP_MD* type, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out, &length, type, nullptr) != 1) {
        throw std::runtime_error("message digest failed");
    }
    return std::string(reinterpret_cast<const char*>(out), length);
}

// The first value of a header of exactly this name, or empty. HTTP header names ignore letter case; the
// draft lookups deliberately do not, so they walk the parsed headers themselves.
std::string exactHeader(const request_details& request, const char* name) {
    for (int i = 0; i < request.num_headers; ++i) {
        if (std::strcmp(request.http_headers[i].name, name) == 0) return request.http_headers[i].value;
    }
    return std::string();
}

std::string rawRequestOf(const request_details& request) {
    if (request.raw_request == nullptr || request.data_length <= 0) return std::string();
    return std::string(request.raw_request, static_cast<size_t>(request.data_length));
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    // Some character other than a blank exists here, so the second search cannot fail and the
    // length is at least 1.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Shifting fixes the byte order whatever the machine's own: 0x01020304 is appended as 01 02 03 04.
void appendBigEndian(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace

// Characters other than digits and spaces are skipped. For "1a2 3 4" the digits give 1234 and
// there are 2 spaces, so the result is 617. The division drops any remainder, and the unsigned
// number wraps beyond 4294967295.
std::optional<uint32_t> draft76KeyPart(const std::string& key) {
    uint32_t number = 0;
    uint32_t spaces = 0;
    for (char c : key) {
        if (c >= '0' && c <= '9') {
            number = number * 10u + static_cast<uint32_t>(c - '0');
        } else if (c == ' ') {
            ++spaces;
        }
    }
    if (spaces == 0) return std::nullopt;
    return number / spaces;
}

std::string draft76Key3(const std::string& rawRequest, int32_t headLength, int32_t dataLength) {
    // The sign test comes first because headLength is cast to size_t afterwards. The last test
    // checks the real buffer as well as the reported length, so substr yields a full 8 bytes. With
    // headLength 200, a dataLength of 208 takes bytes 200 to 207, while 207 gives the filler.
    if (headLength >= 0 && dataLength - headLength >= 8 &&
        rawRequest.size() >= static_cast<size_t>(headLength) + 8) {
        return rawRequest.substr(static_cast<size_t>(headLength), 8);
    }
    return std::string(8, '\xFF');
}

std::string draft76Response(uint32_t part1, uint32_t part2, const std::string& key3) {
    std::string challenge;
    appendBigEndian(challenge, part1);
    appendBigEndian(challenge, part2);
    // With a full key 3 the hashed challenge is 4 + 4 + 8 = 16 bytes; anything past the eighth
    // byte is ignored.
    challenge += key3.substr(0, 8);
    return digest(EVP_md5(), challenge);
}

std::string rfc6455Accept(const std::string& key) {
    const std::string hash = digest(EVP_sha1(), key + kRfc6455Guid);
    // A SHA-1 hash of 20 bytes encodes to 28 characters plus a terminating zero, which fits. The
    // returned length leaves that zero out.
    unsigned char encoded[64];
    const int length = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(hash.data()),
                                       static_cast<int>(hash.size()));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

HandshakeReply buildHandshakeReply(const request_details& request, const std::string& path, bool originCheck,
                                   uint16_t ownPort) {
    HandshakeReply reply;

    if (request.request_method == nullptr || std::strcmp(request.request_method, "GET") != 0) {
        reply.kind = HandshakeReply::Kind::BadRequest;
        reply.head = kBadRequestReply;
        return reply;
    }

    // Browsers apply no same-origin rule to upgrades, so a page elsewhere (another web server on this
    // machine included) could open this socket and read the events; a request without Origin comes from
    // a program and is left to the caller check.
    // Two Origin headers name no one origin: whichever one a check read, the other could be the page's.
    if (originCheck) {
        const char* origin = find_request_header(&request, "Origin");
        if (count_request_headers(&request, "Origin") > 1 ||
            (origin != nullptr && !isOwnOrigin(origin, ownPort))) {
            reply.kind = HandshakeReply::Kind::Forbidden;
            reply.head = kForbiddenReply;
            return reply;
        }
    }

    const char* key = find_request_header(&request, "Sec-WebSocket-Key");
    if (key != nullptr && !trimmed(key).empty()) {
        const char* version = find_request_header(&request, "Sec-WebSocket-Version");
        if (version == nullptr || trimmed(version) != "13") {
            reply.kind = HandshakeReply::Kind::VersionRequired;
            reply.head = kVersionRequiredReply;
            return reply;
        }
        reply.kind = HandshakeReply::Kind::Rfc6455;
        reply.head =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            rfc6455Accept(trimmed(key)) + "\r\n\r\n";
        return reply;
    }

    const std::string key1 = exactHeader(request, "Sec-WebSocket-Key1");
    const std::string key2 = exactHeader(request, "Sec-WebSocket-Key2");
    const std::string origin = exactHeader(request, "Origin");
    const bool draft76 = !key1.empty() && !key2.empty();

    std::string response;
    if (draft76) {
        const auto part1 = draft76KeyPart(key1);
        const auto part2 = draft76KeyPart(key2);
        if (!part1 || !part2) return reply;
        response = draft76Response(
            *part1, *part2, draft76Key3(rawRequestOf(request), request.head_length, request.data_length));
    }
    // The location is the Origin with its scheme turned from http(s) to ws(s); without one there is none.
    if (origin.size() < 4) return reply;
    const std::string location = "ws" + origin.substr(4) + path;

    reply.head =
        "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n";
    if (draft76) {
        reply.kind = HandshakeReply::Kind::Draft76;
        reply.head +=
            "Sec-WebSocket-Origin: " + origin + "\r\nSec-WebSocket-Location: " + location + "\r\n\r\n";
        reply.body = response;
    } else {
        reply.kind = HandshakeReply::Kind::Draft75;
        reply.head += "WebSocket-Origin: " + origin + "\r\nWebSocket-Location: " + location + "\r\n\r\n";
    }
    return reply;
}

HandshakeReply unavailableReply() {
    HandshakeReply reply;
    reply.kind = HandshakeReply::Kind::Unavailable;
    reply.head = kUnavailableReply;
    return reply;
}
