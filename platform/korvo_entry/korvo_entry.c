#include "korvo_entry.h"

#include <stdlib.h>
#include <string.h>

/* Lines are "name:hash" as htpasswd writes them. Empty lines, comments and
 * lines without ':' are skipped; anything after a second ':' is ignored. */
struct korvo_entry *korvo_entry_get(FILE *stream) {
  char *line = NULL;
  size_t size = 0;
  struct korvo_entry *entry = NULL;
  while (getline(&line, &size, stream) >= 0) {
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0' || line[0] == '#') {
      continue;
    }
    char *colon = strchr(line, ':');
    if (colon == NULL) {
      continue;
    }
    *colon = '\0';
    char *hash = colon + 1;
    hash[strcspn(hash, ":")] = '\0';
    entry = calloc(1, sizeof *entry);
    if (entry == NULL) {
      break;
    }
    entry->name = strdup(line);
    entry->hash = strdup(hash);
    if (entry->name == NULL || entry->hash == NULL) {
      korvo_entry_free(entry);
      entry = NULL;
    }
    break;
  }
  free(line);
  return entry;
}

void korvo_entry_free(struct korvo_entry *entry) {
  if (entry == NULL) {
    return;
  }
  free(entry->name);
  free(entry->hash);
  free(entry);
}
