#!/usr/bin/env python3
"""The manual pages render without a warning and describe what was built:
every export of the library has its entry in libhttp_auth(3), the status
table there agrees with the header and with the library's own texts, and
every configuration key that the library reads is under its FILES; every
command, option and exit status of http-auth-passwd --help is in
http-auth-passwd(8); every directive of the module is in mod_http_auth(8); every option of
http-auth-request --help is in http-auth-request(8), where it was built.

Usage: check_manpages.py man-dir library header http-auth-passwd module-source library-source-dir [http-auth-request]
"""

import ctypes
import os
import re
import subprocess
import sys

man_dir, library, header, passwd_tool, module_source, library_sources = sys.argv[1:7]
service = sys.argv[7] if len(sys.argv) > 7 else None
PAGES = ["libhttp_auth.3", "http-auth-passwd.8", "mod_http_auth.8", "http-auth-request.8"]
problems = []


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def render(page):
    # The way lintian renders a page: any message on standard error is a
    # fault of the page (an unknown macro, a bad escape, a line that cannot
    # be set).
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0 or done.stderr.strip():
        problems.append(f"{os.path.basename(page)} does not render cleanly (status {done.returncode}):\n"
                        f"{done.stderr}")


def exported_functions():
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True,
                         text=True).stdout
    return sorted(line.split()[2].split("@")[0] for line in out.splitlines()
                  if len(line.split()) == 3 and line.split()[1] == "T")


def section(text, name):
    match = re.search(r'^\.SH "?' + re.escape(name) + r'"?\n(.*?)(?=^\.SH |\Z)', text, re.S | re.M)
    return match.group(1) if match else ""


for page in PAGES:
    render(os.path.join(man_dir, page))

# libhttp_auth(3): one entry per export, its prototype on the entry's line.
library_page = read(os.path.join(man_dir, "libhttp_auth.3"))
for function in exported_functions():
    if not re.search(r'^\.BI? "[^"]*[ *]' + re.escape(function) + r"\(", library_page, re.M):
        problems.append(f"libhttp_auth.3 has no entry for the export {function}")

# The configuration keys, as the library's sources ask for them.
files_section = section(library_page, "FILES")
config_entry = re.search(r"^\.I /etc/conf\.d/http_auth\n(.*?)(?=^\.TP|\Z)", files_section, re.S | re.M)
keys = set()
for folder, _, names in os.walk(library_sources):
    for name in names:
        if name.endswith(".cpp"):
            text = read(os.path.join(folder, name))
            keys.update(re.findall(r'read_config_value\("([A-Za-z_0-9]+)"', text))
            # Keys read by a reader of their own, named as constants.
            keys.update(re.findall(r'constexpr char [a-z_]+_key\[\] = "([A-Za-z_0-9]+)"', text))
if not keys:
    problems.append(f"no configuration key found in {library_sources}")
for key in sorted(keys):
    if config_entry is None or not re.search(r"^\.BR? " + re.escape(key) + r"\b", config_entry.group(1), re.M):
        problems.append(f"libhttp_auth.3 does not describe the configuration key {key} under FILES")

# The status table: rows "value<TAB>name<TAB>text" between .TS and .TE; a
# text too long for its column stands in a T{ ... T} block.
table = re.search(r"^\.TS\n.*?\n(.*?)^\.TE$", library_page, re.S | re.M)
rows = {}
if table is None:
    problems.append("libhttp_auth.3 has no status table")
else:
    body = re.sub(r"T\{\n(.*?)\nT\}", lambda m: m.group(1).replace("\n", " "), table.group(1), flags=re.S)
    for line in body.splitlines()[1:]:
        cells = line.split("\t")
        if len(cells) != 3:
            problems.append(f"status table row not of three cells: {line!r}")
            continue
        rows[cells[1]] = (int(cells[0].replace("\\-", "-")), cells[2])
# The status codes are the block of definitions that HTTP_AUTH_OK opens.
codes = re.search(r"^#define HTTP_AUTH_OK 0\n(?:#define HTTP_AUTH_[A-Z_]+ .*\n)*", read(header), re.M)
defined = {m.group(1): int(m.group(2))
           for m in re.finditer(r"^#define (HTTP_AUTH_[A-Z_]+) \(?(-?[0-9]+)\)?$", codes.group(0) if codes else "", re.M)}
