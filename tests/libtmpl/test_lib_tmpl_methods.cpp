// The handlers the library registers, on its own service record.
#include <gtest/gtest.h>

#include <set>

#include "lib_ctx.h"
#include "lib_tmpl_methods.h"
#include "libtmpl_support.h"
#include "xr.h"

namespace {

// Calls the template handlers directly on a context built on the stack, with no server in between,
// and reads each reply's result. The starting value -999 stays when a reply has no readable
// result, so it cannot pass for a real answer. A second test walks the method table and sends one
// misfit request to each row.
int result_of(xmlrpc_env* env, xmlrpc_value* reply) {
  int r = -999;
  xr_decompose(env, reply, "{s:i,*}", "result", &r);
  return r;
}

TEST(LibTemplateMethods, HandlersServeTheLibraryRecord) {
  TempDir tmp;
  // The template is a directory holding a single chunk file, and the get below answers 1.
  put(tmp / "tmpls/news/00", "chunk");
  lib_ctx ctx;
  ctx.templates = tmp / "tmpls";
  ctx.fonts = "/usr/share/fonts/truetype/dejavu";
  ctx.port = 8123;

  XrEnv env;
  XrValue params(xmlrpc_build_value(env.get(), "(s)", "news"));
  XrValue reply(ctl_method_LibTemplateGet(env.get(), params.get(), &ctx, nullptr));
  ASSERT_FALSE(env.failed()) << env.text();
  EXPECT_EQ(result_of(env.get(), reply.get()), 1);

  XrValue none(xmlrpc_array_new(env.get()));
  XrValue list(ctl_method_LibListTemplates(env.get(), none.get(), &ctx, nullptr));
  EXPECT_EQ(result_of(env.get(), list.get()), 0);
  XrValue fonts(ctl_method_LibTemplateFonts(env.get(), none.get(), &ctx, nullptr));
  EXPECT_GE(result_of(env.get(), fonts.get()), 1);
  ASSERT_FALSE(env.failed()) << env.text();
  lib_templates_release();
}

TEST(LibTemplateMethods, TableNamesEveryMethodOnce) {
  std::vector<rpc_method> rows = lib_template_methods();
  std::set<std::string> names;
  for (const rpc_method& m : rows) {
    // rfind with position 0 can only match at the start, so this is a prefix test that does not
    // scan the name.
    EXPECT_EQ(std::string(m.name).rfind("VantrelLib.Lib", 0), 0u) << m.name;
    EXPECT_NE(m.fn, nullptr);
    names.insert(m.name);
  }
  EXPECT_EQ(names.size(), 12u);
  EXPECT_EQ(rows.front().fn, ctl_method_LibTemplateBuild);

  // A request of the wrong shape is a fault for every method that takes
  // parameters, never a crash.
  lib_ctx ctx;
  // LibListTemplates accepts the misfit request in the loop, so it must come back without a fault
  // even though this directory cannot be listed.
  ctx.templates = "/nonexistent";
  XrEnv env;
  XrValue wrong(xmlrpc_build_value(env.get(), "(i)", 7));
  for (const rpc_method& m : rows) {
    XrEnv e;
    XrValue reply(m.fn(e.get(), wrong.get(), &ctx, nullptr));
    if (std::string(m.name) == "VantrelLib.LibListTemplates") {
      EXPECT_FALSE(e.failed());
    } else {
      EXPECT_TRUE(e.failed()) << m.name;
      EXPECT_FALSE(reply) << m.name;
    }
  }
}

}  // namespace
