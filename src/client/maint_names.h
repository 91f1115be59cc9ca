// Library object names as the maintenance daemons compare them: the same
// object may come relative ("news/a.mov", from a configured directory) or
// absolute ("/news/a.mov", from the library journal or a box).
#pragma once
#include <string>

// "/" in front, no doubled "/": "news//a.mov" -> "/news/a.mov".
std::string maint_name_normalise(const std::string& name);
// A library object as the library itself resolves it, so two names meet
// exactly when the library would take them for the same file: the path
// sanitiser's form (flattened climbs, no "." components, none of the five
// characters it drops, no doubled "/"), without a trailing "/".
// "/news/./a.mov", "news//a.mov/" -> "/news/a.mov".
std::string maint_object_normalise(const std::string& name);
// A directory the same way, without a trailing "/" except for the root:
// "news/", "/news" and "news" -> "/news"; "" and "/" -> "/".
std::string maint_dir_normalise(const std::string& dir);