if not defined:
    problems.append(f"no status codes found in {header}")
translated_error = ctypes.CDLL(library).http_auth_translated_error
translated_error.restype = ctypes.c_char_p
translated_error.argtypes = [ctypes.c_int]
for name, value in sorted(defined.items()):
    if name not in rows:
        problems.append(f"libhttp_auth.3: the status table lacks {name} ({value})")
        continue
    listed_value, listed_text = rows[name]
    text = translated_error(value).decode()
    if listed_value != value:
        problems.append(f"libhttp_auth.3: {name} is {value}, the table says {listed_value}")
    if listed_text != text:
        problems.append(f"libhttp_auth.3: the text of {name} is {text!r}, the table says {listed_text!r}")
for name in sorted(set(rows) - set(defined)):
    problems.append(f"libhttp_auth.3: the status table names {name}, which the header does not define")

# http-auth-passwd(8): each action of the usage lines has an entry under
# COMMANDS, each long option one under OPTIONS.
help_text = subprocess.run([passwd_tool, "--help"], check=True, capture_output=True, text=True).stdout
tool_page = read(os.path.join(man_dir, "http-auth-passwd.8"))
commands = section(tool_page, "COMMANDS")
options = section(tool_page, "OPTIONS")
actions = set()
for usage in re.findall(r"^Usage: .*$", help_text, re.M):
    # Outside the bracketed options, the alternatives are the actions.
    for group in re.findall(r"\b[a-z]+(?:\|[a-z]+)+\b", re.sub(r"\[[^]]*\]", "", usage)):
        actions.update(group.split("|"))
if not actions:
    problems.append("no action found in the usage line of http-auth-passwd --help")
for action in sorted(actions):
    if not re.search(r"^\.BI? \"?" + re.escape(action) + r"\b", commands, re.M):
        problems.append(f"http-auth-passwd.8 has no entry under COMMANDS for the action {action}")
for option in sorted(set(re.findall(r"--([a-z][a-z-]*)", help_text))):
    if "\\-\\-" + option.replace("-", "\\-") not in options:
        problems.append(f"http-auth-passwd.8 has no entry under OPTIONS for --{option}")

# Each exit status that --help lists has its entry under EXIT STATUS.
exit_section = section(tool_page, "EXIT STATUS")
listed_help = help_text.split("Exit status:", 1)
exit_codes = re.findall(r"^ +([0-9]+) ", listed_help[1], re.M) if len(listed_help) == 2 else []
if not exit_codes:
    problems.append("no exit status found in http-auth-passwd --help")
for code in exit_codes:
    if not re.search(r"^\.B " + code + r"$", exit_section, re.M):
        problems.append(f"http-auth-passwd.8 has no entry under EXIT STATUS for {code}")

# mod_http_auth(8): each directive of the module's command table.
module_page = read(os.path.join(man_dir, "mod_http_auth.8"))
directives_section = section(module_page, "DIRECTIVES")
directives = re.findall(r'AP_INIT_[A-Z0-9_]+\("([A-Za-z]+)"', read(module_source))
if not directives:
    problems.append(f"no directive found in {module_source}")
for directive in directives:
    if not re.search(r"^\.BR? \"?" + re.escape(directive) + r"\b", directives_section, re.M):
        problems.append(f"mod_http_auth.8 has no entry under DIRECTIVES for {directive}")

# http-auth-request(8): each option of its --help.
service_options = []
if service:
    service_help = subprocess.run([service, "--help"], check=True, capture_output=True, text=True).stdout
    service_options = sorted(set(re.findall(r"--([a-z][a-z-]*)", service_help)))
    if not service_options:
        problems.append("no option found in http-auth-request --help")
    options_section = section(read(os.path.join(man_dir, "http-auth-request.8")), "OPTIONS")
    for option in service_options:
        if not re.search(r"^\.BI? \\-\\-" + re.escape(option.replace("-", "\\-")) + r"\b", options_section, re.M):
            problems.append(f"http-auth-request.8 has no entry under OPTIONS for --{option}")

if problems:
    print("\n".join(problems))
    sys.exit(1)
print(f"{len(PAGES)} pages render cleanly; {len(exported_functions())} exports, {len(rows)} status codes, "
      f"{len(actions)} actions, {len(exit_codes)} exit codes, {len(directives)} directives, "
      f"{len(service_options)} service options and {len(keys)} configuration keys described")
