// Reading annotation-like JSON Lines: the typed strict reader against nlohmann::json::parse
// followed by the same field extraction. Reports the ratio typed / nlohmann (lower is better).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "kestrova/platform/json.hpp"

namespace json = kestrova::platform::json;

namespace {

// ---- annotation-like records -------------------------------------------------------------

struct Id {
  std::string text;
};

// The length test comes first, so the substr calls stay within the text: with a prefix of "ann_"
// only 4 + 26 = 30 characters get further. The tail accepts digits and A to Z, which covers all
// that ulid() draws.
bool valid_id(std::string_view text, std::string_view prefix) {
  if (text.size() != prefix.size() + 26 || text.substr(0, prefix.size()) != prefix) return false;
  for (char c : text.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Kind makes each id a type of its own, so an image id cannot be assigned to a user id by mistake,
// and it doubles as the index into kPrefixes.
template <int Kind>
struct TypedId : Id {};
using AnnotationId = TypedId<0>;
using ImageId = TypedId<1>;
using UserId = TypedId<2>;
// Order matters: entry 0 belongs to AnnotationId, 1 to ImageId, 2 to UserId. A new kind of id
// needs its prefix at the matching position.
constexpr std::string_view kPrefixes[] = {"ann_", "img_", "usr_"};

struct Point {
  double x = 0;
  double y = 0;
};
struct Box {
  double x = 0, y = 0, width = 0, height = 0;
};
struct OrientedBox {
  double cx = 0, cy = 0, width = 0, height = 0, angle_deg = 0;
};
struct Polygon {
  std::vector<std::vector<Point>> rings;
};
using Geometry = std::variant<Box, OrientedBox, Polygon>;

enum class SourceFormat : std::uint8_t { YoloDetection, YoloSegmentation, YoloObb, CocoPolygon, Native };

struct Annotation {
  AnnotationId id;
  ImageId image_id;
  std::uint32_t class_id = 0;
  Geometry geometry;
  std::map<std::string, json::Value> attributes;
  SourceFormat source_format = SourceFormat::Native;
  UserId created_by;
  UserId updated_by;
  std::uint64_t revision = 0;
};

}  // namespace

// The unnamed namespace is closed before these specializations because C++ requires them in a
// namespace that encloses the primary template.
template <int Kind>
struct json::Codec<TypedId<Kind>> {
  using Proxy = std::string_view;
  // Checks the view before copying, so a rejected id costs no string for the id itself, only the
  // error message. take_id() applies the same check, which keeps the two readers' work comparable.
  static std::expected<TypedId<Kind>, std::string> decode(std::string_view text) {
    if (!valid_id(text, kPrefixes[Kind])) return std::unexpected(fmt::format("invalid id {}", text));
    TypedId<Kind> id;
    id.text.assign(text);
    return id;
  }
  // The view points into id.text and is valid only while that id lives unchanged.
  static std::string_view encode(const TypedId<Kind>& id) { return id.text; }
};
template <>
struct json::Record<Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::tuple{json::field("x", &Point::x), json::field("y", &Point::y)};
};
template <>
struct json::Record<Box> {
  static constexpr std::string_view name = "Box";
  static constexpr auto fields = std::tuple{json::field("x", &Box::x), json::field("y", &Box::y),
                                            json::field("width", &Box::width), json::field("height", &Box::height)};
};
template <>
struct json::Record<OrientedBox> {
  static constexpr std::string_view name = "OrientedBox";
  // from_nlohmann() looks up "angleDeg" and not the alias, so the main name has to stay in step
  // with it.
  static constexpr auto fields =
      std::tuple{json::field("cx", &OrientedBox::cx), json::field("cy", &OrientedBox::cy),
                 json::field("width", &OrientedBox::width), json::field("height", &OrientedBox::height),
                 json::field("angleDeg", &OrientedBox::angle_deg).alias("angle_deg")};
};
template <>
struct json::Record<Polygon> {
  static constexpr std::string_view name = "Polygon";
  static constexpr auto fields = std::tuple{json::field("rings", &Polygon::rings)};
};
template <>
struct json::Tagged<Geometry> {
  static constexpr std::string_view name = "Geometry";
  static constexpr std::string_view tag = "type";
  // Listed in the order of the Geometry alternatives, Box, OrientedBox, Polygon; nothing else here
  // ties a tag to its type. from_nlohmann() compares against the same three words.
  static constexpr std::string_view tags[] = {"box", "orientedBox", "polygon"};
};
template <>
struct json::Enum<SourceFormat> {
  // The baseline looks its format up through this enum too, by enum_from_text, so that conversion
  // is not a difference between the two readers.
  static constexpr json::EnumText<SourceFormat> values[] = {{SourceFormat::YoloDetection, "yoloDetection"},
                                                            {SourceFormat::YoloSegmentation, "yoloSegmentation"},
                                                            {SourceFormat::YoloObb, "yoloObb"},
                                                            {SourceFormat::CocoPolygon, "cocoPolygon"},
                                                            {SourceFormat::Native, "native"}};
};
template <>
struct json::Record<Annotation> {
  static constexpr std::string_view name = "Annotation";
  // These key names are repeated by hand in from_nlohmann(); renaming one here alone makes the
  // baseline fail on the generated lines. Only the attributes carry a default, and the baseline
  // likewise accepts a line without them.
  static constexpr auto fields = std::tuple{json::field("id", &Annotation::id),
                                            json::field("imageId", &Annotation::image_id),
                                            json::field("classId", &Annotation::class_id),
                                            json::field("geometry", &Annotation::geometry),
                                            json::field("attributes", &Annotation::attributes).with_default(),
                                            json::field("sourceFormat", &Annotation::source_format),
                                            json::field("createdBy", &Annotation::created_by),
                                            json::field("updatedBy", &Annotation::updated_by),
                                            json::field("revision", &Annotation::revision)};
};

namespace {

// ---- data ------------------------------------------------------------------------------------

std::string ulid(std::mt19937_64& rng) {
  // 32 characters, without I, L, O and U. As 32 divides the generator's 2^64 values evenly, the
  // remainder favours no character.
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string s(26, '0');
  for (auto& c : s) c = kAlphabet[rng() % 32];
  return s;
}

std::size_t line_count() { return kestrova::bench::small_run() ? 10'000 : 1'000'000; }

// Built on the first call and kept for the process, so both readers see the same bytes and later
// calls cost next to nothing.
const std::string& corpus() {
  static const std::string text = [] {
    // The fixed seed repeats the same records from run to run with a given standard library.
    // Adding or reordering draws below changes every record after that point.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> coord(0.0, 4000.0);
    const std::string creator = "usr_" + ulid(rng);
    std::vector<std::string> images;
    // A thousand image ids shared by all lines: about 1,000 annotations per image at full size,
    // about 10 in a small run.
    for (int i = 0; i < 1000; ++i) images.push_back("img_" + ulid(rng));
    std::vector<Annotation> batch;
    std::string out;
    const std::size_t n = line_count();
    for (std::size_t i = 0; i < n; ++i) {
      Annotation a;
      a.id.text = "ann_" + ulid(rng);
      a.image_id.text = images[rng() % images.size()];
      a.class_id = static_cast<std::uint32_t>(rng() % 80);
      a.created_by.text = creator;
      a.updated_by.text = creator;
      a.revision = rng() % 4;
      // Shapes are mixed by tenths: 0 to 4 gives a box, 5 an oriented box, 6 to 9 a polygon.
      const auto kind = rng() % 10;
      // Coordinates with two decimals, as exports and the editor produce them.
      const auto c = [&] { return std::round(coord(rng) * 100) / 100; };
      if (kind < 5) {
        // Braces evaluate their items left to right, so the draws have a fixed order. The + 1
        // keeps sizes above zero: a draw of 1234.56 becomes a width of 124.456.
        a.geometry = Box{c(), c(), c() / 10 + 1, c() / 10 + 1};
        a.source_format = SourceFormat::YoloDetection;
      } else if (kind < 6) {
        a.geometry = OrientedBox{c(), c(), c() / 10 + 1, c() / 10 + 1, c() / 20};
        a.source_format = SourceFormat::YoloObb;
      } else {
        Polygon p;
        p.rings.emplace_back();
        // Between 6 and 17 points, all in a single ring.
        const auto points = 6 + rng() % 12;
        for (std::size_t k = 0; k < points; ++k) p.rings.back().push_back(Point{c(), c()});
        a.geometry = std::move(p);
        a.source_format = SourceFormat::CocoPolygon;
        // Only polygons get an attribute, so roughly four lines in ten exercise the map with an
        // entry and the rest leave it empty.
        a.attributes["coco.iscrowd"] = 0;
      }
      json::append_compact(out, a);
      out += '\n';
    }
    return out;
  }();
  return text;
}

// ---- the baseline: nlohmann DOM, then fields by hand --------------------------------------

template <int Kind>
bool take_id(const nlohmann::json& j, const char* key, TypedId<Kind>& out) {
  // find() rather than at(), so a missing or non-string id is reported as false instead of thrown.
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  // A reference into the parsed document; the text is copied once, after the check has passed.
  const auto& s = it->get_ref<const std::string&>();
  if (!valid_id(s, kPrefixes[Kind])) return false;
  out.text = s;
  return true;
}

// Returns false for a bad id, an unknown geometry type or an unknown format. The other fields go
// through at() and get(), which throw on a missing key or a wrong type, so the caller is expected
// to pass lines shaped like those of corpus().
bool from_nlohmann(const nlohmann::json& j, Annotation& a) {
  if (!j.is_object()) return false;
  if (!take_id(j, "id", a.id) || !take_id(j, "imageId", a.image_id) || !take_id(j, "createdBy", a.created_by) ||
      !take_id(j, "updatedBy", a.updated_by))
    return false;
  a.class_id = j.at("classId").get<std::uint32_t>();
  a.revision = j.at("revision").get<std::uint64_t>();
  const auto& g = j.at("geometry");
  const auto& type = g.at("type").get_ref<const std::string&>();
  if (type == "box") {
    a.geometry = Box{g.at("x").get<double>(), g.at("y").get<double>(), g.at("width").get<double>(),
                     g.at("height").get<double>()};
  } else if (type == "orientedBox") {
    a.geometry = OrientedBox{g.at("cx").get<double>(), g.at("cy").get<double>(), g.at("width").get<double>(),
                             g.at("height").get<double>(), g.at("angleDeg").get<double>()};
  } else if (type == "polygon") {
    Polygon p;
    for (const auto& ring : g.at("rings")) {
      auto& r = p.rings.emplace_back();
      for (const auto& pt : ring) r.push_back(Point{pt.at("x").get<double>(), pt.at("y").get<double>()});
    }
    a.geometry = std::move(p);
  } else {
    return false;
  }
  // Cleared first so that entries of an earlier record do not survive when the same Annotation is
  // filled again.
  a.attributes.clear();
  if (auto it = j.find("attributes"); it != j.end())
    for (const auto& [k, v] : it->items()) a.attributes[k] = v;
  auto format = json::enum_from_text<SourceFormat>(j.at("sourceFormat").get_ref<const std::string&>());
  if (!format) return false;
  a.source_format = *format;
  return true;
}

// ---- benchmarks --------------------------------------------------------------------------

void record(benchmark::State& state, const char* name, double seconds) {
  // Each iteration reads the whole corpus, so the bytes and items are its size and line count
  // times the iterations.
  kestrova::bench::record_seconds(state, name, seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * line_count()));
}

// Times reading every corpus line with `read_line`, which says whether the line was read.
template <class ReadLine>
void time_every_line(benchmark::State& state, const char* name, ReadLine read_line) {
  const std::string& text = corpus();
  double seconds = 0;
  for (auto _ : state) {
    // The clock starts before the line splitter is made, so splitting the text is charged to both
    // readers alike.
    const auto start = std::chrono::steady_clock::now();
    std::size_t ok = 0;
    json::JsonLines lines(text);
    while (auto line = lines.next()) ok += read_line(line->text);
    // Added up over the iterations: three passes of 0.5 s give 1.5 s, not the time of one pass.
    seconds += kestrova::bench::seconds_since(start);
    // A reader that rejected lines early would look faster than it is, so a pass counts only when
    // every line was accepted.
    if (ok != line_count()) state.SkipWithError("not every line was read");
  }
  record(state, name, seconds);
}

void BM_TypedReader(benchmark::State& state) {
  // The state is captured so that the reader's own message is reported when a line fails; the
  // false returned then also lowers the count of lines read.
  time_every_line(state, "typed", [&state](const auto& text) {
    auto a = json::from_text<Annotation>(text);
    if (!a) state.SkipWithError(a.error().text().c_str());
    benchmark::DoNotOptimize(a);
    return a.has_value();
  });
}
BENCHMARK(BM_TypedReader)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  time_every_line(state, "nlohmann", [](const auto& text) {
    Annotation a;
    // No callback and no exceptions: malformed text yields a discarded value, which must be tested
    // before from_nlohmann() touches it.
    auto j = nlohmann::json::parse(text, nullptr, false);
    const bool ok = !j.is_discarded() && from_nlohmann(j, a);
    benchmark::DoNotOptimize(a);
    return ok;
  });
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!kestrova::bench::run_benchmarks(argc, argv, [] { corpus(); })) return 1;  // corpus built once
  // The names must equal those given to time_every_line(). When there is no comparison to show,
  // the ratio line is left out and the exit code is still 0.
  if (const auto c = kestrova::bench::compare("typed", "nlohmann"))
    std::printf("json typed reader / nlohmann::json::parse = %.3f (%zu lines, %.1f MB)\n", c->ratio(), line_count(),
                static_cast<double>(corpus().size()) / 1e6);
  return 0;
}
