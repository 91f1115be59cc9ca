/*
 * Runs one metadata lookup over HTTP: the bus's URL template gets the escaped media id and tag,
 * libcurl fetches it while the caller waits, and the body is split into key and value pairs.
 * whois_method_0 drives the helpers in that order and owns the handle and the body for the length
 * of one call. What lasts between lookups is the libcurl setup, made once per process.
 */
#include "whois.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "bus.h"
#include "log.h"

namespace {

constexpr size_t kUrlMax = 4095;
constexpr long kConnectTimeoutMs = 2000;
// Bounds the whole transfer, connecting included, so the two limits do not add up to 7 s.
constexpr long kTransferTimeoutMs = 5000;

struct EasyCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

void curl_once() {
  // When two threads get here first together, call_once makes one wait until the other has
  // finished the setup.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t whois_write_cb(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  body->append(data, size * n);
  // libcurl aborts the transfer if the count returned differs from the count it handed over.
  return size * n;
}

}  // namespace

void whois_init() { curl_once(); }
// Leaves libcurl set up: the once flag would keep a later whois_init from setting it up again.
void whois_deinit() {}

size_t str_replace_first(std::string& buf, const std::string& pattern, const std::string& replacement) {
  size_t pos = buf.find(pattern);
  if (pos == std::string::npos || pos >= kUrlMax) return std::string::npos;
  buf.replace(pos, pattern.size(), replacement);
  if (buf.size() > kUrlMax) buf.resize(kUrlMax);
  return pos;
}

std::string whois_url_escape(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shift must give a table
  // index of 0 to 15: byte 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string whois_url_for_log(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

whois_pairs whois_parse_reply(const std::string& body) {
  whois_pairs pairs;
  size_t p = 0;
  while (p < body.size()) {
    size_t end = body.find_first_of("\r\n", p);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(p, end - p);
    p = end + 1;
    if (line.empty()) continue;
    // "a TAB b", then "TAB c", gives the one pair a = "b\nc". A continuation before the first pair
    // has nothing to join and is dropped.
    if (line[0] == '\t') {
      if (!pairs.empty()) pairs.back().second.append(1, '\n').append(line, 1, std::string::npos);
      continue;
    }
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return pairs;
}

int whois_method_0(const bus_lookup& lookup, const std::string& media_id, const std::string& tag,
                   whois_pairs* reply) {
  if (reply) reply->clear();
  if (lookup.method != 0) return -2;
  std::string id = media_id;
  // The "#" that stands for the extension in a wildcard id is not sent: "/news/clip#" is looked up
  // as "/news/clip".
  if (!id.empty() && id.back() == '#') id.pop_back();
  std::string url = lookup.arg[0].substr(0, kUrlMax);
  // The id goes in escaped, its "<" as "%3C", so an id containing "<TAG>" cannot catch the next
  // replacement.
  str_replace_first(url, "<MEDIA_ID>", whois_url_escape(id));
  str_replace_first(url, "<TAG>", whois_url_escape(tag));

  curl_once();
  std::unique_ptr<CURL, EasyCloser> curl(curl_easy_init());
  if (!curl) return -14;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 1L);
  // Keeps libcurl from using signals for its time-outs, which would affect the whole
  // multi-threaded process.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, whois_write_cb);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
  // An HTTP status of 400 or more becomes a transfer error and so -14; its error page never
  // reaches the parser.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  // A lookup server that never answers must not hold the cue, and with it
  // every later cue and play of the bus.
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
  log_msg(LOG_INFO, "%s: querying %s", "whois_method_0", whois_url_for_log(url).c_str());
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    log_msg(LOG_ERROR, "%s: curl failed: %s", "whois_method_0", errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return -14;
  }
  long code = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
  log_msg(LOG_INFO, "%s: done, responce=%ld, size=%ld", "whois_method_0", code, static_cast<long>(body.size()));
  if (body.empty()) {
    log_msg(LOG_INFO, "%s: no data returned", "whois_method_0");
    return -42;
  }
  whois_pairs pairs = whois_parse_reply(body);
  if (pairs.empty()) return -2;
  // Counted before the move below, which gives the contents away; a caller without reply still
  // gets the number.
  int n = static_cast<int>(pairs.size());
  if (reply) *reply = std::move(pairs);
  return n;
}
