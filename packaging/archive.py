"""Writes one release archive: a .zip or a .tar.gz, chosen by the archive's name.

    archive.py ARCHIVE FOLDER SOURCE[=NAME] ...

Every entry lies in FOLDER inside the archive. Entries get a fixed time stamp and fixed modes
(0755 for programs, 0644 for documents), so the same inputs give the same archive. In a .zip,
which is for Windows, the text files get CR LF line ends for the editors there.
"""

import gzip
import io
import os
import sys
import tarfile
import zipfile

TIMESTAMP = (2000, 1, 1, 0, 0, 0)
EPOCH = 946684800  # TIMESTAMP in seconds
TEXT_SUFFIXES = (".md", ".txt", ".ini", ".bat")


def entries(arguments):
    for argument in arguments:
        source, _, name = argument.partition("=")
        name = name or os.path.basename(source)
        with open(source, "rb") as file:
            data = file.read()
        mode = 0o755 if os.access(source, os.X_OK) else 0o644
        yield name, data, mode


def with_crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def write_zip(path, folder, items):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data, mode in items:
            info = zipfile.ZipInfo(f"{folder}/{name}", TIMESTAMP)
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, with_crlf(data) if name.endswith(TEXT_SUFFIXES) else data)


def write_tar_gz(path, folder, items):
    with open(path, "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=EPOCH) as compressed, \
            tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for name, data, mode in items:
            info = tarfile.TarInfo(f"{folder}/{name}")
            info.size, info.mode, info.mtime = len(data), mode, EPOCH
            info.uname = info.gname = "root"
            archive.addfile(info, io.BytesIO(data))


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    path, folder, items = sys.argv[1], sys.argv[2], list(entries(sys.argv[3:]))
    if path.endswith(".zip"):
        write_zip(path, folder, items)
    elif path.endswith(".tar.gz"):
        write_tar_gz(path, folder, items)
    else:
        sys.exit(f"{path}: neither .zip nor .tar.gz")
    print(path)


if __name__ == "__main__":
    main()
