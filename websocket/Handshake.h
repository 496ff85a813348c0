// The web socket opening handshake as pure byte work: the draft 76 challenge (key parts, key 3, MD5),
// the draft 75 reply, the RFC 6455 accept value (SHA-1, base64) and the own-origin rule that guards
// against cross-site web socket hijacking, over the upgrade request as the engine's one parser read it.
// Relies on libcrypto; no state, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine.h"

// The number made of the key's decimal digits divided by its count of spaces; empty when the key has no
// space (the draft requires such a connection to be refused).
std::optional<uint32_t> draft76KeyPart(const std::string& key);
// Key 3: the 8 bytes after the head when at least 8 arrived with it, otherwise eight 0xFF bytes.
std::string draft76Key3(const std::string& rawRequest, int32_t headLength, int32_t dataLength);
// The 16 raw bytes of MD5(part1 big-endian, part2 big-endian, key3).
std::string draft76Response(uint32_t part1, uint32_t part2, const std::string& key3);
// base64(SHA-1(key + the RFC 6455 GUID)).
std::string rfc6455Accept(const std::string& key);

struct HandshakeReply {
    enum class Kind {
        Draft76,
        Draft75,
        Rfc6455,
        BadRequest,       // a method other than GET: 400, no handshake
        Forbidden,        // an Origin other than this server's own, or more than one Origin header, while
                          // the check is on: 403, no handshake
        VersionRequired,  // RFC 6455 key with a version other than 13: 426 naming version 13
        Unavailable,      // an upgrade the process has no descriptor to spare for: 503, no handshake
        Refused,          // no reply at all (a draft 76 key without spaces, an unusable Origin)
    };
    Kind kind = Kind::Refused;
    std::string head;  // the reply text, free of zero bytes
    std::string body;  // raw bytes written after the head (the draft 76 response), zero bytes included
};

// The reply to an upgrade that would open a web socket while the descriptors left are kept for pages.
HandshakeReply unavailableReply();

// Chooses the protocol from the parsed request (its method, headers and the bytes after its head) and
// builds the reply. Every protocol upgrades a GET only. The RFC 6455 and Origin-check lookups read the
// engine's one view of the headers, ignoring letter case as HTTP does; the draft headers are looked up by
// their exact names, as those drafts' clients send them. While originCheck is on, an Origin must name
// this server's own origin, http://127.0.0.1 with ownPort (the port the request arrived on), and there
// must be one; a request without Origin comes from a program and passes.
HandshakeReply buildHandshakeReply(const request_details& request, const std::string& path, bool originCheck,
                                   uint16_t ownPort);
