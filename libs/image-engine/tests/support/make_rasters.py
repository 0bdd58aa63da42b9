#!/usr/bin/python3
"""Writes the raster fixtures named on the command line into a folder.

usage: make_rasters.py OUT_DIR NAME...   (each NAME is a function below, without "fx_")
"""
import os
import struct
import subprocess
import sys

import numpy as np
import tifffile

OUT = sys.argv[1] if len(sys.argv) > 1 else "."


def out(name):
    return os.path.join(OUT, name)


def ome(channels, size_z='"1"', size_t='"1"', prefix="", extra=""):
    p = prefix
    chans = "".join(f'<{p}Channel ID="Channel:0:{i}"{n}/>' for i, n in enumerate(channels))
    return (f'<?xml version="1.0" encoding="UTF-8"?><{p}OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06">'
            f'<{p}Image ID="Image:0"><{p}Pixels ID="Pixels:0" DimensionOrder="XYCZT" Type="uint16" SizeX="64" SizeY="48" '
            f'SizeC="{len(channels)}" SizeZ={size_z} SizeT={size_t}{extra}>{chans}</{p}Pixels></{p}Image></{p}OME>')


def tiff(name, data, **kw):
    kw.setdefault("metadata", None)
    tifffile.imwrite(out(name), data, **kw)


def ramp(h, w, dtype=np.uint16):
    return (np.arange(h * w, dtype=np.uint64).reshape(h, w) % (np.iinfo(dtype).max + 1)).astype(dtype)


def patch_tag(path, tag, value):
    """Sets the SHORT value of `tag` in the first directory of a classic little-endian TIFF."""
    with open(path, "r+b") as f:
        b = bytearray(f.read())
        (ifd,) = struct.unpack_from("<I", b, 4)
        (n,) = struct.unpack_from("<H", b, ifd)
        for i in range(n):
            at = ifd + 2 + 12 * i
            t, typ, count = struct.unpack_from("<HHI", b, at)
            if t == tag:
                if count == 1:
                    struct.pack_into("<H", b, at + 8, value)
                else:
                    (off,) = struct.unpack_from("<I", b, at + 8)
                    for k in range(count):
                        struct.pack_into("<H", b, off + 2 * k, value)
        f.seek(0)
        f.write(b)


def directory_offsets(b):
    offs = []
    (ifd,) = struct.unpack_from("<I", b, 4)
    while ifd and ifd not in offs:
        offs.append(ifd)
        (n,) = struct.unpack_from("<H", b, ifd)
        (ifd,) = struct.unpack_from("<I", b, ifd + 2 + 12 * n)
    return offs


def fx_rgb_1000x600():
    rgb = np.zeros((600, 1000, 3), np.uint8)
    rgb[..., 0] = 10
    rgb[..., 1] = 20
    rgb[..., 2] = 30
    tiff("rgb_1000x600.tif", rgb, photometric="rgb")


def fx_two_pages():
    with tifffile.TiffWriter(out("two_pages.tif")) as t:
        t.write(ramp(32, 32), photometric="minisblack", metadata=None)
        t.write(ramp(16, 16), photometric="minisblack", metadata=None)


def fx_subifd():
    with tifffile.TiffWriter(out("subifd.tif")) as t:
        t.write(ramp(64, 64), photometric="minisblack", subifds=1, metadata=None)
        t.write(ramp(32, 32), photometric="minisblack", subfiletype=1, metadata=None)


def fx_ome_dapi():
    tiff("dapi.ome.tif", ramp(48, 64), photometric="minisblack", description=ome([' Name="DAPI"']))


def fx_ome_sizet7():
    tiff("sizet7.ome.tif", ramp(48, 64), photometric="minisblack", description=ome([' Name="DAPI"'], size_t='"7"'))


def fx_ome_sizez_quoted():
    tiff("sizez_quoted.ome.tif", ramp(48, 64), photometric="minisblack", description=ome([' Name="DAPI"'], size_z="'7'"))


def fx_ome_three_gray():
    with tifffile.TiffWriter(out("three_gray.ome.tif")) as t:
        desc = ome([' Name="A"', ' Name="B"', ' Name="C"'])
        for i in range(3):
            t.write(ramp(48, 64), photometric="minisblack", description=desc if i == 0 else None, metadata=None)


def fx_ome_rgb_one():
    tiff("rgb_one.ome.tif", np.zeros((48, 64, 3), np.uint8), photometric="rgb", description=ome(["", "", ""]))


