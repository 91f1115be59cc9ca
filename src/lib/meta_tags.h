// Tag lists of an item: the probe's desc.txt keys per stream and format,
// and the thumbnail cache.
#pragma once
#include <string>

#include "lib_ctx.h"

// size 0 means a text value (its length plus the NUL). 0 or -12.
int meta_tag_push(meta_tag_list* list, const char* name, const void* value, int size);
// The newest tag of that name, or nullptr.
const char* meta_tag_find(const meta_tag_list* list, const char* name, int* size);
// kind 'f' the format list, 't' the thumbnail cache, any other letter the
// first stream whose "codec_type" begins with it.
const char* meta_tag_get(const meta_tag_list* tags, char kind, const char* name, int* size);
void meta_tags_free(meta_tag_list* list);
// Gives back the room a list grew beyond its tags (after a load).
void meta_tag_compact(meta_tag_list* list);
void meta_tags_free_all(meta_tag_list* tags);
// Parses a desc.txt (ffprobe flat output) into the lists: 0, or -2 when the
// file cannot be opened.
int meta_data_load(const char* path, meta_tag_list* tags);
// The same for the file name below the directory dirfd.
int meta_data_load_at(int dirfd, const char* name, meta_tag_list* tags);
// Smallest of the format, first video and first audio "duration"; 0 when none.
double meta_item_duration(const meta_tag_list* tags);
