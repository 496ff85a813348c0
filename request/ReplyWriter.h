// How the front and the web socket handshake cut a reply for writing: a text of up to 250 bytes goes out
// in one write, a longer one in consecutive 250-byte pieces and the remainder last (each piece fits the
// engine's 512-byte formatted write, the size these writes were first made for). The cut is pure; the
// write runs on the connection's worker.
#pragma once

#include <cstddef>
#include <string_view>

struct client_connection;

constexpr size_t kReplyPieceSize = 250;

// Calls write(piece) for each piece of text in order; an empty text is one empty piece.
template <typename Write>
void forEachReplyPiece(std::string_view text, Write&& write) {
    if (text.size() <= kReplyPieceSize) {
        write(text);
        return;
    }
    for (size_t offset = 0; offset < text.size(); offset += kReplyPieceSize)
        write(text.substr(offset, kReplyPieceSize));
}

// Writes text to the connection piece by piece, as raw bytes: a zero byte inside cannot cut it short
// behind a Content-Length that counted it. An empty text writes nothing.
void writeReplyPieces(client_connection* connection, std::string_view text);
