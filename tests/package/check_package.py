#!/usr/bin/env python3
"""Builds the Windows package as the README says (`--target package`) and checks what a Windows
user gets: the zip's checksum beside it, the DLL and its symbols as built, a README with Windows
line ends that says how to register, and notices naming the libraries in the DLL.

  check_package.py CMAKE BUILD_DIR VERSION
"""

import hashlib
import os
import subprocess
import sys
import zipfile


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def main(cmake, build_dir, version):
    built = subprocess.run([cmake, "--build", build_dir, "--target", "package"], capture_output=True, text=True)
    if built.returncode != 0:
        fail(f"the package target failed:\n{built.stdout}{built.stderr}")
    folder = f"DT2Vis_Images-{version}-win32"
    path = os.path.join(build_dir, "package", folder + ".zip")
    if not os.path.isfile(path):
        fail(f"the package target made no {path}")

    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(path + ".sha256") as f:
        if f.read().split() != [digest, folder + ".zip"]:
            fail(f"{path}.sha256 is not the zip's SHA-256")

    with zipfile.ZipFile(path) as package:
        names = sorted(package.namelist())
        wanted = sorted(f"{folder}/{name}" for name in
                        ("DT2Vis_Images.dll", "DT2Vis_Images.dll.debug", "README.txt", "NOTICES.txt"))
        if names != wanted:
            fail(f"the zip holds {names}, not {wanted}")
        for name in ("DT2Vis_Images.dll", "DT2Vis_Images.dll.debug"):
            with open(os.path.join(build_dir, "bin", name), "rb") as f:
                if package.read(f"{folder}/{name}") != f.read():
                    fail(f"{name} in the zip is not the one built")
        readme = package.read(f"{folder}/README.txt")
        notices = package.read(f"{folder}/NOTICES.txt")

    for name, text in (("README.txt", readme), ("NOTICES.txt", notices)):
        if text.count(b"\n") != text.count(b"\r\n") or b"\r\n" not in text:
            fail(f"{name} does not have Windows line ends throughout")
    # Phrases are looked for with the line breaks and indents of the text taken out.
    readme = " ".join(readme.decode("ascii").split())
    for phrase in (r"%SystemRoot%\SysWOW64\regsvr32.exe DT2Vis_Images.dll",
                   r"%SystemRoot%\SysWOW64\regsvr32.exe /u DT2Vis_Images.dll", "Run as administrator",
                   "Dialtop 2's plugin folder", "BackgroundColor", "OnImageErrorShow", f"DT2Vis_Images {version}",
                   "based in part on the work of the Independent JPEG Group"):
        if phrase not in readme:
            fail(f"README.txt does not say {phrase!r}")
    notices = notices.decode("utf-8-sig")
    for library in ("zlib", "Independent JPEG Group", "libjpeg-turbo", "libwebp", "mingw-w64", "winpthreads",
                    "GCC Runtime Library Exception", "Jean-loup Gailly", "Google Inc."):
        if library not in notices:
            fail(f"NOTICES.txt does not name {library}")
    print(f"ok: {path}")


if __name__ == "__main__":
    main(*sys.argv[1:])
