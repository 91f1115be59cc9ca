// The transfer engine over libcurl for the target types "ftp", "scp" and
// "http" ("omneon" fetches over ftp): whole-file fetches and sends with
// progress, cancel, restart and a stall watch; probes and listings.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "transfer_job.h"

// The URL of a job's remote object (scheme from the target type).
std::string transfer_curl_url(const vantrel_transfer_target& target, const char* object_remote, bool directory = false);
// Every byte outside letters, digits and "-_.~/" as %XX.
std::string url_escape(const char* s);

// One transfer; 0, the curl code, or a negative errno value. The job's
// request ends with state 2 or 3 and its error text.
int transfer_curl(reqpool_job* job);
// 0 present with a length above 0; -2 absent, empty or of unknown length;
// -13 a name with "." or ".."; -70 the request failed; -14 no length.
int probe_curl(reqpool_job* job);
// The entries of the remote directory object_remote ("/" after a
// directory); their count, -13 or -70.
int list_curl(reqpool_job* job, std::vector<std::string>* out);
int transfer_probe(reqpool_job* job);
int transfer_list(reqpool_job* job, std::vector<std::string>* out);

// Fetches url into the open file f with the job's progress and cancel,
// without creating missing directories; 0 or the curl code with *error set.
int transfer_curl_fetch_file(reqpool_job* job, FILE* f, const std::string& url, std::string* error);
// The Omneon import: the reference movie, each media file it refers to
// inside the library, then the movie in its library place.
int transfer_curl_omneon(reqpool_job* job);

// curl's global initialisation, once per process.
void transfer_curl_global_init();
