"""A small RFC 7616 Digest server of the test suite's own, for the client side.

Apache's mod_auth_digest speaks MD5 only, so the SHA-256, SHA-512-256,
userhash and username* paths of the library's client are proven against this
server instead. It checks every answer itself with hashlib (nothing of the
library's digest code), offers its challenges in a configurable order, sends
rspauth with each accepted answer, and can be told to send a wrong rspauth, as
a server that does not know the password would.
"""

import hashlib
import http.server
import re
import secrets
import threading
import urllib.parse

HASHES = {
    "MD5": "md5",
    "SHA-256": "sha256",
    "SHA-512-256": "sha512_256",
}

_PARAMETER = re.compile(r'([A-Za-z*-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))')


def parameters(header_value):
    return {m.group(1).lower(): m.group(2) if m.group(2) is not None else m.group(3)
            for m in _PARAMETER.finditer(header_value)}


def hex_hash(algorithm, data):
    name = HASHES[algorithm.upper().removesuffix("-SESS")]
    return hashlib.new(name, data if isinstance(data, bytes) else data.encode()).hexdigest()


def digest(algorithm, user, realm, password, nonce, nc, cnonce, qop, method, uri, session_cnonce=None):
    """The request digest (method given) or rspauth (method "") of RFC 7616.

    For the -sess forms A1 is made once, with the cnonce of the first request
    under the nonce (RFC 2617, 3.2.2.2): session_cnonce, when not the current.
    """
    base = algorithm.upper().removesuffix("-SESS")
    ha1 = hex_hash(base, f"{user}:{realm}:".encode() + password.encode())
    if algorithm.upper().endswith("-SESS"):
        ha1 = hex_hash(base, f"{ha1}:{nonce}:{session_cnonce or cnonce}")
    ha2 = hex_hash(base, f"{method}:{uri}")
    if qop:
        return hex_hash(base, f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")
    return hex_hash(base, f"{ha1}:{nonce}:{ha2}")


def decode_ext_value(value):
    """username* of RFC 8187: UTF-8'language'percent-encoded."""
    charset, _language, encoded = value.split("'", 2)
    if charset.upper() != "UTF-8":
        raise ValueError(charset)
    return urllib.parse.unquote(encoded, encoding="utf-8", errors="strict")


class Rfc7616Server:
    """One threaded HTTP server on a free loopback port.

    algorithms: the Digest challenges offered, in order (each may end in -sess).
    userhash: add userhash=true to every challenge. charset: add charset=UTF-8.
    wrong_rspauth: corrupt the rspauth of each accepted answer.
    sess_key_per_request: make a -sess session key from each answer's own
    cnonce (as lighttpd and others read RFC 2617 3.2.2.2) instead of keeping
    the one of the nonce's first answer.
    """

    def __init__(self, users, realm="rfc7616 peer", algorithms=("SHA-256",), userhash=False, charset=False,
                 qop="auth", wrong_rspauth=False, extra_challenges=(), sess_key_per_request=False):
        self.users = dict(users)
        self.realm = realm
        self.algorithms = list(algorithms)
        self.userhash = userhash
        self.charset = charset
        self.qop = qop
        self.wrong_rspauth = wrong_rspauth
        self.sess_key_per_request = sess_key_per_request
        # Raw challenge lines sent before the Digest ones (e.g. another scheme).
        self.extra_challenges = list(extra_challenges)
        self.opaque = secrets.token_hex(8)
        self.nonces = {}  # nonce -> algorithm it was offered with
        self.session_cnonces = {}  # nonce -> the cnonce of its first accepted answer
        self.seen = []  # (status, the Authorization parameters) per answered request
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                status, headers = server.judge(self.command, self.path, self.headers.get("Authorization"))
                body = b"rfc7616 document\n" if status == 200 else b"refused\n"
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def challenges(self):
        nonce = secrets.token_urlsafe(24)
        lines = list(self.extra_challenges)
        for algorithm in self.algorithms:
            with self.lock:
                self.nonces[nonce + algorithm] = algorithm
            text = f'Digest realm="{self.realm}", nonce="{nonce + algorithm}", opaque="{self.opaque}", ' \
                   f"algorithm={algorithm}"
            if self.qop:
                text += f', qop="{self.qop}"'
            if self.userhash:
                text += ", userhash=true"
            if self.charset:
                text += ", charset=UTF-8"
            lines.append(("WWW-Authenticate", text))
        return lines

    def refuse(self, sent=None):
        with self.lock:
            self.seen.append((401, sent))
        return 401, self.challenges()

    def judge(self, method, path, authorization):
        if not authorization or not authorization.startswith("Digest "):
            return self.refuse()
        sent = parameters(authorization[len("Digest "):])
        algorithm = sent.get("algorithm", "MD5")
        with self.lock:
            offered = self.nonces.get(sent.get("nonce", ""))
        if offered is None or offered.upper() != algorithm.upper() or sent.get("uri") != path:
            return self.refuse(sent)
        if sent.get("realm") != self.realm or sent.get("opaque") != self.opaque:
            return self.refuse(sent)
        user = self.user_of(sent, algorithm)
        if user is None:
            return self.refuse(sent)
        qop = sent.get("qop", "")
        with self.lock:
            session_cnonce = None if self.sess_key_per_request else self.session_cnonces.get(sent["nonce"])
        expected = digest(algorithm, user, self.realm, self.users[user], sent["nonce"], sent.get("nc", ""),
                          sent.get("cnonce", ""), qop, method, path, session_cnonce)
        if sent.get("response") != expected:
            return self.refuse(sent)
        with self.lock:
            self.session_cnonces.setdefault(sent["nonce"], sent.get("cnonce", ""))
        rspauth = digest(algorithm, user, self.realm, self.users[user], sent["nonce"], sent.get("nc", ""),
                         sent.get("cnonce", ""), qop, "", path, session_cnonce)
        if self.wrong_rspauth:
            rspauth = hex_hash(algorithm, "not the password")
        info = f'rspauth="{rspauth}"'
        if qop:
            info += f', qop={qop}, nc={sent["nc"]}, cnonce="{sent["cnonce"]}"'
        with self.lock:
            self.seen.append((200, dict(sent, user=user)))
        return 200, [("Authentication-Info", info)]

    def user_of(self, sent, algorithm):
        if "username*" in sent:
            if "username" in sent:
                return None
            try:
                name = decode_ext_value(sent["username*"])
            except ValueError:
                return None
            return name if name in self.users else None
        name = sent.get("username")
        if sent.get("userhash", "").lower() == "true":
            for user in self.users:
                if hex_hash(algorithm, f"{user}:{self.realm}".encode()) == name:
                    return user
            return None
        return name if name in self.users else None
