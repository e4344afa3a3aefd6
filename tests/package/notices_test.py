#!/usr/bin/env python3
"""The notices follow the link: a library is named when the DLL's map shows it gave the link code,
and not when it was only offered; an input nobody claims, or a licence text that cannot be found,
fails instead of writing notices that are not true. The texts are taken unchanged. Runs on a small
made-up tree (cache, Debian copyright files, toolchain folders), never on the machine's own."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
import notices  # noqa: E402

IJG_README = """DOCUMENTATION ROADMAP
LEGAL ISSUES        Copyright, lack of warranty, terms of distribution.
REFERENCES          Where to learn more about JPEG.

LEGAL ISSUES
============

The IJG terms, with "this software is based in part on the work of
the Independent JPEG Group".


REFERENCES
==========

Not part of the terms.
"""

SIMD_INCLUDE = """;
; jsimdext.inc - common declarations
;
; Copyright 2009 Pierre Ossman <ossman@cendio.se> for Cendio AB
;
; This software is provided 'as-is'.
;
; 3. This notice may not be removed or altered from any source distribution.

; -- segment definition --
"""

MINGW_COPYRIGHT = """Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: mingw-w64

Files: *
Copyright: 2009-2016 the mingw-w64 project
License: ZPL-2.1
 The ZPL terms.

