/*
 * Builds the table that binds the XML-RPC method names clients call to the functions that answer
 * them.
 */
#include "lib_item_methods.h"

std::vector<rpc_method> lib_item_methods() {
  // Clients depend on the strings, so renaming one breaks them, while a handler can be renamed
  // freely. LibListOverlays is the one entry whose handler has a different name,
  // ctl_method_OverlaysList.
  return {
      {"VantrelLib.LibThumbItem", ctl_method_LibThumbItem},
      {"VantrelLib.LibBasenameOverlay", ctl_method_LibBasenameOverlay},
      {"VantrelLib.LibThumbOverlay", ctl_method_LibThumbOverlay},
      {"VantrelLib.LibListOverlays", ctl_method_OverlaysList},
      {"VantrelLib.LibListOverlays2", ctl_method_LibListOverlays2},
      {"VantrelLib.LibRegisterSubclip", ctl_method_LibRegisterSubclip},
      {"VantrelLib.LibListSubclips", ctl_method_LibListSubclips},
      {"VantrelLib.LibDeleteSubclip", ctl_method_LibDeleteSubclip},
      {"VantrelLib.LibSearchItem", ctl_method_LibSearchItem},
      {"VantrelLib.LibRegisterVar", ctl_method_LibRegisterVar},
      {"VantrelLib.LibDeleteVar", ctl_method_LibDeleteVar},
      {"VantrelLib.LibListVars", ctl_method_LibListVars},
      {"VantrelLib.LibVarItem", ctl_method_LibVarItem},
      {"VantrelLib.LibRegisterCue", ctl_method_LibRegisterCue},
      {"VantrelLib.LibSearchItemDurRange", ctl_method_LibSearchItemDurRange},
  };
}
