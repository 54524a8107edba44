/* http-auth-fetch: a device fetching a document over HTTP/1.1, through an
 * authenticating proxy or not, with libhttp_auth answering the challenges.
 *
 *   http-auth-fetch [-v] [-n COUNT] [--step] [--require-rspauth]
 *                   [--user USER --password-file FILE]
 *                   [--proxy HOST:PORT [--proxy-user USER --proxy-password-file FILE]]
 *                   http://HOST[:PORT]/PATH
 *
 * Sends COUNT (default 1) GET requests for the URL on one connection (opened
 * again when the peer closes it). A 401 or 407 is answered with the library's
 * Authorization or Proxy-Authorization line for the latest challenge, and the
 * request is sent again; every later request carries the answer to the
 * latest challenge of each target together with the previous response's
 * Authentication-Info or Proxy-Authentication-Info (or none), so that a
 * nextnonce is followed. After each successful response the server's (and
 * the proxy's) rspauth is checked where a Digest answer went out: a wrong
 * one ends the run; a missing one is noted with -v, and ends the run with
 * --require-rspauth. The body of each final response goes to standard
 * output; -v writes the lines exchanged to standard error ("> " sent,
 * "< " received, "* " the client's own notes), Basic credentials left out.
 *
 * --step waits for a line on standard input before each request after the
 * first (and stops at the end of input): a caller can change things between
 * requests, such as a test the clock of its peer.
 *
 * Passwords are read from the first line of a file, never from the command
 * line, where other users could read them.
 *
 * Exit status: 0 every request succeeded (2xx); 1 usage, network or protocol
 * error; 2 the library built no header line; 3 a request was refused in the
 * end; 4 the server's rspauth was wrong (or missing with --require-rspauth).
 */
/* getaddrinfo, SOCK_CLOEXEC and MSG_NOSIGNAL also under a strict -std. */
#define _GNU_SOURCE
#include <errno.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "http_auth.h"

enum { header_capacity = 16384, line_capacity = 8192, name_capacity = 256, max_attempts = 6 };

static int verbose = 0;

static void note(const char *format, ...) {
  if (!verbose) {
    return;
  }
  va_list args;
  va_start(args, format);
  fputs("* ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

/* ---- One connection ------------------------------------------------------ */

struct connection {
  const char *host;
  const char *port;
  int fd;
  char buffer[65536];
  size_t used;
};

static int open_connection(struct connection *c) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = NULL;
  int status = getaddrinfo(c->host, c->port, &hints, &found);
  if (status != 0) {
    fprintf(stderr, "http-auth-fetch: %s:%s: %s\n", c->host, c->port, gai_strerror(status));
    return -1;
  }
  for (struct addrinfo *a = found; a != NULL; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      continue;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      c->fd = fd;
      c->used = 0;
      freeaddrinfo(found);
      note("connected to %s:%s", c->host, c->port);
      return 0;
    }
    close(fd);
  }
  freeaddrinfo(found);
  fprintf(stderr, "http-auth-fetch: cannot connect to %s:%s: %s\n", c->host, c->port, strerror(errno));
  return -1;
}

static void drop_connection(struct connection *c) {
  if (c->fd >= 0) {
    close(c->fd);
    c->fd = -1;
  }
  c->used = 0;
}