def fx_ome_prefixed():
    tiff("prefixed.ome.tif", ramp(48, 64), photometric="minisblack", description=ome([' Name="DAPI"'], prefix="ome:"))


def fx_ome_unnamed():
    tiff("unnamed.ome.tif", ramp(48, 64), photometric="minisblack", description=ome([""]))


def fx_ome_two_band():
    # Two directories of two samples each: as many directories as channels.
    with tifffile.TiffWriter(out("two_band.ome.tif")) as t:
        desc = ome([' Name="Nuclei"', ' Name="Actin"'])
        first = np.zeros((48, 64, 2), np.uint16)
        first[..., 0] = 7
        first[..., 1] = 9
        t.write(first, photometric="minisblack", planarconfig="contig", extrasamples=[0],
                description=desc, metadata=None)
        t.write(np.full((48, 64, 2), 500, np.uint16), photometric="minisblack", planarconfig="contig",
                extrasamples=[0], metadata=None)


def fx_gray_alpha():
    tiff("gray_alpha.tif", np.zeros((20, 30, 2), np.uint8), photometric="minisblack", planarconfig="contig",
         extrasamples=[2])


def fx_geo():
    tiff("geo.tif", ramp(20, 30), photometric="minisblack", description="ModelTiepoint 0 0 0 10 20 0")
    tiff("geo_tags_only.tif", ramp(20, 30), photometric="minisblack",
         extratags=[(33922, 12, 6, (0.0, 0.0, 0.0, 10.0, 20.0, 0.0), True)])


def fx_bits12():
    tiff("bits12.tif", ramp(20, 30), photometric="minisblack")
    patch_tag(out("bits12.tif"), 258, 12)


def fx_cmyk():
    tiff("cmyk.tif", np.zeros((20, 30, 4), np.uint8), photometric="separated")


def fx_int32():
    tiff("int32.tif", np.full((20, 30), -7, np.int32), photometric="minisblack")


def fx_palette():
    tiff("palette.tif", np.zeros((20, 30), np.uint8), photometric="palette",
         colormap=np.zeros((3, 256), np.uint16))


def fx_loop():
    fx_two_pages()
    with open(out("two_pages.tif"), "rb") as f:
        b = bytearray(f.read())
    first, second = directory_offsets(b)[:2]
    (n,) = struct.unpack_from("<H", b, second)
    struct.pack_into("<I", b, second + 2 + 12 * n, first)
    with open(out("loop.tif"), "wb") as f:
        f.write(b)


def fx_planar():
    tiff("planar.tif", np.zeros((3, 20, 30), np.uint8), photometric="rgb", planarconfig="separate")


def fx_values():
    tiff("i16.tif", np.array([[-5, 0, 7]], np.int16), photometric="minisblack")
    tiff("u16.tif", np.array([[65535, 0, 1]], np.uint16), photometric="minisblack")
    tiff("f32.tif", np.array([[np.nan, 1.5, -2.0]], np.float32), photometric="minisblack")
    tiff("white.tif", np.array([[0, 255, 5]], np.uint8), photometric="miniswhite")
    tiff("u32.tif", np.array([[1, 2, 3]], np.uint32), photometric="minisblack")


def fx_layouts():
    # One 16-bit grey image, striped and tiled, deflate-compressed with a predictor.
    h, w = 300, 520
    data = ((np.arange(h)[:, None] * 7 + np.arange(w)[None, :] * 3) % 65536).astype(np.uint16)
    tiff("striped.tif", data, photometric="minisblack", rowsperstrip=16, compression="zlib", predictor=True)
    tiff("tiled.tif", data, photometric="minisblack", tile=(64, 128), compression="zlib", predictor=True)
    tiff("big.tif", data, photometric="minisblack", bigtiff=True, rowsperstrip=7)
    np.save(out("layouts.npy"), data)


def fx_huge_header():
    # 8-bit grey 25600 x 24576 (600 MiB decoded): a header only, its one strip never read.
    w, h = 25600, 24576
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
               (273, 4, 1, 8), (277, 3, 1, 1), (278, 4, 1, h), (279, 4, 1, w * h)]
    b = bytearray(b"II*\x00") + struct.pack("<I", 8)
    b += struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        b += struct.pack("<HHI", tag, typ, count) + (struct.pack("<HH", value, 0) if typ == 3 else struct.pack("<I", value))
    b += struct.pack("<I", 0)
    with open(out("huge_header.tif"), "wb") as f:
        f.write(b)


