// Template build: the library runs the outside builder script with the
// request's values and answers with the path of the document it wrote.
#pragma once
#include <xmlrpc-c/base.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

constexpr const char* TMPL_BUILDER_NAME = "VantrelLibTemplateBuilder.pl";
// Entries of the builder's argument vector, its terminating null included.
constexpr size_t TMPL_BUILD_ARGV_MAX = 1024;
constexpr size_t TMPL_BUILD_META_MAX = 4095;

struct tmpl_build_request {
  std::string clip;
  std::string dst;  // the engine's cookie; only names the document
  int clip_in = 0;
  int clip_out = 0;
  std::vector<std::string> assets;
  std::vector<std::pair<std::string, std::string>> metas;  // struct order
};

struct tmpl_build_config {
  std::string program;     // the builder script
  std::string config_lib;  // the library's own endpoint, "127.0.0.1:<port>"
  std::string templates;   // the template store's root
  std::string temp_dir;    // where documents are made
};

// The builder beside the running executable.
std::string tmpl_builder_path();
// TEMP from the environment, else "/tmp".
std::string tmpl_temp_dir();
// dst with every byte outside [A-Za-z0-9._-] turned into "_", so it can
// only ever name a file inside the temporary directory.
std::string tmpl_build_dst_clean(const std::string& dst);
// Creates the empty document "<temp>/template-<now_s>-<dst>-XXXXXX.xml"
// and stores its path: 0, or -errno with the name form in *path.
int tmpl_build_output(const std::string& temp_dir, int64_t now_s, const std::string& dst, std::string* path);
// The builder's argument vector (without the terminating null); assets and
// metas that do not fit TMPL_BUILD_ARGV_MAX are left out.
std::vector<std::string> tmpl_build_argv(const tmpl_build_config& cfg, const tmpl_build_request& req,
                                         const std::string& output);
// Decodes (clip, dst, clip_in, clip_out, assets, metas). Returns -1 with env
// faulted when the shape is wrong; unreadable assets or metas members are
// logged and end their list, and env is left clean.
int tmpl_build_request_decode(xmlrpc_env* env, xmlrpc_value* params, tmpl_build_request* req);
// Runs one build: makes the document, runs the builder with an empty
// environment and its output beside the document (".stdout", ".stderr"),
// and waits for it; an output file left empty is removed. 0, or -14 when it could not run or failed; *document
// holds the path either way.
int tmpl_build_run(const tmpl_build_config& cfg, const tmpl_build_request& req, std::string* document);
