// Smart Select's hot paths against bare runs of the same sessions: a click (memory-cache hit,
// decode, candidates, JSON) vs the decoder's Run on ready tensors; an image's decode and
// encode vs the encoder's Run on a ready tensor; 64 disk-cache hits of 16 MiB vs `cat` of
// the same files. Also one durable cache write. The models are generated here (python3-onnx).

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench_support.hpp"
#include "commands/segmenter/decode.hpp"
#include "commands/segmenter/predict.hpp"
#include "kestrova/image_engine/codecs.hpp"
#include "kestrova/segmenter/engine.hpp"
#include "kestrova/segmenter/session/segmenter_state.hpp"
#include "kestrova/testing/build_paths.hpp"

namespace kestrova::bench {
namespace {

namespace fs = std::filesystem;
namespace engine = kestrova::segmenter::engine;
namespace cmd = kestrova::desktop::commands::segmenter;
using kestrova::segmenter::session::SegmenterState;

// Built once by fixture() and shared by all the benchmarks. The engine owns the two model
// sessions, and the state owns the memory and disk caches. disk_ids stays empty until
// write_disk_files() fills it.
struct Fixture {
  fs::path dir;
  std::shared_ptr<engine::Engine> engine;
  std::unique_ptr<SegmenterState> state;
  fs::path jpeg_hd, jpeg_large, jpeg_noise;
  engine::SharedEmbeddings embeddings;  // the real Sam2 sizes: about 16 MiB
  std::vector<domain::ImageId> disk_ids;
};

// Pixel noise: several times the bytes of a photograph at q90, and the slowest to decode.
image_engine::codecs::Pixels pixel_noise(std::uint32_t w, std::uint32_t h) {
  image_engine::codecs::Pixels px{w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  // The i / 4099 term moves the pattern on by one every 4099 bytes, so it is not a plain cycle of
  // 251. Byte 0 is 0, byte 1 is 7, byte 36 is 252 % 251 = 1, and byte 4099 is 80 where i * 7 alone
  // would give 79.
  for (std::size_t i = 0; i < px.data.size(); ++i) px.data[i] = static_cast<std::uint8_t>((i * 7 + i / 4099) % 251);
  return px;
}

// What a photograph's JPEG holds: smooth regions with 1/f detail (value noise, each octave half
// the amplitude of the last), a few hard-edged objects, and a little sensor grain.
image_engine::codecs::Pixels photo_like(std::uint32_t w, std::uint32_t h) {
  // The seed is fixed, so repeated runs of one build draw the same picture and their figures can
  // be compared.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> field(std::size_t{w} * h * 3, 0.0f);
  float amplitude = 90.0f;
  // The cell halves from 512 down to 2, which makes nine octaves, while the amplitude falls from
  // 90 to about 0.35.
  for (std::uint32_t cell = 512; cell >= 2; cell /= 2, amplitude *= 0.5f) {
    // Each pixel reads the grid point after its own cell too, hence the + 2. At w = 1920 and cell
    // = 512, gw is 3 + 2 = 5: the last pixel lies in cell 3 and reads points 3 and 4.
    const std::uint32_t gw = w / cell + 2, gh = h / cell + 2;
    std::vector<float> grid(std::size_t{gw} * gh * 3);
    // Centred on zero, so an octave moves a pixel by at most half its amplitude either way, 45 for
    // the first, and the average brightness stays near the base colour.
    for (float& g : grid) g = unit(rng) - 0.5f;
    for (std::uint32_t y = 0; y < h; ++y) {
      const float fy = static_cast<float>(y % cell) / static_cast<float>(cell);
      const std::uint32_t gy = y / cell;
      for (std::uint32_t x = 0; x < w; ++x) {
        const float fx = static_cast<float>(x % cell) / static_cast<float>(cell);
        const std::uint32_t gx = x / cell;
        for (std::uint32_t c = 0; c < 3; ++c) {
          auto at = [&](std::uint32_t i, std::uint32_t j) { return grid[(std::size_t{j} * gw + i) * 3 + c]; };
          // Bilinear interpolation: along x on the grid rows above and below the pixel, then along
          // y between the two. Cells that touch share their edge points, so no seam shows between
          // them.
          const float top = at(gx, gy) + fx * (at(gx + 1, gy) - at(gx, gy));
          const float bottom = at(gx, gy + 1) + fx * (at(gx + 1, gy + 1) - at(gx, gy + 1));
          field[(std::size_t{y} * w + x) * 3 + c] += amplitude * (top + fy * (bottom - top));
        }
      }
    }
  }
  struct Disc {
    float x, y, r, colour[3];
  };
  std::vector<Disc> discs;
  // Braced initialisers are evaluated left to right, so each random draw lands in the same field
  // every time. A radius is 3% to 15% of the height, about 32 to 162 pixels at 1080.
  for (int i = 0; i < 12; ++i)
    discs.push_back({unit(rng) * w, unit(rng) * h, (0.03f + 0.12f * unit(rng)) * h,
                     {unit(rng) * 255, unit(rng) * 255, unit(rng) * 255}});
  image_engine::codecs::Pixels px{w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  std::normal_distribution<float> grain(0.0f, 2.0f);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const Disc* over = nullptr;
      // The loop does not stop at the first match: where discs overlap, the last one in the list
      // wins, as if they were painted in order.
      for (const Disc& d : discs)
        if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) < d.r * d.r) over = &d;
      for (std::uint32_t c = 0; c < 3; ++c) {
        const std::size_t i = (std::size_t{y} * w + x) * 3 + c;
        const float base = over != nullptr ? over->colour[c] : 128.0f;
        // Clamp before the cast. A bright disc plus noise can pass 255, and converting a float
        // that does not fit in a byte is undefined behaviour.
        px.data[i] = static_cast<std::uint8_t>(std::clamp(base + field[i] + grain(rng), 0.0f, 255.0f));
      }
    }
  return px;
}

// The large photograph: 4000 × 3000, half each side in a small run, where making it took most
// of the run.
std::uint32_t large_width() { return small_run() ? 2000 : 4000; }
std::uint32_t large_height() { return large_width() * 3 / 4; }

// Built on the first call and kept until the process ends. Each benchmark reaches it before
// starting its own clock, so generating models and images stays out of the figures. Any failed
// step aborts, since nothing could be measured without these inputs.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    f.dir = make_scratch_dir("bench-segmenter");
    const std::string make = std::string("/usr/bin/python3 '") + kestrova::test_support::source_dir() +
                             "/bench/segmenter_bench_models.py' '" + (f.dir / "models").string() + "'" +
                             (small_run() ? " 1 0" : "");
    if (std::system(make.c_str()) != 0) std::abort();
    auto enc = engine::try_build(f.dir / "models" / "encoder.onnx");
    auto dec = engine::try_build(f.dir / "models" / "decoder.onnx");
    if (!enc || !dec) std::abort();
    // The engine is put together by hand from the two sessions built above. Its id, "bench", is
    // also the model id that the cache calls below pass.
    engine::Engine::Parts parts;
    parts.model_id = "bench";
    parts.encoder_path = f.dir / "models" / "encoder.onnx";
    parts.decoder_path = f.dir / "models" / "decoder.onnx";
    parts.encoder = std::move(*enc);
    parts.decoder = std::move(*dec);
    parts.diagnostics.encoder_placement = engine::placement::Cpu{};
    parts.diagnostics.decoder_placement = engine::placement::Cpu{};
    f.engine = std::make_shared<engine::Engine>(std::move(parts));
    f.state = std::make_unique<SegmenterState>(f.dir / "models", f.dir / "embeddings");
    auto jpeg = [&](const image_engine::codecs::Pixels& px, const char* name) {
      auto bytes = image_engine::codecs::encode_jpeg(px, 90);
      if (!bytes) std::abort();
      const fs::path p = f.dir / name;
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                               static_cast<std::streamsize>(bytes->size()));
      return p;
    };
    f.jpeg_hd = jpeg(photo_like(1920, 1080), "hd.jpg");
    f.jpeg_large = jpeg(photo_like(large_width(), large_height()), "large.jpg");
    f.jpeg_noise = jpeg(pixel_noise(1920, 1080), "noise.jpg");
    auto e = std::make_shared<engine::Embeddings>();
    // The three shapes hold 2,097,152, 1,048,576 and 1,048,576 floats. That is 4,194,304 in all,
    // or 16 MiB at four bytes each.
    for (std::vector<std::int64_t> shape : {std::vector<std::int64_t>{1, 32, 256, 256}, {1, 64, 128, 128}, {1, 256, 64, 64}}) {
      std::int64_t n = 1;
      for (auto d : shape) n *= d;
      e->tensors.push_back(engine::Tensor{shape, engine::Tensor::Values(static_cast<std::size_t>(n), 0.01f)});
    }
    e->scaled_width = e->scaled_height = 1024.0f;
    e->input_side = 1024;
    f.embeddings = e;
    return f;
  }();
  return f;
}

