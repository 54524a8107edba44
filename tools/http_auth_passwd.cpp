// http-auth-passwd: adds, changes and removes the Digest users of the device
// through the library, which rewrites the Digest password file, and the
// Basic users in the Basic password file.

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "basic_users.h"
#include "http_auth.h"
#include "http_auth_paths.h"
#include "missing_hashes.h"
#include "new_password_file.h"

namespace {

// These numbers are repeated as text in usage(), so the two must change together. Only the Digest
// path maps its result through exit_code_of; the helpers for listing, file creation and Basic
// users return a number that main passes on as it is.
enum exit_code {
  exit_done = 0,
  exit_refused = 1,
  exit_usage = 2,
  exit_no_password = 3,
  exit_file_failed = 4,
  exit_realm_unknown = 5,
};

constexpr const char program[] = "http-auth-passwd";
// Longer than any password the library takes (64), so that an overlong one
// reaches the library and is refused with its own reason.
constexpr unsigned int password_capacity = 256;

// out is standard output for --help and standard error for a usage error. The five %s take the
// program name three times and then the Digest and the Basic path, so a changed text must keep
// that order.
void usage(FILE *out) {
  std::fprintf(out,
               "Usage: %s [--realm device|webservice] [--stdin] add|modify|remove USER\n"
               "       %s --basic [--bcrypt] [--stdin] add|modify|remove USER\n"
               "       %s list-missing\n"
               "\n"
               "Adds, changes or removes a Digest user of the device and replaces the\n"
               "Digest password file %s;\n"
               "with --basic, a Basic user in the Basic password file %s.\n"
               "When the configuration file offers SHA-256 or SHA-512-256\n"
               "(DIGEST_ALGORITHMS), a Digest change also replaces the file of each\n"
               "such algorithm beside the Digest file, before it.\n"
               "\n"
               "  add      add USER; fails when USER already exists in that realm\n"
               "  modify   set the password of USER (adds USER when absent)\n"
               "  remove   remove USER (no password asked)\n"
               "  list-missing\n"
               "           the Digest users without a hash of an algorithm that\n"
               "           DIGEST_ALGORITHMS offers, one \"ALGORITHM REALM USER\" line\n"
               "           each; the algorithm is not offered until none is left\n"
               "           (modify sets the password and writes the hash)\n"
               "\n"
               "Options:\n"
               "  -r, --realm REALM  device (the default) or webservice\n"
               "  -b, --basic        a Basic user: the password is hashed with libxcrypt's\n"
               "                     recommended method\n"
               "  -B, --bcrypt       with --basic: hash with bcrypt instead\n"
               "  -s, --stdin        read the password from the first line of standard\n"
               "                     input instead of asking twice at the terminal\n"
               "  -h, --help         this text\n"
               "\n"
               "User names: device realm 1 to 14 letters, digits or '_'; web-service\n"
               "realm 1 to 64 characters; Basic 1 to 64 characters without ':' or\n"
               "control characters. Passwords: 1 to 64 characters.\n"
               "The web server reads the changed file on its next request.\n"
               "\n"
               "Exit status:\n"
               "  0  done\n"
               "  1  the library refused the change (bad user name or password, user\n"
               "     exists already); its reason is printed\n"
               "  2  usage error\n"
               "  3  no password could be read (no terminal, the two entries differ,\n"
               "     end of input)\n"
               "  4  the password file could not be read or replaced; its reason is\n"
               "     printed\n"
               "  5  the device's realm is unknown (the device-information service did\n"
               "     not answer); nothing was written\n",
               program, program, program, http_auth::paths::digest_passwd_file, http_auth::paths::basic_passwd_file);
}

// ---- Reading the password ---------------------------------------------------

int terminal_fd = -1;
// Filled by tcgetattr before the signal handlers are installed, so a handler never restores
// settings that were not read yet.
termios saved_terminal;
// Shared by the normal flow and the signal handler, hence the type. It is nonzero while the
// terminal may differ from saved_terminal.
volatile sig_atomic_t terminal_changed = 0;

// Runs both at the normal end of the prompts and inside the handler; the flag makes a second call
// do nothing. TCSAFLUSH also drops typed input that was not read yet.
void restore_terminal() {
  if (terminal_changed != 0) {
    (void)tcsetattr(terminal_fd, TCSAFLUSH, &saved_terminal);
    terminal_changed = 0;
  }
}

// A signal while echo is off must not leave the terminal silent.
void restore_and_reraise(int signal_number) {
  // The terminal comes first, because the raised signal then takes its default effect, which ends
  // or stops the process. The signal is blocked while its handler runs, so the raised one is
  // delivered when the handler returns.
  restore_terminal();
  (void)signal(signal_number, SIG_DFL);
  (void)raise(signal_number);
}

// One line without its line end; false at end of input or on a read error.
bool read_line(int fd, char *line, unsigned int capacity) {
  // One byte per read, so that nothing after the line end is taken from the descriptor: the second
  // password entry is still there for the next call.
  unsigned int used = 0;
  for (;;) {
    char c;
    ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A last line without a line end still counts: "secret" and then end of input gives "secret"
    // and true, while end of input at once gives false.
    if (got <= 0) {
      line[used] = '\0';
      return used > 0;
    }
    if (c == '\n') {
      break;
    }
    // Overlong input is kept cut at the capacity; it is longer than any
    // password the library accepts, which then says so.
    if (used + 1 < capacity) {
      // With a capacity of 256, characters go to indexes 0 to 254 and the last place stays free
      // for the terminator. The rest of an overlong line is still read up to its end, so it cannot
      // pass for the next line.
      line[used++] = c;
    }
  }
  // Input with CR LF line ends: "abc\r\n" gives "abc". A line of nothing but "\r\n" becomes empty
  // and still returns true.
  if (used > 0 && line[used - 1] == '\r') {
    --used;
  }
  line[used] = '\0';
  return true;
}

// The prompt goes to the terminal itself, so it shows even when standard output is redirected. The
// line end is written here because the user's own Enter is not echoed.
bool ask(const char *prompt, char *line, unsigned int capacity) {
  (void)!write(terminal_fd, prompt, std::strlen(prompt));
  bool ok = read_line(terminal_fd, line, capacity);
  (void)!write(terminal_fd, "\n", 1);
  return ok;
}

// Needs the controlling terminal, not standard input, so it also works when standard input is
// redirected. The caller wipes password, also after a failure, since the first entry may already
// be in it.
bool read_password_from_terminal(char *password, unsigned int capacity) {
  terminal_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_fd < 0 || tcgetattr(terminal_fd, &saved_terminal) != 0) {
    std::fprintf(stderr, "%s: no terminal to ask the password at; use --stdin\n", program);
    return false;
  }
  // The empty braces zero the flags and the mask. The handlers are in place before echo goes off,
  // so none of these signals can end the program with a silent terminal.
  struct sigaction action {};
  action.sa_handler = restore_and_reraise;
  static const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
  for (int signal_number : signals) {
    (void)sigaction(signal_number, &action, nullptr);
  }
  termios silent = saved_terminal;
  // ECHONL must go as well: in canonical mode it echoes the line end even with ECHO off. ICANON
  // keeps the terminal's own line editing, such as erasing a character.
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  silent.c_lflag |= ICANON;
  // Set before the call, not after it: a signal arriving in between would otherwise find 0 and
  // leave echo off. Restoring settings that did not change yet does no harm.
  terminal_changed = 1;
  if (tcsetattr(terminal_fd, TCSAFLUSH, &silent) != 0) {
    terminal_changed = 0;
    std::fprintf(stderr, "%s: could not turn off echo: %s\n", program, std::strerror(errno));
    return false;
  }
  char again[password_capacity];
  // A failed first entry skips the second prompt and leaves again unset, which is why the
  // comparison below tests ok first.
  bool ok = ask("New password: ", password, capacity) && ask("Re-type new password: ", again, sizeof again);
  restore_terminal();
  if (ok && std::strcmp(password, again) != 0) {
    std::fprintf(stderr, "%s: the passwords do not match\n", program);
    ok = false;
  }
  // Unlike a plain memset before the end of a function, this call is not optimized away.
  explicit_bzero(again, sizeof again);
  return ok;
}

