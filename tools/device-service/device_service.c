/* Substitute for the device's D-Bus services, so that the library runs and is
 * tested off the device against a real bus:
 *
 *   com.zarn.Tessaline1  device information: Get (as) -> (a{ss}) answers the
 *                        "SerialNumber" and "Brand" values given here;
 *   com.zarn.Tamblor1    accounts: AuthUserBasic (ss) -> (b), what the
 *                        tamblor client library calls for Basic users whose
 *                        stored hash is a placeholder.
 *
 * It owns its names on the bus named by --address, or else on the system
 * bus (DBUS_SYSTEM_BUS_ADDRESS), and stops on SIGTERM/SIGINT or when the bus
 * goes away. Options make it misbehave on purpose, so that every failure
 * path of a caller can be reached. Run with --help for the list. */
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Answers each bus call according to one global set of options, filled from the command line
   before anything touches the bus. handle_method receives the calls from the main loop and passes
   a Get to handle_get and a password check to handle_auth, which answers at once, after a timer,
   or not at all. An invocation has one owner at a time: whichever path answers or holds it uses up
   its reference. The main loop runs until a signal, a lost name or a closed connection quits it,
   and main then releases what the handlers shared. */
#define DEVICE_NAME "com.zarn.Tessaline1"
#define DEVICE_PATH "/com/zarn/Tessaline1"
#define DEVICE_INTERFACE "com.zarn.Tessaline1"
#define ACCOUNTS_NAME "com.zarn.Tamblor1"
#define ACCOUNTS_PATH "/com/zarn/Tamblor1"
#define ACCOUNTS_INTERFACE "com.zarn.Tamblor1.Accounts"

/* clang-format off */
static const char introspection_xml[] =
    "<node>"
    "  <interface name='" DEVICE_INTERFACE "'>"
    "    <method name='Get'>"
    "      <arg type='as' name='names' direction='in'/>"
    "      <arg type='a{ss}' name='values' direction='out'/>"
    "    </method>"
    "  </interface>"
    "  <interface name='" ACCOUNTS_INTERFACE "'>"
    "    <method name='AuthUserBasic'>"
    "      <arg type='s' name='user' direction='in'/>"
    "      <arg type='s' name='password' direction='in'/>"
    "      <arg type='b' name='accepted' direction='out'/>"
    "    </method>"
    "  </interface>"
    "</node>";
/* clang-format on */

struct options {
  char *address;
  char *serial;
  char *brand;
  /* NULL when the option was never given, otherwise a NULL-terminated array; loops over it test
     both. The same holds for accounts and allow_uids. */
  char **omit;
  char *error_name;
  /* NULL stands for the right shape, a{ss}. Other values are checked against the known list in
     parse_options, so device_reply_body can rely on them. */
  char *reply_shape;
  char *call_log;
  gboolean no_device;
  gboolean no_accounts;
  char **accounts;
  char *accounts_file;
  /* The uids as typed; parse_options converts them into allowed_uids, which is what the permission
     check reads. */
  char **allow_uids;
  char *account_error_name;
  gboolean refuse_quietly;
  /* Takes precedence over error_name: a held Get gets no reply of either kind. */
  gboolean hang;
  /* Tested before the delay and the error name, so it overrides both. */
  gboolean account_hang;
  /* Zero or less answers immediately, without going through a timer. */
  int account_delay_ms;
  int ready_fd;
};

/* ready_fd starts at -1 because 0 is a valid descriptor; a negative value means that nobody waits
   for the ready line. */
static struct options opt = {.ready_fd = -1};
static GMainLoop *loop;
static GHashTable *account_table; /* user -> password */
static GArray *allowed_uids;      /* guint32; empty: every caller allowed */
/* Must have its final value before the first name is requested, since name_acquired compares
   names_owned with it to decide when the service is ready. */
static unsigned int names_wanted;
static unsigned int names_owned;
/* Stays 0 for a stop by signal; name_lost sets it to 1, and main returns it after cleaning up. */
static int exit_code;
/* Calls that --hang or --account-hang leave unanswered: held until the
 * service stops, so that the caller waits out its own timeout as with a
 * service that hangs. */
static GPtrArray *held_calls;

