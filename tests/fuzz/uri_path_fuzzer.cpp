// A request target through the steps the engine takes before it opens anything: query split, percent
// decoding, normalisation and mapping to a file path under a document root (plain, or with aliases).
// Whatever the target, the mapped path must start with its root and no component after the root may
// be "..": no URI reaches a file outside the document root.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "engine/context.h"
#include "engine/path_mapping.h"
#include "engine/request_parse.h"

namespace {

const char* const kDocumentRoots[] = {
    "/srv/www",
    "/srv/www/",
    "/srv/www,/alias/=/srv/alias,/x=/srv/x",
    "C:\\ui\\html_docs\\,/img=/srv/img/,/img/big=/srv/big",
};

// "\" becomes "/" and separator runs collapse, as the mapping does to the whole path.
std::string unified(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') c = '/';
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

bool hasParentComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static server_context context;
    context.settings[OPT_DOCUMENT_ROOT] = const_cast<char*>(kDocumentRoots[data[0] % 4]);
    client_connection connection{};
    connection.ctx = &context;

    std::vector<char> uri(data + 1, data + size);
    uri.push_back('\0');
    // The connection loop answers 400 unless the target begins with "/".
    if (uri[0] != '/') return 0;
    if (char* question = strchr(uri.data(), '?')) *question = '\0';
    const size_t encodedLength = strlen(uri.data());
    const int decodedLength = url_decode(uri.data(), encodedLength, uri.data(), encodedLength + 1, false);
    FUZZ_CHECK(decodedLength >= 0 && static_cast<size_t>(decodedLength) <= encodedLength);
    // An encoded zero byte is refused with 400 before the mapping.
    if (strlen(uri.data()) != static_cast<size_t>(decodedLength)) return 0;
    normalize_uri(uri.data());
    const std::string normalised(uri.data());
    for (size_t i = 0; i + 2 < normalised.size(); ++i) {
        if (normalised[i] == '/' || normalised[i] == '\\')
            FUZZ_CHECK(!(normalised[i + 1] == '.' && normalised[i + 2] == '.'));
    }

    char path[PATH_BUFFER_SIZE];
    if (!map_uri_to_path(&connection, uri.data(), path, sizeof(path))) return 0;
    text_span root;
    size_t cut = 0;
    FUZZ_CHECK(choose_document_root(&context, uri.data(), &root, &cut));
    const std::string rootPrefix = unified(std::string(root.ptr, root.len) + "/");
    const std::string mapped(path);
    FUZZ_CHECK(mapped.compare(0, rootPrefix.size(), rootPrefix) == 0);
    FUZZ_CHECK(!hasParentComponent(mapped.substr(rootPrefix.size())));

    char native[PATH_BUFFER_SIZE];
    if (native_path(path, native, sizeof(native))) FUZZ_CHECK(strlen(native) < sizeof(native));
    return 0;
}
