/*
 * Takes a vantrelbox_state record through vantrelbox_state_build and vantrelbox_state_decompose
 * and checks the XML-RPC value in between. Build yields the bare struct, while decompose wants a
 * reply that holds it under "state", so the tests wrap it with box_reply or by hand. The later
 * tests bend the inner struct first, with a long text, a short array, a wrong type or missing
 * keys, and then check whether decompose cuts, fills with zeros or returns -14.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_box_support.h"

namespace {

TEST(BoxState, BuildThenDecomposeGivesTheSameRecord) {
  vantrelbox_state st = sample_state();
  XrValue reply = box_reply(0, st);
  XrEnv env;
  vantrelbox_state back;
  // same_state compares the whole record with memcmp, so a byte that decompose leaves at 0x5a
  // shows up as a difference.
  memset(&back, 0x5a, sizeof back);
  ASSERT_EQ(vantrelbox_state_decompose(env.get(), reply.get(), &back), 0) << env.text();
  EXPECT_TRUE(same_state(st, back));

  // Keys in table order, "er" as five 64-bit values.
  XrValue built(vantrelbox_state_build(env.get(), &st));
  EXPECT_EQ(stub_types(env.get(), built.get()),
            "{f_running:i,amend:I,count:I,time:s,er:[IIIII],curr_remain:s,ply_remain:s,lib_queued_count:i,"
            "lib_absent_count:i,lib_present_count:i,ply_stat_flag_range:i,ply_stat_flag_subclip:i}");

  // And so they go on the wire.
  xmlrpc_mem_block* xml = xmlrpc_mem_block_new(env.get(), 0);
  xmlrpc_serialize_value(env.get(), xml, built.get());
  ASSERT_FALSE(env.failed()) << env.text();
  std::string text(static_cast<const char*>(xmlrpc_mem_block_contents(xml)), xmlrpc_mem_block_size(xml));
  xmlrpc_mem_block_free(xml);
  size_t last = 0;
  for (const char* key : {"f_running", "amend", "count", "time", "er", "curr_remain", "ply_remain",
                          "lib_queued_count", "lib_absent_count", "lib_present_count", "ply_stat_flag_range",
                          "ply_stat_flag_subclip"}) {
    // Searching for the whole name tag keeps "count" from matching inside "lib_queued_count".
    size_t at = text.find(std::string("<name>") + key + "</name>");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  size_t er = text.find("<name>er</name>");
  // The slice stops at the first array end after "er", which keeps the <i8> values of amend and
  // count out of the tally.
  std::string er_xml = text.substr(er, text.find("</array>", er) - er);
  size_t i8 = 0;
  for (size_t at = 0; (at = er_xml.find("<i8>", at)) != std::string::npos; ++at) ++i8;
  EXPECT_EQ(i8, 5u);
}

TEST(BoxState, TextsAreCutAndShortArraysLeaveZeros) {
  XrEnv env;
  vantrelbox_state st = sample_state();
  XrValue inner(vantrelbox_state_build(env.get(), &st));
  // A longer time text and an "er" of three items, plus a key nobody knows.
  xr_struct_set_string(env.get(), inner.get(), "time", std::string(30, 'x') + "\xc3\xa9" + "yyy");
  XrValue er(xmlrpc_array_new(env.get()));
  for (int i = 0; i < 3; ++i) xr_array_append(env.get(), er.get(), xmlrpc_i8_new(env.get(), 10 + i));
  xr_struct_set(env.get(), inner.get(), "er", er.release());
  xr_struct_set_int(env.get(), inner.get(), "future_key", 1);
  XrValue reply(xmlrpc_struct_new(env.get()));
  xr_struct_set(env.get(), reply.get(), "state", inner.release());
  ASSERT_FALSE(env.failed());
  // Left without a value on purpose: the zeros expected in er[3] and er[4] must come from
  // decompose.
  vantrelbox_state back;
  ASSERT_EQ(vantrelbox_state_decompose(env.get(), reply.get(), &back), 0) << env.text();
  EXPECT_EQ(std::string(back.time), std::string(30, 'x'));  // never half a character
  EXPECT_EQ(back.er[2], 12);
  EXPECT_EQ(back.er[3], 0);
  EXPECT_EQ(back.er[4], 0);
  EXPECT_EQ(back.lib_present_count, 5);
}

TEST(BoxState, MissingOrMistypedKeysFail) {
  XrEnv env;
  // Starts filled, so count going from 12 to 0 proves that a failing call clears the record as
  // well.
  vantrelbox_state back = sample_state();
  XrValue no_state(xr_result_struct(env.get(), 0));
  EXPECT_EQ(vantrelbox_state_decompose(env.get(), no_state.get(), &back), -14);
  EXPECT_TRUE(env.failed());
  EXPECT_EQ(back.count, 0);  // zeroed first

  // The failed call left its fault in env, and the next build needs a clean one.
  env.reset();
  vantrelbox_state st = sample_state();
  XrValue inner(vantrelbox_state_build(env.get(), &st));
  xr_struct_set_int(env.get(), inner.get(), "amend", 5);  // <int> where <i8> belongs
  XrValue reply(xmlrpc_struct_new(env.get()));
  xr_struct_set(env.get(), reply.get(), "state", inner.release());
  EXPECT_EQ(vantrelbox_state_decompose(env.get(), reply.get(), &back), -14);

  // A key missing after the texts: what was handed out is released once.
  env.reset();
  XrValue late(xmlrpc_struct_new(env.get()));
  XrValue full(vantrelbox_state_build(env.get(), &st));
  const char* keys[] = {"f_running", "amend", "count", "time", "er", "curr_remain", "ply_remain"};
  for (const char* k : keys) {
    XrValue v;
    // The lookup hands out a new reference; v holds it until release() passes it on to
    // xr_struct_set.
    xmlrpc_struct_find_value(env.get(), full.get(), k, v.out());
    xr_struct_set(env.get(), late.get(), k, v.release());
  }
  XrValue reply2(xmlrpc_struct_new(env.get()));
  xr_struct_set(env.get(), reply2.get(), "state", late.release());
  ASSERT_FALSE(env.failed());
  EXPECT_EQ(vantrelbox_state_decompose(env.get(), reply2.get(), &back), -14);
}

}  // namespace
