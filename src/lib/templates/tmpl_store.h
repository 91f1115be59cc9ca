// The template store: each template is a directory below the templates
// root holding up to 64 chunk files "00".."63" that remote editors fetch
// and store whole. Every function takes the root and works on the disk at
// call time; results are counts, 0, or negative errno values.
#pragma once
#include <xmlrpc-c/base.h>

#include <string>
#include <vector>

constexpr int TMPL_CHUNKS_MAX = 64;
constexpr const char* TMPL_BACKUP_SUFFIX = ".replace-backup";

// 0 when name may name a template; -22 for a name holding "..", beginning
// with "/", empty, or with a "." component (those name the root itself).
// A name whose links lead out of the root is refused with -13 by each
// operation.
int tmpl_name_check(const std::string& name);

// Chunks "00".. up to the first missing one, each whole; empty chunk files
// are skipped. Count, -22, or -errno.
int tmpl_read_chunks(const std::string& root, const std::string& name, std::vector<std::string>* chunks);
// Same, appending each chunk to array as [base64].
int tmpl_get_chunks(xmlrpc_env* env, const std::string& root, const std::string& name, xmlrpc_value* array);

// Replaces the template's content by chunks (at most 64 are used): all are
// written to temporary files first, then renamed into place, then surplus
// old chunks are dropped. A failed write leaves the old chunks whole.
int tmpl_write_chunks(const std::string& root, const std::string& name, const std::vector<std::string>& chunks);
// The wire form: chunks is an array of [base64]. Every element is decoded
// before anything on disk changes; an unreadable request leaves env faulted
// and gives -14.
int xmlrpc_template_set(xmlrpc_env* env, const std::string& root, const std::string& name, xmlrpc_value* chunks);

int tmpl_add(const std::string& root, const std::string& name);
int tmpl_del(const std::string& root, const std::string& name);
// Number of non-empty chunks copied; -17 when dst exists; -errno when a
// chunk cannot be written whole (the partial dst is removed then).
int tmpl_clone(const std::string& root, const std::string& src, const std::string& dst);
int tmpl_rename(const std::string& root, const std::string& src, const std::string& dst);
// Gives tmpl the content of with through a backup sibling; a failed copy
// puts the old tmpl back.
int tmpl_replace(const std::string& root, const std::string& tmpl, const std::string& with);

// Every entry of the root (directories and files) that is valid UTF-8 and
// can be stat'ed, in directory order.
std::vector<std::string> tmpl_list(const std::string& root);

// Removes the "NN.tmp" regular files that a set killed half-way left in
// the templates below root (start-up only; links are never followed).
void tmpl_sweep_leftovers(const std::string& root);
