// The library side: the clip list that answers the ID questions, loaded
// from the library for the media root and reloaded whenever the library's
// change journal moves.
#pragma once
#include <string>
#include <vector>

#include "vdcp_ctx.h"

// Loads the items of the media root; the count, or the call's negative result.
int vdcp_lib_load(const vdcp_instance* inst, std::vector<vdcp_item>* out);
// Creates and loads the list and keeps the library state as the reference.
int vdcp_lib_open(vdcp_instance* inst);
// Starts and joins the reload thread.
void vdcp_lib_start(vdcp_instance* inst);
void vdcp_lib_join(vdcp_instance* inst);
// One reload check (the body of the reload thread after its sleep).
void vdcp_lib_check(vdcp_instance* inst);

// The VDCP ID of an item: its name without everything from its last ".".
std::string vdcp_item_id(const std::string& name);
// ID SIZE: frames of the first item whose name begins with id and is
// exactly 4 characters longer ("ABC" finds "ABC.mxf"), 0 when none.
int vdcp_id_size_frames(const std::vector<vdcp_item>& items, const std::string& id);
// The next batch of IDs from pos for NEXT and ID LIST: up to 10 IDs, and
// the number of items after them.
void vdcp_list_batch(const std::vector<vdcp_item>& items, int pos, vdcp_fields* out);