bool read_password_from_stdin(char *password, unsigned int capacity) {
  // An empty first line is a password for the library to refuse; only no
  // line at all is missing input.
  if (!read_line(STDIN_FILENO, password, capacity)) {
    std::fprintf(stderr, "%s: no password on standard input\n", program);
    return false;
  }
  return true;
}

// For the Digest change only. A status not named here counts as a refusal by the library, so a new
// kind of file error needs its own case.
int exit_code_of(int status) {
  switch (status) {
    case HTTP_AUTH_OK:
      return exit_done;
    case HTTP_AUTH_FATAL:
    case HTTP_AUTH_OTHER_ERROR:
      return exit_file_failed;
    case HTTP_AUTH_NOT_FOUND:
      return exit_realm_unknown;
    default:
      return exit_refused;
  }
}

}  // namespace

int main(int argc, char **argv) {
  int realm_type = 0;
  bool from_stdin = false;
  bool basic = false;
  bool bcrypt = false;
  static const option options[] = {
      {"basic", no_argument, nullptr, 'b'},       {"bcrypt", no_argument, nullptr, 'B'},
      {"realm", required_argument, nullptr, 'r'}, {"stdin", no_argument, nullptr, 's'},
      {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0},
  };
  // GNU getopt_long moves the operands behind the options, so "add USER --stdin" works too, and
  // optind is the first operand afterwards.
  for (;;) {
    int option_char = getopt_long(argc, argv, "bBr:sh", options, nullptr);
    if (option_char == -1) {
      break;
    }
    switch (option_char) {
      case 'b':
        basic = true;
        break;
      case 'B':
        bcrypt = true;
        break;
      case 'r':
        if (std::strcmp(optarg, "device") == 0) {
          realm_type = 0;
        } else if (std::strcmp(optarg, "webservice") == 0) {
          realm_type = REALM_TYPE_WS;
        } else {
          std::fprintf(stderr, "%s: unknown realm %s (device or webservice)\n", program, optarg);
          return exit_usage;
        }
        break;
      case 's':
        from_stdin = true;
        break;
      case 'h':
        usage(stdout);
        return exit_done;
      default:
        usage(stderr);
        return exit_usage;
    }
  }
  // The one action without a USER, so it is handled before the operand count is checked. Together
  // with --basic it falls through to the usage error, as one operand is not two.
  if (argc - optind == 1 && std::strcmp(argv[optind], "list-missing") == 0 && !basic) {
    return missing_hashes::list(program, http_auth::paths::config_file, http_auth::paths::digest_passwd_file);
  }
  if (argc - optind != 2) {
    usage(stderr);
    return exit_usage;
  }
  // Checked after all options are read, so --bcrypt may stand before --basic.
  if (bcrypt && !basic) {
    std::fprintf(stderr, "%s: --bcrypt is for Basic users (--basic)\n", program);
    return exit_usage;
  }
  const char *action_name = argv[optind];
  const char *user = argv[optind + 1];
  int action = 0;
  if (std::strcmp(action_name, "add") == 0) {
    action = PASSWD_ADD;
  } else if (std::strcmp(action_name, "modify") == 0) {
    action = PASSWD_MODIFY;
  } else if (std::strcmp(action_name, "remove") == 0) {
    action = PASSWD_REMOVE;
  } else {
    std::fprintf(stderr, "%s: unknown action %s (add, modify or remove)\n", program, action_name);
    return exit_usage;
  }

  // Starts empty because remove asks for no password, yet the Basic branch passes this buffer on
  // for every action.
  char password[password_capacity] = "";
  if (action != PASSWD_REMOVE) {
    bool read = from_stdin ? read_password_from_stdin(password, sizeof password)
                           : read_password_from_terminal(password, sizeof password);
    if (!read) {
      explicit_bzero(password, sizeof password);
      return exit_no_password;
    }
  }

  // A first change finds no file yet: it is made here with the owner,
  // group and mode that the web server needs.
  const char *file = basic ? http_auth::paths::basic_passwd_file : http_auth::paths::digest_passwd_file;
  // Comes after the password was read, so a cancelled or mismatched entry creates no file. A
  // nonzero result is already the exit status.
  if (int created = new_password_file::ensure(program, file); created != 0) {
    explicit_bzero(password, sizeof password);
    return created;
  }

  if (basic) {
    int result = basic_users::change(program, http_auth::paths::basic_passwd_file,
                                     http_auth::paths::basic_passwd_temp_file, user, password, action,
                                     bcrypt ? basic_users::hash_method::bcrypt : basic_users::hash_method::recommended);
    explicit_bzero(password, sizeof password);
    return result;
  }

  // The library's own reasons (a file that cannot be replaced, a missing
  // group) go to syslog; show them to the administrator as well.
  openlog(program, LOG_PERROR, LOG_AUTHPRIV);
  // Remove passes no password at all rather than an empty one. The status is kept so that the
  // password can be wiped before any message is printed.
  int status =
      http_auth_server_update_passwd_digest(user, action == PASSWD_REMOVE ? nullptr : password, realm_type, action);
  explicit_bzero(password, sizeof password);
  if (status == HTTP_AUTH_NOT_FOUND) {
    // The library's own text ("Search string not found.") would not say why.
    std::fprintf(stderr,
                 "%s: the device's realm is unknown: the device-information service did not answer; nothing was "
                 "written\n",
                 program);
  } else if (status != HTTP_AUTH_OK) {
    std::fprintf(stderr, "%s: %s\n", program, http_auth_translated_error(status));
  }
  return exit_code_of(status);
}
