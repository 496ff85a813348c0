// The engine's own answer to a request the handler declined: protection rules, PUT and DELETE, files,
// directories (redirect, index file, listing), CGI and SSI. Runs on the thread serving the request: its
// loop, or a pool thread for what may wait (CGI, SSI, PUT, DELETE, listings).
#pragma once

#include "engine/context.h"
#include "engine/path_mapping.h"

// Answers the request from the file system. path: the mapped path, or null when the URI maps to no
// usable path (too long for the path buffer).
void handle_request_locally(client_connection* conn, char* path);

// Whether a directory without an index file is answered with its listing.
bool directory_listing_on(const server_context* ctx);

// Looks for the index_files items in the directory at path (PATH_BUFFER_SIZE bytes); on success path
// and st describe the index file found.
bool find_index_file(const client_connection* conn, char* path, file_status* st);

// Sends the file at path (status st), honouring Range and HEAD.
void serve_file(client_connection* conn, const char* path, const file_status* st);
