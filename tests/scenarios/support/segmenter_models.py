#!/usr/bin/python3
"""Writes small stand-in segmentation models with the real models' signatures.

usage: segmenter_models.py OUT [--only MODEL_ID...]

OUT becomes a models root: OUT/<model id>/<file name> for every catalogue model (weights in
"<file>_data" where the catalogue has such a file), and OUT/broken/<case>/ for the variants
that activation must refuse:
  float-labels/   a Sam2 decoder whose "input_labels" is float
  no-boxes/       a Sam2 decoder without "input_boxes"
  not-a-model/    encoder and decoder files that are not ONNX models
and OUT/extra/<case>/ for the inference tests (Sam2 signatures, no external weights):
  identity-encoder/  an encoder whose first output is its input tensor
  disc-decoder/      logit planes r*r - d*d around the first point (radii 40, 80, 160 model
                     pixels; the second plane scaled down so that it is not stable), scores
                     0.5, 0.9, 0.7
  probe-decoder/     five masks of constant logit 10, scores echoing what it was sent: the
                     first point (x, y), the point count, the box count and the first label
  efficientsam-probe-decoder/  an EfficientSam decoder whose scores echo what it was sent: the
                     point count, "orig_im_size", every point (x, y) and every label, one
                     constant mask (logit 10) per score
  inplace-decoder/   a decoder that negates and clips each embedding (operations the runtime
                     may run in place) and answers their sums as scores, with three constant
                     masks (logit 10)
  encoder-missing-1/ a Sam2 encoder without "image_embeddings.1"
  encoder-extra/     a Sam2 encoder with an extra output, its outputs listed out of order
  out-<case>/        decoders of constant outputs: masks-scores, no-scores, four-scores,
                     two-scores, empty-plane, rank-one, rank-one-fallback, no-masks;
                     efficientsam-out-<case>/ the same with EfficientSam signatures:
                     masks-scores, rank-one, rank-one-fallback, no-masks
Runs with /usr/bin/python3 (Debian's python3-onnx: IR 8, opset 17).
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
SAM_ENCODER = "vision_encoder_uint8.onnx"
SAM_DECODER = "prompt_encoder_mask_decoder_uint8.onnx"

# id -> (family, encoder file, decoder file, external weights)
CATALOGUE = {
    "sam2.1-hiera-small": ("sam2", SAM_ENCODER, SAM_DECODER, True),
    "sam2.1-hiera-base-plus": ("sam2", SAM_ENCODER, SAM_DECODER, True),
    "efficientsam-s": ("efficientsam", "efficientsam_s_encoder.onnx", "efficientsam_s_decoder.onnx", False),
    "sam3-tracker-uint8": ("sam3", SAM_ENCODER, SAM_DECODER, True),
    "sam3-tracker-fp16": ("sam3", "vision_encoder_fp16.onnx", "prompt_encoder_mask_decoder_fp16.onnx", True),
}

EMBED = [("image_embeddings.0", 4, 2), ("image_embeddings.1", 8, 4), ("image_embeddings.2", 16, 8)]


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def pooled_embedding(nodes, inits, image, out, pool, channels, seed):
    """out = Conv1x1(AveragePool(image)) + bias; the bias is large enough to be kept outside."""
    rng = np.random.default_rng(seed)
    w = f"{out}_w"
    b = f"{out}_b"
    inits.append(const(w, rng.standard_normal((channels, 3, 1, 1)).astype(np.float32) * 0.1))
    inits.append(const(b, rng.standard_normal((channels,)).astype(np.float32) * 0.01))
    nodes.append(helper.make_node("AveragePool", [image], [f"{out}_pool"], kernel_shape=[pool, pool],
                                  strides=[pool, pool]))
    nodes.append(helper.make_node("Conv", [f"{out}_pool", w, b], [out]))


def save(model, path, external):
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if external:
        onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True,
                        location=os.path.basename(path) + "_data", size_threshold=1024)
    else:
        onnx.save_model(model, path)


def make_model(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="kestrova-tests")
    model.ir_version = 8
    return model


def encoder(family, size):
    image_name = "batched_images" if family == "efficientsam" else "pixel_values"
    image = helper.make_tensor_value_info(image_name, TensorProto.FLOAT, [1, 3, size, size])
    nodes, inits, outputs = [], [], []
    stride = size // 64
    if family == "efficientsam":
        pooled_embedding(nodes, inits, image_name, "image_embeddings", stride, 32, 1)
        outputs.append(helper.make_tensor_value_info("image_embeddings", TensorProto.FLOAT,
                                                     [1, 32, size // stride, size // stride]))
    else:
        for i, (name, channels, scale) in enumerate(EMBED):
            pool = stride * 4 // scale
            pooled_embedding(nodes, inits, image_name, name, pool, channels * 8, 10 + i)
            outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT,
                                                         [1, channels * 8, size // pool, size // pool]))
    return make_model(helper.make_graph(nodes, "encoder", [image], outputs, inits))


def reduce_all(nodes, name, out):
    nodes.append(helper.make_node("ReduceSum", [name], [out], keepdims=0))


def decoder(family, labels_type=TensorProto.INT64, with_boxes=True):
    nodes, inits, inputs = [], [], []
    rng = np.random.default_rng(7)
    if family == "efficientsam":
        inputs += [helper.make_tensor_value_info("batched_point_coords", TensorProto.FLOAT, [1, 1, "num_points", 2]),
                   helper.make_tensor_value_info("batched_point_labels", TensorProto.FLOAT, [1, 1, "num_points"]),
                   helper.make_tensor_value_info("orig_im_size", TensorProto.INT64, [2]),
                   helper.make_tensor_value_info("image_embeddings", TensorProto.FLOAT, [1, 32, 64, 64])]
        points, labels, main = "batched_point_coords", "batched_point_labels", "image_embeddings"
        extra = ["orig_im_size"]
        masks_name, scores_name, channels = "output_masks", "iou_predictions", 32
    else:
        inputs += [helper.make_tensor_value_info("input_points", TensorProto.FLOAT, [1, 1, "num_points", 2]),
                   helper.make_tensor_value_info("input_labels", labels_type, [1, 1, "num_points"])]
        if with_boxes:
            inputs.append(helper.make_tensor_value_info("input_boxes", TensorProto.FLOAT, [1, "num_boxes", 4]))
        for name, ch, _ in EMBED:
            inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, ch * 8, None, None]))
        points, labels, main = "input_points", "input_labels", "image_embeddings.2"
        extra = (["input_boxes"] if with_boxes else []) + ["image_embeddings.0", "image_embeddings.1"]
        masks_name, scores_name, channels = "pred_masks", "iou_scores", EMBED[2][1] * 8
    # Every input takes part, so that none is folded away: their sums shift the masks.
    reduce_all(nodes, points, "s_points")
    nodes.append(helper.make_node("Cast", [labels], ["labels_f"], to=TensorProto.FLOAT))
    reduce_all(nodes, "labels_f", "s_labels")
    terms = ["s_points", "s_labels"]
    for i, name in enumerate(extra):
        src = name
        if name == "orig_im_size":
            nodes.append(helper.make_node("Cast", [name], ["size_f"], to=TensorProto.FLOAT))
            src = "size_f"
        reduce_all(nodes, src, f"s_{i}")
        terms.append(f"s_{i}")
    acc = terms[0]
    for i, t in enumerate(terms[1:]):
        nodes.append(helper.make_node("Add", [acc, t], [f"acc_{i}"]))
        acc = f"acc_{i}"
    inits.append(const("shift_scale", np.array(1e-6, dtype=np.float32)))
    nodes.append(helper.make_node("Mul", [acc, "shift_scale"], ["shift"]))
    inits.append(const("mask_w", rng.standard_normal((3, channels, 1, 1)).astype(np.float32) * 0.05))
    nodes.append(helper.make_node("Conv", [main, "mask_w"], ["masks3"]))
    nodes.append(helper.make_node("Add", ["masks3", "shift"], ["masks_shifted"]))
    inits.append(const("axes0", np.array([0], dtype=np.int64)))
    nodes.append(helper.make_node("Unsqueeze", ["masks_shifted", "axes0"], [masks_name]))
    nodes.append(helper.make_node("ReduceMean", [masks_name], ["mean"], axes=[3, 4], keepdims=0))
    nodes.append(helper.make_node("Sigmoid", ["mean"], [scores_name]))
    outputs = [helper.make_tensor_value_info(masks_name, TensorProto.FLOAT, [1, 1, 3, None, None]),
               helper.make_tensor_value_info(scores_name, TensorProto.FLOAT, [1, 1, 3])]
    return make_model(helper.make_graph(nodes, "decoder", inputs, outputs, inits))


def write_model(root, model_id):
    family, enc_file, dec_file, external = CATALOGUE[model_id]
    size = 1008 if family == "sam3" else 1024
    folder = os.path.join(root, model_id)
    save(encoder(family, size), os.path.join(folder, enc_file), external)
    save(decoder(family), os.path.join(folder, dec_file), external)


def write_broken(root):
    base = os.path.join(root, "broken")
    save(encoder("sam2", 1024), os.path.join(base, "float-labels", SAM_ENCODER), True)
    save(decoder("sam2", labels_type=TensorProto.FLOAT), os.path.join(base, "float-labels", SAM_DECODER), True)
    save(encoder("sam2", 1024), os.path.join(base, "no-boxes", SAM_ENCODER), True)
    save(decoder("sam2", with_boxes=False), os.path.join(base, "no-boxes", SAM_DECODER), True)
    folder = os.path.join(base, "not-a-model")
    os.makedirs(folder, exist_ok=True)
    for name in (SAM_ENCODER, SAM_DECODER):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"this is not an ONNX model\n")


def identity_encoder(size=1024):
    image = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, size, size])
    nodes, inits = [helper.make_node("Identity", ["pixel_values"], ["image_embeddings.0"])], []
    outputs = [helper.make_tensor_value_info("image_embeddings.0", TensorProto.FLOAT, [1, 3, size, size])]
    stride = size // 64
    for i, (name, channels, scale) in enumerate(EMBED[1:]):
        pool = stride * 4 // scale
        pooled_embedding(nodes, inits, "pixel_values", name, pool, channels * 8, 20 + i)
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, channels * 8, size // pool, size // pool]))
    return make_model(helper.make_graph(nodes, "identity_encoder", [image], outputs, inits))


def sam_decoder_inputs():
    inputs = [helper.make_tensor_value_info("input_points", TensorProto.FLOAT, [1, 1, "num_points", 2]),
              helper.make_tensor_value_info("input_labels", TensorProto.INT64, [1, 1, "num_points"]),
              helper.make_tensor_value_info("input_boxes", TensorProto.FLOAT, [1, "num_boxes", 4])]
    for name, ch, _ in EMBED:
        inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, None, None, None]))
    return inputs


def zero_sum_of(nodes, inits, sources):
    """A scalar 0 computed from every source, so that each takes part in the graph; its name."""
    terms = []
    for src in sources:
        nodes.append(helper.make_node("ReduceSum", [src], [f"sum0_{src}"], keepdims=0))
        terms.append(f"sum0_{src}")
    total = terms[0]
    for i, term in enumerate(terms[1:]):
        nodes.append(helper.make_node("Add", [total, term], [f"sum0_acc{i}"]))
        total = f"sum0_acc{i}"
    inits.append(const("sum0_zero", np.array(0.0, dtype=np.float32)))
    nodes.append(helper.make_node("Mul", [total, "sum0_zero"], ["sum0_nothing"]))
    return "sum0_nothing"


def disc_decoder(size=1024, plane=256):
    nodes, inits = [], []
    # Plane cell centres in model pixels.
    centres = ((np.arange(plane, dtype=np.float32) + 0.5) * (size / plane)).astype(np.float32)
    inits.append(const("cx", centres.reshape(1, plane)))
    inits.append(const("cy", centres.reshape(plane, 1)))
    inits.append(const("start", np.array([0, 0, 0, 0], dtype=np.int64)))
    inits.append(const("end_x", np.array([1, 1, 1, 1], dtype=np.int64)))
    inits.append(const("end_y", np.array([1, 1, 1, 2], dtype=np.int64)))
    inits.append(const("start_y", np.array([0, 0, 0, 1], dtype=np.int64)))
    nodes.append(helper.make_node("Slice", ["input_points", "start", "end_x"], ["px4"]))
    nodes.append(helper.make_node("Slice", ["input_points", "start_y", "end_y"], ["py4"]))
    inits.append(const("scalar", np.array([], dtype=np.int64)))
    nodes.append(helper.make_node("Reshape", ["px4", "scalar"], ["px"]))
    nodes.append(helper.make_node("Reshape", ["py4", "scalar"], ["py"]))
    nodes.append(helper.make_node("Sub", ["cx", "px"], ["dx"]))
    nodes.append(helper.make_node("Sub", ["cy", "py"], ["dy"]))
    nodes.append(helper.make_node("Mul", ["dx", "dx"], ["dx2"]))
    nodes.append(helper.make_node("Mul", ["dy", "dy"], ["dy2"]))
    nodes.append(helper.make_node("Add", ["dx2", "dy2"], ["d2"]))  # [plane, plane]
    planes = []
    for i, (r, factor) in enumerate([(40.0, 1.0), (80.0, 0.001), (160.0, 1.0)]):
        inits.append(const(f"r2_{i}", np.array(r * r, dtype=np.float32)))
        inits.append(const(f"f_{i}", np.array(factor, dtype=np.float32)))
        nodes.append(helper.make_node("Sub", [f"r2_{i}", "d2"], [f"l_{i}"]))
        nodes.append(helper.make_node("Mul", [f"l_{i}", f"f_{i}"], [f"m_{i}"]))
        planes.append(f"m_{i}")
    nodes.append(helper.make_node("Concat", planes, ["stacked"], axis=0))
    inits.append(const("mask_shape", np.array([1, 1, 3, plane, plane], dtype=np.int64)))
    nodes.append(helper.make_node("Reshape", ["stacked", "mask_shape"], ["pred_masks"]))
    # Every input takes part, so that none is pruned away; their sum adds nothing.
    nodes.append(helper.make_node("Cast", ["input_labels"], ["labels_f"], to=TensorProto.FLOAT))
    nothing = zero_sum_of(nodes, inits, ["labels_f", "input_boxes"] + [n for n, _, _ in EMBED])
    inits.append(const("base_scores", np.array([[[0.5, 0.9, 0.7]]], dtype=np.float32)))
    nodes.append(helper.make_node("Add", ["base_scores", nothing], ["iou_scores"]))
    outputs = [helper.make_tensor_value_info("pred_masks", TensorProto.FLOAT, [1, 1, 3, plane, plane]),
               helper.make_tensor_value_info("iou_scores", TensorProto.FLOAT, [1, 1, 3])]
    return make_model(helper.make_graph(nodes, "disc_decoder", sam_decoder_inputs(), outputs, inits))


def probe_decoder(plane=64):
    nodes, inits = [], []
    inits.append(const("flat", np.array([-1], dtype=np.int64)))
    nodes.append(helper.make_node("Reshape", ["input_points", "flat"], ["points_flat"]))
    inits.append(const("first2", np.array([0], dtype=np.int64)))
    inits.append(const("end2", np.array([2], dtype=np.int64)))
    nodes.append(helper.make_node("Slice", ["points_flat", "first2", "end2"], ["first_point"]))
    nodes.append(helper.make_node("Shape", ["input_points"], ["pshape"]))
    inits.append(const("i2", np.array([2], dtype=np.int64)))
    inits.append(const("i3", np.array([3], dtype=np.int64)))
    inits.append(const("i1", np.array([1], dtype=np.int64)))
    nodes.append(helper.make_node("Slice", ["pshape", "i2", "i3"], ["n_points"]))
    nodes.append(helper.make_node("Shape", ["input_boxes"], ["bshape"]))
    nodes.append(helper.make_node("Slice", ["bshape", "i1", "i2"], ["n_boxes"]))
    nodes.append(helper.make_node("Reshape", ["input_labels", "flat"], ["labels_flat"]))
    inits.append(const("i0", np.array([0], dtype=np.int64)))
    nodes.append(helper.make_node("Slice", ["labels_flat", "i0", "i1"], ["first_label"]))
    nodes.append(helper.make_node("Concat", ["n_points", "n_boxes", "first_label"], ["counts"], axis=0))
    nodes.append(helper.make_node("Cast", ["counts"], ["counts_f"], to=TensorProto.FLOAT))
    nodes.append(helper.make_node("Concat", ["first_point", "counts_f"], ["echo"], axis=0))
    inits.append(const("score_shape", np.array([1, 1, 5], dtype=np.int64)))
    nothing = zero_sum_of(nodes, inits, [name for name, _, _ in EMBED])
    nodes.append(helper.make_node("Add", ["echo", nothing], ["echo_kept"]))
    nodes.append(helper.make_node("Reshape", ["echo_kept", "score_shape"], ["iou_scores"]))
    inits.append(const("ones", np.full((1, 1, 5, plane, plane), 10.0, dtype=np.float32)))
    nodes.append(helper.make_node("Identity", ["ones"], ["pred_masks"]))
    outputs = [helper.make_tensor_value_info("pred_masks", TensorProto.FLOAT, [1, 1, 5, plane, plane]),
               helper.make_tensor_value_info("iou_scores", TensorProto.FLOAT, [1, 1, 5])]
    return make_model(helper.make_graph(nodes, "probe_decoder", sam_decoder_inputs(), outputs, inits))


def inplace_decoder(plane=64):
    nodes, inits, sums = [], [], []
    inits.append(const("one", np.array([1], dtype=np.int64)))
    for name, _, _ in EMBED:
        nodes.append(helper.make_node("Neg", [name], [f"neg_{name}"]))
        nodes.append(helper.make_node("Relu", [f"neg_{name}"], [f"relu_{name}"]))
        nodes.append(helper.make_node("ReduceSum", [f"relu_{name}"], [f"sum_{name}"], keepdims=0))
        nodes.append(helper.make_node("Reshape", [f"sum_{name}", "one"], [f"s_{name}"]))
        sums.append(f"s_{name}")
    # The prompt inputs take part too, so that none is pruned away; they add nothing.
    nodes.append(helper.make_node("Cast", ["input_labels"], ["labels_f"], to=TensorProto.FLOAT))
    nothing = zero_sum_of(nodes, inits, ["input_points", "labels_f", "input_boxes"])
    nodes.append(helper.make_node("Concat", sums, ["sums"], axis=0))
    nodes.append(helper.make_node("Add", ["sums", nothing], ["sums_kept"]))
    inits.append(const("score_shape", np.array([1, 1, 3], dtype=np.int64)))
    nodes.append(helper.make_node("Reshape", ["sums_kept", "score_shape"], ["iou_scores"]))
    inits.append(const("tens", np.full((1, 1, 3, plane, plane), 10.0, dtype=np.float32)))
    nodes.append(helper.make_node("Identity", ["tens"], ["pred_masks"]))
    outputs = [helper.make_tensor_value_info("pred_masks", TensorProto.FLOAT, [1, 1, 3, plane, plane]),
               helper.make_tensor_value_info("iou_scores", TensorProto.FLOAT, [1, 1, 3])]
    return make_model(helper.make_graph(nodes, "inplace_decoder", sam_decoder_inputs(), outputs, inits))


def efficientsam_decoder_inputs():
    return [helper.make_tensor_value_info("batched_point_coords", TensorProto.FLOAT, [1, 1, "num_points", 2]),
            helper.make_tensor_value_info("batched_point_labels", TensorProto.FLOAT, [1, 1, "num_points"]),
            helper.make_tensor_value_info("orig_im_size", TensorProto.INT64, [2]),
            helper.make_tensor_value_info("image_embeddings", TensorProto.FLOAT, [1, None, None, None])]


def efficientsam_probe_decoder(plane=64):
    nodes, inits = [], []
    inits.append(const("flat", np.array([-1], dtype=np.int64)))
    inits.append(const("i2", np.array([2], dtype=np.int64)))
    inits.append(const("i3", np.array([3], dtype=np.int64)))
    nodes.append(helper.make_node("Shape", ["batched_point_coords"], ["pshape"]))
    nodes.append(helper.make_node("Slice", ["pshape", "i2", "i3"], ["n_points"]))
    nodes.append(helper.make_node("Cast", ["n_points"], ["n_points_f"], to=TensorProto.FLOAT))
    nodes.append(helper.make_node("Cast", ["orig_im_size"], ["size_f"], to=TensorProto.FLOAT))
    nodes.append(helper.make_node("Reshape", ["batched_point_coords", "flat"], ["coords_flat"]))
    nodes.append(helper.make_node("Reshape", ["batched_point_labels", "flat"], ["labels_flat"]))
    nodes.append(helper.make_node("Concat", ["n_points_f", "size_f", "coords_flat", "labels_flat"], ["echo"], axis=0))
    # The embeddings take part, so that the input is not pruned away; their sum adds nothing.
    nodes.append(helper.make_node("ReduceSum", ["image_embeddings"], ["s_embed"], keepdims=0))
    inits.append(const("zero", np.array(0.0, dtype=np.float32)))
    nodes.append(helper.make_node("Mul", ["s_embed", "zero"], ["nothing"]))
    nodes.append(helper.make_node("Add", ["echo", "nothing"], ["echo_kept"]))
    nodes.append(helper.make_node("Shape", ["echo_kept"], ["count"]))
    inits.append(const("lead", np.array([1, 1], dtype=np.int64)))
    inits.append(const("tail", np.array([plane, plane], dtype=np.int64)))
    nodes.append(helper.make_node("Concat", ["lead", "count"], ["score_shape"], axis=0))
    nodes.append(helper.make_node("Reshape", ["echo_kept", "score_shape"], ["iou_predictions"]))
    nodes.append(helper.make_node("Concat", ["lead", "count", "tail"], ["mask_shape"], axis=0))
    inits.append(const("ten", np.array(10.0, dtype=np.float32)))
    nodes.append(helper.make_node("Expand", ["ten", "mask_shape"], ["output_masks"]))
    outputs = [helper.make_tensor_value_info("output_masks", TensorProto.FLOAT, [1, 1, None, plane, plane]),
               helper.make_tensor_value_info("iou_predictions", TensorProto.FLOAT, [1, 1, None])]
    return make_model(helper.make_graph(nodes, "efficientsam_probe_decoder", efficientsam_decoder_inputs(),
                                        outputs, inits))


def encoder_outputs(names, size=1024):
    image = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, size, size])
    nodes, inits, outputs = [], [], []
    stride = size // 64
    for i, name in enumerate(names):
        channels, scale = (4, 2) if name == "extra" else next((c, sc) for n, c, sc in EMBED if n == name)
        pool = stride * 4 // scale
        pooled_embedding(nodes, inits, "pixel_values", name, pool, channels * 8, 30 + i)
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, channels * 8, size // pool, size // pool]))
    return make_model(helper.make_graph(nodes, "encoder", [image], outputs, inits))


CONSTANT_DECODERS = {
    "masks-scores": [("masks", [1, 3, 8, 8]), ("scores", [1, 3])],
    "no-scores": [("pred_masks", [1, 3, 8, 8])],
    "four-scores": [("pred_masks", [1, 3, 8, 8]), ("iou_scores", [4])],
    "two-scores": [("pred_masks", [1, 3, 8, 8]), ("iou_scores", [2])],
    "empty-plane": [("pred_masks", [1, 3, 0, 256]), ("iou_scores", [1, 3])],
    "rank-one": [("pred_masks", [65536]), ("iou_scores", [1, 3])],
    "rank-one-fallback": [("masks", [65536]), ("iou_scores", [1, 3])],
    "no-masks": [("logits", [1, 3, 8, 8]), ("iou_scores", [1, 3])],
}

EFFICIENTSAM_CONSTANT_DECODERS = {
    "masks-scores": [("masks", [1, 3, 8, 8]), ("scores", [1, 3])],
    "rank-one": [("output_masks", [65536]), ("iou_predictions", [1, 3])],
    "rank-one-fallback": [("pred_masks", [65536]), ("iou_predictions", [1, 3])],
    "no-masks": [("logits", [1, 3, 8, 8]), ("iou_predictions", [1, 3])],
}


def constant_decoder(outputs, inputs=None):
    """Outputs of fixed values: mask values count up from 0.5, scores from 0.25 in steps of 0.25."""
    nodes, inits, infos = [], [], []
    for name, shape in outputs:
        count = int(np.prod(shape))
        if "mask" in name:
            values = (np.arange(count, dtype=np.float32) + 0.5).reshape(shape)
        else:
            values = ((np.arange(count, dtype=np.float32) + 1) * 0.25).reshape(shape)
        inits.append(const(f"{name}_value", values))
        nodes.append(helper.make_node("Identity", [f"{name}_value"], [name]))
        infos.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
    inputs = sam_decoder_inputs() if inputs is None else inputs
    return make_model(helper.make_graph(nodes, "constant_decoder", inputs, infos, inits))


def write_extra(root):
    base = os.path.join(root, "extra")
    save(identity_encoder(), os.path.join(base, "identity-encoder", SAM_ENCODER), False)
    save(disc_decoder(), os.path.join(base, "disc-decoder", SAM_DECODER), False)
    save(probe_decoder(), os.path.join(base, "probe-decoder", SAM_DECODER), False)
    save(inplace_decoder(), os.path.join(base, "inplace-decoder", SAM_DECODER), False)
    save(encoder_outputs(["image_embeddings.0", "image_embeddings.2"]),
         os.path.join(base, "encoder-missing-1", SAM_ENCODER), False)
    save(encoder_outputs(["image_embeddings.2", "extra", "image_embeddings.0", "image_embeddings.1"]),
         os.path.join(base, "encoder-extra", SAM_ENCODER), False)
    for case, outputs in CONSTANT_DECODERS.items():
        save(constant_decoder(outputs), os.path.join(base, "out-" + case, SAM_DECODER), False)
    efficient_decoder = CATALOGUE["efficientsam-s"][2]
    save(efficientsam_probe_decoder(), os.path.join(base, "efficientsam-probe-decoder", efficient_decoder), False)
    for case, outputs in EFFICIENTSAM_CONSTANT_DECODERS.items():
        save(constant_decoder(outputs, efficientsam_decoder_inputs()),
             os.path.join(base, "efficientsam-out-" + case, efficient_decoder), False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--only", nargs="*", default=None)
    args = parser.parse_args()
    ids = args.only if args.only is not None else list(CATALOGUE)
    for model_id in ids:
        if model_id not in CATALOGUE:
            sys.exit(f"unknown model id {model_id}")
        write_model(args.out, model_id)
    if args.only is None:
        write_broken(args.out)
        write_extra(args.out)


if __name__ == "__main__":
    main()
