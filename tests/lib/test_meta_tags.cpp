// desc.txt parsing: a real flat probe of a clip made here, and hand-written
// edge lines.
#include <gtest/gtest.h>

#include <string>

#include "lib_test_support.h"
#include "meta_tags.h"

using namespace libtest;

namespace {

// The marker keeps a missing tag apart from one whose value is empty, since both would otherwise
// read as an empty string.
std::string tag(const meta_tag_list* tags, char kind, const char* name) {
  const char* v = meta_tag_get(tags, kind, name, nullptr);
  return v ? v : "<none>";
}

}  // namespace

TEST(MetaTags, RealFlatProbe) {
  TempDir t;
  std::string clip = t / "clip.mxf";
  // The clip has one video stream, one audio stream and a timecode, so the video, audio and format
  // lists all get entries while the subtitle list stays empty.
  ASSERT_EQ(run_tool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1",
                      "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=1", "-c:v", "mpeg2video",
                      "-c:a", "pcm_s16le", "-timecode", "10:00:00:00", "-y", clip}),
            0);
  std::string desc = t / "desc.txt";
  ASSERT_EQ(run_tool({"/usr/bin/ffprobe", "-show_format", "-show_streams", "-of", "flat", clip}, desc), 0);
  meta_tag_list tags[META_TAG_LISTS];
  ASSERT_EQ(meta_data_load(desc.c_str(), tags), 0);
  EXPECT_EQ(tag(tags, 'v', "width"), "320");
  EXPECT_EQ(tag(tags, 'v', "r_frame_rate"), "25/1");
  EXPECT_EQ(tag(tags, 'a', "sample_rate"), "48000");
  EXPECT_EQ(tag(tags, 'a', "codec_type"), "audio");
  EXPECT_EQ(tag(tags, 'f', "format_name"), "mxf");
  // Only the "format." prefix is taken off the key; the "tags." part stays in the name.
  EXPECT_EQ(tag(tags, 'f', "tags.timecode"), "10:00:00:00");
  EXPECT_EQ(tag(tags, 's', "width"), "<none>");  // no subtitle stream
  EXPECT_EQ(tag(tags, 't', "width"), "<none>");
  int size = 0;
  const char* w = meta_tag_get(tags, 'v', "width", &size);
  ASSERT_NE(w, nullptr);
  // "320" is three characters, and the reported size counts the terminator as well.
  EXPECT_EQ(size, 4);  // text keeps its NUL
  double d = meta_item_duration(tags);
  // The range allows for a container duration that is not exactly one second.
  EXPECT_GT(d, 0.9);
  EXPECT_LT(d, 1.1);
}

TEST(MetaTags, EdgeLines) {
  TempDir t;
  std::string long_value(5000, 'x');
  // The lines cover a repeated key, an unquoted value ending in a carriage return, text after the
  // closing quote, stream numbers on both sides of the limit, an '=' inside a value, a very long
  // value, a lone quote and an empty value. Two lines fit no known form.
  write_file(t / "desc.txt",
             "streams.stream.0.codec_type=\"video\"\n"
             "streams.stream.0.width=100\n"
             "streams.stream.0.width=\"200\"\n"
             "streams.stream.1.codec_type=audio\r\n"
             "streams.stream.1.tags.language=\"eng\" trailing\n"
             "streams.stream.32.codec_type=\"data\"\n"
             "streams.stream.31.codec_type=\"subtitle\"\n"
             "format.filename=\"a=b.mxf\"\n"
             "format.tags.comment=\"" +
                 long_value +
                 "\"\n"
                 "format.duration=N/A\n"
                 "format.probe_score=\"\n"
                 "\n"
                 "garbage line\n"
                 "streams.stream.x.width=1\n"
                 "format.nb_streams=\"\"\n");
  meta_tag_list tags[META_TAG_LISTS];
  // Lines that cannot be parsed are logged and skipped, so the load still succeeds and the lines
  // after them are read.
  ASSERT_EQ(meta_data_load((t / "desc.txt").c_str(), tags), 0);
  EXPECT_EQ(tag(tags, 'v', "width"), "200");  // later value wins
  EXPECT_EQ(tag(tags, 'a', "codec_type"), "audio");
  EXPECT_EQ(tag(tags, 'a', "tags.language"), "eng");
  // Stream 31 is the highest number taken, so the data stream numbered 32 leaves no entry in its
  // list.
  EXPECT_EQ(tag(tags, 'd', "codec_type"), "<none>");  // stream 32 ignored
  EXPECT_EQ(tag(tags, 's', "codec_type"), "subtitle");
  EXPECT_EQ(tag(tags, 'f', "filename"), "a=b.mxf");
  EXPECT_EQ(tag(tags, 'f', "tags.comment"), long_value);
  // With no closing quote the value is taken as unquoted text, and the quote itself becomes the
  // value.
  EXPECT_EQ(tag(tags, 'f', "probe_score"), "\"");  // unquoted fallback
  EXPECT_EQ(tag(tags, 'f', "nb_streams"), "");
  // "N/A" is not a number, so the duration falls back to 0.
  EXPECT_EQ(meta_item_duration(tags), 0);
  EXPECT_TRUE(log_wait_for("meta_data_load: WARNING! UNPARSABLE TAG [garbage line]"));
  EXPECT_TRUE(log_wait_for("meta_data_load: WARNING! UNPARSABLE TAG [streams.stream.x.width=1]"));
  EXPECT_EQ(meta_data_load((t / "missing.txt").c_str(), tags), -2);
}

TEST(MetaTags, PushFindAndBinaryValues) {
  meta_tag_list list;
  // The zero byte in the middle would end a C string after two bytes, so the value survives only
  // if the given size is used.
  const unsigned char jpeg[] = {0xff, 0xd8, 0x00, 0xff, 0xd9};
  ASSERT_EQ(meta_tag_push(&list, "thumb_a", jpeg, sizeof jpeg), 0);
  // A size of 0 marks the value as text, whose length is found from its terminator.
  ASSERT_EQ(meta_tag_push(&list, "k", "one", 0), 0);
  ASSERT_EQ(meta_tag_push(&list, "k", "two", 0), 0);
  int size = 0;
  const char* v = meta_tag_find(&list, "thumb_a", &size);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(memcmp(v, jpeg, 5), 0);
  // Both pushes use the same name, and the lookup gives the later value.
  EXPECT_STREQ(meta_tag_find(&list, "k", nullptr), "two");
  EXPECT_EQ(meta_tag_find(&list, "none", nullptr), nullptr);
  meta_tags_free(&list);
  // Freeing leaves an empty list that can still be searched.
  EXPECT_EQ(meta_tag_find(&list, "k", nullptr), nullptr);
}
