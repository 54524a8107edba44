// The journal of a group of the shared store: a change of a group is undone
// as a whole when its process dies before the end (see nonce_journal), and
// the next holder of the group's lock repairs it. The store of one process
// needs none: no other process sees it half changed.
#include <atomic>
#include <cassert>
#include <cstring>

#include "server/nonce_store.h"

namespace http_auth {

namespace {

constinit std::atomic<uint32_t> rule_breaks{0};

}  // namespace

// A change of the ring's fields, and perhaps of one entry.
void journal_begin(nonce_group &g) noexcept REQUIRES(g.lock) {
  nonce_journal &journal = g.journal;
  journal.head = g.head;
  journal.count = current_count(g);
  journal.touched = g.touched;
  journal.dropped_up_to = g.dropped_up_to;
  journal.newest = g.newest;
  journal.any_dropped = g.any_dropped;
  journal.state_recorded = true;
  journal.entry_position = UINT32_MAX;
  order_stores();
  journal.active.store(1, std::memory_order_relaxed);
  order_stores();
}

// A change of one entry alone: the ring's fields stay as they are.
void journal_begin_entry(nonce_group &g, uint32_t position) noexcept REQUIRES(g.lock) {
  nonce_journal &journal = g.journal;
  journal.state_recorded = false;
  journal.entry = g.entries[position];
  journal.entry_position = position;
  order_stores();
  journal.active.store(1, std::memory_order_relaxed);
  order_stores();
}

// Before the first write to an entry within a change.
void journal_entry(nonce_group &g, uint32_t position) noexcept {
  nonce_journal &journal = g.journal;
  if (journal.entry_position != UINT32_MAX) {
    // A change writes one entry at most: the journal keeps one, and the undo
    // of a change that wrote two would put back only the first.
    if (journal.entry_position != position) {
      rule_breaks.fetch_add(1, std::memory_order_relaxed);
      assert(!"a journalled change writes at most one entry");
    }
    return;
  }
  journal.entry = g.entries[position];
  order_stores();
  journal.entry_position = position;
  order_stores();
}

// The counts of one entry, as nearly every check changes them: recorded
// beside the group's lock, on a line the check takes anyway.
void journal_begin_counts(nonce_group &g, uint32_t position) noexcept REQUIRES(g.lock) {
  const nonce_entry &entry = g.entries[position];
  g.saved_window[0] = entry.window[0];
  g.saved_window[1] = entry.window[1];
  g.saved_highest_nc = entry.highest_nc;
  order_stores();
  g.count_change_position = position;
  order_stores();
}

void journal_begin_clearing(nonce_group &g) noexcept {
  g.journal.active.store(2, std::memory_order_relaxed);
  order_stores();
}

void journal_end_clearing(nonce_group &g) noexcept {
  order_stores();
  g.journal.active.store(0, std::memory_order_relaxed);
}

// The holder of a group's lock died: undo its change, if one was under way,
// and build the index again from the ring, which the undone state describes
// (a death in the middle of an index update or of clearing the index leaves
// it wrong either way). Idempotent, and the marks go last, so a death during
// the repair is repaired by the next holder.
void repair_group(nonce_group &g) noexcept REQUIRES(g.lock) {
  if (g.count_change_position < g.limit) {
    nonce_entry &entry = g.entries[g.count_change_position];
    entry.window[0] = g.saved_window[0];
    entry.window[1] = g.saved_window[1];
    entry.highest_nc = g.saved_highest_nc;
  }
  nonce_journal &journal = g.journal;
  uint32_t active = journal.active.load(std::memory_order_relaxed);
  if (active == 1) {
    if (journal.state_recorded) {
      g.head = journal.head;
      set_count(g, journal.count);
      g.touched = journal.touched;
      g.dropped_up_to = journal.dropped_up_to;
      g.newest = journal.newest;
      g.any_dropped = journal.any_dropped;
    }
    if (journal.entry_position < g.limit) {
      g.entries[journal.entry_position] = journal.entry;
    }
  }
  if (active != 0) {
    store().clean_pass.store(UINT64_MAX, std::memory_order_relaxed);
    rebuild_index(g);
    publish_oldest(g);
  }
  order_stores();
  journal.active.store(0, std::memory_order_relaxed);
  g.count_change_position = UINT32_MAX;
}

uint32_t journal_rule_breaks() noexcept { return rule_breaks.load(std::memory_order_relaxed); }

}  // namespace http_auth
