// A bus: one playout channel of the box. Its playlist, its engine and
// library endpoints, its directory of files, the library references of its
// media and the threads that keep all of it moving.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bus_register_batch.h"
#include "bus_lock.h"
#include "bus_refs.h"
#include "librefs.h"
#include "ply_playlist.h"
#include "vantrelbox.h"
#include "vantrelbox_event.h"

// event_flags: runtime bits of an event's flags, never written to ply files.
constexpr uint64_t EVENT_CUE_SENT = 0x1;
constexpr uint64_t EVENT_PLAY_SENT = 0x2;
constexpr uint64_t EVENT_PRESENT = 0x4;
constexpr uint64_t EVENT_CUED = 0x8;
constexpr uint64_t EVENT_CUE_FAILED = 0x10;
constexpr uint64_t EVENT_PLAY_FAILED = 0x20;
constexpr uint64_t EVENT_PLAYING = 0x40;
constexpr uint64_t EVENT_ABSENT = 0x80;
constexpr uint64_t EVENT_RANGE_ERROR = 0x100;
constexpr uint64_t EVENT_SUBCLIP = 0x400;

constexpr int BUS_MAX = 16;
constexpr int BUS_SNAPSHOTS = 8;
constexpr int BUS_LIVE_INPUTS = 4;
constexpr int BUS_EVENT_TYPES = 26;  // type letters 'A'..'Z'
static_assert(BUS_EVENT_TYPES == std::tuple_size_v<decltype(ply_kinds::types)>);


// Job threads set flags and bump the change counter without the bus lock,
// so every change of either is one atomic step, also under the lock: a
// cue job's 0x8 is never lost to a presence update running beside it.
inline uint64_t event_flags(const vantrelbox_event* ev) {
  return std::atomic_ref<uint64_t>(const_cast<vantrelbox_event*>(ev)->flags).load(std::memory_order_acquire);
}
// Both answer the flags as they were before.
inline uint64_t event_flags_set(vantrelbox_event* ev, uint64_t bits) {
  return std::atomic_ref<uint64_t>(ev->flags).fetch_or(bits, std::memory_order_acq_rel);
}
inline uint64_t event_flags_clear(vantrelbox_event* ev, uint64_t bits) {
  return std::atomic_ref<uint64_t>(ev->flags).fetch_and(~bits, std::memory_order_acq_rel);
}
inline bool event_known(const vantrelbox_event* ev) { return event_flags(ev) & (EVENT_PRESENT | EVENT_ABSENT); }
inline void ply_touch(ply* p) { ++p->amend; }

// Settings of the outside metadata lookup (--whois-*).
struct bus_lookup {
  int method = 0;
  std::string arg[4];
};

struct bus_async;  // a cue or play job

// An as-run line owed by the bus: the event (its sys_id; 0 for a line
// kept from before a restart), its as-run file's name in the bus path and
// its line (without the line end).
struct bus_arl_owed {
  int64_t sys_id = 0;
  std::string name;
  std::string line;
};
struct bus;

// How the scheduler starts its jobs; tests put their own here.
struct bus_launcher {
  int (*cue)(bus* b, vantrelbox_event* ev);
  int (*play)(bus* b, vantrelbox_event* ev);
};

// Indexes of the bus threads.
enum bus_thread { BUS_THREAD_STATE = 0, BUS_THREAD_QUEUE, BUS_THREAD_PLY, BUS_THREAD_SAVE, BUS_THREAD_APPEND };

// Where each sys_id of a playlist stands, following the moves made since
// it was made.
struct bus_sys_index {
  int shape = -1;  // the playlist's shape it holds for; -1 none
  int count = 0;   // and the playlist's count
  // sys_id -> index when noted, and the first move that applies to it.
  std::unordered_map<int64_t, std::pair<int, int>> at;
  // Moves since it was made: (index, events inserted there, or minus
  // those deleted from there on).
  std::vector<std::pair<int, int>> moves;
  int noted = -1;  // moves.size() when an event was last noted
};

struct bus {
  int index = 0;
  ply* ply_ = nullptr;  // never NULL after bus_new; Load swaps its contents
  BusLock mutex;

  // Changed under the lock; atomic so the scheduler can see without the
  // lock that a pass has nothing to do (it wakes every 800 us).
  std::atomic<int> f_running{0};
  std::atomic<int> take_req{0};
  std::atomic<int> take_n{0};
  std::atomic<int> fallback_req{0};
  // ms; written by the scheduler thread, also between its locked passes.
  std::atomic<int64_t> curr_remain{0};
  // Registered events with EVENT_RANGE_ERROR and with EVENT_SUBCLIP (under
  // the lock): kept where those bits change, so GetState, polled by many
  // clients, never walks a long playlist under the lock.
  int flag_range_count = 0;
  int flag_subclip_count = 0;

