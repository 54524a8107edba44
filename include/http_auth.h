/*
 * libhttp_auth: HTTP Basic and Digest authentication (RFC 2617) for the
 * server and the client side of a connection, and the header parsing that
 * both sides use.
 *
 * Every function may be called from any thread. All state is process-global.
 * Buffers are owned by the caller; a capacity counts the terminating NUL.
 * Results are the status codes below: 0 is success, -199 to -184 are
 * failures, and a parameter reader whose buffer is too small returns the
 * capacity it would need (the value's length plus 1).
 */
#ifndef HTTP_AUTH_H
#define HTTP_AUTH_H

#ifdef __cplusplus
#define HTTP_AUTH_NOEXCEPT noexcept
extern "C" {
#else
#define HTTP_AUTH_NOEXCEPT
#endif

#define HTTP_AUTH_OK 0
#define HTTP_AUTH_VALUE_MISSING 1
#define HTTP_AUTH_FATAL (-199)
#define HTTP_AUTH_NOT_INITIALIZED (-198)
#define HTTP_AUTH_BAD_INPUT (-197)
#define HTTP_AUTH_TARGET_TOO_SMALL (-196)
#define HTTP_AUTH_BAD_ACTION (-195)
#define HTTP_AUTH_DUPLICATE (-194)
#define HTTP_AUTH_BAD_NONCE (-193)
#define HTTP_AUTH_STALE_NONCE (-192)
#define HTTP_AUTH_BAD_CREDENTIALS (-191)
#define HTTP_AUTH_BAD_USER_NAME (-190)
#define HTTP_AUTH_NO_SUCH_USER (-189)
#define HTTP_AUTH_BAD_PASSWORD (-188)
#define HTTP_AUTH_UNKNOWN_SCHEME (-187)
#define HTTP_AUTH_NOT_FOUND (-186)
#define HTTP_AUTH_NOT_ALLOWED (-185)
#define HTTP_AUTH_OTHER_ERROR (-184)

/* Realm type: 1 selects the web-service realm, every other value the device
 * realm. */
#define REALM_TYPE_WS 1

/* Actions of http_auth_server_update_passwd_digest. */
#define PASSWD_ADD 1
#define PASSWD_MODIFY 2
#define PASSWD_REMOVE 3

/* Flag of http_auth_init_server: take "QOP" from the configuration file
 * instead of always offering qop=auth. */
#define HTTP_AUTH_QOP_FROM_CONFIG 1u

/* A constant English text for any status; never null, never to be freed. */
const char *http_auth_translated_error(int code) HTTP_AUTH_NOEXCEPT;

/* First occurrence of token in text as a whole word, letters compared
 * without regard to case, outside double quotes; null when there is none or
 * either argument is null or empty. The result points into text. */
const char *http_auth_find_token(const char *text, const char *token) HTTP_AUTH_NOEXCEPT;
/* The same operation under a second name. */
const char *http_auth_strwrd(const char *text, const char *token) HTTP_AUTH_NOEXCEPT;

/* Parameter readers. They copy the value of the parameter name into dst
 * (capacity at least 2). Result: 0, HTTP_AUTH_BAD_INPUT, HTTP_AUTH_NOT_FOUND,
 * or the capacity needed when the value does not fit (dst untouched). */
/* name=value standing at the start of text (after white space). */
int http_auth_read_token_value(const char *text, const char *name, char *dst, unsigned int capacity) HTTP_AUTH_NOEXCEPT;
/* name="value" anywhere in the header line in which text starts. */
int http_auth_get_string_value(const char *text, const char *name, char *dst, unsigned int capacity) HTTP_AUTH_NOEXCEPT;
/* name=token (quotes before the token skipped) in the current header line. */
int http_auth_get_token_value(const char *text, const char *name, char *dst, unsigned int capacity) HTTP_AUTH_NOEXCEPT;

/* Header extraction from a block of header lines: the first line of the
 * named field, with the values of later lines of that name appended after
 * commas, cut at capacity - 1 bytes. Result: 0, or HTTP_AUTH_OTHER_ERROR when
 * text or dst is null or no such field exists (dst then empty). */
int http_auth_www_authenticate_h(const char *text, char *dst, unsigned int capacity) HTTP_AUTH_NOEXCEPT;
int http_auth_proxy_authenticate_h(const char *text, char *dst, unsigned int capacity) HTTP_AUTH_NOEXCEPT;
int http_auth_authentication_info_h(const char *text, char *dst, unsigned int capacity) HTTP_AUTH_NOEXCEPT;
int http_auth_authorization_h(const char *text, char *dst, unsigned int capacity) HTTP_AUTH_NOEXCEPT;

/* Server side. */
/* Starts the server: reads the Basic list, the policy and the Digest table
 * and sets up the nonce cache. HTTP_AUTH_OK or HTTP_AUTH_FATAL. A call while
 * running does nothing. */
int http_auth_init_server(unsigned int flags) HTTP_AUTH_NOEXCEPT;
/* Stops the server and frees the Digest table and the nonce cache. */
int http_auth_close_server(void) HTTP_AUTH_NOEXCEPT;
/* Ask for both password files to be read again before the next request. */
void http_auth_server_read_password_file(void) HTTP_AUTH_NOEXCEPT;
/* Ask for the configuration file to be read again before the next request
 * or challenge. */
void http_auth_server_read_policy(void) HTTP_AUTH_NOEXCEPT;
/* Decides on one request's credentials. authorization is the header value or
 * the whole "Authorization:" line. On acceptance of a Digest request, info
 * receives the Authentication-Info header line or an empty text.
 * HTTP_AUTH_OTHER_ERROR: the credentials cannot be decided because the
 * password file of their scheme cannot be read (logged once when that starts
 * and once when it ends; the file is read again once it changed); the other
 * scheme and the challenges go on working, and a host answers "500 Internal
 * Server Error". HTTP_AUTH_NOT_FOUND: Digest credentials while the device
 * identity, and so the realm, is not known yet; passed on to
 * http_auth_server_www_auth it gives HTTP_AUTH_NOT_FOUND there too. */
int http_auth_server_auth_user(const char *authorization, const char *method, int realm_type, char *info,
                               unsigned int info_capacity) HTTP_AUTH_NOEXCEPT;
/* Schemes reported by http_auth_server_authenticate. */
#define HTTP_AUTH_SCHEME_NONE 0
#define HTTP_AUTH_SCHEME_BASIC 1
#define HTTP_AUTH_SCHEME_DIGEST 2
/* A user buffer of this capacity holds every user name the library accepts
 * (a Basic name is at most 498 bytes, a Digest name at most 64). */
#define HTTP_AUTH_USER_CAPACITY 500u

/* Decides on one request exactly as http_auth_server_auth_user does (same
 * arguments, same results) and also tells the host what decided. Since
 * version 1.1.
 *
 * scheme (may be null) receives HTTP_AUTH_SCHEME_BASIC or
 * HTTP_AUTH_SCHEME_DIGEST when that scheme's check gave the result, accepted
 * or not, and HTTP_AUTH_SCHEME_NONE when the request was refused before any
 * check (parameters file gate, server state, arguments, a failed reload) or
 * no scheme is enabled. It is written on every return.
 *
 * user (may be null, then user_capacity is ignored) receives the name of the
 * accepted user on HTTP_AUTH_OK, and the empty text on every other result
 * once the arguments are valid. A user buffer with user_capacity 0 is
 * HTTP_AUTH_BAD_INPUT. When the credentials are accepted but the name does
 * not fit (user_capacity below HTTP_AUTH_USER_CAPACITY), the result is
 * HTTP_AUTH_TARGET_TOO_SMALL and user holds the empty text: treat it as a
 * refusal. A Digest nonce count is used up by the check either way.
 *
 * info and info_capacity are those of http_auth_server_auth_user. */
int http_auth_server_authenticate(const char *authorization, const char *method, int realm_type, char *info,
                                  unsigned int info_capacity, int *scheme, char *user,
                                  unsigned int user_capacity) HTTP_AUTH_NOEXCEPT;
/* Writes the WWW-Authenticate header line(s), separated by CR LF, without a
 * final line end. refused_status HTTP_AUTH_STALE_NONCE sets stale=TRUE.
 * HTTP_AUTH_NOT_FOUND: the device identity, and so the realm, is not known
 * yet (the device-information service has not answered); nothing is written.
 * The library asks the service again at most every few seconds, without
 * making callers wait; a host answers "503 Service Unavailable" meanwhile.
 * Room: with the configuration keys DIGEST_ALGORITHMS and AUTH_CHARSET absent
 * the texts are those of earlier releases (at most 262 bytes with the
 * terminator, Digest and Basic in a 56-character realm); every configuration
 * fits HTTP_AUTH_WWW_AUTH_MAX_CAPACITY bytes, the longest being three Digest
 * lines (SHA-512-256, SHA-256, MD5) with qop and charset, and Basic (a line
 * that would make a longer one, such as a third with a -sess form beside two
 * SHA lines, is not offered). */
#define HTTP_AUTH_WWW_AUTH_MAX_CAPACITY 757u
int http_auth_server_www_auth(char *buffer, unsigned int capacity, int realm_type,
                              int refused_status) HTTP_AUTH_NOEXCEPT;
/* The realm text of realm_type (REALM_TYPE_WS: the web-service realm, any
 * other value: the device realm) exactly as the challenges and the password
 * files name it, into dst. Since version 1.1.
 * HTTP_AUTH_OK; HTTP_AUTH_NOT_INITIALIZED (server not started; dst
 * untouched); HTTP_AUTH_BAD_INPUT (dst null or capacity 0); HTTP_AUTH_NOT_FOUND
 * while the device identity is not known yet (dst empty): this call never
 * asks the device-information service, which the requests and challenges
 * do; HTTP_AUTH_TARGET_TOO_SMALL (dst empty) when the realm does not fit.
 * A realm is at most 56 characters. */
int http_auth_server_realm(int realm_type, char *dst, unsigned int capacity) HTTP_AUTH_NOEXCEPT;

/* Room for every header text http_auth_server_decide writes. */
#define HTTP_AUTH_DECISION_HEADERS_CAPACITY 2048u

/* The whole decision on one request, and the answer to send. Since version
 * 1.1. In one call it notices changed password and configuration files,
 * judges only a header that plainly starts with "Digest" or "Basic" (a Basic
 * header that also holds the Digest token, Basic in the web-service realm
 * and any other scheme count as no credentials), checks that a Digest
 * answer's uri is the request target byte for byte and that its realm is
 * the one the challenges name (before any nonce count is spent), decides the
 * credentials as http_auth_server_authenticate does, starts a server that
 * ran in this process and was closed since again, and writes the challenge
 * of a refusal.
 *
 * method: the request method. target: the request line's target exactly as
 * the client sent it. authorization: the Authorization header's value (not
 * the whole line), null or empty when the request has none. realm_type: as
 * for http_auth_server_auth_user. client_address: the client's address as
 * text (IPv4 or IPv6), or null; it is what refused credentials are counted
 * against where the library limits them.
 *
 * Outputs; scheme and user may be null (then user_capacity is ignored):
 *   *http_status  200: accepted, serve the request.
 *                 401: refused, send the challenge in headers.
 *                 400: a Digest answer whose uri is not the target.
 *                 503: the device identity is not known yet, so no
 *                      challenge can be made; headers holds "Retry-After: 3".
 *                 500: the credentials' password file cannot be read (the
 *                      library logs that once), or no challenge could be
 *                      made, or the arguments were bad.
 *   *scheme, user  as http_auth_server_authenticate: the scheme whose check
 *                 decided and, on 200, the user's name (empty otherwise).
 *   headers       complete header lines "Name: value", separated by CR LF,
 *                 without a final line end, to add to the answer as they
 *                 are: the Authentication-Info line on 200 (or nothing), the
 *                 WWW-Authenticate lines on 401, "Retry-After: 3" on 503,
 *                 nothing on 400 and 500. headers_capacity of
 *                 HTTP_AUTH_DECISION_HEADERS_CAPACITY holds every text.
 *
 * Result: HTTP_AUTH_OK on 200. On 401 the refusing status, the one the
 * challenge was made for (HTTP_AUTH_BAD_INPUT: the request had no
 * credentials to judge; HTTP_AUTH_BAD_CREDENTIALS also for a Digest realm
 * that is not the server's; HTTP_AUTH_STALE_NONCE with stale=TRUE). On 400
 * HTTP_AUTH_BAD_INPUT. On 503 HTTP_AUTH_NOT_FOUND. On 500
 * HTTP_AUTH_OTHER_ERROR when the password file cannot be read, the status
 * of the challenge that could not be made (HTTP_AUTH_NOT_INITIALIZED,
 * HTTP_AUTH_FATAL, HTTP_AUTH_TARGET_TOO_SMALL), or HTTP_AUTH_BAD_INPUT for
 * a null method, target, http_status or headers, headers_capacity 0, or a
 * user buffer with user_capacity 0 (then *http_status is 500 where it can
 * be written, and nothing else is decided). A Digest nonce count is used up
 * by the check whatever follows. */
int http_auth_server_decide(const char *method, const char *target, const char *authorization, int realm_type,
                            const char *client_address, int *http_status, int *scheme, char *user,
                            unsigned int user_capacity, char *headers,
                            unsigned int headers_capacity) HTTP_AUTH_NOEXCEPT;
/* As http_auth_server_decide, for a request that began at began (VERS_1.1):
 * a CLOCK_MONOTONIC reading in nanoseconds that the host took when the
 * request arrived, no later. The decision sees every change of the files
 * the library reads that was made before then, as http_auth_server_decide
 * sees those made before its call; when another thread of the process
 * looked at the files after the request began, that look serves this
 * request too, so that requests arriving together make one system call
 * between them. began 0: exactly http_auth_server_decide. */
int http_auth_server_decide_begun(const char *method, const char *target, const char *authorization, int realm_type,
                                  const char *client_address, int *http_status, int *scheme, char *user,
                                  unsigned int user_capacity, char *headers, unsigned int headers_capacity,
                                  unsigned long long began) HTTP_AUTH_NOEXCEPT;
/* Adds, modifies or removes a Digest user and replaces the password file.
 * HTTP_AUTH_NOT_FOUND: the realm is not known yet (the device-information
 * service has not answered); nothing is changed or written. */
int http_auth_server_update_passwd_digest(const char *user, const char *password, int realm_type,
                                          int action) HTTP_AUTH_NOEXCEPT;
/* Shares the Digest nonces between processes (VERS_1.1). Call it in a host
 * that forks its workers, once before the fork (and again after each
 * reload of its configuration, which keeps the store): every process forked
 * afterwards, and this one, then verifies against one store of the nonces
 * in use, so a nonce issued by one process is accepted by any other, and a
 * nonce count used at one is refused at all of them. The store is a fixed
 * mapping sized from the configuration file's NONCE_CACHE_SIZE (or its
 * default) at the first call; a process that dies while it uses the store
 * leaves it consistent for the others. It takes effect at the next
 * http_auth_init_server of each process; a server already running keeps
 * its own store until then. Without this call each process keeps nonces of
 * its own. HTTP_AUTH_OK: shared now or already; HTTP_AUTH_OTHER_ERROR (one
 * syslog line): no memory, random key or robust process-shared lock could
 * be had, and the processes keep stores of their own. */
int http_auth_server_share_nonces(void) HTTP_AUTH_NOEXCEPT;

/* The refusal throttle (VERS_1.1), in two parts that count refused
 * credentials, and what a host gives http_auth_server_set_throttle.
 * By client: the refusals of one client (an IPv4 address, an IPv6 address
 * by its first ipv6_prefix bits) within window_seconds; at refusals its
 * credentials are refused unchecked, with a challenge, for a back-off of
 * first_backoff_seconds that doubles with each further trip up to
 * max_backoff_seconds. Answers in flight count as they are admitted, so a
 * burst of simultaneous guesses is held to the limit too. addresses: the
 * clients remembered at once (at most 1048576); a client in back-off is
 * never pushed out by one that is not.
 * By account: the failed answers for one user name (a name nobody holds,
 * and a userhash that names nobody, count under a key of their own) within
 * account_window_seconds; at account_failures new answers for it are
 * refused unchecked for a back-off that begins at account_window_seconds
 * and doubles up to 8 times that; an answer on a nonce that an earlier
 * success bound to that user is still checked, so a signed-in user keeps
 * working. accounts: the names remembered at once; names the password
 * files hold are never pushed out by names they do not.
 * A count of 0 (refusals, account_failures) turns that part off. */
struct http_auth_throttle_settings {
  unsigned int refusals;
  unsigned int window_seconds;
  unsigned int first_backoff_seconds;
  unsigned int max_backoff_seconds;
  unsigned int addresses;
  unsigned int ipv6_prefix;
  unsigned int account_failures;
  unsigned int account_window_seconds;
  unsigned int accounts;
};
/* The defaults: 10 refusals in 60 s, back-off 30 s to 600 s, 1024 clients,
 * /64; 20 failures per account in 600 s, 4096 accounts. */
#define HTTP_AUTH_THROTTLE_DEFAULTS \
  { 10u, 60u, 30u, 600u, 1024u, 64u, 20u, 600u, 4096u }
#define HTTP_AUTH_THROTTLE_MAX_ENTRIES 1048576u
/* Flag of http_auth_server_set_throttle: the tables are shared with every
 * process this one forks afterwards (call it before the fork). */
#define HTTP_AUTH_THROTTLE_SHARED 1u
/* Sets the throttle up for http_auth_server_decide, which applies it with
 * the client_address it is given; a null settings turns it off. Its tables
 * take memory as clients and accounts are seen, not at this call. Call it
 * while no request is being decided (at the host's start, and again after
 * a reload of its configuration: the tables then start empty). HTTP_AUTH_OK;
 * HTTP_AUTH_BAD_INPUT for settings out of range (window, back-offs or a
 * table size of 0, a cap below the first back-off, more than
 * HTTP_AUTH_THROTTLE_MAX_ENTRIES entries, a prefix beyond 128); or
 * HTTP_AUTH_OTHER_ERROR when no memory, or no robust process-shared lock
 * for a shared table, could be had: the throttle is then off. Since 1.1. */
int http_auth_server_set_throttle(const struct http_auth_throttle_settings *settings,
                                  unsigned int flags) HTTP_AUTH_NOEXCEPT;

/* Client side. */
/* Registers the credentials of the origin server and of the proxy; a null
 * user name leaves that target as it was. */
int http_auth_init_client(const char *user, const char *password, const char *proxy_user,
                          const char *proxy_password) HTTP_AUTH_NOEXCEPT;
int http_auth_close_client(void) HTTP_AUTH_NOEXCEPT;
/* Writes the complete "Authorization: ..." line that answers challenge (the
 * WWW-Authenticate value or line); auth_info is the Authentication-Info of
 * the previous response, or null. Each request under a nonce carries a count
 * that nonce was never sent with: a nonce met again (in a challenge or a
 * nextnonce) goes on from its last count, and after a nextnonce a challenge
 * that still shows the nonce it replaced is answered under the nextnonce
 * unless it says stale=true. Under a -sess algorithm every request of a
 * nonce carries the cnonce its session key was made with. The cnonce is 32
 * hexadecimal digits from the kernel's random source. */
int http_auth_client_auth_req(const char *challenge, const char *auth_info, const char *uri, const char *method,
                              char *out, unsigned int size) HTTP_AUTH_NOEXCEPT;
/* The same for a Proxy-Authenticate challenge: a "Proxy-Authorization: ..."
 * line; auth_info is then the Proxy-Authentication-Info. */
int http_auth_client_proxy_auth_req(const char *challenge, const char *auth_info, const char *uri, const char *method,
                                    char *out, unsigned int size) HTTP_AUTH_NOEXCEPT;

/* Targets of http_auth_client_check_auth_info. */
#define HTTP_AUTH_CLIENT_PROXY 1
#define HTTP_AUTH_CLIENT_ORIGIN 2

/* Mutual authentication (VERS_1.1): checks the rspauth that the server (for
 * HTTP_AUTH_CLIENT_ORIGIN, from Authentication-Info) or the proxy (for
 * HTTP_AUTH_CLIENT_PROXY, from Proxy-Authentication-Info) sent with its
 * answer to the last Digest request built for that target. Call it with that
 * header's value or line (null when the answer had none) after a successful
 * answer and before building the next request for the target, since the
 * next request moves the nonce and count on. Any other target value selects
 * the origin. Result: HTTP_AUTH_OK when rspauth proves that the server knows
 * the password; HTTP_AUTH_NOT_FOUND, without a syslog line, when the answer
 * carried no rspauth (auth_info null or without one): RFC 2617 leaves it to
 * the server, so the server did not prove itself, and a host that insists on
 * mutual authentication refuses the answer while one that does not goes on;
 * HTTP_AUTH_BAD_CREDENTIALS, with one syslog line, when rspauth is wrong: the
 * answer did not come from a server that knows the password;
 * HTTP_AUTH_OTHER_ERROR when no Digest request was built for the target
 * since its credentials were registered (or its last answer was Basic). */
int http_auth_client_check_auth_info(const char *auth_info, int target) HTTP_AUTH_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
