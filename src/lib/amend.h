// The amend journal: the 256 newest changes of the library, newest first.
#pragma once
#include <string>
#include <vector>

#include "lib_ctx.h"

// The caller holds lib_lock.
void amend_push(lib_ctx* ctx, char op, const std::string& path);
void amend_push_locked(lib_ctx* ctx, char op, const std::string& path);
// Entry i (0 the newest); "" for a free one. The caller holds lib_lock.
const std::string& amend_entry(const lib_ctx* ctx, int i);
// The non-empty entries 0 .. max-1, newest first (takes lib_lock).
std::vector<std::string> amend_list(lib_ctx* ctx, int max);
