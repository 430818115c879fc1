#!/usr/bin/env python3
"""Writes a synthetic front-end build shaped like the real one: an entry
page, an icon, five fonts, three style sheets and about 590 script modules
of 1 to 200 KB, about 20 MB in all. The same seed gives the same bytes.

    generate.py OUT_DIR [--seed N]

OUT_DIR is replaced on each run when OUT_DIR.stamp (written at the end)
shows that this script made it; any other existing folder is refused.
"""

import argparse
import base64
import hashlib
import math
import os
import random
import shutil
import struct
import sys
import zlib

SCRIPT_COUNT = 590
FONT_NAMES = [
    "Sans-Variable",
    "Text-Variable",
    "Text-Variable-Italic",
    "Text-Variable-LatinExt",
    "Text-Variable-Italic-LatinExt",
]
WORDS = (
    "app button card chat dialog editor field form grid header icon input "
    "item list menu modal page panel popover row search select sidebar tab "
    "table thread toast toolbar tooltip tree view workspace halvet member "
    "message notification presence session settings sync upload avatar badge "
    "calendar composer document draft filter folder history label layout "
    "mention meeting preview reaction route schema skill stream theme timeline"
).split()
KEYWORDS = ["const", "let", "var", "return", "function", "if", "else", "for", "new", "await", "async"]


def content_hash(data):
    digest = hashlib.sha256(data).digest()
    return base64.urlsafe_b64encode(digest).decode()[:8].replace("=", "_")


class Writer:
    def __init__(self, rng):
        self.rng = rng
        self.idents = [self.ident() for _ in range(6000)]
        self.props = [w + w2.capitalize() for w in WORDS for w2 in WORDS][:2500]

    def ident(self):
        rng = self.rng
        letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_$"
        return "".join(rng.choice(letters) for _ in range(rng.randint(1, 3)))

    def statement(self):
        rng = self.rng
        a, b, c = rng.choice(self.idents), rng.choice(self.idents), rng.choice(self.idents)
        p, q = rng.choice(self.props), rng.choice(self.props)
        n = rng.randint(0, 99999)
        kind = rng.randrange(8)
        if kind == 0:
            return f"const {a}={b}.{p}({c},{n});"
        if kind == 1:
            return f"function {a}({b},{c}){{return {b}.{p}?{c}[{n}]:{b}.{q}}}"
        if kind == 2:
            return f'{a}.{p}="{rng.choice(WORDS)}-{n:x}";'
        if kind == 3:
            return f"if({a}&&{b}.{p}!=={n}){{{c}({a},{{{q}:{b}}})}}"
        if kind == 4:
            return f"let {a}=[{n},{rng.randint(0, 999)},{b},{c}].map(({b})=>{b}.{p});"
        if kind == 5:
            return f"export{{{a} as {p}}};"
        if kind == 6:
            return f"{rng.choice(KEYWORDS)} {a}=await {b}.{q}(`{rng.choice(WORDS)} ${{{c}}}`);"
        return f"{a}.{p}={b}=>({{...{b},{q}:{c}({b}.{p},{n})}});"

    def script(self, size, imports):
        parts = [f'import{{{self.rng.choice(self.idents)} as {self.rng.choice(self.idents)}}}from"./{name}";'
                 for name in imports]
        total = sum(len(p) for p in parts)
        while total < size:
            s = self.statement()
            parts.append(s)
            total += len(s)
        return "".join(parts)[:size].encode()

    def stylesheet(self, size):
        rng = self.rng
        parts = []
        total = 0
        props = ["color", "background", "margin", "padding", "border-radius", "font-size", "display", "gap",
                 "grid-template-columns", "width", "height", "opacity", "transform", "line-height"]
        while total < size:
            cls = f"._{rng.choice(WORDS)}_{rng.randrange(1 << 20):05x}"
            body = ";".join(f"{rng.choice(props)}:{rng.randint(0, 480)}px" for _ in range(rng.randint(1, 6)))
            rule = f"{cls}{{{body}}}"
            if rng.random() < 0.1:
                rule += f".dark {cls}{{color:#{rng.randrange(1 << 24):06x}}}"
            parts.append(rule)
            total += len(rule)
        return "".join(parts)[:size].encode()


def png(width, height, rng):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(b"\x00" + bytes(rng.randrange(256) for _ in range(width * 4)) for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def script_sizes(rng):
    # Log-normal, median about 20 KB, cut to 1..200 KB.
    sizes = []
    for _ in range(SCRIPT_COUNT):
        size = int(math.exp(rng.gauss(math.log(20_000), 1.1)))
        sizes.append(min(200_000, max(1_000, size)))
    return sizes


def generate(out, seed):
    rng = random.Random(seed)
    writer = Writer(rng)
    files = {}

    files["favicon.png"] = png(32, 32, rng)
    for name in FONT_NAMES:
        files[f"fonts/Synthetic{name}.woff2"] = bytes(rng.getrandbits(8) for _ in range(rng.randint(23_000, 27_000)))

    styles = []
    for i in range(3):
        data = writer.stylesheet(rng.randint(180_000, 230_000))
        name = f"assets/{['index', 'editor', 'print'][i]}-{content_hash(data)}.css"
        files[name] = data
        styles.append(name)

    modules = []
    for i, size in enumerate(script_sizes(rng)):
        imports = [os.path.basename(m) for m in rng.sample(modules, min(len(modules), rng.randint(0, 4)))]
        data = writer.script(size, imports)
        name = f"assets/{rng.choice(WORDS)}-{content_hash(data)}.js"
        while name in files:
            name = name.replace(".js", "_.js")
        files[name] = data
        modules.append(name)

    entry = writer.script(30_000, [os.path.basename(m) for m in modules[-8:]])
    entry_name = f"assets/index-{content_hash(entry)}.js"
    files[entry_name] = entry

    preloads = "".join(f'    <link rel="modulepreload" crossorigin href="/{m}">\n' for m in modules[:19])
    page = (
        "<!doctype html>\n<html lang=\"en\">\n  <head>\n    <meta charset=\"UTF-8\" />\n"
        "    <link rel=\"icon\" type=\"image/png\" href=\"/favicon.png\" />\n"
        "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
        "    <title>Halvets</title>\n"
        f"    <script type=\"module\" crossorigin src=\"/{entry_name}\"></script>\n"
        f"{preloads}"
        f"    <link rel=\"stylesheet\" crossorigin href=\"/{styles[0]}\">\n"
        "  </head>\n  <body>\n    <div id=\"root\"></div>\n  </body>\n</html>\n"
    )
    files["index.html"] = page.encode()

    for name, data in files.items():
        path = os.path.join(out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=20250603)
    args = parser.parse_args()

    out = os.path.abspath(args.out)
    stamp = out + ".stamp"
    if os.path.exists(out):
        if not os.path.exists(stamp):
            sys.exit(f"{out} exists and was not made by this script; refusing to replace it")
        shutil.rmtree(out)
    if os.path.exists(stamp):
        os.remove(stamp)

    files = generate(out, args.seed)
    with open(stamp, "w") as f:
        f.write(f"{len(files)} files, {sum(len(d) for d in files.values())} bytes, seed {args.seed}\n")


if __name__ == "__main__":
    main()