// Sets the image size on a new Embeddings object and leaves the shared one alone, so rows with
// different image sizes can be cached side by side.
engine::SharedEmbeddings sized(std::uint32_t w, std::uint32_t h) {
  auto e = std::make_shared<engine::Embeddings>(*fixture().embeddings);
  e->image_width = w;
  e->image_height = h;
  return e;
}

// The same decoder's Run on input values built once.
class BareDecoder {
 public:
  // The order of the add() calls must match the names in run()'s in[] array, because ONNX Runtime
  // pairs names and values by position.
  explicit BareDecoder(Fixture& f) : f_(f) {
    if (api_.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_) != nullptr) std::abort();
    // Tensors made over existing memory borrow it, so all the copies are made before add() takes
    // their addresses, and embedded_ is not touched afterwards.
    for (const auto& t : f.embeddings->tensors) embedded_.emplace_back(t.data.begin(), t.data.end());
    add(point_.data(), 8, {1, 1, 1, 2}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    add(label_.data(), 8, {1, 1, 1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    // A shape of {1, 0, 4} has no elements, so the byte count is 0 and box_dummy_ only supplies an
    // address that is not null. The model still gets its box input, with no boxes in it.
    add(&box_dummy_, 0, {1, 0, 4}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    for (std::size_t i = 0; i < 3; ++i)
      add(embedded_[i].data(), embedded_[i].size() * 4, f.embeddings->tensors[i].shape,
          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  }
  // A copy would release the same OrtValue handles a second time.
  BareDecoder(const BareDecoder&) = delete;
  BareDecoder& operator=(const BareDecoder&) = delete;
  // The vectors behind the tensors are members, destroyed only after this body has run, so they
  // outlive the values that borrow them.
  ~BareDecoder() {
    for (OrtValue* v : values_) api_.ReleaseValue(v);
    api_.ReleaseMemoryInfo(memory_);
  }

  void run() {
    static const char* in[] = {"input_points",       "input_labels",       "input_boxes",
                               "image_embeddings.0", "image_embeddings.1", "image_embeddings.2"};
    static const char* out[] = {"pred_masks", "iou_scores"};
    // The guard is held until run() returns, so the session stays locked for the whole of Run.
    auto session = f_.engine->decoder().lock_recover();
    OrtValue* outputs[2] = {nullptr, nullptr};
    // Null output slots ask ONNX Runtime to allocate the results. They are released after each
    // run, or memory would grow with every block.
    if (api_.Run((*session)->raw(), nullptr, in, values_.data(), 6, out, 2, outputs) != nullptr) std::abort();
    for (OrtValue* o : outputs) api_.ReleaseValue(o);
  }

 private:
  // The value borrows data, which must stay in place until the destructor. The shape is only
  // needed during the call, so a temporary will do.
  void add(void* data, std::size_t bytes, std::vector<std::int64_t> shape, ONNXTensorElementDataType type) {
    OrtValue* v = nullptr;
    if (api_.CreateTensorWithDataAsOrtValue(memory_, data, bytes, shape.data(), shape.size(), type, &v) != nullptr)
      std::abort();
    values_.push_back(v);
  }

  Fixture& f_;
  const OrtApi& api_ = engine::ort();
  OrtMemoryInfo* memory_ = nullptr;
  std::vector<float> point_{512, 512};
  std::vector<std::int64_t> label_{1};
  float box_dummy_ = 0;
  std::vector<std::vector<float>> embedded_;
  std::vector<OrtValue*> values_;
};

// Timed rows and their ratios, round by round, against the bare runs taken beside them.
struct TurnRow {
  std::string name;
  std::vector<double> seconds, ratios;
};

// One round: a bare block, then each row followed by another; a row's ratio is over the mean of
// the two bare blocks beside it.
template <class Row, class Bare, class Measure>
void round_in_turn(std::vector<Row>& rows, const Bare& bare, const Measure& measure) {
  // N rows take N + 1 bare blocks, since the block after one row also serves as the block before
  // the next.
  double before = bare();
  for (Row& row : rows) {
    row.seconds.push_back(measure(row));
    const double after = bare();
    // With bare blocks of 100 and 120 ms around a row of 121 ms, the ratio is 121 / 110 = 1.10. A
    // change of speed part way through thus weighs on both sides of the division.
    row.ratios.push_back(row.seconds.back() / ((before + after) / 2));
    before = after;
  }
}

// Like the encoder's (below), the decoder's Run drifts between speeds for seconds at a time
// (61 to 202 ms a run on one day), so the clicks are taken in turn with it: each block of clicks
// between two blocks of bare runs.
struct PredictRow : TurnRow {
  std::uint32_t width, height;
  domain::ImageId image{};  // in the memory cache while the rows run
};

// Static, so that main() can print the rows after the benchmark has returned.
std::vector<PredictRow>& predict_rows() {
  static std::vector<PredictRow> rows{{{"predict 1920", {}, {}}, 1920, 1080}, {{"predict 4096", {}, {}}, 4096, 3072}};
  return rows;
}
std::vector<double>& bare_decoder_seconds() {
  static std::vector<double> seconds;
  return seconds;
}

void BM_PredictInTurn(benchmark::State& state) {
  constexpr int kBlock = 5;
  Fixture& f = fixture();
  BareDecoder bare_decoder(f);
  // Both images go into the memory cache before the first round, each under a new id, so the
  // clicks find their embeddings without an encode.
  for (PredictRow& row : predict_rows()) {
    row.image = domain::ImageId::generate();
    f.state->memory.lock_recover()->insert(row.image, "bench", sized(row.width, row.height));
  }
  // Gives the mean seconds of one run over a block of five. The same figure is kept for the range
  // that main() prints.
  const auto bare = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) bare_decoder.run();
    const double s = seconds_since(start) / kBlock;
    bare_decoder_seconds().push_back(s);
    return s;
  };
  const auto clicks = [&](const PredictRow& row) {
    // One point at the centre of the image in its own pixels, such as (960, 540) for 1920 × 1080,
    // and no box.
    const engine::Prompt prompt{{{row.width / 2.0, row.height / 2.0, true}}, std::nullopt};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) {
      auto e = f.state->cached(row.image, "bench");
      auto p = f.engine->predict(*e, prompt);
      if (!p) std::abort();
      auto c = cmd::candidates(*p, *e);
      if (!c) std::abort();
      // Serialising the JSON is part of the click being measured, and DoNotOptimize keeps the
      // unused string from being dropped.
      benchmark::DoNotOptimize(cmd::to_json(*c).dump());
    }
    return seconds_since(start) / kBlock;
  };
  // The time the library reports covers bare blocks and clicks together. The figures that matter
  // are those round_in_turn() stores in the rows.
  for (auto _ : state) round_in_turn(predict_rows(), bare, clicks);
}

// The encoder's Run on this machine settles into a fast or a slow mode for seconds at a time,
// the bare run and the encode alike; so the rows are taken in turn, each encode between two
// bare runs.
struct EncodeRow : TurnRow {
  // A pointer to member lets a row name its image without calling fixture(), so the table can be
  // built, or found empty of results by main(), without generating any models.
  fs::path Fixture::*image;
};

std::vector<EncodeRow>& encode_rows() {
  static std::vector<EncodeRow> rows{{{"encode 1920", {}, {}}, &Fixture::jpeg_hd},
                                     {{"encode " + std::to_string(large_width()), {}, {}}, &Fixture::jpeg_large},
                                     {{"encode 1920 noise", {}, {}}, &Fixture::jpeg_noise}};
  return rows;
}
std::vector<double>& bare_encoder_seconds() {
  static std::vector<double> seconds;
  return seconds;
}

void BM_EncodeInTurn(benchmark::State& state) {
  Fixture& f = fixture();
  const OrtApi& api = engine::ort();
  OrtMemoryInfo* memory = nullptr;
  if (api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory) != nullptr) std::abort();
  // The tensor below borrows this 12 MiB buffer, so it must outlive value.
  std::vector<float> input(3 * 1024 * 1024, 0.25f);
  std::vector<std::int64_t> shape{1, 3, 1024, 1024};
  OrtValue* value = nullptr;
  if (api.CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * 4, shape.data(), 4,
                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value) != nullptr)
    std::abort();
  const char* in[] = {"pixel_values"};
  const char* out[] = {"image_embeddings.0", "image_embeddings.1", "image_embeddings.2"};
  const auto bare = [&] {
    // The lock is taken before the clock starts, so waiting for it is not counted. It is released
    // when the lambda returns, before the next encode is timed.
    auto session = f.engine->encoder().lock_recover();
    const auto start = std::chrono::steady_clock::now();
    OrtValue* outputs[3] = {nullptr, nullptr, nullptr};
    if (api.Run((*session)->raw(), nullptr, in, &value, 1, out, 3, outputs) != nullptr) std::abort();
    for (OrtValue* o : outputs) api.ReleaseValue(o);
    const double s = seconds_since(start);
    bare_encoder_seconds().push_back(s);
    return s;
  };
  const auto encode = [&](const EncodeRow& row) {
    // The clock starts ahead of the decode, so a row's ratio shows what reading and preparing the
    // JPEG add to the bare Run.
    const auto start = std::chrono::steady_clock::now();
    auto image = cmd::decode_for_segmenter(f.*row.image);
    if (!image) std::abort();
    auto e = f.engine->encode(*image);
    if (!e) std::abort();
    benchmark::DoNotOptimize(e->tensors.size());
    return seconds_since(start);
  };
  for (auto _ : state) round_in_turn(encode_rows(), bare, encode);
  api.ReleaseValue(value);
  api.ReleaseMemoryInfo(memory);
}

