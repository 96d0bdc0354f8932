"""The operators file: who may read the status page. One line "name = secret" per operator,
the secret a salted hash as in the stations file (station_passwords), never a password; # or ;
starts a comment line. Station passwords never open the page: the file is a file of its own.
server/php/status.php reads the same file."""

import re
import secrets
import string

import station_passwords as passwords

NAME = re.compile(r"[A-Za-z0-9_.-]{1,32}")
PASSWORD_LETTERS = string.ascii_letters + string.digits
PASSWORD_LENGTH = 24  # 143 bits: no guessing within the failure limit


def parse(text):
    """(name, Entry) of a line, None for a comment, an empty or a bad line."""
    stripped = text.strip()
    if not stripped or stripped[0] in "#;":
        return None
    name, separator, secret = (part.strip() for part in stripped.partition("="))
    if not separator or not NAME.fullmatch(name) or not passwords.HASHED.fullmatch(secret):
        return None
    return name, passwords.Entry(secret)


def read(path):
    """Name -> Entry; the first line of a name counts. OSError when the file cannot be read."""
    found = {}
    with open(path, encoding="utf-8", errors="surrogateescape") as file:
        for text in file.read().splitlines():
            parsed = parse(text)
            if parsed:
                found.setdefault(*parsed)
    return found


def allowed(path, name, password):
    """Whether the name and password are an operator's; an unknown name costs the same check."""
    try:
        entry = read(path).get(name)
    except OSError:
        entry = None
    if entry is None or entry.disabled:
        passwords.STAND_IN.matches(password)
        return False
    return entry.matches(password)


def new_password():
    return "".join(secrets.choice(PASSWORD_LETTERS) for _ in range(PASSWORD_LENGTH))


def change(path, name, password, owner=None):
    """Sets the operator's secret to password's hash, or removes the operator for None; the
    lines of the others stay as they are. owner as for station_passwords.write_lines."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as file:
            texts = file.read().splitlines()
    except FileNotFoundError:
        texts = []
    kept = [text for text in texts if (parse(text) or ("",))[0] != name]
    if password is not None:
        kept.append(f"{name} = {passwords.hash_password(password)}")
    passwords.write_lines(path, [passwords.Line(text) for text in kept], owner)