static int send_all(struct connection *c, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = send(c->fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return -1;
    }
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

/* More bytes into the buffer: 1, or 0 at the end of the stream, -1 on an
 * error or a full buffer. */
static int fill(struct connection *c) {
  if (c->used == sizeof c->buffer) {
    return -1;
  }
  for (;;) {
    ssize_t n = recv(c->fd, c->buffer + c->used, sizeof c->buffer - c->used, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return -1;
    }
    c->used += (size_t)n;
    return n > 0;
  }
}

static void consume(struct connection *c, size_t count) {
  memmove(c->buffer, c->buffer + count, c->used - count);
  c->used -= count;
}

/* One CR LF terminated line (without it) into line. */
static int read_line(struct connection *c, char *line, size_t capacity) {
  for (;;) {
    char *end = memchr(c->buffer, '\n', c->used);
    if (end != NULL) {
      size_t length = (size_t)(end - c->buffer);
      if (length > 0 && c->buffer[length - 1] == '\r') {
        --length;
      }
      if (length >= capacity) {
        return -1;
      }
      memcpy(line, c->buffer, length);
      line[length] = '\0';
      consume(c, (size_t)(end - c->buffer) + 1);
      return 0;
    }
    if (fill(c) <= 0) {
      return -1;
    }
  }
}

/* count bytes of body to out (may be NULL to skip them). */
static int read_body(struct connection *c, size_t count, FILE *out) {
  while (count > 0) {
    if (c->used == 0 && fill(c) <= 0) {
      return -1;
    }
    size_t n = c->used < count ? c->used : count;
    if (out != NULL) {
      fwrite(c->buffer, 1, n, out);
    }
    consume(c, n);
    count -= n;
  }
  return 0;
}

/* ---- Responses --------------------------------------------------------- */

struct response {
  int status;
  char headers[header_capacity]; /* "Name: value" lines, each ended by CR LF */
  int closes;
};

/* The values of every header line named name, joined with ", " (several
 * challenges of one field, RFC 9110 5.3); empty when there is none. */
static void header_values(const char *headers, const char *name, char *dst, size_t capacity) {
  size_t name_length = strlen(name);
  size_t used = 0;
  dst[0] = '\0';
  for (const char *line = headers; *line != '\0';) {
    const char *end = strstr(line, "\r\n");
    if (end == NULL) {
      break;
    }
    if ((size_t)(end - line) > name_length && strncasecmp(line, name, name_length) == 0 && line[name_length] == ':') {
      const char *value = line + name_length + 1;
      while (value < end && (*value == ' ' || *value == '\t')) {
        ++value;
      }
      size_t length = (size_t)(end - value);
      size_t needed = length + (used > 0 ? 2 : 0);
      if (used + needed < capacity) {
        if (used > 0) {
          memcpy(dst + used, ", ", 2);
          used += 2;
        }
        memcpy(dst + used, value, length);
        used += length;
        dst[used] = '\0';
      }
    }
    line = end + 2;
  }
}

static int has_token(const char *value, const char *token) { return http_auth_find_token(value, token) != NULL; }

static int read_response(struct connection *c, struct response *r, FILE *body) {
  char line[line_capacity];
  if (read_line(c, line, sizeof line) != 0 || strncmp(line, "HTTP/1.", 7) != 0 || strlen(line) < 12) {
    fprintf(stderr, "http-auth-fetch: no HTTP response\n");
    return -1;
  }
  if (verbose) {
    fprintf(stderr, "< %s\n", line);
  }
  r->status = atoi(line + 9);
  r->closes = strncmp(line, "HTTP/1.0", 8) == 0;
  size_t used = 0;
  r->headers[0] = '\0';
  for (;;) {
    if (read_line(c, line, sizeof line) != 0) {
      fprintf(stderr, "http-auth-fetch: response headers cut off\n");
      return -1;
    }
    if (line[0] == '\0') {
      break;
    }
    if (verbose) {
      fprintf(stderr, "< %s\n", line);
    }
    size_t length = strlen(line);
    if (used + length + 3 > sizeof r->headers) {
      fprintf(stderr, "http-auth-fetch: response headers too long\n");
      return -1;
    }
    memcpy(r->headers + used, line, length);
    memcpy(r->headers + used + length, "\r\n", 3);
    used += length + 2;
  }
  char value[line_capacity];
  header_values(r->headers, "Connection", value, sizeof value);
  if (has_token(value, "close")) {
    r->closes = 1;
  }
  /* Only a successful body is the caller's; the others are read and
   * dropped. */
  FILE *out = r->status >= 200 && r->status < 300 ? body : NULL;
  header_values(r->headers, "Transfer-Encoding", value, sizeof value);
  if (has_token(value, "chunked")) {
    for (;;) {
      if (read_line(c, line, sizeof line) != 0) {
        return -1;
      }
      char *end = NULL;
      unsigned long size = strtoul(line, &end, 16);
      if (end == line) {
        return -1;
      }
      if (size == 0) {
        do {
          if (read_line(c, line, sizeof line) != 0) {
            return -1;
          }
        } while (line[0] != '\0');
        return 0;
      }
      if (read_body(c, size, out) != 0 || read_line(c, line, sizeof line) != 0) {
        return -1;
      }
    }
  }
  header_values(r->headers, "Content-Length", value, sizeof value);
  if (value[0] != '\0') {
    char *end = NULL;
    unsigned long long length = strtoull(value, &end, 10);
    if (end == value) {
      return -1;
    }
    return read_body(c, (size_t)length, out);
  }
  if (r->status == 204 || r->status == 304) {
    return 0;
  }
  /* The body runs to the end of the stream. */
  r->closes = 1;
  for (;;) {
    int got = c->used > 0 ? 1 : fill(c);
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      return 0;
    }
    if (out != NULL) {
      fwrite(c->buffer, 1, c->used, out);
    }
    c->used = 0;
  }
}

