"""Envelopes exchanged with an independent AES-GCM / PBKDF2 implementation.

python3-cryptography seals an envelope that `kestrune --open-envelope` must
open, and opens the envelope that `kestrune --make-envelope` prints.
Runs the program named by KR_BINARY; exits non-zero on the first mismatch.
"""

import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import uuid

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

PASS_PHRASE = "lumen frog"
BINARY = os.environ["KR_BINARY"]


def derive(pass_phrase, salt, iterations):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations)
    return kdf.derive(pass_phrase.encode("utf-8"))


def seal(records, pass_phrase, iterations=600000, nonce_length=12):
    salt = os.urandom(16)
    nonce = os.urandom(nonce_length)
    plaintext = json.dumps(records, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    data = AESGCM(derive(pass_phrase, salt, iterations)).encrypt(nonce, plaintext, None)
    return {
        "v": 1,
        "kdf": "PBKDF2-HMAC-SHA256",
        "iterations": iterations,
        "salt": base64.b64encode(salt).decode(),
        "iv": base64.b64encode(nonce).decode(),
        "cipher": "AES-256-GCM",
        "data": base64.b64encode(data).decode(),
    }


def open_envelope(envelope, pass_phrase):
    def strict(text):
        return base64.b64decode(text.encode("ascii"), validate=True)

    key = derive(pass_phrase, strict(envelope["salt"]), envelope["iterations"])
    plaintext = AESGCM(key).decrypt(strict(envelope["iv"]), strict(envelope["data"]), None)
    return json.loads(plaintext.decode("utf-8"))


def run(*args):
    result = subprocess.run([BINARY, *args], capture_output=True, timeout=120)
    out = result.stdout.decode("utf-8")
    # Status 1 exactly when a FAIL line was printed.
    expected = 1 if any(line.startswith("FAIL: ") for line in out.splitlines()) else 0
    if result.returncode != expected:
        fail(f"{args} exited with {result.returncode}, expected {expected}")
    return out


def fail(message):
    print("FAILED:", message)
    sys.exit(1)


def expect(actual, expected, what):
    if actual != expected:
        fail(f"{what}: expected {expected!r}, got {actual!r}")


def record(title, secret):
    return {
        "id": str(uuid.uuid4()).upper(),
        "title": title,
        "category": "",
        "username": "",
        "secret": secret,
        "url": "",
        "notes": "",
        "updated": "2024-05-01T08:30:00Z",
    }


def ours_opens_theirs(workdir):
    cases = [
        # The cross-check record, written with sorted keys and spaces.
        ("sorted", seal([record("Cross", "amber-willow")], PASS_PHRASE), {"sort_keys": True, "indent": 1},
         "title=Cross secret=amber-willow"),
        ("other count", seal([record("少量", "迭代 \"x\"")], PASS_PHRASE, iterations=1234), {},
         'title=少量 secret=迭代 "x"'),
        ("16-byte nonce", seal([record("Cross", "amber-willow")], PASS_PHRASE, iterations=1000, nonce_length=16), {},
         "title=Cross secret=amber-willow"),
        ("empty list", seal([], PASS_PHRASE, iterations=1000), {}, "title=none secret=none"),
    ]
    for name, envelope, dump_options, second in cases:
        text = json.dumps(envelope, ensure_ascii=False, **dump_options) + "\n"
        path = os.path.join(workdir, name.replace(" ", "-") + ".json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        lines = run("--open-envelope", path).split("\n")
        expect(lines, [f"input bytes: {len(text.encode('utf-8'))}", second, ""], f"open {name}")

    wrong = json.dumps(seal([record("Cross", "amber-willow")], "lumen frogs", iterations=1000))
    path = os.path.join(workdir, "wrong.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(wrong)
    lines = run("--open-envelope", path).split("\n")
    expect(lines[0], f"input bytes: {len(wrong)}", "wrong pass phrase count")
    if not lines[1].startswith("FAIL: "):
        fail(f"wrong pass phrase opened: {lines[1]!r}")


def theirs_opens_ours():
    out = run("--make-envelope")
    if not out.endswith("\n") or out.count("\n") != 1:
        fail(f"--make-envelope printed {out!r}")
    envelope = json.loads(out)
    expect(list(envelope), ["v", "kdf", "iterations", "salt", "iv", "cipher", "data"], "member order")
    expect((envelope["v"], envelope["kdf"], envelope["iterations"], envelope["cipher"]),
           (1, "PBKDF2-HMAC-SHA256", 600000, "AES-256-GCM"), "constants")
    expect(len(base64.b64decode(envelope["salt"], validate=True)), 16, "salt length")
    expect(len(base64.b64decode(envelope["iv"], validate=True)), 12, "nonce length")

    records = open_envelope(envelope, PASS_PHRASE)
    expect(len(records), 1, "record count")
    r = records[0]
    expect(sorted(r), sorted(["id", "title", "category", "username", "secret", "url", "notes", "updated"]), "keys")
    expect((r["title"], r["secret"]), ("Cross", "amber-willow"), "title and secret")
    expect((r["category"], r["username"], r["url"], r["notes"]), ("", "", "", ""), "empty fields")
    if not re.fullmatch(r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}", r["id"]):
        fail(f"id {r['id']!r}")
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", r["updated"]):
        fail(f"updated {r['updated']!r}")

    try:
        open_envelope(envelope, "lumen frog ")
    except Exception:
        pass
    else:
        fail("our envelope opened with a wrong pass phrase")


def main():
    with tempfile.TemporaryDirectory() as workdir:
        ours_opens_theirs(workdir)
    theirs_opens_ours()
    print("interop: ok")


if __name__ == "__main__":
    main()
