// The outside metadata lookup: an HTTP GET of the bus's URL template with
// the media id and the tag put in, answering lines of key, TAB and value.
#pragma once
#include <string>
#include <utility>
#include <vector>

struct bus_lookup;

using whois_pairs = std::vector<std::pair<std::string, std::string>>;

// Number of pairs (> 0) with *reply filled; -2 method not 0 or no pair,
// -14 transfer failed (time-outs included), -42 empty reply.
int whois_method_0(const bus_lookup& lookup, const std::string& media_id, const std::string& tag,
                   whois_pairs* reply);

// Replaces the first pattern in buf (at most 4095 bytes) by replacement;
// the position of the replacement, or npos when the pattern is absent or
// the replacement would start beyond the buffer. A text that grows past
// the buffer is cut.
size_t str_replace_first(std::string& buf, const std::string& pattern, const std::string& replacement);
// The lookup reply's lines as pairs: LF or CR ends a line, empty lines are
// skipped, a line that begins with TAB continues the previous value.
whois_pairs whois_parse_reply(const std::string& body);
// RFC 3986 unreserved characters and "/" stay, everything else is %XX.
std::string whois_url_escape(const std::string& text);
// The URL with its user information masked, for the log.
std::string whois_url_for_log(const std::string& url);

// Hooks of bus start and stop; the transfer library is set up once per
// process on first use.
void whois_init();
void whois_deinit();
