/*
 * Gives the blend launchers something to be compared with: scalar loops that work out each pixel
 * on its own, and a libavfilter graph driven one frame at a time. The two loops are templates over
 * pixel and arithmetic type, and the yuva argument picks the 8-bit or the 16-bit form. The filter
 * class builds its graph in the constructor, and run may be called only if ok() is true; each run
 * wraps the caller's pixels in frames, pushes them into both inputs and pulls the result.
 */
#include "bench_blend_peers.h"

#include <cstring>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace {

// The formulas as a reader would first write them: one pixel at a time,
// components in an array, no shared helpers.
template <typename W, typename V, int S, unsigned F>
void plain_2to1_t(int w, int h, const uint8_t* s0, uint32_t l0, const uint8_t* s1, uint32_t l1, uint8_t* dst,
                  int pitch, W empty) {
  const W mask = (W(1) << S) - 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      size_t off = static_cast<size_t>(y) * pitch + x * sizeof(W);
      W a, b;
      memcpy(&a, s0 + off, sizeof a);
      memcpy(&b, s1 + off, sizeof b);
      V e0 = V((a >> (3 * S)) & mask) * l0 / F, e1 = V((b >> (3 * S)) & mask) * l1 / F;
      // s0 lies in front: the back weighs only what the front lets through. With e0 = 127 and e1 =
      // 255 the weights are 32385 and 32640, their sum 65025 and the alpha 255; components 200 and
      // 100 give 149. The sum never exceeds F * F, so the products below fit V.
      V w1 = e1 * (F - e0), w0 = e0 * F, sum = w0 + w1;
      W out = empty;
      // The sum is 0 only if both effective alphas are 0; the test avoids a division by zero and
      // leaves the caller's empty pixel.
      if (sum) {
        out = W(sum / F) << (3 * S);
        for (int c = 0; c < 3; ++c)
          out |= W((w0 * V((a >> (c * S)) & mask) + w1 * V((b >> (c * S)) & mask)) / sum) << (c * S);
      }
      memcpy(dst + off, &out, sizeof out);
    }
  }
}

// Goes from the front layer to the back, keeping the colour and alpha gathered so far in c and a.
// A pixel to which no layer contributes comes out as all zeros.
template <typename W, typename V, int S, unsigned F>
void plain_18to1_t(int w, int h, const blend_layer* layers, uint8_t* dst, int pitch) {
  const W mask = (W(1) << S) - 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      size_t off = static_cast<size_t>(y) * pitch + x * sizeof(W);
      V c[3] = {0, 0, 0}, a = 0;
      for (int k = 0; k < BLEND_LAYERS; ++k) {
        const blend_layer& l = layers[k];
        if (!l.src || (!l.alpha0 && !l.alpha1)) continue;
        // Nothing behind an opaque result can show.
        if (a == F) break;
        W p;
        memcpy(&p, l.src + off, sizeof p);
        V t = V((p >> (3 * S)) & mask) * ((y & 1) ? l.alpha1 : l.alpha0);
        // Below F the effective alpha rounds down to 0. Even rows use alpha0 and odd rows alpha1:
        // a pixel alpha of 200 at level 191 gives 38200, hence 149.
        if (t < F) continue;
        V e = t / F;
        // The first visible layer is taken over unweighted; from here on a is at least 1, so the
        // sum below cannot be 0.
        if (a == 0) {
          for (int i = 0; i < 3; ++i) c[i] = V((p >> (i * S)) & mask);
          a = e;
          continue;
        }
        // Both weights need the old a, which is replaced only after the colours. With a = 127 and
        // e = 127 the sum is 48641 and the new a 190.
        V wb = e * (F - a), wa = a * F, sum = wa + wb;
        for (int i = 0; i < 3; ++i) c[i] = (wa * c[i] + wb * V((p >> (i * S)) & mask)) / sum;
        a = sum / F;
      }
      W out = W(c[0]) | (W(c[1]) << S) | (W(c[2]) << (2 * S)) | (W(a) << (3 * S));
      memcpy(dst + off, &out, sizeof out);
    }
  }
}

}  // namespace

void plain_2to1(int w, int h, const uint8_t* s0, uint32_t l0, const uint8_t* s1, uint32_t l1, uint8_t* dst, int pitch,
                int yuva) {
  if (yuva)
    plain_2to1_t<uint64_t, uint64_t, 16, 65535>(w, h, s0, l0, s1, l1, dst, pitch, 0x0000800080001000ULL);
  else
    plain_2to1_t<uint32_t, uint32_t, 8, 255>(w, h, s0, l0, s1, l1, dst, pitch, 0);
}