// Takes a copy because sorting would lose the order of the rounds. {3, 1, 2} gives 2, {4, 1, 2, 3}
// gives 2.5, and an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class Row>
void print_in_turn(const std::vector<Row>& rows, const char* bare_name, const std::vector<double>& bare) {
  // Nothing was recorded if the benchmark did not run, for example when a filter left it out. The
  // minimum and maximum below may only be dereferenced when the list has entries.
  if (bare.empty()) return;
  const auto [low, high] = std::minmax_element(bare.begin(), bare.end());
  // Row is a template parameter because a vector of a derived type does not convert to a vector of
  // TurnRow; each element does bind to the base.
  for (const TurnRow& row : rows)
    if (!row.ratios.empty()) {
      const auto [least, most] = std::minmax_element(row.ratios.begin(), row.ratios.end());
      std::printf("%s: median %.2f ms (%zu rounds, in turn with the bare %s, median %.2f ms, %.2f to %.2f ms), "
                  "median ratio %.2f (rounds %.2f to %.2f)\n",
                  row.name.c_str(), median(row.seconds) * 1e3, row.ratios.size(), bare_name, median(bare) * 1e3,
                  *low * 1e3, *high * 1e3, median(row.ratios), *least, *most);
    }
}

// BM_DiskHit and BM_Cat both call this. Whichever comes first writes the files, and the other
// returns early and reads the same set.
void write_disk_files() {
  Fixture& f = fixture();
  if (!f.disk_ids.empty()) return;
  const int count = small_run() ? 4 : 64;
  for (int i = 0; i < count; ++i) {
    f.disk_ids.push_back(domain::ImageId::generate());
    f.state->cache_embeddings(f.disk_ids.back(), "bench", sized(1920, 1080));
  }
  // Drop whatever the writes left in memory, so that later lookups have to go to disk.
  f.state->memory.lock_recover()->clear();
}

