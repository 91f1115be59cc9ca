"""Reference movies for black-box tests (standard library only): the same
layout as qt_movie_gen.h, moov > trak > mdia > minf > dinf > dref > alis."""
import struct


def atom(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind.encode("ascii")[:4] + body


def _field(text, width):
    raw = text.encode("utf-8")[:width]
    return bytes([len(raw)]) + raw + b"\0" * (width - len(raw))


def _tag(kind, data):
    t = struct.pack(">HH", kind, len(data)) + data
    return t + (b"\0" if len(data) & 1 else b"")


def alias_body(path, nlvl_from=1, nlvl_to=2, volume="Disk", file_name="a.mxf", dir_name="clips"):
    b = struct.pack(">I", 0)
    b += b"appl" + struct.pack(">HHH", 0, 2, 0)
    b += _field(volume, 27)
    b += struct.pack(">IHHI", 0, 0, 0, 0)
    b += _field(file_name, 63)
    b += struct.pack(">II", 0, 0) + b"MXF none"
    b += struct.pack(">hh", nlvl_from, nlvl_to)
    b += b"\0" * 16
    b += _tag(0, dir_name.encode("utf-8")) + _tag(2, path.encode("utf-8"))
    return b + struct.pack(">HH", 0xFFFF, 0)


def reference_movie(aliases):
    """aliases: list of keyword dicts for alias_body."""
    alis = b"".join(atom("alis", alias_body(**a)) for a in aliases)
    dref = atom("dref", struct.pack(">II", 0, len(aliases)) + alis)
    minf = atom("minf", atom("dinf", dref))
    moov = atom("moov", atom("trak", atom("mdia", minf)))
    return atom("ftyp", b"qt  \0\0\0\0qt  ") + moov + atom("mdat", b"\x55" * 16)


def mac_path(abs_path, volume="Disk"):
    return volume + abs_path.replace("/", ":")
