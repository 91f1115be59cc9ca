/*
 * Lists the faces of Pango's FreeType font map under the shared fonts lock. The map is built anew
 * for each call and dropped at the end, so families are sorted and faces copied out while it
 * lives.
 */
#include <pango/pangoft2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tmpl_fonts.h"

// qsort passes pointers to the array's elements, hence the extra dereference.
int fonts_family_compare(const void* a, const void* b) {
  auto fa = *static_cast<PangoFontFamily* const*>(a);
  auto fb = *static_cast<PangoFontFamily* const*>(b);
  return strcmp(pango_font_family_get_name(fa), pango_font_family_get_name(fb));
}

int tmpl_fonts_pango(std::vector<vantrel_font>* fonts) {
  std::lock_guard<std::mutex> g(tmpl_fonts_lock());
  PangoFontMap* map = pango_ft2_font_map_new();
  if (!map) return 0;
  PangoFontFamily** families = nullptr;
  int n_families = 0;
  pango_font_map_list_families(map, &families, &n_families);
  if (n_families > 0) qsort(families, static_cast<size_t>(n_families), sizeof *families, fonts_family_compare);
  int count = 0;
  for (int i = 0; i < n_families; i++) {
    PangoFontFace** faces = nullptr;
    int n_faces = 0;
    pango_font_family_list_faces(families[i], &faces, &n_faces);
    for (int k = 0; k < n_faces; k++) {
      if (pango_font_face_is_synthesized(faces[k])) continue;
      PangoFontDescription* d = pango_font_face_describe(faces[k]);
      char style[48];
      // A normal face of weight 400 and normal stretch gives "0/400/4"; three ints of any value
      // fit in 48 bytes.
      snprintf(style, sizeof style, "%d/%d/%d", static_cast<int>(pango_font_description_get_style(d)),
               static_cast<int>(pango_font_description_get_weight(d)),
               static_cast<int>(pango_font_description_get_stretch(d)));
      pango_font_description_free(d);
      fonts->push_back({pango_font_family_get_name(families[i]), style});
      count++;
    }
    // Only the array is ours to free; the faces belong to Pango.
    g_free(faces);
  }
  g_free(families);
  g_object_unref(map);
  return count;
}
