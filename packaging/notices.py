#!/usr/bin/env python3
"""Writes the notices file of the Windows package: every library linked into DT2Vis_Images.dll,
with its copyright and licence text.

What is linked comes from the linker's map of the DLL (only archives that gave the link at least
one member, and the objects loaded), so a library that the build stops using drops out and one it
starts using must be named here: an input that no entry below claims fails the run with its name.
The texts are taken at packaging time, unchanged, from the sources the bootstrap built the
libraries from (the Debian source packages in the third-party cache) or from the Debian copyright
files of the installed toolchain packages, so they are those of the versions linked.

  notices.py --map DLL.map --build-dir DIR --mingw-lib DIR --cache DIR [--doc DIR] --version V --out FILE
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field


class NoticeError(Exception):
    pass


# ---- What the link used -------------------------------------------------------------------------


def linked_inputs(map_text):
    """The archives that gave members to the link, and the object files it loaded."""
    inputs = set()
    section = None
    for line in map_text.splitlines():
        if line.startswith("Archive member included to satisfy reference by file"):
            section = "archives"
            continue
        if line.startswith(("Discarded input sections", "Allocating common symbols", "Memory Configuration")):
            section = None
        if section == "archives":
            # "path/libfoo.a(member.o)" at the start of a line; the reason follows indented.
            m = re.match(r"^(\S.*?\.a)\(([^()]*)\)", line)
            if m:
                inputs.add(os.path.normpath(m.group(1)))
        m = re.match(r"^LOAD (.+\.(?:o|obj))$", line)
        if m:
            inputs.add(os.path.normpath(m.group(1)))
    return inputs


# ---- Where a licence text comes from --------------------------------------------------------------


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read().replace("\r\n", "\n")


def first_existing(patterns):
    for pattern in patterns:
        found = sorted(glob.glob(pattern))
        if found:
            return found[-1]
    raise NoticeError("none of these licence files exists: " + ", ".join(patterns) +
                      " (tools/bootstrap.sh fetches the sources into the cache)")


@dataclass
class WholeFile:
    """A file as it is; the first of several candidates that exists."""
    candidates: list

    def text(self):
        return read_text(first_existing(self.candidates)).rstrip("\n")


@dataclass
class Section:
    """The lines of a file from the one that starts with `first` up to the one that starts with
    `last` (included) or, with `before`, up to the one that starts with `before` (excluded); with
    `whole`, `first` and `before` must be the whole line (a heading, not its mention in a list).
    `comment` is a line comment marker taken off the front of every line (with one space)."""
    candidates: list
    first: str
    last: str = ""
    before: str = ""
    comment: str = ""
    whole: bool = False

    def starts(self, line, text):
        return line.rstrip() == text if self.whole else line.startswith(text)

    def text(self):
        path = first_existing(self.candidates)
        lines = read_text(path).split("\n")
        if self.comment:
            lines = [strip_comment(line, self.comment) for line in lines]
        start = next((i for i, line in enumerate(lines) if self.starts(line, self.first)), None)
        if start is None:
            raise NoticeError(f"{path} has no line starting with {self.first!r}")
        for end in range(start + 1, len(lines)):
            if self.last and lines[end].startswith(self.last):
                return "\n".join(lines[start:end + 1]).rstrip("\n")
            if self.before and self.starts(lines[end], self.before):
                return "\n".join(lines[start:end]).rstrip("\n")
        raise NoticeError(f"{path} has no end to the section starting with {self.first!r}")


def strip_comment(line, marker):
    if not line.startswith(marker):
        return line
    line = line[len(marker):]
    return line[1:] if line.startswith(" ") else line


@dataclass
class DebianCopyright:
    """Paragraphs of a machine-readable Debian copyright file, verbatim: those whose Files field
    names a path that `wanted` accepts, then the stand-alone License paragraphs they refer to."""
    candidates: list
    wanted: object

    def text(self):
        path = first_existing(self.candidates)
        paragraphs = [p.strip("\n") for p in re.split(r"\n[ \t]*\n", read_text(path)) if p.strip()]
        chosen, licences = [], []
        for paragraph in paragraphs:
            fields = dep5_fields(paragraph)
            if "Files" not in fields or not any(self.wanted(f) for f in fields["Files"].split()):
                continue
            chosen.append(paragraph)
            name, _, body = fields.get("License", "").partition("\n")
            if not body.strip():
                licences += [n for n in re.split(r"\s+(?:and|or)\s+", name.strip()) if n]
        if not chosen:
            raise NoticeError(f"{path} has no paragraph for the files linked")
        for name in dict.fromkeys(licences):
            standalone = [p for p in paragraphs if p.startswith(f"License: {name}\n") and
                          "Files" not in dep5_fields(p)]
            if not standalone:
                raise NoticeError(f"{path} refers to the licence {name}, which it does not give")
            chosen.append(standalone[0])
        return "\n\n".join(chosen)


def dep5_fields(paragraph):
    fields, name = {}, None
    for line in paragraph.split("\n"):
        if line[:1] in (" ", "\t") and name:
            fields[name] += "\n" + line
        elif ":" in line:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


@dataclass
class Written:
    """Text of this project's own, around the licences (what a part is, a statement a licence asks
    for)."""
    words: str

    def text(self):
        return textwrap.fill(self.words, 78)


# ---- The libraries --------------------------------------------------------------------------------


@dataclass
class Library:
    key: str
    title: str
    purpose: str
    names: str = ""  # regular expression over the file names of its archives and objects
    version: object = None
    texts: list = field(default_factory=list)


def debian_version(package):
    def version():
        try:
            out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                                 text=True, check=False)
        except OSError:
            return ""
        return f"Debian package {package} {out.stdout.strip()}" if out.returncode == 0 else ""
    return version


def source_version(cache, top):
    def version():
        found = sorted(glob.glob(os.path.join(cache, "src-*", f"{top}-*")))
        return f"{os.path.basename(found[-1])} (Debian source package)" if found else ""
    return version


def libraries(cache, doc):
    def src(top, *names):
        return [os.path.join(cache, "src-*", f"{top}-*", name) for name in names]

    def copyright(*packages):
        return [os.path.join(doc, p, "copyright") for p in packages]

    mingw_doc = copyright("mingw-w64-i686-dev", "mingw-w64-common")
    crt = "mingw-w64-crt/"
    winpthreads = "mingw-w64-libraries/winpthreads/"
    return [
        Library("zlib", "zlib", "inflates the image data of PNG pictures",
                r"^lib(z|zlib|zlibstatic)\.a$", debian_version("libz-mingw-w64-dev"),
                [DebianCopyright(copyright("libz-mingw-w64-dev", "libz-mingw-w64"), lambda f: f == "*")]),
        Library("libjpeg-turbo", "libjpeg-turbo (with the Independent JPEG Group's libjpeg)",
                "decodes JPEG pictures",
                r"^lib(jpeg|turbojpeg)\.a$", source_version(cache, "libjpeg-turbo"),
                [Written("This software is based in part on the work of the Independent JPEG Group."),
                 WholeFile(src("libjpeg-turbo", "LICENSE.md")),
                 Written("The IJG (Independent JPEG Group) License, from README.ijg:"),
                 Section(src("libjpeg-turbo", "README.ijg"), first="LEGAL ISSUES", before="REFERENCES",
                         whole=True),
                 Written("The zlib License of the libjpeg-turbo SIMD extensions, from simd/nasm/jsimdext.inc:"),
                 Section(src("libjpeg-turbo", "simd/nasm/jsimdext.inc"), first="Copyright 2009 Pierre Ossman",
                         last="3. This notice may not be removed", comment=";")]),
        Library("libwebp", "libwebp", "decodes WebP pictures",
                r"^lib(webp\w*|sharpyuv)\.a$", source_version(cache, "libwebp"),
                [WholeFile(src("libwebp", "COPYING")),
                 Written("Additional IP rights grant, from PATENTS:"),
                 WholeFile(src("libwebp", "PATENTS"))]),
        Library("libdeflate", "libdeflate", "inflates the image data of PNG pictures held in memory",
                r"^libdeflate\w*\.a$", source_version(cache, "libdeflate"),
                [WholeFile(src("libdeflate", "COPYING") + copyright("libdeflate-dev", "libdeflate0"))]),
        Library("dav1d", "dav1d", "decodes the AV1 images inside AVIF pictures",
                r"^libdav1d\.a$", source_version(cache, "dav1d"),
                [WholeFile(src("dav1d", "COPYING") + copyright("libdav1d-dev", "libdav1d6"))]),
        Library("libavif", "libavif", "reads AVIF pictures",
                r"^libavif\.a$", source_version(cache, "libavif"),
                [WholeFile(src("libavif", "LICENSE") + copyright("libavif-dev"))]),
        Library("mingw-w64", "The mingw-w64 runtime",
                "gives the C runtime: the start-up and support code of every program that mingw-w64 "
                "builds, and the import libraries of the system DLLs",
                "", debian_version("mingw-w64-i686-dev"),
                [Written("From the Debian copyright file of mingw-w64, the parts of the runtime "
                         "(mingw-w64-crt):"),
                 DebianCopyright(mingw_doc, lambda f: f == "*" or (
                     f.startswith(crt) and not f.startswith((crt + "profile/", crt + "testcases/"))))]),
        Library("winpthreads", "winpthreads, the thread library of mingw-w64",
                "gives the threads of the C++ standard library (the GIF painter, the download)",
                r"^lib(win)?pthread\.a$", debian_version("mingw-w64-i686-dev"),
                [Written("From the Debian copyright file of mingw-w64, the parts of winpthreads:"),
                 DebianCopyright(mingw_doc, lambda f: f.startswith(winpthreads) and
                                 not f.startswith(winpthreads + "tests_pthread/"))]),
        Library("gcc", "The GCC runtime libraries: libgcc and libstdc++",
                "gives the C++ standard library and the compiler's support routines",
                r"^(lib(gcc|gcc_eh|stdc\+\+|supc\+\+)\.a|crt(begin|end|fastmath)\.o)$",
                debian_version("gcc-mingw-w64-i686-posix"),
                [Written("libgcc and libstdc++ are licensed under the GNU General Public License, "
                         "version 3 or later, with version 3.1 of the GCC Runtime Library Exception. "
                         "The exception allows DT2Vis_Images.dll, which was built by GCC from "
                         "sources that are not based on them, to be conveyed under terms of its own "
                         "choice; it asks for no notice, and its text is given here for reference."),
                 Section(copyright("gcc-mingw-w64-base", "gcc-mingw-w64-i686-posix-runtime"),
                         first="GCC RUNTIME LIBRARY EXCEPTION", last="requirements of the license of GCC.")]),
    ]


def owner(path, catalogue, build_dir, mingw_lib):
    """The library a link input belongs to: None for the project's own, else its catalogue key.
    The linker runs in the build tree, so a relative path in its map is taken from there."""
    name = os.path.basename(path)
    real = os.path.realpath(os.path.join(build_dir, path))
    for library in catalogue:
        if library.names and re.match(library.names, name):
            return library.key
    if real.startswith(build_dir + os.sep) and (name.startswith("libdt2vis_") or name.endswith((".obj", ".o"))):
        return None
    if real.startswith(mingw_lib + os.sep):
        return "mingw-w64"
    raise NoticeError(f"DT2Vis_Images.dll links {path}, which the notices do not name: add its "
                      f"library and licence to packaging/notices.py")


def notices(map_text, build_dir, mingw_lib, cache, doc, version):
    catalogue = libraries(cache, doc)
    build_dir, mingw_lib = os.path.realpath(build_dir), os.path.realpath(mingw_lib)
    linked = {owner(path, catalogue, build_dir, mingw_lib) for path in linked_inputs(map_text)}
    chosen = [library for library in catalogue if library.key in linked]
    rule = "=" * 78
    out = [f"DT2Vis_Images {version}: notices of the libraries in DT2Vis_Images.dll",
           "",
           "DT2Vis_Images.dll is statically linked: the libraries below are built into it, and",
           "their licences ask that their copyright and licence texts come with it. Each is",
           "given as its source (or its Debian package's copyright file) gives it.",
           "",
           "Libraries: " + ", ".join(library.key for library in chosen) + "."]
    for library in chosen:
        out += ["", "", rule, library.title, rule, ""]
        out += textwrap.wrap(f"In DT2Vis_Images.dll it {library.purpose}.", 78)
        version_text = library.version() if library.version else ""
        if version_text:
            out.append(f"Version: {version_text}.")
        for text in library.texts:
            out += ["", text.text()]
    return "\n".join(out) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--map", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--mingw-lib", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--doc", default="/usr/share/doc")
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    try:
        text = notices(read_text(args.map), args.build_dir, args.mingw_lib, args.cache, args.doc, args.version)
    except (NoticeError, OSError) as e:
        print(f"notices: {e}", file=sys.stderr)
        return 1
    # Windows line ends, and a byte-order mark so that every Notepad reads the UTF-8 names.
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w", encoding="utf-8-sig", newline="\r\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
