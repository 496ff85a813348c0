// The engine's option table and the readers of option texts: lookup by name, and comma-separated lists
// read in place as (pointer, length) spans, an item optionally split at its first "=". Pure functions
// over constant data; safe on any thread.
#pragma once

#include <cstddef>

#include "engine/context.h"

struct option_row {
    const char* short_name;
    const char* long_name;
    const char* default_value;  // null: no default
};

// NUM_OPTIONS rows followed by one all-null row.
extern const option_row option_table[NUM_OPTIONS + 1];

// Index of the first row whose short or long name equals name exactly; -1 when none.
int option_index(const char* name);

// A piece of an option text, not zero-terminated.
struct text_span {
    const char* ptr;
    size_t len;
};

// Reads the next item of the comma-separated list at list into item; when value is given and the
// item contains "=", item is the part before the first "=" and value the part after it (value is empty
// otherwise). Returns where the rest of the list begins, or null when the list is exhausted (null or
// empty list).
const char* next_list_item(const char* list, text_span* item, text_span* value);

// true when some item of the list is shorter than the text and equals its end, ignoring case.
bool match_suffix_list(const char* list, const char* text, size_t text_len);

// atoi of the setting; 0 when unset.
int option_int(const server_context* ctx, int index);
