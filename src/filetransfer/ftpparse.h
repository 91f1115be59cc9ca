// One line of an FTP server's directory listing (the answer to LIST): the
// entry's name, whether it may be a directory or a file, and its size and
// time where the line shows them. EPLF, UNIX long listings and their
// relatives, MultiNet/VMS and MS-DOS lines are known.
#pragma once
#include <cstdint>

enum {
  FTPPARSE_SIZE_UNKNOWN = 0,
  FTPPARSE_SIZE_BINARY = 1,
};
enum {
  FTPPARSE_MTIME_UNKNOWN = 0,
  FTPPARSE_MTIME_LOCAL = 1,         // exact: seconds since 1970-01-01 00:00 UTC
  FTPPARSE_MTIME_REMOTEMINUTE = 2,  // to the minute, time zone unknown
  FTPPARSE_MTIME_REMOTEDAY = 3,     // the day only
};
enum {
  FTPPARSE_ID_UNKNOWN = 0,
  FTPPARSE_ID_FULL = 1,
};

struct ftpparse {
  const char* name;  // into the line, not terminated
  int namelen;
  int flagtrycwd;   // may be a directory
  int flagtryretr;  // may be a file
  int sizetype;
  int64_t size;
  int mtimetype;
  int64_t mtime;
  int idtype;
  const char* id;  // into the line, not terminated
  int idlen;
};

// 1 when the line was recognised (fp filled), else 0. Reads only
// buf[0..len); the line need not be terminated.
int ftpparse(struct ftpparse* fp, const char* buf, int len);
// The same with the current time given (the year of a date without one is
// guessed from it).
int ftpparse_at(struct ftpparse* fp, const char* buf, int len, int64_t now);
