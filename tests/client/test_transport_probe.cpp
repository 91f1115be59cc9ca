// Runs one client call against the URL given and prints what it decoded, so
// a stub written in another language can check the wire from its side.
#include <cstdio>
#include <cstring>
#include <string>

#include "vantrel.h"

// Makes the single client call named by the second argument and prints the return code and decoded
// fields on stdout for the stub's side to compare. Init comes before the call and cleanup after
// it. The exit status is 2 for bad usage, a failed init or an unknown command; a failed call still
// exits with 0 and shows only as a negative r.
int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s URL insert_template|list_items|sched_state|getstatus\n", argv[0]);
    return 2;
  }
  const char* url = argv[1];
  std::string cmd = argv[2];
  if (vantrel_init("test_transport_probe", "v0") < 0) return 2;
  int rc = 0;
  if (cmd == "insert_template") {
    const char* assets[] = {"a1", nullptr};
    const char* names[] = {"k1", "k2", nullptr};
    const char* values[] = {"v1", "v2", nullptr};
    // The lists end in null and pair up by position, k1 with v1 and k2 with v2.
    printf("r=%d\n", vantrel_playlist_insert_template(url, 3, "tmpl", 10, 20, -1, assets, -1, names, values, "ck"));
  } else if (cmd == "list_items") {
    vantrel_meta_item** a = nullptr;
    int n = vantrel_lib_list_items(url, "media", &a);
    printf("r=%d\n", n);
    // A negative n skips the loop, and freeing the still null array is harmless.
    for (int i = 0; i < n; ++i) {
      printf("%s|%lld|%.2f|%s\n", a[i]->path, static_cast<long long>(a[i]->st_size), a[i]->dur, a[i]->timecode);
      free(a[i]);
    }
    free(a);
  } else if (cmd == "sched_state") {
    vantrel_sched_state st;
    int r = vantrel_sched_get_state(url, &st);
    printf("r=%d status=%d duration=%d t_next=%lld s_next=%s\n", r, st.status, st.duration,
           static_cast<long long>(st.t_next), st.s_next);
  } else if (cmd == "getstatus") {
    vantrel_status st;
    int r = vantrel_getstatus(url, &st);
    printf("r=%d name=%s speed=%.2f tc_src=%d\n", r, st.name, st.playlist_speed, st.tc_src);
  } else {
    rc = 2;
  }
  vantrel_cleanup();
  return rc;
}