/* ---- The targets ------------------------------------------------------- */

/* What the client keeps of one target (the origin server or the proxy). */
struct target {
  int proxy;
  const char *user;
  char challenge[header_capacity]; /* latest challenge, empty before the first */
  char line[line_capacity];        /* header line of the next request */
};

/* The header line answering the target's latest challenge; info is the
 * previous response's (Proxy-)Authentication-Info, or NULL. */
static int build_line(struct target *t, const char *info, const char *uri) {
  t->line[0] = '\0';
  if (t->challenge[0] == '\0') {
    return 0;
  }
  int status = t->proxy ? http_auth_client_proxy_auth_req(t->challenge, info, uri, "GET", t->line, sizeof t->line)
                        : http_auth_client_auth_req(t->challenge, info, uri, "GET", t->line, sizeof t->line);
  if (status != HTTP_AUTH_OK) {
    fprintf(stderr, "http-auth-fetch: no %s header line: %s\n", t->proxy ? "Proxy-Authorization" : "Authorization",
            http_auth_translated_error(status));
    t->line[0] = '\0';
    return -1;
  }
  return 0;
}

/* The rspauth of the answer to the target's last request. 0 proved or
 * nothing to check, 1 not proved, -1 wrong. */
static int check_rspauth(const struct target *t, const char *info) {
  if (t->line[0] == '\0' || strstr(t->line, ": Digest ") == NULL) {
    return 0;
  }
  int status = http_auth_client_check_auth_info(info[0] != '\0' ? info : NULL,
                                                t->proxy ? HTTP_AUTH_CLIENT_PROXY : HTTP_AUTH_CLIENT_ORIGIN);
  const char *who = t->proxy ? "proxy" : "server";
  if (status == HTTP_AUTH_OK) {
    note("the %s proved that it knows the password (rspauth)", who);
    return 0;
  }
  if (status == HTTP_AUTH_NOT_FOUND) {
    note("the %s sent no rspauth: it did not prove itself", who);
    return 1;
  }
  fprintf(stderr, "http-auth-fetch: the %s's rspauth is wrong: %s\n", who, http_auth_translated_error(status));
  return -1;
}

static int read_password(const char *path, char *dst, size_t capacity) {
  FILE *file = fopen(path, "re");
  if (file == NULL) {
    fprintf(stderr, "http-auth-fetch: %s: %s\n", path, strerror(errno));
    return -1;
  }
  if (fgets(dst, (int)capacity, file) == NULL) {
    dst[0] = '\0';
  }
  fclose(file);
  dst[strcspn(dst, "\r\n")] = '\0';
  return 0;
}

/* "host:port" (or "[v6]:port") into its parts; the port defaults to dflt. */
static int split_host_port(char *text, const char **host, const char **port, const char *dflt) {
  *port = dflt;
  if (text[0] == '[') {
    char *end = strchr(text, ']');
    if (end == NULL) {
      return -1;
    }
    *end = '\0';
    *host = text + 1;
    if (end[1] == ':') {
      *port = end + 2;
    }
    return 0;
  }
  *host = text;
  char *colon = strrchr(text, ':');
  if (colon != NULL) {
    *colon = '\0';
    *port = colon + 1;
  }
  return **host != '\0' && **port != '\0' ? 0 : -1;
}

static int usage(void) {
  fputs(
      "usage: http-auth-fetch [-v] [-n COUNT] [--step] [--require-rspauth] [--user USER --password-file FILE]\n"
      "                       [--proxy HOST:PORT [--proxy-user USER --proxy-password-file FILE]]\n"
      "                       http://HOST[:PORT]/PATH\n",
      stderr);
  return 1;
}