Files: mingw-w64-crt/crt/*
       mingw-w64-headers/include/*
Copyright: public-domain
License: public-domain

Files: mingw-w64-crt/profile/gcrt0.c
Copyright: 1998-2002 Red Hat, Inc.
License: Cygwin
 Profiling only, never linked.

Files: mingw-w64-headers/include/d3d9.h
Copyright: the Wine project
License: LGPL-2.1+

Files: mingw-w64-libraries/winpthreads/*
Copyright: 2011-2016 mingw-w64 project
License: expat

Files: mingw-w64-libraries/winpthreads/tests_pthread/*
Copyright: 1998 John E. Bossom
License: LGPL-2+


License: public-domain
 This file has no copyright assigned and is placed in the Public
 Domain.

License: expat
 The expat terms.

License: LGPL-2.1+
 Headers only.
"""


class NoticesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = self.dir.name
        self.build = os.path.join(root, "build")
        self.mingw = os.path.join(root, "mingw", "lib")
        self.gcc = os.path.join(root, "gcc")
        self.cache = os.path.join(root, "cache")
        self.doc = os.path.join(root, "doc")
        self.write("cache/src-jpeg/libjpeg-turbo-9.1/LICENSE.md", "libjpeg-turbo Licenses\n<br> kept as it is\n")
        self.write("cache/src-jpeg/libjpeg-turbo-9.1/README.ijg", IJG_README)
        self.write("cache/src-jpeg/libjpeg-turbo-9.1/simd/nasm/jsimdext.inc", SIMD_INCLUDE)
        self.write("cache/src-webp/libwebp-9.2/COPYING", "Copyright (c) 2010, Google Inc.\n")
        self.write("cache/src-webp/libwebp-9.2/PATENTS", "Additional IP Rights Grant (Patents)\n")
        self.write("cache/src-deflate/libdeflate-9.3/COPYING", "Copyright 2016 Eric Biggers\n")
        self.write("cache/src-dav1d/dav1d-9.4/COPYING", "Copyright © VideoLAN and dav1d authors\n")
        self.write("cache/src-avif/libavif-9.5/LICENSE", "Copyright 2019 Joe Drago.\n")
        self.write("doc/libz-mingw-w64-dev/copyright", "Format: dep5\n\nFiles: *\nCopyright: 1995 Jean-loup Gailly "
                   "and Mark Adler\nLicense: Zlib\n\nFiles: contrib/ada/*\nCopyright: 2002 Dmitriy Anisimkov\n"
                   "License: GPL-2+\n\nLicense: Zlib\n The zlib terms.\n\nLicense: GPL-2+\n Not linked.\n")
        self.write("doc/mingw-w64-i686-dev/copyright", MINGW_COPYRIGHT)
        self.write("doc/gcc-mingw-w64-base/copyright", "GCC's own terms.\n\nGCC RUNTIME LIBRARY EXCEPTION\n\n"
                   "Version 3.1\n\nrequirements of the license of GCC.\n\nlibquadmath/*.[hc]: not linked\n")
        self.own = [os.path.join(self.build, "plugin", "libdt2vis_plugin.a")]
        self.runtime = [os.path.join(self.mingw, name) for name in ("libmingwex.a", "libkernel32.a", "libpthread.a")]
        self.runtime += [os.path.join(self.gcc, name) for name in ("libstdc++.a", "libgcc.a")]
        self.formats = [os.path.join(self.mingw, "libz.a"), os.path.join(self.cache, "mingw32", "lib", "libjpeg.a"),
                        os.path.join(self.cache, "mingw32", "lib", "libwebp.a")]
        self.objects = [os.path.join(self.mingw, "dllcrt2.o"), os.path.join(self.gcc, "crtbegin.o"),
                        os.path.join(self.build, "plugin", "CMakeFiles", "DT2Vis_Images.dir", "Module_win32.cpp.obj")]

    def tearDown(self):
        self.dir.cleanup()

    def write(self, relative, text):
        path = os.path.join(self.dir.name, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def map_of(self, members, offered=()):
        """A linker map in ld's form: archives that gave members, then every input loaded."""
        lines = ["Archive member included to satisfy reference by file (symbol)", ""]
        for archive in members:
            lines += [f"{archive}(member.o)", f"                              {self.objects[-1]} (symbol)"]
        lines += ["", "Discarded input sections", "", "Memory Configuration", "", "Linker script and memory map", ""]
        lines += [f"LOAD {path}" for path in [*self.objects, *members, *offered]]
        return "\n".join(lines) + "\n"

    def notices(self, members, offered=()):
        return notices.notices(self.map_of(members, offered), self.build, self.mingw, self.cache, self.doc, "1.2.3.4")

    @staticmethod
    def named(text):
        line = next(line for line in text.split("\n") if line.startswith("Libraries: "))
        return line[len("Libraries: "):].rstrip(".").split(", ")

    def test_names_what_gave_the_link_code_and_nothing_else(self):
        base = self.own + self.formats + self.runtime
        deflate = os.path.join(self.cache, "mingw32", "lib", "libdeflatestatic.a")
        av1 = [os.path.join(self.cache, "mingw32", "lib", name) for name in ("libdav1d.a", "libavif.a")]
        cases = [
            ("today's link", base, [], ["zlib", "libjpeg-turbo", "libwebp", "mingw-w64", "winpthreads", "gcc"]),
            ("libdeflate, dav1d and libavif linked", base + [deflate] + av1, [],
             ["zlib", "libjpeg-turbo", "libwebp", "libdeflate", "dav1d", "libavif", "mingw-w64", "winpthreads", "gcc"]),
            ("libdeflate only offered to the linker", base, [deflate],
             ["zlib", "libjpeg-turbo", "libwebp", "mingw-w64", "winpthreads", "gcc"]),
            # The linker runs in the build tree and names its own archives from there.
            ("the project's archives relative to the build tree",
             [os.path.join("plugin", "libdt2vis_plugin.a"), os.path.join("platform", "libdt2vis_platform.a")]
             + self.formats + self.runtime, [], ["zlib", "libjpeg-turbo", "libwebp", "mingw-w64", "winpthreads", "gcc"]),
            ("no threads, no JPEG", self.own + self.formats[:1] + self.formats[2:] + self.runtime[:2] + self.runtime[3:],
             [self.runtime[2], self.formats[1]], ["zlib", "libwebp", "mingw-w64", "gcc"]),
        ]
        for title, members, offered, expected in cases:
            with self.subTest(title):
                text = self.notices(members, offered)
                self.assertEqual(self.named(text), expected)
                self.assertEqual("libdeflate" in expected, "Eric Biggers" in text)
                self.assertEqual("dav1d" in expected, "Copyright © VideoLAN and dav1d authors" in text)

    def test_texts_are_taken_unchanged(self):
        text = self.notices(self.own + self.formats + self.runtime)
        for expected in (
                "This software is based in part on the work of the Independent JPEG Group.",
                "libjpeg-turbo Licenses\n<br> kept as it is\n",
                # The IJG terms from their heading, not from its mention in the roadmap.
                "LEGAL ISSUES\n============\n\nThe IJG terms, with \"this software is based in part on the work of\n"
                "the Independent JPEG Group\".\n\n",
                # The SIMD extensions' zlib terms out of their comment block.
                "Copyright 2009 Pierre Ossman <ossman@cendio.se> for Cendio AB\n\nThis software is provided "
                "'as-is'.\n\n3. This notice may not be removed or altered from any source distribution.\n",
                "Files: *\nCopyright: 1995 Jean-loup Gailly and Mark Adler\nLicense: Zlib\n\nLicense: Zlib\n The zlib terms.",
                "Files: mingw-w64-crt/crt/*\n       mingw-w64-headers/include/*\nCopyright: public-domain\n",
                "License: public-domain\n This file has no copyright assigned",
                "Files: mingw-w64-libraries/winpthreads/*\nCopyright: 2011-2016 mingw-w64 project\nLicense: expat\n\n"
                "License: expat\n The expat terms.",
                "GCC RUNTIME LIBRARY EXCEPTION\n\nVersion 3.1\n\nrequirements of the license of GCC.\n"):
            self.assertIn(expected, text)
        for left_out in ("Not part of the terms", "Dmitriy Anisimkov", "Not linked", "Profiling only",
                         "John E. Bossom", "Headers only", "libquadmath", "GCC's own terms"):
            self.assertNotIn(left_out, text)

    def test_refuses_what_it_cannot_make_true(self):
        stranger = os.path.join(self.cache, "mingw32", "lib", "libfoo.a")
        built_here = os.path.join(self.build, "_deps", "libbar.a")
        webp_copying = "cache/src-webp/libwebp-9.2/COPYING"
        mingw_copyright = "doc/mingw-w64-i686-dev/copyright"
        for title, members, damage, message in (
                ("an archive from elsewhere", [stranger], lambda: None, "libfoo.a"),
                ("a library built in the tree", [built_here], lambda: None, "libbar.a"),
                ("a licence it refers to missing", [],
                 lambda: self.write(mingw_copyright, MINGW_COPYRIGHT.replace("License: expat\n The expat terms.\n", "")),
                 "the licence expat"),
                # Last: the damage of each case stays, and libwebp's text is taken before mingw-w64's.
                ("a licence file missing", [], lambda: os.remove(os.path.join(self.dir.name, webp_copying)), "COPYING")):
            with self.subTest(title):
                damage()
                with self.assertRaisesRegex(notices.NoticeError, message):
                    self.notices(self.own + self.formats + self.runtime + members)

    def test_file_has_windows_line_ends_and_a_byte_order_mark(self):
        map_path = os.path.join(self.dir.name, "dll.map")
        with open(map_path, "w") as f:
            f.write(self.map_of(self.own + self.formats + self.runtime))
        out = os.path.join(self.dir.name, "out", "NOTICES.txt")
        self.assertEqual(notices.main(["--map", map_path, "--build-dir", self.build, "--mingw-lib", self.mingw,
                                       "--cache", self.cache, "--doc", self.doc, "--version", "1.2.3.4",
                                       "--out", out]), 0)
        with open(out, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbfDT2Vis_Images 1.2.3.4"))
        self.assertEqual(data.count(b"\n"), data.count(b"\r\n"))


if __name__ == "__main__":
    unittest.main()