void plain_18to1(int w, int h, const blend_layer* layers, uint8_t* dst, int pitch, int yuva) {
  if (yuva)
    plain_18to1_t<uint64_t, uint64_t, 16, 65535>(w, h, layers, dst, pitch);
  else
    plain_18to1_t<uint32_t, uint32_t, 8, 255>(w, h, layers, dst, pitch);
}

// The graph owns the three filter contexts, so only graph and out are freed by hand.
struct OverlayFilter::Impl {
  AVFilterGraph* graph = nullptr;
  AVFilterContext* main_src = nullptr;
  AVFilterContext* over_src = nullptr;
  AVFilterContext* sink = nullptr;
  AVFrame* out = nullptr;
  int64_t pts = 0;
  int w = 0, h = 0;
};

OverlayFilter::OverlayFilter(int w, int h) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.w = w;
  d.h = h;
  d.graph = avfilter_graph_alloc();
  // Has to be set before filters are added to the graph.
  d.graph->nb_threads = 1;
  char args[256];
  snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", w, h, AV_PIX_FMT_BGRA);
  AVFilterContext* overlay = nullptr;
  if (avfilter_graph_create_filter(&d.main_src, avfilter_get_by_name("buffer"), "main", args, nullptr, d.graph) < 0 ||
      avfilter_graph_create_filter(&d.over_src, avfilter_get_by_name("buffer"), "over", args, nullptr, d.graph) < 0 ||
      avfilter_graph_create_filter(&overlay, avfilter_get_by_name("overlay"), "overlay", "format=rgb", nullptr,
                                   d.graph) < 0 ||
      avfilter_graph_create_filter(&d.sink, avfilter_get_by_name("buffersink"), "sink", nullptr, nullptr, d.graph) < 0)
    return;
  if (avfilter_link(d.main_src, 0, overlay, 0) < 0 || avfilter_link(d.over_src, 0, overlay, 1) < 0 ||
      avfilter_link(overlay, 0, d.sink, 0) < 0 || avfilter_graph_config(d.graph, nullptr) < 0)
    return;
  d.out = av_frame_alloc();
  // Reached only when every step worked; after an early return the destructor still frees what was
  // built, since both free calls accept null.
  ok_ = true;
}

OverlayFilter::~OverlayFilter() {
  Impl& d = *impl_;
  av_frame_free(&d.out);
  avfilter_graph_free(&d.graph);
}

namespace {

void keep_buffer(void*, uint8_t*) {}  // the pictures belong to the caller

// A frame over the caller's pixels, without a copy: a buffer of one
// reference is writable, so the filter blends in place.
AVFrame* wrap(const uint8_t* pixels, int w, int h, int64_t pts, bool read_only) {
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_BGRA;
  f->width = w;
  f->height = h;
  f->pts = pts;
  auto* p = const_cast<uint8_t*>(pixels);
  f->buf[0] = av_buffer_create(p, static_cast<size_t>(w) * 4 * h, keep_buffer, nullptr,
                               read_only ? AV_BUFFER_FLAG_READONLY : 0);
  f->data[0] = p;
  f->linesize[0] = w * 4;
  return f;
}

}  // namespace

bool OverlayFilter::run(const uint8_t* src, uint8_t* dst) {
  Impl& d = *impl_;
  // Both frames carry the same time, so the overlay pairs them with each other.
  const int64_t pts = d.pts++;
  AVFrame* main = wrap(dst, d.w, d.h, pts, false);
  AVFrame* over = wrap(src, d.w, d.h, pts, true);
  bool ok = av_buffersrc_add_frame_flags(d.main_src, main, 0) >= 0 &&
            av_buffersrc_add_frame_flags(d.over_src, over, 0) >= 0;
  // A successful add moves the reference into the graph and leaves an empty frame; after a failure
  // this drops the reference itself. The pixels survive either way, as keep_buffer frees nothing.
  av_frame_free(&main);
  av_frame_free(&over);
  if (!ok) return false;
  int r = av_buffersink_get_frame(d.sink, d.out);
  // EAGAIN means the graph wants more input before it hands out a picture, and counts as success.
  if (r < 0) return r == AVERROR(EAGAIN);
  av_frame_unref(d.out);
  return true;
}
