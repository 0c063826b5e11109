#!/usr/bin/env python3
"""Turns files into C++ arrays at build time.

  embed.py pages OUT.cpp DIST_DIR      the page bundle, gzip-compressed, with paths and types
  embed.py blob OUT.cpp SYMBOL FILE…   the files concatenated into one string_view
"""
import gzip
import os
import sys

MIME = {
    ".html": "text/html", ".js": "text/javascript",
    ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png",
    ".json": "application/json", ".woff2": "font/woff2", ".ico": "image/x-icon",
    ".wav": "audio/wav", ".txt": "text/plain",
}


def array(name, data):
    body = ",".join(str(b) for b in data)
    return f"const unsigned char {name}[] = {{{body}}};\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def pages(out, dist):
    files = []
    for root, _, names in os.walk(dist):
        for n in sorted(names):
            full = os.path.join(root, n)
            rel = "/" + os.path.relpath(full, dist).replace(os.sep, "/")
            files.append((rel, full))
    files.sort()
    if not any(rel == "/index.html" for rel, _ in files):
        sys.exit(f"embed.py: {dist} has no index.html; build the pages first")
    parts = ['#include "app/gtk/embedded_pages.h"\n', "namespace talvira {\nnamespace {\n"]
    rows = []
    for i, (rel, full) in enumerate(files):
        with open(full, "rb") as f:
            data = gzip.compress(f.read(), 9, mtime=0)
        parts.append(array(f"kFile{i}", data))
        mime = MIME.get(os.path.splitext(rel)[1], "application/octet-stream")
        rows.append(f'  {{"{rel}", "{mime}", kFile{i}, sizeof kFile{i}}},\n')
    parts.append("const EmbeddedFile kFiles[] = {\n" + "".join(rows) + "};\n}  // namespace\n")
    parts.append(
        "const EmbeddedFile* find_embedded_page(std::string_view path) {\n"
        "  for (const EmbeddedFile& f : kFiles)\n    if (f.path == path) return &f;\n"
        "  return nullptr;\n}\n}  // namespace talvira\n")
    write_if_changed(out, "".join(parts))


def blob(out, symbol, paths):
    data = b""
    for p in paths:
        with open(p, "rb") as f:
            data += f.read().rstrip(b"\n") + b"\n"
    text = "#include <string_view>\nnamespace talvira {\nnamespace {\n" + array("kData", data)
    text += "}  // namespace\n"
    text += (f"std::string_view {symbol}() {{\n"
             "  return {reinterpret_cast<const char*>(kData), sizeof kData};\n}\n}  // namespace talvira\n")
    write_if_changed(out, text)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "pages":
        pages(sys.argv[2], sys.argv[3])
    elif mode == "blob":
        blob(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit("embed.py: unknown mode")
