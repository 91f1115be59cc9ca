/*
 * Streams a text's characters, wherever the value keeps them.
 */
#include "shared_text.h"

#include <ostream>

std::ostream& operator<<(std::ostream& os, const shared_text& t) { return os << t.str(); }