  // Every bus thread polls stop; stop_cv ends their sleeps at once.
  std::atomic<bool> stop{false};
  std::mutex stop_lock;
  std::condition_variable stop_cv;
  std::array<std::thread, 5> threads;
  // Set once the journal follower has made its first poll: lookups made
  // before it knows where the journal stands could miss a change.
  std::atomic<bool> journal_ready{false};

  std::string current;  // --current, relative to path
  std::string io_url;   // "http://%s/RPC2"
  std::string lib_url;
  std::string path;
  std::string append_dir;
  std::string append_keyword;
  int append_days = 0;

  librefs queued, absent, present;
  BusRefs refs{queued, absent, present};

  bus_async* last_job = nullptr;
  // How long the engine's last PlaylistSeekTo calls took (us), noted by the
  // play jobs, one job at a time as the job chain runs them: a play sends
  // its SeekTo that much before its Play is due (0: not measured yet).
  std::array<int64_t, 8> seek_us{};
  int seek_us_next = 0;
  // Jobs made under the lock whose threads start once it is released.
  std::mutex job_start_lock;
  std::vector<std::pair<bus_async*, void (*)(bus_async*)>> job_starts;
  // Done jobs (each with the older ones behind it) to be joined and freed
  // once the lock is released; under job_start_lock too.
  std::vector<bus_async*> jobs_retired;
  std::array<std::string, 256> default_assets;
  std::string arl_ext;
  bus_lookup lookup;
  std::array<std::string, BUS_LIVE_INPUTS> live;
  std::array<ply*, BUS_SNAPSHOTS> snapshots{};
  std::string peer_master_url;
  int peer_master_bus = 0;
  std::string peer_slave_url;
  int peer_slave_bus = 0;

  // Wall clock in ms since the epoch; tests put their own clock here.
  int64_t (*now_ms)() = nullptr;

  // Scheduler state (under the lock). The launcher starts cue and play
  // jobs (NULL: the real ones).
  const bus_launcher* launcher = nullptr;
  // take_target, fallback_target, fallback_ply and curr_remain are written
  // by the scheduler thread only (under the lock).
  int64_t take_target = 0;  // sys_id of a TAKE waiting for its cue, 0 none
  int64_t take_deadline = 0;
  // A failed cue of the target is sent again while its start is ahead (an
  // engine restarted by its supervisor comes back idle), once a second.
  int64_t cue_retry_id = 0;  // sys_id the retry time belongs to, 0 none
  int64_t cue_retry_at = 0;
  int64_t fallback_target = -1;
  // A running pass that decided nothing notes the first moment at which a
  // decision could change (quiet_until, wall ms; 0 none) and the change
  // counter it left: until then the passes take no lock while the counter,
  // the requests and the running flag stay as they were (edits, presence
  // updates and the ends of jobs all move the counter). curr_remain goes
  // on meanwhile from remain_at (the end of the event on air or the start
  // of the cued one) when remain_known.
  int64_t quiet_until = 0;
  int quiet_amend = 0;
  bool remain_known = false;
  int64_t remain_at = 0;
  ply* fallback_ply = nullptr;  // loaded, waiting to be merged by the pass
  std::unordered_set<int64_t> unknown_logged;
  // Where each sys_id stands (made when an event is looked for away from
  // the head: a pass looks near the head); with the playlist's kinds it
  // follows the edits of the bus (bus_ply_inserted,
  // bus_ply_delete_at, bus_ply_replaced); any other change of the playlist
  // moves its shape on and they are made again when next needed.
  bus_sys_index sys_index;
  // bus_ply_next_fixed for first 0 and 1, with the kinds' version and the
  // playlist's fixed_moves it was found for.
  int fixed_seen[2] = {-1, -1};
  int fixed_moves_seen[2] = {-1, -1};
  int cache_fixed[2] = {-2, -2};

  // Autosave: the change counter written last, and whether the last pass
  // failed (retried on the next pass without a new change).
  int saved_amend = 0;
  int save_failed = 0;

