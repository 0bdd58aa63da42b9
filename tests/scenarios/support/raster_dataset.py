#!/usr/bin/python3
"""Writes a YOLO-layout dataset of generated TIFF and DICOM images, one box label each.

usage: raster_dataset.py OUT_DIR

OUT_DIR/images/train holds rgb.tif (1000 x 600 RGB), ramp.tif (520 x 300 16-bit grey ramp,
(7 y + 3 x) mod 65536, in strips), dapi.ome.tif (a one-channel OME-TIFF), ct.dcm (512 x 512)
a JPEG photo.jpg (64 x 48), and three files import refuses: pages.tif (two pages), three.ome.tif (three grey directories)
and frames.dcm (two frames). The image engine's fixture writer makes them.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "libs", "image-engine",
                                "tests", "support"))
import make_rasters  # noqa: E402

FILES = {"rgb_1000x600.tif": "rgb.tif", "striped.tif": "ramp.tif", "dapi.ome.tif": "dapi.ome.tif",
         "ct_512.dcm": "ct.dcm", "two_pages.tif": "pages.tif", "three_gray.ome.tif": "three.ome.tif",
         "frames_2.dcm": "frames.dcm"}


def main():
    root = sys.argv[1]
    images, labels = os.path.join(root, "images", "train"), os.path.join(root, "labels", "train")
    os.makedirs(images)
    os.makedirs(labels)
    with tempfile.TemporaryDirectory() as fixtures:
        make_rasters.OUT = fixtures
        for name in ("rgb_1000x600", "two_pages", "ome_three_gray", "ome_dapi", "dicom_attributes", "layouts"):
            getattr(make_rasters, "fx_" + name)()
        for source, target in FILES.items():
            shutil.copyfile(os.path.join(fixtures, source), os.path.join(images, target))
            stem = os.path.splitext(target)[0]
            with open(os.path.join(labels, stem + ".txt"), "w") as f:
                f.write("0 0.5 0.5 0.2 0.2\n")
    from PIL import Image
    Image.new("RGB", (64, 48), (90, 120, 150)).save(os.path.join(images, "photo.jpg"), quality=90)
    with open(os.path.join(labels, "photo.txt"), "w") as f:
        f.write("0 0.5 0.5 0.2 0.2\n")


if __name__ == "__main__":
    main()
