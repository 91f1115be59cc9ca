// Which library items a box still uses. Boxes name an item by its origin
// (the library object, relative or with a root in front) or by its object
// (exact or in the "#" form), so the test is deliberately wide: a cleaner
// that keeps an item too many costs some disk space, one that deletes an
// item on air costs the air. Names and references are compared in the
// form the library resolves them to (maint_object_normalise): a reference
// "/news/./a.mov" keeps "/news/a.mov".
#pragma once
#include <string>
#include <unordered_set>

#include "librefs.h"

class BusyIndex {
 public:
  // Takes in the present references of one box.
  void add(const librefs& refs);
  // True when a reference of any box added names the item whose full name
  // (library directory and item name) is given.
  bool busy(const std::string& full) const;

 private:
  // Every tail of a normalised origin that starts at a "/": an origin equal
  // to the normalised name, or one with a root in front of it, holds the
  // name among its tails.
  std::unordered_set<std::string> origin_tails_;
  // Objects as given and normalised.
  std::unordered_set<std::string> objects_;
};
