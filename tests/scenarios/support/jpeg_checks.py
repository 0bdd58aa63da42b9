"""What scenario checks read from JPEG files: the frame kind, the sampling and the tables."""
import struct

from PIL import Image

# The standard luminance and chrominance quantisation tables, in natural (row) order.
LUMINANCE = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
             14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
             49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
CHROMINANCE = [17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99,
               47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32


def quality_75(table):
    """The table scaled to quality 75: each entry (q * 50 + 50) / 100, at least 1."""
    return [max(1, (q * 50 + 50) // 100) for q in table]


def frame(path):
    """(SOF marker, width, height, [(h, v) sampling per component]) of the file's first frame."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:2] == b"\xff\xd8", f"{path}: no SOI"
    at = 2
    while at + 4 <= len(data):
        assert data[at] == 0xFF, f"{path}: no marker at {at}"
        marker = data[at + 1]
        (length,) = struct.unpack_from(">H", data, at + 2)
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height, width, count = struct.unpack_from(">HHB", data, at + 5)
            sampling = [(data[at + 11 + 3 * i] >> 4, data[at + 11 + 3 * i] & 15) for i in range(count)]
            return marker, width, height, sampling
        at += 2 + length
    raise AssertionError(f"{path}: no frame header")


def check_thumbnail(path, size, grey=False):
    """A baseline JPEG of `size`, 4:4:4, with the quality-75 tables."""
    marker, width, height, sampling = frame(path)
    assert marker == 0xC0, f"{path}: SOF{marker - 0xC0}, not baseline"
    assert (width, height) == size, f"{path}: {width} x {height}, not {size}"
    assert sampling == [(1, 1)] * (1 if grey else 3), f"{path}: sampling {sampling}"
    tables = Image.open(path).quantization
    want = {0: quality_75(LUMINANCE)} if grey else {0: quality_75(LUMINANCE), 1: quality_75(CHROMINANCE)}
    assert {k: list(v) for k, v in tables.items()} == want, f"{path}: tables {tables}"