/* Takes over the caller's reference to the invocation. Dropping that reference at shutdown sends
   no reply, so the caller never gets an answer from here. */
static void hold_call(GDBusMethodInvocation *invocation) { g_ptr_array_add(held_calls, invocation); }

static gboolean is_omitted(const char *name) {
  for (char **p = opt.omit; p != NULL && *p != NULL; ++p) {
    if (strcmp(*p, name) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

/* NULL means that the property is to be left out: it was omitted on purpose, its option was not
   given, or the name is unknown. An omitted name wins over a value given for it. */
static const char *property_value(const char *name) {
  if (is_omitted(name)) {
    return NULL;
  }
  if (strcmp(name, "SerialNumber") == 0) {
    return opt.serial;
  }
  if (strcmp(name, "Brand") == 0) {
    return opt.brand;
  }
  return NULL;
}

/* One line per call: the names a Get asked for, comma-separated, or
 * "AuthUserBasic <user>". */
static void log_call(const char *line) {
  if (opt.call_log == NULL) {
    return;
  }
  /* Opened and closed for each call, so the line is written out before the handler goes on to
     reply: a test that has its answer can already read the log. A log that cannot be opened is
     reported, and the call is still served. */
  FILE *log = fopen(opt.call_log, "ae");
  if (log == NULL) {
    g_printerr("device-service: cannot open %s: %s\n", opt.call_log, g_strerror(errno));
    return;
  }
  fprintf(log, "%s\n", line);
  fclose(log);
}

/* The reply of Get in the shape asked for on the command line. */
static GVariant *device_reply_body(const char *const *names) {
  const char *shape = opt.reply_shape != NULL ? opt.reply_shape : "a{ss}";
  if (strcmp(shape, "a{ss}") == 0 || strcmp(shape, "a{sv}") == 0) {
    /* The fourth character tells the two dictionary types apart: in "a{sv}" index 3 is 'v', in
       "a{ss}" it is 's'. */
    gboolean boxed = shape[3] == 'v';
    GVariantBuilder dict;
    g_variant_builder_init(&dict, boxed ? G_VARIANT_TYPE("a{sv}") : G_VARIANT_TYPE("a{ss}"));
    for (const char *const *p = names; *p != NULL; ++p) {
      const char *value = property_value(*p);
      /* A missing property gives a shorter dictionary, not an error. Asking for SerialNumber and
         Brand with Brand omitted returns one entry; asking for unknown names alone returns an
         empty dictionary. */
      if (value == NULL) {
        continue;
      }
      if (boxed) {
        g_variant_builder_add(&dict, "{sv}", *p, g_variant_new_string(value));
      } else {
        g_variant_builder_add(&dict, "{ss}", *p, value);
      }
    }
    /* g_variant_new takes over the builder's contents, so the builder needs no clearing. The
       result is a floating reference, which the message body in send_reply takes over. */
    return g_variant_new(boxed ? "(a{sv})" : "(a{ss})", &dict);
  }
  /* The shapes without a dictionary have room for one value, so they carry that of the first name
     asked for, or an empty string when there is none. */
  const char *first = names[0] != NULL ? property_value(names[0]) : NULL;
  if (strcmp(shape, "s") == 0) {
    return g_variant_new("(s)", first != NULL ? first : "");
  }
  if (strcmp(shape, "as") == 0) {
    const char *one[] = {first != NULL ? first : "", NULL};
    return g_variant_new("(^as)", one);
  }
  if (strcmp(shape, "()") == 0) {
    return g_variant_new("()");
  }
  /* A correct dictionary followed by a surplus string, for callers that must check the whole
     signature and not just the first argument. */
  if (strcmp(shape, "a{ss}s") == 0) {
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE("a{ss}"));
    for (const char *const *p = names; *p != NULL; ++p) {
      const char *value = property_value(*p);
      if (value != NULL) {
        g_variant_builder_add(&dict, "{ss}", *p, value);
      }
    }
    return g_variant_new("(a{ss}s)", &dict, "extra");
  }
  return NULL;
}

/* Replies are sent as raw messages: GDBus would refuse to send a reply whose
 * type differs from the introspection data, and sending one is the point of
 * the wrong-shape options. */
static void send_reply(GDBusMethodInvocation *invocation, GVariant *body) {
  /* The reply takes its destination and serial from the call's message, which is how the bus
     routes it and the caller matches it to the request. */
  GDBusMessage *reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
  g_dbus_message_set_body(reply, body);
  GError *error = NULL;
  if (!g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                      G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, &error)) {
    g_printerr("device-service: cannot send reply: %s\n", error->message);
    g_error_free(error);
  }
  g_object_unref(reply);
  /* GDBus's own return functions use up the invocation's reference; a message sent by hand does
     not, so it is dropped here. Without this each Get would leak its invocation. */
  g_object_unref(invocation); /* the reply is sent; the invocation is done */
}

static void handle_get(GVariant *parameters, GDBusMethodInvocation *invocation) {
  const char **names = NULL;
  /* The array is newly allocated but its strings still belong to parameters. That is why only the
     array is freed at the end, and why names must not be kept beyond this call. */
  g_variant_get(parameters, "(^a&s)", &names);
  char *line = g_strjoinv(",", (char **)names);
  /* Logged before the choice of answer, so calls that are held or failed on purpose show up in the
     log too. A Get with no names logs an empty line. */
  log_call(line);
  g_free(line);
  if (opt.hang) {
    hold_call(invocation);
  } else if (opt.error_name != NULL) {
    g_dbus_method_invocation_return_dbus_error(invocation, opt.error_name, "the substitute service was told to fail");
  } else {
    send_reply(invocation, device_reply_body(names));
  }
  g_free(names);
}

/* The uid of the process behind a unique bus name, from the bus itself: the
 * peer credentials of our own socket are the bus daemon's. */
static gboolean caller_uid(GDBusConnection *connection, const char *sender, guint32 *uid) {
  GError *error = NULL;
  /* Blocks the main loop until the bus answers or GDBus's default timeout passes, so other calls
     wait meanwhile. The reply type is given, so a reply of another type arrives as an error and
     the "(u)" read below always fits. */
  GVariant *reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
      g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  if (reply == NULL) {
    g_printerr("device-service: GetConnectionUnixUser: %s\n", error->message);
    g_error_free(error);
    return FALSE;
  }
  g_variant_get(reply, "(u)", uid);
  g_variant_unref(reply);
  return TRUE;
}

static gboolean caller_allowed(GDBusConnection *connection, const char *sender) {
  /* An empty list switches the check off and also spares the round trip to the bus. */
  if (allowed_uids->len == 0) {
    return TRUE;
  }
  guint32 uid;
  /* A uid that cannot be found counts as not allowed. This also covers a caller that left the bus
     while its delayed answer was waiting. */
  if (!caller_uid(connection, sender, &uid)) {
    return FALSE;
  }
  for (guint i = 0; i < allowed_uids->len; ++i) {
    if (g_array_index(allowed_uids, guint32, i) == uid) {
      return TRUE;
    }
  }
  return FALSE;
}

static void answer_auth(GDBusConnection *connection, const char *sender, GVariant *parameters,
                        GDBusMethodInvocation *invocation);

/* A call that --account-delay answers later. */
struct delayed_auth {
  /* The connection, sender and parameters are only lent to the method handler, so this struct
     keeps its own reference or copy of each for the timer. */
  GDBusConnection *connection;
  char *sender;
  GVariant *parameters;
  /* Not an extra reference but the one the handler was given; answer_auth uses it up. */
  GDBusMethodInvocation *invocation;
};

static gboolean answer_delayed(gpointer data) {
  struct delayed_auth *call = data;
  /* Uses up the invocation, so the cleanup below releases the other three members and leaves that
     one alone. */
  answer_auth(call->connection, call->sender, call->parameters, call->invocation);
  g_object_unref(call->connection);
  g_free(call->sender);
  g_variant_unref(call->parameters);
  g_free(call);
  /* Makes the timer fire once; the call it points to has just been freed. */
  return G_SOURCE_REMOVE;
}

static void handle_auth(GDBusConnection *connection, const char *sender, GVariant *parameters,
                        GDBusMethodInvocation *invocation) {
  const char *user;
  const char *password;
  /* Both strings point into parameters and live as long as it does. The delayed path therefore
     keeps parameters and lets answer_auth unpack them again. */
  g_variant_get(parameters, "(&s&s)", &user, &password);
  char *line = g_strconcat("AuthUserBasic ", user, NULL);
  log_call(line);
  g_free(line);
  if (opt.account_hang) {
    hold_call(invocation);
    return;
  }
  if (opt.account_delay_ms > 0) {
    struct delayed_auth *call = g_new0(struct delayed_auth, 1);
    call->connection = g_object_ref(connection);
    call->sender = g_strdup(sender);
    call->parameters = g_variant_ref(parameters);
    call->invocation = invocation;
    /* The wait is a timer, not a sleep, so the main loop keeps serving. With a delay of 500, two
       calls arriving together are both answered after about 500 ms, not one after the other. */
    g_timeout_add((guint)opt.account_delay_ms, answer_delayed, call);
    return;
  }
  answer_auth(connection, sender, parameters, invocation);
}

static void answer_auth(GDBusConnection *connection, const char *sender, GVariant *parameters,
                        GDBusMethodInvocation *invocation) {
  const char *user;
  const char *password;
  g_variant_get(parameters, "(&s&s)", &user, &password);
  /* The order of the checks decides what a caller learns: a forced error comes first, then the
     caller's permission, and only then the account. A caller that is not allowed gets the same
     error whether or not the password is right. */
  if (opt.account_error_name != NULL) {
    g_dbus_method_invocation_return_dbus_error(invocation, opt.account_error_name,
                                               "the substitute service was told to fail");
    return;
  }
  if (!caller_allowed(connection, sender)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Spawn.PermissionsInvalid",
                                               "this caller may not check account passwords");
    return;
  }
  const char *stored = g_hash_table_lookup(account_table, user);
  /* An unknown user and a wrong password give the same result, and so the same answer. */
  gboolean accepted = stored != NULL && strcmp(stored, password) == 0;
  /* Quiet refusal changes only this case; the forced error and the permission error above remain
     D-Bus errors. */
  if (!accepted && !opt.refuse_quietly) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AuthFailed",
                                               "user name or password not accepted");
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", accepted));
}

