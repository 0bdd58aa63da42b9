#!/usr/bin/python3
"""Writes a stand-in for "sam2.1-hiera-small" whose masks are known discs.

usage: smart_select_model.py MODELS_ROOT

The encoder takes "pixel_values" [1, 3, 1024, 1024] and pools it into the three embeddings.
The decoder gives "pred_masks" [1, 1, 3, 64, 64]: three discs of radius 80, 160 and 240 model
pixels around the box's centre, or around the first point when there is no box, and fixed
"iou_scores" whose best is the second mask. The model files are padded to the catalogue's sizes
through their doc string, and the two weight files are sparse files of their sizes, so that the
model counts as installed. Runs with /usr/bin/python3 (Debian's python3-onnx).
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scenarios", "support"))
from segmenter_models import EMBED, SAM_DECODER, SAM_ENCODER, const, encoder, make_model  # noqa: E402

MODEL_ID = "sam2.1-hiera-small"
SIZES = {
    SAM_ENCODER: 577473,
    SAM_ENCODER + "_data": 59730848,
    SAM_DECODER: 290021,
    SAM_DECODER + "_data": 8662016,
}
RADII = [80.0, 160.0, 240.0]
SCORES = [0.6, 0.9, 0.7]
SIDE = 1024
GRID = 64


def node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


def decoder():
    inputs = [
        helper.make_tensor_value_info("input_points", TensorProto.FLOAT, [1, 1, "num_points", 2]),
        helper.make_tensor_value_info("input_labels", TensorProto.INT64, [1, 1, "num_points"]),
        helper.make_tensor_value_info("input_boxes", TensorProto.FLOAT, [1, "num_boxes", 4]),
    ]
    for name, channels, _ in EMBED:
        inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, channels * 8, None, None]))
    centres = (np.arange(GRID, dtype=np.float32) + 0.5) * (SIDE / GRID)
    gy, gx = np.meshgrid(centres, centres, indexing="ij")
    inits = [
        const("gx", gx.astype(np.float32)),
        const("gy", gy.astype(np.float32)),
        const("r2", np.array(RADII, dtype=np.float32).reshape(3, 1, 1) ** 2),
        const("scores", np.array(SCORES, dtype=np.float32).reshape(1, 1, 3)),
        const("half", np.array(0.5, dtype=np.float32)),
        const("one", np.array(1.0, dtype=np.float32)),
        const("zero_i", np.array([0], dtype=np.int64)),
        const("one_i", np.array([1], dtype=np.int64)),
        const("two_i", np.array([2], dtype=np.int64)),
        const("axes012", np.array([0, 1, 2], dtype=np.int64)),
        const("axes01", np.array([0, 1], dtype=np.int64)),
        const("mask_shape", np.array([1, 1, 3, GRID, GRID], dtype=np.int64)),
    ]
    nodes = [
        # The first point (zeros when there is none).
        node("Slice", ["input_points", "zero_i", "one_i", "two_i"], ["first_point"]),
        node("ReduceSum", ["first_point", "axes012"], ["point"], keepdims=0),
        # The box (zeros when there is none) and whether there is one: B is 0 or 1.
        node("ReduceSum", ["input_boxes", "axes01"], ["box"], keepdims=0),
        node("Shape", ["input_boxes"], ["box_shape"]),
        node("Gather", ["box_shape", "one_i"], ["box_count_i"]),
        node("Cast", ["box_count_i"], ["box_count"], to=TensorProto.FLOAT),
        node("Slice", ["box", "zero_i", "two_i", "zero_i"], ["box_min"]),
        node("Slice", ["box", "two_i", "four_i", "zero_i"], ["box_max"]),
        node("Add", ["box_min", "box_max"], ["box_sum"]),
        node("Mul", ["box_sum", "half"], ["box_centre"]),
        node("Mul", ["box_centre", "box_count"], ["from_box"]),
        node("Sub", ["one", "box_count"], ["no_box"]),
        node("Mul", ["point", "no_box"], ["from_point"]),
        node("Add", ["from_box", "from_point"], ["centre"]),
        node("Slice", ["centre", "zero_i", "one_i", "zero_i"], ["cx"]),
        node("Slice", ["centre", "one_i", "two_i", "zero_i"], ["cy"]),
        node("Sub", ["gx", "cx"], ["dx"]),
        node("Sub", ["gy", "cy"], ["dy"]),
        node("Mul", ["dx", "dx"], ["dx2"]),
        node("Mul", ["dy", "dy"], ["dy2"]),
        node("Add", ["dx2", "dy2"], ["d2"]),
        # Logits: positive inside each disc.
        node("Sub", ["r2", "d2"], ["planes"]),
        node("Reshape", ["planes", "mask_shape"], ["pred_masks"]),
        node("Identity", ["scores"], ["iou_scores"]),
    ]
    inits.append(const("four_i", np.array([4], dtype=np.int64)))
    outputs = [
        helper.make_tensor_value_info("pred_masks", TensorProto.FLOAT, [1, 1, 3, GRID, GRID]),
        helper.make_tensor_value_info("iou_scores", TensorProto.FLOAT, [1, 1, 3]),
    ]
    return make_model(helper.make_graph(nodes, "discs", inputs, outputs, inits))


def save_padded(model, path, size):
    """The doc string grows until the file has exactly `size` bytes."""
    onnx.checker.check_model(model)
    model.doc_string = ""
    base = len(model.SerializeToString())
    pad = size - base
    for _ in range(8):
        model.doc_string = "x" * max(0, pad)
        got = len(model.SerializeToString())
        if got == size:
            break
        pad -= got - size
    data = model.SerializeToString()
    if len(data) != size:
        raise SystemExit(f"{path}: {len(data)} bytes, wanted {size}")
    with open(path, "wb") as f:
        f.write(data)


def main():
    folder = os.path.join(sys.argv[1], MODEL_ID)
    os.makedirs(folder, exist_ok=True)
    save_padded(encoder("sam2", SIDE), os.path.join(folder, SAM_ENCODER), SIZES[SAM_ENCODER])
    save_padded(decoder(), os.path.join(folder, SAM_DECODER), SIZES[SAM_DECODER])
    for name in (SAM_ENCODER + "_data", SAM_DECODER + "_data"):
        with open(os.path.join(folder, name), "wb") as f:
            f.truncate(SIZES[name])


if __name__ == "__main__":
    main()
