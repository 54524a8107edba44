// What the change watch's two kinds of queue share: the process's queue,
// which counts the changes (change_watch.cpp), and the threads' own queues,
// which only tell a look whether to read it (own_queues.cpp).
#pragma once

#include <sys/inotify.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "core/internal.h"
#include "server/change_watch.h"

namespace http_auth {

// Every change of a name in a folder or of the folder itself; the file's
// reader decides what it meant.
inline constexpr uint32_t folder_events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                          IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
inline constexpr unsigned int folder_capacity = 4096;
// One read takes every queued event while fewer than this many bytes came:
// room for one more event with the longest name was left.
inline constexpr size_t event_room = sizeof(inotify_event) + NAME_MAX + 1;
inline constexpr size_t event_buffer_size = 4096;

// Held while a look applies the events it read, makes its reload requests
// or compares the status of files, and across a read of the parameters
// file; never across the read of a change queue itself, which a request
// that finds the queue empty must not wait for.
extern plain_mutex watch_mutex;

// The folder that holds path, as a text of at most folder_capacity bytes.
[[nodiscard]] bool folder_of(const char *path, char *folder) noexcept;

// ---- The process's queue (change_watch.cpp) ----
// Adds to queue a watch of every folder the process's queue watches.
[[nodiscard]] bool watch_folders_in(int queue) noexcept REQUIRES(watch_mutex);
// The process's queue's events cover every change of the file.
[[nodiscard]] bool queue_vouches_for(watched_file file) noexcept REQUIRES(watch_mutex);
// A look at the process's queue, which counts what changed.
void look_at_process_queue(bool request_reloads_of_changed) noexcept EXCLUDES(watch_mutex);
// The reload requests for changes that earlier looks counted without.
void request_due_reloads() noexcept EXCLUDES(watch_mutex);

// ---- The threads' own queues (own_queues.cpp) ----
// The process's queue watches other folders than before: the threads'
// queues are made again.
void note_new_folders() noexcept REQUIRES(watch_mutex);
// A look while the process's queue vouches for every file: this thread's
// own queue, and the process's only when that one held events or is new.
void look_through_own_queue(bool request_reloads_of_changed) noexcept EXCLUDES(watch_mutex);
// The change watch's fork handlers call these with watch_mutex held (the
// parent's after, the child's) or about to be taken (before).
void own_queues_before_fork() noexcept;
void own_queues_after_fork_parent() noexcept;
void own_queues_after_fork_child() noexcept;

}  // namespace http_auth
