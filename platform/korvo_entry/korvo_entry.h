/* Stand-in of the platform's password-file entry reader. */
#ifndef KORVO_ENTRY_H
#define KORVO_ENTRY_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct korvo_entry {
  char *name; /* user name */
  char *hash; /* stored password hash */
};

/* The next entry of the stream, or null at the end or on an error. */
struct korvo_entry *korvo_entry_get(FILE *stream);
/* Releases an entry and its texts. */
void korvo_entry_free(struct korvo_entry *entry);

#ifdef __cplusplus
}
#endif

#endif