  // As-run lines made under the bus lock, each with its file, appended
  // after the lock is released, in the order they were made: arl_lines
  // changes under arl_lock, and arl_write_lock keeps the lines of two
  // releasing threads in that order.
  std::mutex arl_lock;
  std::vector<std::pair<std::string, std::string>> arl_lines;
  std::mutex arl_write_lock;
  // As-run lines owed, under arl_lock: the event on air (its Play sent,
  // its line not made yet), and the lines owed from before a restart,
  // which go out when the next event plays, when events are dropped as
  // outdated or when the playlist is closed. Both, with the lines not yet
  // appended, are kept in the bus's as-run record (bus_arl_record_pass),
  // so a kill of the box loses none and writes none twice.
  std::vector<bus_arl_owed> arl_sent;
  std::vector<bus_arl_owed> arl_restart;
  // Set (under arl_lock) when the record no longer says what is owed; the
  // autosave thread writes it then.
  std::atomic<bool> arl_record_dirty{false};
  // Wakes the autosave thread for it (with stop_lock).
  std::condition_variable arl_record_cv;
  // The last write of the record failed (the writer's own).
  bool arl_record_failed = false;
};

// 0, -22 NULL argument, -12 no memory.
int bus_new(bus** out);
// 0 or -22. Frees the lists, the playlist and every snapshot.
int bus_destroy(bus** b);
// Loads <path>/<current>, runs the bus when that gave events, starts the
// threads. 0.
int bus_start(bus* b);
// Sets stop, joins every thread, waits for the last job, saves once more.
int bus_stop(bus* b);
// At start, before any bus of the box writes: removes the temporary files
// that a box killed while it wrote left in the bus path ("<x>.ply.XXXXXX",
// "<current>.XXXXXX", the as-run record's), regular files only, following
// no link. The number removed, or -22.
int bus_clean_leftovers(bus* b);
// 0, or -22 for a NULL record.
int bus_get_state(bus* b, vantrelbox_state* st);

// Sleeps up to ms; true when the bus is stopping (at once when it is).
bool bus_sleep_ms(bus* b, int ms);
int64_t bus_now_ms(const bus* b);

// Thread bodies.
void bus_save_proc(bus* b);
void bus_lib_proc_queue(bus* b);
void bus_lib_proc_state(bus* b);

// One autosave pass (the thread's body between sleeps); final = 1 writes
// whatever changed since the last good save, also after a failure.
// 1 saved, 0 nothing to save, negative errno of a failed write.
int bus_save_pass(bus* b);
// Writes the playlist to path from its lines made under the lock, a piece
// at a time (bus_ply_walk_pieces), with the start times as they stand;
// amend receives the change counter the lines were made at, st the state
// under the same hold (either may be NULL). The events written, or -errno
// (the old file stays whole).
int bus_ply_write(bus* b, const std::string& path, int* amend, vantrelbox_state* st);

// ---- library references (under the bus lock) ----------------------------

// p + 1 for present entry p (origin copied), -(p + 1) for absent entry p
// (origin emptied), 0 queued or new.
int bus_lib_register(bus* b, const char* object, std::string* origin);
// 0 or -2 (unknown object).
int bus_lib_unregister(bus* b, const char* object);
// Registers the event's media and sets its presence flags; the register
// result. Many events at once: BusRegisterBatch.
int bus_ply_register_item(bus* b, vantrelbox_event* ev);
// The presence flags and range checks of an event held by entry e (NULL:
// none, and the event is not counted), as the entry's list says.
void bus_ply_set_presence(bus* b, vantrelbox_event* ev, librefs_entry* e);
// The presence step of a registration for an event already registered
// (its marks changed): flags and range checks from the entry it holds,
// no new reference. 0, or -2 when it holds none.
int bus_ply_recheck_item(bus* b, vantrelbox_event* ev);
// Drops the event's reference to its media; 0 or -2. With lines, its log
// lines go there (to be written after the bus lock).
int bus_ply_unregister_item(bus* b, vantrelbox_event* ev, LogLines* lines = nullptr);
// Moves the events of the reference to its state; the number changed. For
// the library threads, a bounded number of events per hold: called with
// the bus lock held once, it lets go of it between steps, so ten thousand
// events of one media never hold up the scheduler. ref may be gone on
// return.
int bus_ply_lib_update_stepwise(bus* b, librefs_entry* ref, int present);

// ---- range checks ---------------------------------------------------------

// The range and subclip bits (EVENT_RANGE_ERROR, EVENT_SUBCLIP) of an event
// change only through these, under the bus lock, so the bus's counts of
// them follow; b is NULL for an event no bus has registered (not counted).
void bus_event_checks_set(bus* b, vantrelbox_event* ev, uint64_t bits);
void bus_event_checks_clear(bus* b, vantrelbox_event* ev, uint64_t bits);
// The event's check bits join the counts (sign 1) when the bus registers
// it, and leave them (-1) when it lets it go.
void bus_event_checks_tally(bus* b, const vantrelbox_event* ev, int sign);

