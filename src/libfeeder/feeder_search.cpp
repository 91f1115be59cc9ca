/*
 * Looks for a media id on the probe sources and builds the request for the first hit that the
 * library lacks and the request cache allows. feeder_search goes source by source, adds the paths
 * of the source's file for one search, and tries each candidate name on each path. deep_dive fills
 * the same path table from remote directory listings. Entry i of listings belongs to entry i of
 * paths, so the two must grow and shrink together.
 */
#include <cstdio>
#include <cstring>

#include "feeder.h"
#include "fileio.h"
#include "log.h"

namespace {


// "a/b/clip.mxf" gives "clip.mxf"; a name without a slash comes back whole.
std::string after_last_slash(const std::string& s) {
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

void truncate_paths(feeder_source* src, size_t count) {
  if (src->paths.size() > count) {
    src->paths.resize(count);
    src->listings.resize(count);
  }
}

// The paths file of a source, read again for every search: each line cut
// at its first LF, CR and TAB; empty lines are passed over.
void load_paths_file(feeder_instance* inst, feeder_source* src) {
  // The "e" opens the file close-on-exec, so a child program does not inherit it.
  FILE* f = fopen(src->paths_file.c_str(), "re");
  if (!f) {
    log_msg(LOG_ERROR, "%s: failed to load pathes from external file [%s]", "watch_run", src->paths_file.c_str());
    // Not fatal: the search goes on with the paths the source already has.
    return;
  }
  int added = 0;
  std::string line;
  while (utils_read_line(f, line)) {
    // One cut after the other leaves the text before whichever of the three comes first: "/a",
    // TAB, "note", LF becomes "/a".
    for (char cut : {'\n', '\r', '\t'}) {
      size_t at = line.find(cut);
      if (at != std::string::npos) line.resize(at);
    }
    if (line.empty()) continue;
    if (feeder_add_path(src, line.substr(0, 4095))) ++added;
  }
  fclose(f);
  if (added && feeder_debug(inst)) {
    log_msg(LOG_ERROR, "%s: loaded %d pathes from external file [%s]", "watch_run", added, src->paths_file.c_str());
  }
}

// The object names a media id may have on a source: itself, or for a
// "clip#" id one per extension of the source ("clip.mxf", "clip.mov").
std::vector<std::string> candidates_of(const std::string& media_id, const feeder_source& src) {
  if (media_id.empty() || media_id.back() != '#') return {media_id};
  std::string stem = media_id.substr(0, media_id.size() - 1);
  std::vector<std::string> out;
  // A source without extensions yields no candidates for a "clip#" id, so nothing is probed there.
  for (const auto& ext : src.exts) out.push_back(stem + "." + ext);
  return out;
}

// One candidate on every path of a source; the request, if one is to be made.
std::optional<vantrel_transfer_request> probe_candidate(feeder_instance* inst, const feeder_deps& deps,
                                                        feeder_source* src, const std::string& candidate) {
  // Paths are probed with the bare name, while the library lookup and object_local keep the whole
  // candidate.
  std::string base = after_last_slash(candidate);
  for (size_t i = 0; i < src->paths.size() && !feeder_stopping(inst); ++i) {
    const auto& listing = src->listings[i];
    // A path found by a deep dive carries the names seen there, which saves a remote probe when
    // base is not among them. A path without a listing is probed in any case.
    if (listing) {
      bool listed = false;
      for (const auto& n : *listing) listed = listed || n == base;
      if (!listed) continue;
    }
    std::string full = src->paths[i] + "/" + base;
    if (feeder_debug(inst)) {
      log_msg(LOG_ERROR, "%s:%d: will probe vantrel_filetransfer_probe(%s, %s, %s)", "watch_run", 433,
              inst->transfer_url.c_str(), src->target.c_str(), full.c_str());
    }
    int r = deps.transfer->probe(src->target, full);
    if (feeder_debug(inst)) {
      log_msg(LOG_INFO, "%s: media_id=[%s], target=[%s], probe([%s])=%d", "watch_run", candidate.c_str(),
              src->target.c_str(), full.c_str(), r);
    }
    if (r < 0) continue;
    r = deps.transfer->lib_basename_item(candidate);
    if (feeder_debug(inst)) log_msg(LOG_INFO, "%s: vantrel_lib_basename_item([%s])=%d", "watch_run", candidate.c_str(), r);
    if (r >= 0) continue;  // the library has it already
    vantrel_transfer_request req{};
    // snprintf cuts a text too long for its field and still ends it with a zero, which the strcmp
    // calls of the cache check rely on.
    snprintf(req.target, sizeof req.target, "%s", src->target.c_str());
    req.f_import = 1;
    req.f_delete = 0;
    snprintf(req.object_local, sizeof req.object_local, "%s", candidate.c_str());
    snprintf(req.object_remote, sizeof req.object_remote, "%s", full.c_str());
    // Expired first, so that an entry past its time does not refuse the request.
    req_cache_expire(inst, deps.now());
    bool allowed = req_cache_allowed(inst, req);
    if (feeder_debug(inst)) log_msg(LOG_INFO, "%s: req_cache_allowed()=%d", "watch_run", allowed ? 1 : 0);
    if (allowed) return req;
  }
  return std::nullopt;
}

}  // namespace

bool feeder_add_path(feeder_source* src, const std::string& path, std::optional<std::vector<std::string>> listing) {
  if (static_cast<int>(src->paths.size()) >= FEEDER_PATHS_MAX) {
    ++src->dropped;
    return false;
  }
  src->paths.push_back(path);
  src->listings.push_back(std::move(listing));
  return true;
}

int deep_dive(feeder_instance* inst, const feeder_deps& deps, int j, const std::string& dir, int depth) {
  if (depth == 0 || feeder_stopping(inst)) return 0;
  // Stays valid through the recursion below, which adds to paths and listings but never to
  // inst->sources.
  feeder_source* src = &inst->sources[static_cast<size_t>(j)];
  std::vector<std::string> names;
  int r = deps.transfer->list(src->target, dir, &names);
  if (r < 0) {
    log_msg(LOG_ERROR, "%s: vantrel_filetransfer_list([%s], [%s]) failed, r=%d", __func__, src->target.c_str(),
            dir.c_str(), r);
    return 0;
  }
  if (names.empty()) return 0;
  // names is copied into the table because the loop below still walks it. A full table ends this
  // branch of the dive.
  if (!feeder_add_path(src, dir, names)) return 0;
  if (feeder_debug(inst)) {
    log_msg(LOG_ERROR, "%s: [%d]=[%s], lim=%d", __func__, static_cast<int>(src->paths.size()) - 1, dir.c_str(),
            depth);
  }
  int total = 0;
  for (const auto& name : names) {
    // Some FTP listings carry "./" and "../": following them would list
    // the same directories again until the table is full.
    if (name.empty() || name.back() != '/' || name == "./" || name == "../") continue;
    // Directory names end in "/", so "/" and "a/" join to "/a/". With depth 2 from "/", the dive
    // lists "/" and "/a/"; the call for "/a/b/" gets depth 0 and returns at once.
    total += deep_dive(inst, deps, j, dir + name, depth - 1) + 1;
  }
  return total;
}

std::optional<vantrel_transfer_request> feeder_search(feeder_instance* inst, const feeder_deps& deps,
                                                      const std::string& media_id) {
  for (size_t j = 0; j < inst->sources.size() && !feeder_stopping(inst); ++j) {
    feeder_source* src = &inst->sources[j];
    if (feeder_debug(inst)) log_msg(LOG_INFO, "%s: probing source j=%d, type %d", "watch_run", static_cast<int>(j), src->type);
    if (src->type != FEEDER_SRC_PROBE) continue;
    // The size before the file is read marks where its paths begin; configured and deep-dive paths
    // lie below it.
    size_t kept = src->paths.size();
    if (!src->paths_file.empty()) load_paths_file(inst, src);
    if (feeder_debug(inst)) {
      log_msg(LOG_INFO, "%s: sources_list[%d].pathes_count=%d, pathes_count=%d", "watch_run", static_cast<int>(j),
              static_cast<int>(src->paths.size()), static_cast<int>(kept));
    }
    std::vector<std::string> candidates = candidates_of(media_id, *src);
    if (feeder_debug(inst)) {
      log_msg(LOG_ERROR, "%s:%d: exts_count=[%d]", "watch_run", 400, static_cast<int>(candidates.size()));
    }
    std::optional<vantrel_transfer_request> req;
    for (const auto& c : candidates) {
      if (feeder_stopping(inst)) break;
      if (feeder_debug(inst)) {
        log_msg(LOG_ERROR, "%s:%d: instance->sources_list[%d].pathes_count=%d", "watch_run", 406,
                static_cast<int>(j), static_cast<int>(src->paths.size()));
      }
      req = probe_candidate(inst, deps, src, c);
      if (req) break;
    }
    // Done before either way out. Otherwise the paths of the file would be added again by each
    // search until the table was full.
    truncate_paths(src, kept);
    if (req) return req;
  }
  return std::nullopt;
}
