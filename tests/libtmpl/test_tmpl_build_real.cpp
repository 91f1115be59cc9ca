// The library's build path with the real builder script, which calls back
// into an in-process stand-in for VantrelLib.LibBasenameItem.
#include <gtest/gtest.h>

#include <thread>

#include "libtmpl_support.h"
#include "rpc_server.h"
#include "tmpl_build.h"
#include "xr.h"

namespace {

// Runs a whole template build: a server thread on the loopback interface answers the builder
// script's item lookup, and the finished document is checked as XML and as text. The server has to
// be bound before the config is filled, because the bound port becomes part of the address given
// to the builder. The stub's data is handed over by pointer and must outlive the serving thread.
struct StubData {
  std::string root;
};

// Knows the item "clip" and nothing else. Another name is still a normal reply, with result -2,
// empty paths and -1 as the id; only parameters of the wrong shape make a fault.
xmlrpc_value* basename_item(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* d = static_cast<StubData*>(server_data);
  XrStr name;
  xmlrpc_decompose_value(env, params, "(s)", name.out());
  if (env->fault_occurred) return nullptr;
  XrValue r(xmlrpc_struct_new(env));
  bool known = name.str() == "clip";
  xr_struct_set_int(env, r.get(), "result", known ? 0 : -2);
  xr_struct_set_string(env, r.get(), "object", "/" + name.str() + ".mxf");
  xr_struct_set_string(env, r.get(), "value", known ? d->root + "/data/clip.mxf" : "");
  xr_struct_set_string(env, r.get(), "cache", known ? d->root + "/meta/clip.mxf/cache" : "");
  xr_struct_set_i8(env, r.get(), "cache_shm_id", known ? 42 : -1);
  // Gives the reference to the caller; without the release the holder would drop it on return.
  return r.release();
}

TEST(TmplBuildReal, LibraryPathRunsTheRealBuilder) {
  TempDir tmp;
  StubData data{tmp.path()};
  RpcServer server;
  rpc_server_config rc;
  rc.loopback_any_port = true;
  rc.server_data = &data;
  rc.methods = {{"VantrelLib.LibBasenameItem", basename_item}};
  ASSERT_EQ(server.init(rc), 0);
  std::thread serving([&server] { server.run(); });

  utils_mkdir_p(tmp / "tmp", 0777);
  put(tmp / "tmpls/lower/00",
      "<producer id=\"layer\"><property name=\"mlt_service\">color</property>"
      "<property name=\"text\"><TITLE/></property></producer>");
  tmpl_build_config cfg{std::string(VANTREL_BUILD_DIR) + "/src/lib/" + TMPL_BUILDER_NAME,
                        "127.0.0.1:" + std::to_string(server.bound_port()), tmp / "tmpls", tmp / "tmp"};
  tmpl_build_request req;
  req.clip = "clip";
  req.dst = "ck";
  req.clip_in = 5;
  req.clip_out = 29;
  // The second name is refused by the builder with a message on stderr, yet the build as a whole
  // still gives 0.
  req.assets = {"lower", "../x"};
  req.metas = {{"TITLE", "Tom & Jerry <live>"}};
  std::string doc;
  int r = tmpl_build_run(cfg, req, &doc);
  // Stopped and joined before the result is asserted: a failed ASSERT returns at once, and
  // destroying a thread that is still joinable ends the process.
  server.stop();
  serving.join();
  ASSERT_EQ(r, 0) << read_file(doc + ".stderr");

  char* argv[] = {const_cast<char*>("xmllint"), const_cast<char*>("--noout"), doc.data(), nullptr};
  pid_t child = 0;
  EXPECT_EQ(utils_spawn_wait("/usr/bin/xmllint", &child, argv, nullptr, nullptr, nullptr), 0);
  std::string text = read_file(doc);
  // Start of the second line, where the builder puts the looked-up values as an XML comment.
  size_t l2 = text.find('\n') + 1;
  EXPECT_EQ(text.substr(l2, text.find('\n', l2) - l2), "<!-- cache_shm_id=\"42\" value=\"" + tmp.path() +
                                                           "/data/clip.mxf\" cache=\"" + tmp.path() +
                                                           "/meta/clip.mxf/cache\" -->");
  EXPECT_NE(text.find("Tom &amp; Jerry &lt;live&gt;"), std::string::npos);
  EXPECT_NE(text.find("<producer id=\"clip\" in=\"5\" out=\"29\">"), std::string::npos);
  EXPECT_NE(read_file(doc + ".stderr").find("asset [../x] refused"), std::string::npos);
}

}  // namespace