// 1 when the event's duration was filled from the library (and changed),
// else 0. b as for bus_event_checks_set.
int bus_ply_range_item(bus* b, vantrelbox_event* ev, const librefs_entry* ref);
// 0..5 and 0..2; msg (may be NULL) receives the message.
int bus_ply_check_range(const vantrelbox_event* ev, const librefs_entry* ref, char* msg, size_t size);
int bus_ply_check_subclip(const vantrelbox_event* ev, const librefs_entry* ref, char* msg, size_t size);

// ---- start times and loading ---------------------------------------------

// Times the whole playlist: number of events whose start changed. Every
// index the bus keeps of the playlist's events is made again when next
// asked (call it after changes of any kind).
int bus_ply_start_time_recalc(ply* p);
// The same for events first.. only (new ones at the end of a playlist
// whose other events are timed already): an append of ten thousand events
// does not time a long playlist again under the bus lock.
int bus_ply_start_time_recalc_tail(ply* p, int first);
// Notes that events first..last (their indexes after the change; inserted
// of them new) changed, without timing anything after them yet: an edit
// in the middle of a long playlist costs the same as at its end. Event 0
// is timed at once (its day is the day of the change). Counts a change.
void bus_ply_start_time_stale(ply* p, int first, int last, int inserted = 0);
// Renews the start times (and texts) of the events noted stale and of the
// ones after them, up to the first one after the last changed event that
// keeps its start, or (upto) at least up to event upto only. Every reader
// of starts calls it under the bus lock first for the events it reads;
// cheap when nothing changed there. Number of starts that changed.
int bus_ply_start_time_settle(ply* p, int upto = INT32_MAX);
// The length in ms the start times are made from.
int64_t bus_ply_event_ms(vantrelbox_event* ev);
// Where the last event ends (0 for an empty playlist), as renewed start
// times would give it; renews them only when an edit since could have
// moved it otherwise than by the lengths it added or took away.
int64_t bus_ply_end_ms(ply* p);
// After bus_ply_start_time_stale: the edit, which added (or, negative,
// took away) events, only added delta ms to the follow events from its
// first index to the end (chain), or (not chain) the end is known again
// only by renewing the starts.
void bus_ply_end_moved(ply* p, int64_t delta, int added, bool chain);
int bus_ply_set_start_text(ply* p, int index);
// Index of the earliest 'F' event at or after first (the later one of equal
// starts), or -2.
int bus_ply_next_fixed(int count, vantrelbox_event* const* events, int first);
// Events loaded; -17 when the bus playlist is not empty; -errno of the read.
int bus_ply_load(bus* b, const std::string& path, vantrelbox_state* st);
// Reads a playlist file of the bus (named playlists, the current one,
// snapshots, the fallback, the append folder): ply_load of a file in the
// box's own directories, so a link or anything but a regular file there
// gives -13, and every line refused is logged with the file and its
// number. The events read, or -errno.
int bus_ply_read(const std::string& path, ply** out);
// Called under the lock for each piece of a copy: the copy and the range
// [first, end) of its events just made. A piece at first 0 starts the copy
// (again: what earlier pieces gave is void).
using bus_copy_piece_fn = std::function<void(const ply* copy, size_t first, size_t end)>;
// One event of a copy: d made like s.
using bus_copy_event_fn = void (*)(vantrelbox_event* d, const vantrelbox_event* s);
// Copies the bus playlist into copy with fill, a piece of events at a time,
// each piece under a hold of the lock of its own, so a long playlist never
// holds the bus for the whole copy. The pieces make one view of the
// playlist: when its change counter moved between two of them, the copy
// starts again (after a few tries it is made under one hold). Events the
// copy lacks are made before the lock (few under it); its events past the
// playlist's count stay at its end. under_lock (may be NULL) runs for each
// piece; st and amend (may be NULL) are taken under the last hold. The
// number of events copied, or -12. Never call it with the lock held.
int bus_ply_copy_pieces(bus* b, ply* copy, bus_copy_event_fn fill, const bus_copy_piece_fn& under_lock,
                        vantrelbox_state* st, int* amend);
// What bus_ply_copy_pieces walks with: under the first hold of every try
// (settled starts), begin(count) (may be NULL; a negative result ends the
// walk with it), then each(playlist, first, end) for every piece of at most
// piece events, each under its own hold. The number of events walked, or
// begin's error. Never call it with the lock held.
using bus_walk_begin_fn = std::function<int(size_t count)>;
using bus_walk_piece_fn = std::function<void(const ply* p, size_t first, size_t end)>;
int bus_ply_walk_pieces(bus* b, size_t piece, const bus_walk_begin_fn& begin, const bus_walk_piece_fn& each,
                        vantrelbox_state* st, int* amend);
