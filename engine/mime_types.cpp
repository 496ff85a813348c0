// Suffix to MIME type, compared ignoring case against the end of the path. The built-in table keeps its
// order because the first matching suffix wins. Constant data; any thread.
#include "engine/mime_types.h"

#include <strings.h>

#include <cstring>

namespace {

struct mime_row {
    const char* suffix;
    const char* type;
};

// Each suffix carries its dot, so "a.shtml" does not match ".html": its last five characters are
// "shtml".
const mime_row builtin_mime_types[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".shtm", "text/html"},
    {".shtml", "text/html"},
    {".css", "text/css"},
    {".js", "application/x-javascript"},
    {".ico", "image/x-icon"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".torrent", "application/x-bittorrent"},
    {".wav", "audio/x-wav"},
    {".mp3", "audio/x-mp3"},
    {".mid", "audio/mid"},
    {".m3u", "audio/x-mpegurl"},
    {".ram", "audio/x-pn-realaudio"},
    {".xml", "text/xml"},
    {".xslt", "application/xml"},
    {".ra", "audio/x-pn-realaudio"},
    {".doc", "application/msword"},
    {".exe", "application/octet-stream"},
    {".zip", "application/x-zip-compressed"},
    {".xls", "application/excel"},
    {".tgz", "application/x-tar-gz"},
    {".tar", "application/x-tar"},
    {".gz", "application/x-gunzip"},
    {".arj", "application/x-arj-compressed"},
    {".rar", "application/x-arj-compressed"},
    {".rtf", "application/rtf"},
    {".pdf", "application/pdf"},
    {".swf", "application/x-shockwave-flash"},
    {".mpg", "video/mpeg"},
    {".mpeg", "video/mpeg"},
    {".asf", "video/x-ms-asf"},
    {".avi", "video/x-msvideo"},
    {".bmp", "image/bmp"},
};

}  // namespace

// Configured items are tried before the built-in rows, so they can override them. The result is a
// pointer with a length; send_file prints it with "%.*s" and needs no terminator.
text_span mime_type_for(const server_context* ctx, const char* path) {
    const size_t path_len = strlen(path);
    text_span suffix, type;
    for (const char* list = option_value(ctx, OPT_EXTRA_MIME_TYPES);
         (list = next_list_item(list, &suffix, &type)) != nullptr;) {
        // The length test comes first so that the subtraction cannot point before the start of
        // path. An empty suffix would compare zero characters and so match every path.
        if (suffix.len <= path_len &&
            strncasecmp(path + path_len - suffix.len, suffix.ptr, suffix.len) == 0) {
            return type;
        }
    }
    for (const mime_row& row : builtin_mime_types) {
        const size_t len = strlen(row.suffix);
        // Strictly longer, unlike the configured items: a path that is nothing but the suffix does
        // not match. For "x.tar.gz" (8 characters) the ".gz" row compares from offset 5 and gives
        // "application/x-gunzip".
        if (path_len > len && strcasecmp(path + path_len - len, row.suffix) == 0)
            return {row.type, strlen(row.type)};
    }
    // Reached by names such as "README"; 10 is the length of the literal and must change with it.
    return {"text/plain", 10};
}
