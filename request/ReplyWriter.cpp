// The pieces of a reply written through the engine's connection write. Runs on the connection's worker.
#include "request/ReplyWriter.h"

#include "engine/engine.h"

void writeReplyPieces(client_connection* connection, std::string_view text) {
    forEachReplyPiece(text, [connection](std::string_view piece) {
        if (!piece.empty()) conn_write(connection, piece.data(), piece.size());
    });
}