def fx_big_8bit():
    # 8-bit grey 20480 x 20480 (400 MiB decoded, every sample 7), deflate-compressed: every strip
    # points at the same compressed bytes, so the file is a few kilobytes.
    import zlib
    w = h = 20480
    rows = 256
    strips = h // rows
    data = zlib.compress(bytes([7]) * (w * rows), 9)
    entries_at = 8
    count = 10
    offsets_at = entries_at + 2 + 12 * count + 4
    counts_at = offsets_at + 4 * strips
    data_at = counts_at + 4 * strips
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 8), (259, 3, 1, 8), (262, 3, 1, 1),
               (273, 4, strips, offsets_at), (277, 3, 1, 1), (278, 4, 1, rows), (279, 4, strips, counts_at),
               (284, 3, 1, 1)]
    assert len(entries) == count
    b = bytearray(b"II*\x00") + struct.pack("<I", entries_at) + struct.pack("<H", count)
    for tag, typ, n, value in entries:
        b += struct.pack("<HHI", tag, typ, n) + (struct.pack("<HH", value, 0) if typ == 3 and n == 1 else struct.pack("<I", value))
    b += struct.pack("<I", 0)
    b += struct.pack(f"<{strips}I", *([data_at] * strips)) + struct.pack(f"<{strips}I", *([len(data)] * strips)) + data
    with open(out("big_8bit.tif"), "wb") as f:
        f.write(b)


# ---- DICOM ---------------------------------------------------------------------------------

