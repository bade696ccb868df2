#!/usr/bin/env python3
"""Spellings of secrets as a peer may write them, for the mask's test: each secret encoded by one
or two layers of JSON string escapes, percent-encoding, form encoding ("+" for a space) and HTML
character references (numeric with and without ";", leading zeros, every name of HTML's table
that stands for the character, the old ones also without ";"), in every order; and near misses
(one character of the secret changed, the spelling cut short). Whether a text spells the secret
is decided by Python's own decoders, applied as a client applies them: json.loads,
urllib.parse.unquote and unquote_plus, html.unescape, up to two of them in any order.

Writes one JSON object a line: {"secret", "text", "spells", "chain", "near_miss"}. With
"--check FILE" (a JSON array of {"secret", "text"}), writes those texts that still spell their
secret, then "checked"."""

import html
import html.entities
import itertools
import json
import random
import re
import sys
import urllib.parse

SECRETS = [
    "Qz7Wx9pLm",
    "Qz7 Wx9p Lm",
    "cl\u00e9-Wx9p&<>\"'/%+#;\\Lm",
    "k\u20ac\U0001F600 x=y\u00a0Z",
    "Qz7\\Wx9pLm",
]

# Spellings found by hand, each with its secret: a "\\" escape before a backslash an HTML or
# percent layer wrote ("\\&bsol;u0057": JSON reads "\\" whole, then "\u0057").
FOUND = [
    ("Qz7\\Wx9pLm", "Qz7\\\\&bsol;u0057x9pLm"),
    ("Qz7\\Wx9pLm", "Qz7\\\\%5Cu0057x9pLm"),
    ("Qz7\\Wx9pLm", "Qz7\\\\%5cu0057x9pLm"),
    ("Qz7\\Wx9pLm", "Qz7\\u005C&#92;u0057x9pLm"),
    ("Qz7\\Wx9pLm", "Qz7\\\\&#x5c;u0057x9pLm"),
    ("Qz7\\Wx9 pLm", "Qz7\\\\%5Cu0057x9+pLm"),
    ("cl\u00e9-Wx9p&<>\"'/%+#;\\Lm", "cl\u00e9-Wx9p&<>\"'/%+#;\\\\&bsol;u004cm"),
]

# Names of HTML's table by the text they stand for.
NAMES = {}
for name, text in html.entities.html5.items():
    NAMES.setdefault(text, []).append(name)


# A JSON string escape: a pair of "\\uXXXX" beyond U+FFFF, one "\\uXXXX", or a short one.
JSON_ESCAPE = re.compile(
    r'\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2}|\\u[0-9a-fA-F]{4}|\\["\\/bfnrt]')


def json_decode(text):
    """Each escape of `text` as json.loads reads it; what is none as it stands (a client that
    reads a string up to a broken escape has read what came before it)."""
    return JSON_ESCAPE.sub(lambda escape: json.loads('"' + escape.group(0) + '"'), text)


DECODERS = {
    "json": json_decode,
    "percent": urllib.parse.unquote,
    "form": urllib.parse.unquote_plus,
    "html": html.unescape,
}


def readings(text):
    """The text as it stands and as every chain of one or two decoders reads it."""
    out = [text]
    for first in DECODERS.values():
        once = first(text)
        if once is None:
            continue
        out.append(once)
        for second in DECODERS.values():
            twice = second(once)
            if twice is not None:
                out.append(twice)
    return out


def encode_char(kind, c, rng):
    utf8 = c.encode("utf-8")
    if kind == "json":
        if c in '"\\' or ord(c) < 0x20 or rng.random() < 0.5:
            if c in '"\\/' and rng.random() < 0.5:
                return "\\" + c
            if ord(c) > 0xFFFF:
                v = ord(c) - 0x10000
                units = (0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF))
            else:
                units = (ord(c),)
            form = "\\u%04X" if rng.random() < 0.5 else "\\u%04x"
            return "".join(form % u for u in units)
        return c
    if kind in ("percent", "form"):
        if kind == "form" and c == " " and rng.random() < 0.7:
            return "+"
        if c in "%+" or rng.random() < 0.5:
            form = "%%%02X" if rng.random() < 0.5 else "%%%02x"
            return "".join(form % b for b in utf8)
        return c
    # html
    if c != "&" and rng.random() < 0.4:
        return c
    choice = rng.randrange(5)
    names = NAMES.get(c, [])
    if choice == 0 and names:
        return "&" + rng.choice(names)
    if choice == 1:
        return "&#" + "0" * rng.randrange(0, 12) + str(ord(c)) + rng.choice([";", ""])
    if choice == 2:
        return "&#" + rng.choice("xX") + "0" * rng.randrange(0, 4) + "%x" % ord(c) + rng.choice([";", ""])
    return "&#%d;" % ord(c)


def encode(kind, text, rng):
    return "".join(encode_char(kind, c, rng) for c in text)


def check(path):
    with open(path, encoding="utf-8") as rows:
        for row in json.load(rows):
            if any(row["secret"] in reading for reading in readings(row["text"])):
                print(json.dumps(row))
    print("checked")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        check(sys.argv[2])
        return
    for secret, text in FOUND:
        spells = any(secret in reading for reading in readings(text))
        print(json.dumps({"secret": secret, "text": text, "spells": spells, "chain": "found",
                          "near_miss": False}))
    rng = random.Random(103)
    kinds = list(DECODERS)
    chains = [()] + [(k,) for k in kinds] + list(itertools.product(kinds, kinds))
    for secret in SECRETS:
        for chain in chains:
            written = 0
            for _ in range(200):
                if written == 3:
                    break
                text = secret
                for kind in chain:
                    text = encode(kind, text, rng)
                # Kept only where the chain's own decoders, outermost first, give it back.
                decoded = text
                for kind in reversed(chain):
                    decoded = DECODERS[kind](decoded) if decoded is not None else None
                if decoded != secret:
                    continue
                written += 1
                label = ">".join(chain) or "as it stands"
                print(json.dumps({"secret": secret, "text": text, "spells": True, "chain": label,
                                  "near_miss": False}))
                # Near misses: one character changed and spelt alike, the spelling cut short.
                at = rng.randrange(len(secret))
                changed = secret[:at] + chr(ord(secret[at]) + 1) + secret[at + 1:]
                near = changed
                for kind in chain:
                    near = encode(kind, near, rng)
                for miss in (near, text[: len(text) - rng.randrange(1, 4)]):
                    spells = any(secret in reading for reading in readings(miss))
                    print(json.dumps({"secret": secret, "text": miss, "spells": spells,
                                      "chain": label + " (near miss)", "near_miss": True}))


if __name__ == "__main__":
    main()