int main(int argc, char **argv) {
  const char *url = NULL;
  const char *user = NULL, *password_file = NULL;
  const char *proxy_user = NULL, *proxy_password_file = NULL;
  char *proxy = NULL;
  long count = 1;
  int require_rspauth = 0;
  int step = 0;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    int has_value = i + 1 < argc;
    if (strcmp(arg, "-v") == 0) {
      verbose = 1;
    } else if (strcmp(arg, "-n") == 0 && has_value) {
      count = strtol(argv[++i], NULL, 10);
    } else if (strcmp(arg, "--step") == 0) {
      step = 1;
    } else if (strcmp(arg, "--require-rspauth") == 0) {
      require_rspauth = 1;
    } else if (strcmp(arg, "--user") == 0 && has_value) {
      user = argv[++i];
    } else if (strcmp(arg, "--password-file") == 0 && has_value) {
      password_file = argv[++i];
    } else if (strcmp(arg, "--proxy") == 0 && has_value) {
      proxy = argv[++i];
    } else if (strcmp(arg, "--proxy-user") == 0 && has_value) {
      proxy_user = argv[++i];
    } else if (strcmp(arg, "--proxy-password-file") == 0 && has_value) {
      proxy_password_file = argv[++i];
    } else if (arg[0] != '-' && url == NULL) {
      url = arg;
    } else {
      return usage();
    }
  }
  if (url == NULL || count < 1 || (user != NULL) != (password_file != NULL) ||
      (proxy_user != NULL) != (proxy_password_file != NULL) || strncmp(url, "http://", 7) != 0) {
    return usage();
  }

  /* http://authority/path */
  static char authority[name_capacity];
  const char *path_start = strchr(url + 7, '/');
  size_t authority_length = path_start != NULL ? (size_t)(path_start - (url + 7)) : strlen(url + 7);
  if (authority_length == 0 || authority_length >= sizeof authority) {
    return usage();
  }
  memcpy(authority, url + 7, authority_length);
  authority[authority_length] = '\0';
  const char *path = path_start != NULL ? path_start : "/";
  /* Through a proxy the request target and the digest uri are the absolute
   * URI; to the server itself, the path. */
  const char *uri = proxy != NULL ? url : path;

  static char origin_host[name_capacity];
  memcpy(origin_host, authority, authority_length + 1);
  struct connection connection = {.fd = -1};
  if (proxy != NULL) {
    if (split_host_port(proxy, &connection.host, &connection.port, "3128") != 0) {
      return usage();
    }
  } else if (split_host_port(origin_host, &connection.host, &connection.port, "80") != 0) {
    return usage();
  }

  static char password[128], proxy_password[128];
  if ((password_file != NULL && read_password(password_file, password, sizeof password) != 0) ||
      (proxy_password_file != NULL && read_password(proxy_password_file, proxy_password, sizeof proxy_password) != 0)) {
    return 1;
  }
  int status = http_auth_init_client(user, user != NULL ? password : NULL, proxy_user,
                                     proxy_user != NULL ? proxy_password : NULL);
  if (status != HTTP_AUTH_OK) {
    fprintf(stderr, "http-auth-fetch: http_auth_init_client: %s\n", http_auth_translated_error(status));
    return 2;
  }

  static struct target origin = {.proxy = 0}, via = {.proxy = 1};
  origin.user = user;
  via.user = proxy_user;
  static struct response r;
  static char request[3 * line_capacity];
  static char info[header_capacity], proxy_info[header_capacity];
  int exit_status = 0;

  for (long n = 0; n < count && exit_status == 0; ++n) {
    if (step && n > 0) {
      char go[16];
      if (fgets(go, sizeof go, stdin) == NULL) {
        break;
      }
    }
    int answered_origin = 0, answered_proxy = 0;
    for (int attempt = 0;; ++attempt) {
      if (attempt == max_attempts) {
        fprintf(stderr, "http-auth-fetch: still refused after %d attempts\n", max_attempts);
        return 3;
      }
      int length = snprintf(request, sizeof request,
                            "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: http-auth-fetch\r\n%s%s%s%s\r\n",
                            proxy != NULL ? url : path, authority, origin.line, origin.line[0] ? "\r\n" : "", via.line,
                            via.line[0] ? "\r\n" : "");
      if (length < 0 || (size_t)length >= sizeof request) {
        fprintf(stderr, "http-auth-fetch: request too long\n");
        return 1;
      }
      if (verbose) {
        for (const char *p = request; *p != '\0' && strncmp(p, "\r\n", 2) != 0;) {
          const char *end = strstr(p, "\r\n");
          /* Basic credentials are the password in Base64: never shown. */
          const char *basic = strstr(p, ": Basic ");
          if (basic != NULL && basic < end) {
            fprintf(stderr, "> %.*s: Basic (not shown)\n", (int)(basic - p), p);
          } else {
            fprintf(stderr, "> %.*s\n", (int)(end - p), p);
          }
          p = end + 2;
        }
      }
      /* A keep-alive connection that the peer closed meanwhile is opened
       * again once. */
      int sent = -1;
      for (int tries = 0; tries < 2 && sent != 0; ++tries) {
        if (connection.fd < 0 && open_connection(&connection) != 0) {
          return 1;
        }
        sent = send_all(&connection, request, (size_t)length);
        if (sent == 0 && read_response(&connection, &r, stdout) != 0) {
          sent = -1;
        }
        if (sent != 0) {
          drop_connection(&connection);
        }
      }
      if (sent != 0) {
        fprintf(stderr, "http-auth-fetch: the exchange with %s:%s failed\n", connection.host, connection.port);
        return 1;
      }
      if (r.closes) {
        drop_connection(&connection);
      }
      header_values(r.headers, "Authentication-Info", info, sizeof info);
      header_values(r.headers, "Proxy-Authentication-Info", proxy_info, sizeof proxy_info);

      struct target *refused = r.status == 401 ? &origin : r.status == 407 ? &via : NULL;
      if (refused != NULL) {
        header_values(r.headers, refused->proxy ? "Proxy-Authenticate" : "WWW-Authenticate", refused->challenge,
                      sizeof refused->challenge);
        int *answered = refused->proxy ? &answered_proxy : &answered_origin;
        /* Answered once in this request already: unless the nonce was only
         * stale, the credentials are wrong, and asking again would not help. */
        char stale_value[8];
        int stale =
            http_auth_get_token_value(refused->challenge, "stale", stale_value, sizeof stale_value) == HTTP_AUTH_OK &&
            strcasecmp(stale_value, "true") == 0;
        if (refused->challenge[0] == '\0' || refused->user == NULL || (*answered && !stale)) {
          fprintf(stderr, "http-auth-fetch: refused with %d\n", r.status);
          return 3;
        }
        *answered = 1;
        note("%s challenge%s: answering it", refused->proxy ? "proxy" : "server", stale ? " (stale nonce)" : "");
        /* The refusal carries no Authentication-Info: the target that
         * refused answers its new challenge; the other one goes on with the
         * next count under its nonce (the same line again would be a replay
         * for a proxy that let the refused request through). */
        struct target *other = refused->proxy ? &origin : &via;
        const char *other_info = other->proxy ? proxy_info : info;
        if (build_line(refused, NULL, uri) != 0 || build_line(other, other_info[0] ? other_info : NULL, uri) != 0) {
          return 2;
        }
        continue;
      }
      if (r.status < 200 || r.status >= 300) {
        fprintf(stderr, "http-auth-fetch: %d\n", r.status);
        return 3;
      }
      /* Before the next request moves the nonce and count on. */
      int origin_proof = check_rspauth(&origin, info);
      int proxy_proof = check_rspauth(&via, proxy_info);
      if (origin_proof < 0 || proxy_proof < 0 || (require_rspauth && (origin_proof > 0 || proxy_proof > 0))) {
        exit_status = 4;
      }
      fflush(stdout);
      note("request %ld done: %d", n + 1, r.status);
      if (n + 1 < count && (build_line(&origin, info[0] ? info : NULL, uri) != 0 ||
                            build_line(&via, proxy_info[0] ? proxy_info : NULL, uri) != 0)) {
        return 2;
      }
      break;
    }
  }
  drop_connection(&connection);
  return exit_status;
}