void BM_CacheWrite(benchmark::State& state) {
  Fixture& f = fixture();
  // The id and the embeddings are made before the clock starts. Every iteration writes the same
  // entry again.
  const domain::ImageId id = domain::ImageId::generate();
  const auto e = sized(1920, 1080);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) f.state->cache_embeddings(id, "bench", e);
  record_best(state, "cache write", seconds_since(start));
}

void BM_DiskHit(benchmark::State& state) {
  Fixture& f = fixture();
  write_disk_files();
  double seconds = 0;
  for (auto _ : state) {
    for (const auto& id : f.disk_ids) {
      // Cleared before each lookup and outside the timed span. Otherwise an entry kept in memory
      // could answer in place of the file.
      f.state->memory.lock_recover()->clear();
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(f.state->cached(id, "bench"));
      seconds += seconds_since(start);
    }
  }
  record_best(state, "disk hit", seconds);
}

void BM_Cat(benchmark::State& state) {
  Fixture& f = fixture();
  write_disk_files();
  // The command is built before the clock starts. One cat process reads all the files, so the cost
  // of starting a shell is spread over the whole set.
  std::string command = "cat";
  for (const auto& id : f.disk_ids) command += " '" + f.state->disk_path(id, "bench").string() + "'";
  command += " > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) std::abort();
  record_best(state, "cat", seconds_since(start));
}