def dicom(name, rows=4, cols=4, spp=1, bits=16, stored=None, signed=0, photometric=None, pixels=None,
          extra=None, ts=None, drop=(), override=None):
    import pydicom
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ts or ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = meta.TransferSyntaxUID == "1.2.840.10008.1.2"
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Rows = rows
    ds.Columns = cols
    ds.SamplesPerPixel = spp
    ds.BitsAllocated = bits
    ds.BitsStored = stored if stored is not None else bits
    ds.HighBit = ds.BitsStored - 1
    ds.PixelRepresentation = signed
    ds.PhotometricInterpretation = photometric or ("MONOCHROME2" if spp == 1 else "RGB")
    if spp == 3:
        ds.PlanarConfiguration = 0
    for k, v in (extra or {}).items():
        setattr(ds, k, v)
    for tag, (vr, value) in (override or {}).items():
        ds.add_new(tag, vr, value)
    for k in drop:
        delattr(ds, k)
    if pixels is None:
        pixels = bytes(rows * cols * spp * (bits // 8))
    ds.PixelData = pixels
    if ts is not None and ts not in ("1.2.840.10008.1.2.1", "1.2.840.10008.1.2"):
        ds["PixelData"].VR = "OB"
    ds.save_as(out(name), write_like_original=False)


def fx_dicom_attributes():
    dicom("frames_1.dcm", extra={"NumberOfFrames": 1})
    dicom("frames_absent.dcm")
    dicom("frames_empty.dcm", override={0x00280008: ("IS", None)})
    dicom("frames_2.dcm", extra={"NumberOfFrames": 2})
    dicom("frames_0.dcm", extra={"NumberOfFrames": 0})
    dicom("frames_two.dcm", override={0x00280008: ("LO", "two")})
    dicom("spp_4.dcm", spp=1, override={0x00280002: ("US", 4)})
    dicom("bits_32.dcm", override={0x00280100: ("US", 32)})
    dicom("no_rows.dcm", drop=("Rows",))
    dicom("rows_text.dcm", override={0x00280010: ("IS", " 512 ")})
    dicom("ct_512.dcm", rows=512, cols=512, pixels=bytes(512 * 512 * 2))
    dicom("rgb8.dcm", spp=3, bits=8)


def fx_dicom_values():
    words = np.array([0x1400, 0, 0xFFFF, 5], np.uint16).tobytes()
    dicom("ct12.dcm", rows=1, cols=4, stored=12, pixels=words,
          extra={"RescaleSlope": "1", "RescaleIntercept": "-1024"})
    dicom("signed16.dcm", rows=1, cols=4, stored=16, signed=1, pixels=words,
          extra={"RescaleSlope": "1", "RescaleIntercept": "-1024"})
    dicom("mono1.dcm", rows=1, cols=4, stored=12, pixels=words, photometric="MONOCHROME1",
          extra={"RescaleSlope": "2", "RescaleIntercept": "3"})
    dicom("mono2.dcm", rows=1, cols=4, stored=12, pixels=words, photometric="MONOCHROME2",
          extra={"RescaleSlope": "2", "RescaleIntercept": "3"})
    dicom("window.dcm", rows=1, cols=4, stored=12, pixels=words, photometric="MONOCHROME2",
          extra={"RescaleSlope": "2", "RescaleIntercept": "3", "WindowCenter": "40", "WindowWidth": "400"})
    dicom("window_2_1.dcm", rows=1, cols=4, pixels=words, override={0x00281050: ("DS", ["40", "50"]), 0x00281051: ("DS", "400")})
    dicom("rescale_2_1.dcm", rows=1, cols=4, pixels=words, override={0x00281053: ("DS", ["1", "2"]), 0x00281052: ("DS", "0")})
    rgb = (np.arange(100 * 50 * 3) % 251).astype(np.uint8)
    dicom("rgb_100x50.dcm", rows=50, cols=100, spp=3, bits=8, pixels=rgb.tobytes())
    np.save(out("rgb_100x50.npy"), rgb)
    dicom("rgb_planar.dcm", rows=50, cols=100, spp=3, bits=8, pixels=rgb.tobytes(), extra={"PlanarConfiguration": 1})
    dicom("short.dcm", rows=4, cols=4, pixels=bytes(10))
    dicom("admit_8192.dcm", rows=8192, cols=8192, pixels=bytes(16))
    dicom("admit_exact.dcm", rows=8192, cols=16384, pixels=bytes(16))
    dicom("refuse_16384.dcm", rows=16384, cols=16384, pixels=bytes(16))
    # Its Pixel Data element claims 512 MiB that the file does not hold: only a reader that
    # admits the header before reading the pixel data gives the admission sentence.
    with open(out("refuse_16384.dcm"), "rb") as f:
        b = bytearray(f.read())
    at = b.rfind(b"\xe0\x7f\x10\x00OW\x00\x00")
    struct.pack_into("<I", b, at + 8, 16384 * 16384 * 2)
    with open(out("huge_pixel_element.dcm"), "wb") as f:
        f.write(b)
    dicom("j2k.dcm", ts="1.2.840.10008.1.2.4.90", pixels=b"\xfe\xff\x00\xe0\x00\x00\x00\x00\xfe\xff\x00\xe0\x04\x00\x00\x00abcd\xfe\xff\xdd\xe0\x00\x00\x00\x00")
    dicom("jpegls.dcm", ts="1.2.840.10008.1.2.4.80", pixels=b"\xfe\xff\x00\xe0\x00\x00\x00\x00\xfe\xff\x00\xe0\x04\x00\x00\x00abcd\xfe\xff\xdd\xe0\x00\x00\x00\x00")
    dicom("unknown_ts.dcm", ts="1.2.3.4.5.6", pixels=bytes(32))
    dicom("implicit.dcm", rows=1, cols=4, stored=12, pixels=words, ts="1.2.840.10008.1.2",
          extra={"RescaleSlope": "1", "RescaleIntercept": "-1024"})
    with open(out("ct12.dcm"), "rb") as f:
        b = f.read()
    with open(out("no_preamble.dcm"), "wb") as f:
        f.write(b[128:])


def fx_dicom_lengths():
    from pydicom.dataset import Dataset
    from pydicom.sequence import Sequence

    def patched(src, dst, find, offset, value):
        with open(out(src), "rb") as f:
            b = bytearray(f.read())
        at = b.find(find)
        assert at >= 0, (src, find)
        struct.pack_into("<I", b, at + offset, value)
        with open(out(dst), "wb") as f:
            f.write(b)

    dicom("private_ob.dcm", override={0x00091010: ("OB", b"abcd")})
    patched("private_ob.dcm", "value_past_end.dcm", b"\x09\x00\x10\x10OB\x00\x00", 8, 0xFFFFFFF0)
    # No VR (bytes that are not printable): GDCM reads on from it with 16-bit lengths (here 0xD4D0).
    patched("private_ob.dcm", "unknown_vr_past_end.dcm", b"\x09\x00\x10\x10OB\x00\x00", 4, 0xD4D00101)
    # Printable bytes of no standard VR: read as UN, with a 32-bit length.
    patched("private_ob.dcm", "odd_vr.dcm", b"\x09\x00\x10\x10OB\x00\x00", 4, 0x0000575E)
    patched("odd_vr.dcm", "odd_vr_past_end.dcm", b"\x09\x00\x10\x10\x5e\x57\x00\x00", 8, 0xD4D0575E)
    dicom("pixels_4x4.dcm")
    patched("pixels_4x4.dcm", "pixels_past_end.dcm", b"\xe0\x7f\x10\x00OW\x00\x00", 8, 0x7FFFFFF0)
    with open(out("pixels_4x4.dcm"), "rb") as f:
        whole = f.read()
    at = whole.find(b"\xe0\x7f\x10\x00OW\x00\x00")
    for name, kept in (("pixels_cut_in_tag.dcm", 3), ("pixels_cut_after_tag.dcm", 4), ("pixels_cut_in_length.dcm", 10)):
        with open(out(name), "wb") as f:
            f.write(whole[:at + kept])
    # A damaged Pixel Data tag: the header read goes on to the element that follows in its place.
    patched("pixels_4x4.dcm", "after_pixels.dcm", b"\xe0\x7f\x10\x00OW\x00\x00", 0, 0x00117FE0)
    patched("after_pixels.dcm", "after_pixels_past_end.dcm", b"\xe0\x7f\x11\x00OW\x00\x00", 8, 0x7FFFFFF0)

    # Elements of no VR in an explicit data set, read as implicit ones once GDCM's 16-bit-length
    # reading fails.
    meta_end = 132
    while struct.unpack_from("<H", whole, meta_end)[0] == 2:
        if whole[meta_end + 4:meta_end + 6] in (b"OB", b"UN", b"UT"):
            meta_end += 12 + struct.unpack_from("<I", whole, meta_end + 8)[0]
        else:
            meta_end += 8 + struct.unpack_from("<H", whole, meta_end + 6)[0]
    meta, body = whole[:meta_end], whole[meta_end:]

    def write(name, data):
        with open(out(name), "wb") as f:
            f.write(data)

    # A value of 13 bytes is read as one of 10 (but for two tags): there (0011,1011) claims 2 GiB,
    # while 13 bytes on an element of 128 leads back to the data set.
    fails_16_bit = struct.pack("<HHI", 0, 0, 4) + bytes(4)
    for name, tag in (("length_13.dcm", 0x00111010), ("length_13_kept.dcm", 0x00080070)):
        write(name, meta + fails_16_bit + struct.pack("<HHI", tag >> 16, tag & 0xFFFF, 13) + bytes(10) +
              b"\x11\x00\x11" + b"\x10\x00\x00\x00\x80\x00\x00\x00" + bytes(128) + body)
    # Read with 16-bit lengths, (0011,1010) is empty and (0011,1011) a UN sequence; read as implicit,
    # (0011,1010) holds 2 bytes and (1011,584F) claims 4 GiB. An undefined length the file's end cuts
    # before the sequence delimiter fails the first reading.
    both = struct.pack("<HHI", 0x0011, 0x1010, 2) + struct.pack("<HH2sHI", 0x0011, 0x1011, b"OX", 0, 0xFFFFFFFF)
    write("un_items_cut_off.dcm", meta + body[:body.find(b"\xe0\x7f\x10\x00")] + both)
    write("un_items_delimited.dcm", meta + body[:body.find(b"\xe0\x7f\x10\x00")] + both +
          struct.pack("<HHI", 0xFFFE, 0xE0DD, 0) + body[body.find(b"\xe0\x7f\x10\x00"):])

    def nested(depth):
        item = Dataset()
        item.CodeValue = "x"
        for _ in range(depth - 1):
            outer = Dataset()
            outer.add_new(0x00400275, "SQ", Sequence([item]))
            item = outer
        return Sequence([item])

    for depth in (64, 65):
        dicom(f"sequences_{depth}.dcm", override={0x00400275: ("SQ", nested(depth))})
    dicom("item_value.dcm", override={0x00400275: ("SQ", nested(1))})
    patched("item_value.dcm", "item_value_past_end.dcm", b"\x08\x00\x00\x01SH\x02\x00x ", 4, 0x7FFFFFF0)


def fx_dicom_asserts():
    """Files the DICOM library asserts on (ending the process) unless they are refused first."""
    dicom("asserts_base.dcm")
    with open(out("asserts_base.dcm"), "rb") as f:
        base = f.read()
    pos = 132
    while struct.unpack_from("<H", base, pos)[0] == 2:
        vr = base[pos + 4:pos + 6]
        if vr in (b"OB", b"UN", b"SQ", b"OW", b"UT"):
            pos += 12 + struct.unpack_from("<I", base, pos + 8)[0]
        else:
            pos += 8 + struct.unpack_from("<H", base, pos + 6)[0]
    head, body = base[:132], base[pos:]
    syntax = struct.pack("<HH2sH", 2, 0x10, b"UI", 20) + b"1.2.840.10008.1.2.1\0"

    def meta(*elements):
        rest = b"".join(elements)
        return head + struct.pack("<HH2sHI", 2, 0, b"UL", 4, len(rest)) + rest

    def write(name, data):
        with open(out(name), "wb") as f:
            f.write(data)

    write("meta_ends.dcm", meta(syntax))
    write("dicm_ends.dcm", head + b"\x02\x00")
    # A first meta element of no standard VR has the whole group read implicit.
    write("meta_implicit.dcm", head[:132] + struct.pack("<HH2sHI", 2, 0, b"fL", 4, 0) + syntax + body)
    write("command_length_first.dcm", head + struct.pack("<HHII", 0, 0, 4, 0) + meta(syntax)[132:] + body)
    write("meta_sequence.dcm", meta(struct.pack("<HH2sHI", 2, 1, b"SQ", 0, 0), syntax) + body)
    write("meta_undefined.dcm", meta(syntax, struct.pack("<HH2sHI", 2, 0x100, b"OB", 0, 0xFFFFFFFF)) + body)
    item = struct.pack("<HHI", 0xFFFE, 0xE000, 0) + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0)
    at = body.find(b"\x28\x00\x02\x00")
    write("undefined_text.dcm", meta(syntax) + body[:at] + struct.pack("<HH2sHI", 0x0009, 0x1010, b"UT", 0, 0xFFFFFFFF) +
          item + body[at:])
    pixels = body.find(b"\xe0\x7f\x10\x00")
    write("fragments_cut_off.dcm", meta(syntax) + body[:pixels] + struct.pack("<HH2sHI", 0x7FE0, 0x10, b"OB", 0, 0xFFFFFFFF))
    # Read through typed attributes that hold the dictionary's VR.
    dicom("rows_text_vr.dcm", override={0x00280010: ("IS", "4")})
    dicom("increment_us.dcm", override={0x00280009: ("US", 8)})
    dicom("intercept_cs.dcm", override={0x00281052: ("CS", "0"), 0x00281053: ("DS", "1")})
    dicom("recognition.dcm", override={0x00080010: ("LO", "FOO")})
    dicom("palette_no_tables.dcm", bits=8, photometric="PALETTE COLOR")
    table = struct.pack("<256H", *range(256))
    palette = {0x00281101: ("US", [256, 0, 16]), 0x00281102: ("US", [256, 0, 16]), 0x00281103: ("US", [256, 0, 16]),
               0x00281201: ("OW", table), 0x00281202: ("OW", table), 0x00281203: ("OW", table[:100])}
    dicom("palette_short.dcm", bits=8, photometric="PALETTE COLOR", override=palette)
    palette[0x00281203] = ("OW", table)
    dicom("palette.dcm", bits=8, photometric="PALETTE COLOR", override=palette)
    dicom("palette_16_bit_samples.dcm", bits=16, photometric="PALETTE COLOR", override=palette)
    palette[0x00281102] = ("US", [256, 1, 16])
    dicom("palette_subscript.dcm", bits=8, photometric="PALETTE COLOR", override=palette)
    dicom("bits8_stored7.dcm", bits=8, stored=7)
    dicom("bits8_stored9.dcm", bits=8, stored=9)
    dicom("columns_0.dcm", cols=0, pixels=b"")


def fx_dicom_codecs():
    from PIL import Image
    gray = ((np.arange(64)[:, None] * 3 + np.arange(48)[None, :] * 2) % 256).astype(np.uint8)
    Image.fromarray(gray).save(out("gray.jpg"), quality=95)
    subprocess.run(["img2dcm", "-q", out("gray.jpg"), out("jpeg_baseline.dcm")], check=True)
    dicom("native16.dcm", rows=64, cols=48, stored=16,
          pixels=(np.arange(64 * 48, dtype=np.uint16) * 13).tobytes())
    np.save(out("native16.npy"), (np.arange(64 * 48, dtype=np.uint16) * 13))
    subprocess.run(["dcmcjpeg", "--encode-lossless-sv1", out("native16.dcm"), out("lossless_sv1.dcm")], check=True)
    subprocess.run(["dcmcrle", out("native16.dcm"), out("rle.dcm")], check=True)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name in sys.argv[2:]:
        globals()["fx_" + name]()
