// The variables a template expects: the <NAME/> placeholders in its files,
// following '@' include lists.
#pragma once
#include <xmlrpc-c/base.h>

#include <string>
#include <vector>

// Deepest nesting of directories and include lists that is followed.
constexpr int TMPL_VARS_DEPTH_MAX = 16;

// Appends every text between a "<" and the next "/>" of the line; returns
// how many were found.
int tmpl_scan_placeholders(const std::string& line, std::vector<std::string>* names);
// Collects the placeholders of <root>/<tmpl> (a directory is walked, a file
// whose name begins with "@" is an include list). Names stay inside the
// root: a refused or missing template gives 0 and no names. Returns the
// number of names collected; duplicates are kept.
int tmpl_list_vars(const std::string& root, const std::string& tmpl, std::vector<std::string>* names);
// Appends each name as [s], skipping those the wire cannot carry.
void tmpl_append_name_rows(xmlrpc_env* env, xmlrpc_value* array, const std::vector<std::string>& names);