// The iteration count is fixed, so the library does not search for one of its own, and each
// iteration is one full round over the rows.
BENCHMARK(BM_PredictInTurn)->Unit(benchmark::kMillisecond)->Iterations(rounds_of(12));
BENCHMARK(BM_EncodeInTurn)->Unit(benchmark::kMillisecond)->Iterations(rounds_of(8));
BENCHMARK(BM_DiskHit)->Unit(benchmark::kMillisecond)->Repetitions(rounds_of(3));
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->Repetitions(rounds_of(3));
BENCHMARK(BM_CacheWrite)->Unit(benchmark::kMillisecond)->Repetitions(rounds_of(3));

}  // namespace
}  // namespace kestrova::bench

// The set-up callback is empty because fixture() builds itself on first use. The summaries come
// from the statics that the benchmarks filled, so they can only be printed after run_benchmarks()
// returns.
int main(int argc, char** argv) {
  using kestrova::bench::compare;
  if (!kestrova::bench::run_benchmarks(argc, argv, [] {})) return 1;
  using kestrova::bench::print_in_turn;
  print_in_turn(kestrova::bench::predict_rows(), "decoder", kestrova::bench::bare_decoder_seconds());
  if (const auto c = compare("disk hit", "cat"))
    std::printf("disk hit: %.2f ms vs cat %.2f ms, ratio %.2f\n", c->measured * 1e3, c->baseline * 1e3, c->ratio());
  print_in_turn(kestrova::bench::encode_rows(), "encoder", kestrova::bench::bare_encoder_seconds());
  const auto& kept = kestrova::bench::seconds_per_iteration();
  if (auto w = kept.find("cache write"); w != kept.end()) std::printf("cache write: %.2f ms\n", w->second * 1e3);
  return 0;
}
