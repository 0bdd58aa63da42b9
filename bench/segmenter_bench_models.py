#!/usr/bin/python3
"""Writes the segmenter benchmark's models: OUT/encoder.onnx and OUT/decoder.onnx (Sam2
signatures). The encoder is a stack of convolutions over the 1024 x 1024 input with the
embedding sizes of a real Sam2 encoder ([1, 32, 256, 256], [1, 64, 128, 128], [1, 256, 64, 64]);
the decoder multiplies the 4096 tokens of the 64 x 64 embedding through two 256 x 256 matrices,
ROUNDS times, and answers discs of three radii around the first point as [1, 1, 3, 256, 256].

usage: segmenter_bench_models.py OUT [ROUNDS] [ENCODER_CONVS]
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def model(graph):
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="kestrova-bench")
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def encoder(convs):
    rng = np.random.default_rng(1)
    nodes, inits = [], []
    def conv(src, out, cin, cout, k, stride, pad):
        inits.append(const(out + "_w", (rng.standard_normal((cout, cin, k, k)) * 0.05).astype(np.float32)))
        nodes.append(helper.make_node("Conv", [src, out + "_w"], [out], strides=[stride, stride],
                                      pads=[pad] * 4, kernel_shape=[k, k]))
    conv("pixel_values", "c0", 3, 32, 4, 4, 0)
    src = "c0"
    for i in range(convs):
        conv(src, f"r{i}", 32, 32, 3, 1, 1)
        nodes.append(helper.make_node("Relu", [f"r{i}"], [f"a{i}"]))
        src = f"a{i}"
    nodes.append(helper.make_node("Identity", [src], ["image_embeddings.0"]))
    conv(src, "image_embeddings.1", 32, 64, 2, 2, 0)
    conv("image_embeddings.1", "image_embeddings.2", 64, 256, 2, 2, 0)
    outputs = [helper.make_tensor_value_info("image_embeddings.0", TensorProto.FLOAT, [1, 32, 256, 256]),
               helper.make_tensor_value_info("image_embeddings.1", TensorProto.FLOAT, [1, 64, 128, 128]),
               helper.make_tensor_value_info("image_embeddings.2", TensorProto.FLOAT, [1, 256, 64, 64])]
    image = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 1024, 1024])
    return model(helper.make_graph(nodes, "bench_encoder", [image], outputs, inits))


def decoder(rounds, size=1024, plane=256):
    rng = np.random.default_rng(2)
    nodes, inits = [], []
    inputs = [helper.make_tensor_value_info("input_points", TensorProto.FLOAT, [1, 1, "n", 2]),
              helper.make_tensor_value_info("input_labels", TensorProto.INT64, [1, 1, "n"]),
              helper.make_tensor_value_info("input_boxes", TensorProto.FLOAT, [1, "b", 4]),
              helper.make_tensor_value_info("image_embeddings.0", TensorProto.FLOAT, [1, 32, 256, 256]),
              helper.make_tensor_value_info("image_embeddings.1", TensorProto.FLOAT, [1, 64, 128, 128]),
              helper.make_tensor_value_info("image_embeddings.2", TensorProto.FLOAT, [1, 256, 64, 64])]
    inits.append(const("tokens_shape", np.array([256, 4096], dtype=np.int64)))
    nodes.append(helper.make_node("Reshape", ["image_embeddings.2", "tokens_shape"], ["t_cols"]))
    nodes.append(helper.make_node("Transpose", ["t_cols"], ["t0"], perm=[1, 0]))
    src = "t0"
    for i in range(rounds):
        inits.append(const(f"w{i}a", (rng.standard_normal((256, 256)) / 16).astype(np.float32)))
        inits.append(const(f"w{i}b", (rng.standard_normal((256, 256)) / 16).astype(np.float32)))
        nodes.append(helper.make_node("MatMul", [src, f"w{i}a"], [f"m{i}a"]))
        nodes.append(helper.make_node("Relu", [f"m{i}a"], [f"r{i}"]))
        nodes.append(helper.make_node("MatMul", [f"r{i}", f"w{i}b"], [f"m{i}b"]))
        src = f"m{i}b"
    nodes.append(helper.make_node("ReduceMean", [src], ["work"], keepdims=0))
    inits.append(const("zero", np.array(0.0, dtype=np.float32)))
    nodes.append(helper.make_node("Mul", ["work", "zero"], ["nothing"]))
    centres = ((np.arange(plane, dtype=np.float32) + 0.5) * (size / plane)).astype(np.float32)
    inits.append(const("cx", centres.reshape(1, plane)))
    inits.append(const("cy", centres.reshape(plane, 1)))
    inits += [const("s0", np.array([0, 0, 0, 0], dtype=np.int64)), const("e0", np.array([1, 1, 1, 1], dtype=np.int64)),
              const("s1", np.array([0, 0, 0, 1], dtype=np.int64)), const("e1", np.array([1, 1, 1, 2], dtype=np.int64)),
              const("scalar", np.array([], dtype=np.int64))]
    nodes += [helper.make_node("Slice", ["input_points", "s0", "e0"], ["px4"]),
              helper.make_node("Slice", ["input_points", "s1", "e1"], ["py4"]),
              helper.make_node("Reshape", ["px4", "scalar"], ["px"]),
              helper.make_node("Reshape", ["py4", "scalar"], ["py"]),
              helper.make_node("Sub", ["cx", "px"], ["dx"]), helper.make_node("Sub", ["cy", "py"], ["dy"]),
              helper.make_node("Mul", ["dx", "dx"], ["dx2"]), helper.make_node("Mul", ["dy", "dy"], ["dy2"]),
              helper.make_node("Add", ["dx2", "dy2"], ["d2"])]
    planes = []
    for i, r in enumerate((60.0, 120.0, 240.0)):
        inits.append(const(f"r2_{i}", np.array(r * r, dtype=np.float32)))
        nodes.append(helper.make_node("Sub", [f"r2_{i}", "d2"], [f"l_{i}"]))
        nodes.append(helper.make_node("Add", [f"l_{i}", "nothing"], [f"k_{i}"]))
        planes.append(f"k_{i}")
    nodes.append(helper.make_node("Concat", planes, ["stacked"], axis=0))
    inits.append(const("mask_shape", np.array([1, 1, 3, plane, plane], dtype=np.int64)))
    nodes.append(helper.make_node("Reshape", ["stacked", "mask_shape"], ["pred_masks"]))
    inits.append(const("scores", np.array([[[0.7, 0.8, 0.9]]], dtype=np.float32)))
    nodes.append(helper.make_node("Add", ["scores", "nothing"], ["iou_scores"]))
    outputs = [helper.make_tensor_value_info("pred_masks", TensorProto.FLOAT, [1, 1, 3, plane, plane]),
               helper.make_tensor_value_info("iou_scores", TensorProto.FLOAT, [1, 1, 3])]
    return model(helper.make_graph(nodes, "bench_decoder", inputs, outputs, inits))


def main():
    out = sys.argv[1]
    # Sized on an otherwise idle 8-processor machine: the bare decoder runs about 35 ms, the
    # bare encoder about 290 ms.
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    convs = int(sys.argv[3]) if len(sys.argv) > 3 else 170
    os.makedirs(out, exist_ok=True)
    onnx.save_model(encoder(convs), os.path.join(out, "encoder.onnx"))
    onnx.save_model(decoder(rounds), os.path.join(out, "decoder.onnx"))


if __name__ == "__main__":
    main()
