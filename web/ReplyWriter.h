// How the front writes a reply body: the engine's formatted write holds at most 512 bytes per call, so
// bodies longer than one piece go out in consecutive 250-byte pieces, the remainder last. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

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