// A new copy of the bus playlist (events keep their start, flags, origin
// and sys_id) made as bus_ply_copy_pieces makes it. 0, -22 or -12.
int bus_ply_copy(bus* b, ply** out, vantrelbox_state* st, const bus_copy_piece_fn& under_lock = nullptr);
// Adds new empty events to copy until it holds n (made outside the lock, so
// a copy under it seldom allocates). 0 or -12.
int bus_ply_grow_copy(ply* copy, size_t n);
// The process-wide sys_id counter.
int64_t bus_sys_id_next();

// ---- playout --------------------------------------------------------------

// The scheduler thread, and one pass of it at wall-clock now (ms).
void bus_ply_proc(bus* b);
void bus_ply_pass(bus* b, int64_t now);
// Without the lock, by the scheduler thread: true when the pass at now
// would decide nothing (see quiet_until); curr_remain is brought to now.
bool bus_ply_pass_quiet(bus* b, int64_t now);
// Loads "<path>/fallback.ply" when a fallback was asked for (outside the
// lock); the pass merges it.
void bus_ply_fallback_load(bus* b);
int _send_cue(bus* b, int index);
int _send_play(bus* b, int index);
// Appends the event to its day's as-run log (and refills a gap). The line
// is made at once and written when the caller's hold of the bus lock ends.
int bus_ply_item2arl(bus* b, int index);
// Writes the as-run lines made so far, in order (without the bus lock).
void bus_arl_flush(bus* b);
// Under the lock, by _send_play: the event was sent to play, so its line
// is owed until bus_ply_item2arl makes it. An event that left the
// playlist without its line owes none any more.
void bus_arl_sent(bus* b, const vantrelbox_event* ev);
// Under the lock: the lines owed from before the restart are made now
// (before any other), when the next event plays, events are dropped as
// outdated or the playlist is closed.
void bus_arl_restart_release(bus* b);
// Under the lock, by ClosePlaylist: the event on air (its Play sent) gets
// its line before it goes, as if the next event had played.
void bus_arl_close(bus* b);
// The file that keeps the owed lines across a kill:
// "<path>/arl-pending-bus<index>".
std::string bus_arl_record_path(const bus* b);
// Without the lock (the autosave thread, and bus_stop): rewrites the
// record when what is owed changed. 1 written, 0 nothing to do (also for
// a bus without a path or a current playlist, which keeps none), -errno
// (logged; tried again on the next call).
int bus_arl_record_pass(bus* b);
// At start, before the scheduler: the lines the record owes that are not
// in their as-run files yet are kept to be released
// (bus_arl_restart_release). The number kept.
int bus_arl_restore(bus* b);
int bus_take(bus* b, vantrelbox_state* st);
int bus_take_n(bus* b, int index, vantrelbox_state* st);
int bus_fallback(bus* b, vantrelbox_state* st);
// Unregisters and deletes events first..last, notes the start times after
// them stale.
int bus_ply_delete_range(bus* b, int first, int last, vantrelbox_state* st);
// Under the lock, after an edit of the bus playlist by the bus: the event
// inserted at index (its sys_id given now); the events at the ascending
// indexes deleted (they are deleted here, and their lengths leave the
// total); the event at index replaced (old: the one it replaced, still
// held by the caller). Each keeps the indexes, the total and the start
// times' stale range.
void bus_ply_inserted(bus* b, int index);
void bus_ply_delete_at(bus* b, const std::vector<int>& indexes);
void bus_ply_replaced(bus* b, int index, vantrelbox_event* old);
// The event at index became a fixed one (its start mode set to 'F').
void bus_ply_made_fixed(bus* b, int index);
// Under the lock: how many events of each type letter ('A'..'Z') the
// playlist holds.
const int* bus_ply_type_counts(bus* b);
// The playlist's kinds, made again first when a change did not keep them
// (a whole timing makes them on its way).
ply_kinds& bus_ply_kinds(ply* p);
// Whether they hold for the playlist as it stands.
bool bus_ply_kinds_valid(const ply* p);
// Notes event ev at index i in them (n = 1), or takes its type off (n = -1).
void bus_ply_kinds_count(ply_kinds& k, const vantrelbox_event* ev, int n);
// Index of the event with sys_id, or -2.
int bus_ply_find(bus* b, int64_t sys_id);
// bus_ply_next_fixed from first (0 or 1), kept between changes.
int bus_ply_next_fixed_cached(bus* b, int first);