/* Serves both objects through the one vtable, so the interface name is compared as well as the
   method name. Each branch hands over the invocation, which must not be touched afterwards. */
static void handle_method(GDBusConnection *connection, const char *sender, const char *object_path,
                          const char *interface_name, const char *method_name, GVariant *parameters,
                          GDBusMethodInvocation *invocation, gpointer user_data) {
  (void)object_path;
  (void)user_data;
  if (strcmp(interface_name, DEVICE_INTERFACE) == 0 && strcmp(method_name, "Get") == 0) {
    handle_get(parameters, invocation);
    return;
  }
  if (strcmp(interface_name, ACCOUNTS_INTERFACE) == 0 && strcmp(method_name, "AuthUserBasic") == 0) {
    handle_auth(connection, sender, parameters, invocation);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
}

/* The property callbacks are NULL because the introspection data declares no properties; Get is an
   ordinary method of the device interface. */
static const GDBusInterfaceVTable vtable = {handle_method, NULL, NULL, {0}};

static void signal_ready(void) {
  if (opt.ready_fd < 0) {
    return;
  }
  static const char ready[] = "ready\n";
  ssize_t n;
  do {
    /* Six bytes: the terminating NUL is left out. */
    n = write(opt.ready_fd, ready, sizeof ready - 1);
  } while (n < 0 && errno == EINTR);
  /* Closing lets a reader that waits for end of file finish, and the -1 turns a later call into a
     no-op instead of a write to a descriptor number that may have been reused. */
  close(opt.ready_fd);
  opt.ready_fd = -1;
}

static void name_acquired(GDBusConnection *connection, const char *name, gpointer user_data) {
  (void)connection;
  (void)name;
  (void)user_data;
  /* With both names wanted, the first callback compares 1 with 2 and does nothing; the second
     compares 2 with 2 and reports ready. */
  if (++names_owned == names_wanted) {
    signal_ready();
  }
}

/* Also runs when a name could not be had in the first place, because the names are requested
   without queueing. Losing one name stops the whole service, even if the other is still owned. */
static void name_lost(GDBusConnection *connection, const char *name, gpointer user_data) {
  (void)user_data;
  if (connection == NULL) {
    g_printerr("device-service: lost the bus connection\n");
  } else {
    g_printerr("device-service: cannot own %s (already owned or not allowed)\n", name);
  }
  exit_code = 1;
  g_main_loop_quit(loop);
}

static gboolean stop_on_signal(gpointer user_data) {
  (void)user_data;
  g_main_loop_quit(loop);
  /* Keeps the signal source, and with it GLib's handler, so that a second signal during the
     cleanup does not end the process halfway. */
  return G_SOURCE_CONTINUE;
}

static gboolean add_account(const char *line) {
  const char *colon = strchr(line, ':');
  /* The first colon separates: "ann:a:b" is user "ann" with password "a:b", and "ann:" has an
     empty password. A line with no colon or an empty user is refused. */
  if (colon == NULL || colon == line) {
    g_printerr("device-service: account '%s' is not USER:PASSWORD\n", line);
    return FALSE;
  }
  /* The table owns both copies. A user given twice keeps the later password. */
  g_hash_table_insert(account_table, g_strndup(line, (gsize)(colon - line)), g_strdup(colon + 1));
  return TRUE;
}

static gboolean read_accounts_file(const char *path) {
  char *text = NULL;
  GError *error = NULL;
  if (!g_file_get_contents(path, &text, NULL, &error)) {
    g_printerr("device-service: %s\n", error->message);
    g_error_free(error);
    return FALSE;
  }
  gboolean ok = TRUE;
  char **lines = g_strsplit(text, "\n", -1);
  for (char **p = lines; *p != NULL && ok; ++p) {
    /* Removes trailing white space, including the '\r' of a CRLF file. A password read from a file
       therefore cannot end in a space, while one given with --account can. */
    g_strchomp(*p);
    if ((*p)[0] != '\0' && (*p)[0] != '#') {
      /* The first bad line ends the loop, and the failure stops the program at startup. */
      ok = add_account(*p);
    }
  }
  g_strfreev(lines);
  g_free(text);
  return ok;
}

static gboolean parse_uid(const char *text, guint32 *uid) {
  char *end = NULL;
  errno = 0;
  unsigned long value = strtoul(text, &end, 10);
  /* The whole text must be a number that fits 32 bits: "" stops with end at the start, "12x"
     leaves an 'x' behind, and both are refused. */
  if (errno != 0 || end == text || *end != '\0' || value > G_MAXUINT32) {
    return FALSE;
  }
  *uid = (guint32)value;
  return TRUE;
}

/* Needs account_table and allowed_uids to exist, since it fills them. GLib writes the plain
   options straight into opt; the checks after parsing make sure that a bad value fails at startup,
   not in the middle of a call. */
static gboolean parse_options(int argc, char **argv) {
  const GOptionEntry entries[] = {
      {"address", 0, 0, G_OPTION_ARG_STRING, &opt.address, "Bus address (default: the system bus)", "ADDRESS"},
      {"serial", 0, 0, G_OPTION_ARG_STRING, &opt.serial, "Value of SerialNumber", "TEXT"},
      {"brand", 0, 0, G_OPTION_ARG_STRING, &opt.brand, "Value of Brand", "TEXT"},
      {"omit", 0, 0, G_OPTION_ARG_STRING_ARRAY, &opt.omit, "Leave this property out of Get replies (repeatable)",
       "NAME"},
      {"error", 0, 0, G_OPTION_ARG_STRING, &opt.error_name, "Answer Get with this D-Bus error", "ERROR-NAME"},
      {"reply-shape", 0, 0, G_OPTION_ARG_STRING, &opt.reply_shape,
       "Body type of Get replies: a{ss} (right), a{sv}, s, as, (), a{ss}s", "SHAPE"},
      {"call-log", 0, 0, G_OPTION_ARG_FILENAME, &opt.call_log, "Append a line for each call to this file", "FILE"},
      {"no-device", 0, 0, G_OPTION_ARG_NONE, &opt.no_device, "Do not own " DEVICE_NAME, NULL},
      {"no-accounts", 0, 0, G_OPTION_ARG_NONE, &opt.no_accounts, "Do not own " ACCOUNTS_NAME, NULL},
      {"account", 0, 0, G_OPTION_ARG_STRING_ARRAY, &opt.accounts, "An account of the account service (repeatable)",
       "USER:PASSWORD"},
      {"accounts-file", 0, 0, G_OPTION_ARG_FILENAME, &opt.accounts_file, "Accounts, one USER:PASSWORD a line", "FILE"},
      {"allow-uid", 0, 0, G_OPTION_ARG_STRING_ARRAY, &opt.allow_uids,
       "Only callers with this uid may check passwords (repeatable; default: every caller)", "UID"},
      {"account-error", 0, 0, G_OPTION_ARG_STRING, &opt.account_error_name,
       "Answer every AuthUserBasic with this D-Bus error", "ERROR-NAME"},
      {"refuse-quietly", 0, 0, G_OPTION_ARG_NONE, &opt.refuse_quietly,
       "Refuse a wrong password with the answer false instead of AuthFailed", NULL},
      {"hang", 0, 0, G_OPTION_ARG_NONE, &opt.hang, "Never answer Get (the caller waits out its timeout)", NULL},
      {"account-hang", 0, 0, G_OPTION_ARG_NONE, &opt.account_hang,
       "Never answer AuthUserBasic (the caller waits out its timeout)", NULL},
      {"account-delay", 0, 0, G_OPTION_ARG_INT, &opt.account_delay_ms,
       "Answer each AuthUserBasic this many milliseconds late, serving other calls meanwhile", "MS"},
      {"ready-fd", 0, 0, G_OPTION_ARG_INT, &opt.ready_fd, "Write \"ready\" to this descriptor once the names are owned",
       "FD"},
      {NULL, 0, 0, 0, NULL, NULL, NULL}};
  GOptionContext *context = g_option_context_new("- substitute device and account services");
  g_option_context_add_main_entries(context, entries, NULL);
  GError *error = NULL;
  gboolean ok = g_option_context_parse(context, &argc, &argv, &error);
  g_option_context_free(context);
  if (!ok) {
    g_printerr("device-service: %s\n", error->message);
    g_error_free(error);
    return FALSE;
  }
  /* Parsing removes the options it recognises, so anything left after the program name is a stray
     argument. */
  if (argc > 1) {
    g_printerr("device-service: unexpected argument '%s'\n", argv[1]);
    return FALSE;
  }
  if (opt.reply_shape != NULL) {
    const char *const known[] = {"a{ss}", "a{sv}", "s", "as", "()", "a{ss}s"};
    gboolean found = FALSE;
    for (size_t i = 0; i < G_N_ELEMENTS(known); ++i) {
      found = found || strcmp(opt.reply_shape, known[i]) == 0;
    }
    if (!found) {
      g_printerr("device-service: unknown reply shape '%s'\n", opt.reply_shape);
      return FALSE;
    }
  }
  /* GDBus requires a valid error name when it returns an error, so a malformed one is caught here
     and not when the first call arrives. */
  if (opt.error_name != NULL && !g_dbus_is_error_name(opt.error_name)) {
    g_printerr("device-service: '%s' is not a D-Bus error name\n", opt.error_name);
    return FALSE;
  }
  if (opt.account_error_name != NULL && !g_dbus_is_error_name(opt.account_error_name)) {
    g_printerr("device-service: '%s' is not a D-Bus error name\n", opt.account_error_name);
    return FALSE;
  }
  for (char **p = opt.accounts; p != NULL && *p != NULL; ++p) {
    if (!add_account(*p)) {
      return FALSE;
    }
  }
  /* Read after the --account options, so for a user named in both the file's password is the one
     that counts. */
  if (opt.accounts_file != NULL && !read_accounts_file(opt.accounts_file)) {
    return FALSE;
  }
  for (char **p = opt.allow_uids; p != NULL && *p != NULL; ++p) {
    guint32 uid;
    if (!parse_uid(*p, &uid)) {
      g_printerr("device-service: '%s' is not a uid\n", *p);
      return FALSE;
    }
    g_array_append_val(allowed_uids, uid);
  }
  return TRUE;
}

static GDBusConnection *connect_bus(void) {
  GError *error = NULL;
  GDBusConnection *connection;
  if (opt.address != NULL) {
    /* The message-bus flag makes GDBus register with the bus and get a unique name; without it the
       connection would be peer to peer and could not own names. */
    connection = g_dbus_connection_new_for_address_sync(
        opt.address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
        NULL, NULL, &error);
  } else {
    connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
  }
  if (connection == NULL) {
    g_printerr("device-service: cannot connect to the bus: %s\n", error->message);
    g_error_free(error);
    return NULL;
  }
  /* A bus that goes away ends the main loop (bus_closed) rather than
   * raising SIGTERM, so that the service still cleans up. */
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

/* Leaves exit_code alone. It is needed besides name_lost because a service started with neither
   name has no name to lose. */
static void bus_closed(GDBusConnection *connection, gboolean remote_peer_vanished, GError *error, gpointer user_data) {
  (void)connection;
  (void)remote_peer_vanished;
  (void)error;
  (void)user_data;
  g_main_loop_quit(loop);
}

static gboolean register_object(GDBusConnection *connection, GDBusNodeInfo *node, const char *path,
                                const char *interface) {
  GError *error = NULL;
  guint id = g_dbus_connection_register_object(connection, path, g_dbus_node_info_lookup_interface(node, interface),
                                               &vtable, NULL, NULL, &error);
  if (id == 0) {
    g_printerr("device-service: cannot register %s: %s\n", path, error->message);
    g_error_free(error);
    return FALSE;
  }
  return TRUE;
}

int main(int argc, char **argv) {
  /* The tables come before parse_options, which inserts into them. */
  account_table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  allowed_uids = g_array_new(FALSE, FALSE, sizeof(guint32));
  held_calls = g_ptr_array_new_with_free_func(g_object_unref);
  if (!parse_options(argc, argv)) {
    /* Status 2 means a bad command line or ready descriptor; 1 means that the bus, an object or a
       name could not be had or kept. */
    return 2;
  }
  /* Doubles as a check of the descriptor: a number that is not open fails here, before the bus is
     contacted. */
  if (opt.ready_fd >= 0 && fcntl(opt.ready_fd, F_SETFD, FD_CLOEXEC) < 0) {
    g_printerr("device-service: --ready-fd %d: %s\n", opt.ready_fd, g_strerror(errno));
    return 2;
  }
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(introspection_xml, NULL);
  GDBusConnection *connection = connect_bus();
  if (connection == NULL) {
    return 1;
  }
  loop = g_main_loop_new(NULL, FALSE);
  g_signal_connect(connection, "closed", G_CALLBACK(bus_closed), NULL);
  g_unix_signal_add(SIGTERM, stop_on_signal, NULL);
  g_unix_signal_add(SIGINT, stop_on_signal, NULL);

  /* Objects first, names second: a caller that sees a name owned finds the
   * object behind it. */
  guint owner_ids[2] = {0, 0};
  if (!opt.no_device) {
    if (!register_object(connection, node, DEVICE_PATH, DEVICE_INTERFACE)) {
      return 1;
    }
    ++names_wanted;
  }
  if (!opt.no_accounts) {
    if (!register_object(connection, node, ACCOUNTS_PATH, ACCOUNTS_INTERFACE)) {
      return 1;
    }
    ++names_wanted;
  }
  /* With no name to acquire, name_acquired never runs, so readiness is reported here. */
  if (names_wanted == 0) {
    signal_ready();
  }
  if (!opt.no_device) {
    owner_ids[0] = g_bus_own_name_on_connection(connection, DEVICE_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                name_acquired, name_lost, NULL, NULL);
  }
  if (!opt.no_accounts) {
    owner_ids[1] = g_bus_own_name_on_connection(connection, ACCOUNTS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                name_acquired, name_lost, NULL, NULL);
  }
  g_main_loop_run(loop);
  /* Held calls are released once the loop has ended and before the connection is, so they stay
     unanswered for as long as calls are served. */
  g_ptr_array_unref(held_calls);

  for (size_t i = 0; i < G_N_ELEMENTS(owner_ids); ++i) {
    if (owner_ids[i] != 0) {
      g_bus_unown_name(owner_ids[i]);
    }
  }
  g_object_unref(connection);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  g_hash_table_unref(account_table);
  g_array_unref(allowed_uids);
  return exit_code;
}
