/*
 * Checks the reading and writing of YOLO class descriptions and the guess of classes from label
 * files. Text goes through read_raw_text into a DataYamlRaw, whose optional names field classes_of
 * turns into class definitions; read_raw and parse_data_yaml do the same from a file. Names
 * written by the exporter must come back unchanged through that reader. The last group finds the
 * highest class id in label text, which serves when it is read whole or by walking a folder.
 */
#include "kestrova/formats/yolo/data_yaml.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kestrova/domain/class_name_limit.hpp"
#include "kestrova/formats/yolo/export.hpp"
#include "kestrova/formats/yolo/line_rules.hpp"
#include "kestrova/testing/hostile_files.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::formats::yolo::data_yaml {
namespace {

using test_support::TempDir;
using test_support::write_bytes;

// The file name chooses the format: names ending in .txt or .names are read as plain class lists,
// data.yaml as YAML. The path d/ plus the name appears only in error texts.
std::expected<DataYamlRaw, DataYamlError> read(std::string_view text, std::string_view name = "data.yaml") {
  return read_raw_text(text, name, "d/" + std::string(name));
}

// Returns the detail alone, without the prefix that names the file, and checks that the error is
// of the Parse kind and not a failure to read.
std::string parse_error(std::string_view text) {
  auto r = read(text);
  if (r) return "<accepted>";
  EXPECT_EQ(r.error().kind(), DataYamlError::Kind::Parse);
  return r.error().detail();
}

// Gives an empty list both when the names field is absent and when it holds no names.
std::vector<std::string> names_of(std::string_view text, std::string_view file = "data.yaml") {
  auto r = read(text, file);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  std::vector<std::string> out;
  if (!r || !r->names) return out;
  for (auto& c : classes_of(std::move(*r->names))) out.push_back(c.name);
  return out;
}

TEST(DataYamlRead, RefusedFormsAndTheirTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Class ids must be plain unsigned 32-bit numbers: a quoted key, -1, 01 and 4294967296, which is
  // one past the largest, are refused. The keys val, valid and validation fill one field, so two
  // of them clash even if one is null. Positions count from 1: in kpt_shape: [17, x] the x stands
  // in column 17. A position at the very start of the text is left out, which is why the leading
  // comment line makes one appear.
  const Case cases[] = {
      {"names: x\n", "data did not match any variant of untagged enum NamesField"},
      {"# comment\nnames: x\n",
       "data did not match any variant of untagged "
       "enum NamesField at line 2 column 1"},
      {"names: [a, ~]\n", "data did not match any variant of untagged enum NamesField"},
      {"names: {\"0\": a}\n", "data did not match any variant of untagged enum NamesField"},
      {"names: {-1: a}\n", "data did not match any variant of untagged enum NamesField"},
      {"names: {4294967296: a}\n", "data did not match any variant of untagged enum NamesField"},
      {"names: {01: a}\n", "data did not match any variant of untagged enum NamesField"},
      {"names: {true: a}\n", "data did not match any variant of untagged enum NamesField"},
      {"val: a\nvalidation: b\n", "duplicate field `val`"},
      {"val: a\nvalid: ~\n", "duplicate field `val`"},
      {"names: [a]\nnames: [b]\n", "duplicate field `names`"},
      {"train: 2017\n", "data did not match any variant of untagged enum PathField"},
      {"train: [a, true]\n", "data did not match any variant of untagged enum PathField"},
      {"train: {a: b}\n", "data did not match any variant of untagged enum PathField"},
      {"path: [a]\n", "path: invalid type: sequence, expected a string at line 1 column 7"},
      {"task: {a: b}\n", "task: invalid type: map, expected a string at line 1 column 7"},
      {"kpt_shape: [17]\n",
       "kpt_shape: invalid length 1, expected an array of "
       "length 2 at line 1 column 12"},
      {"kpt_shape: [17, 3, 1]\n",
       "kpt_shape: invalid length 3, expected "
       "sequence of 2 elements at line 1 column 12"},
      {"kpt_shape: 17\n",
       "kpt_shape: invalid type: integer `17`, expected an "
       "array of length 2 at line 1 column 12"},
      {"kpt_shape: [17, x]\n",
       "kpt_shape[1]: invalid type: string \"x\", "
       "expected u32 at line 1 column 17"},
      {"kpt_shape: [-1, 3]\n",
       "kpt_shape[0]: invalid value: integer `-1`, "
       "expected u32 at line 1 column 13"},
      {"kpt_shape: [4294967296, 3]\n",
       "kpt_shape[0]: invalid value: integer `4294967296`, expected u32 at "
       "line 1 column 13"},
      {"- a\n- b\n", "invalid type: sequence, expected struct DataYamlRaw"},
      {"just text\n", "invalid type: string \"just text\", expected struct DataYamlRaw"},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one "
       "document is not supported"},
      // The YAML library's multi-document reader never returns on these.
      {", ", "deserializing from YAML containing more than one document is not supported"},
      {" \"b\", c]\nnbJ J\n", "deserializing from YAML containing more than one document is not supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  // Malformed YAML carries the reader's position; deep nesting is refused,
  // never a crash.
  EXPECT_NE(parse_error("a: {b: [c\n").find("at line 2 column 1"), std::string::npos);
  // Twenty thousand open brackets must end in a refusal before the nesting exhausts the stack.
  EXPECT_NE(parse_error("names: " + std::string(20000, '[')), "<accepted>");
}

TEST(DataYamlRead, AcceptedFormsAndFields) {
  // A number is accepted as the text of path, although train refuses one. The null test entry
  // leaves its field unset, and keys that the reader does not know are skipped with whatever they
  // contain.
  auto r = read(
      "path: 2017\ntrain: [a, 'b']\nvalid: \"2017\"\ntest: "
      "~\nkpt_shape: [17, 2]\ntask: pose\n"
      "nc: 3\ndownload: {x: [1, {y: 2}]}\nNames: [z]\n");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path, "2017");
  // The flag beside the entries records whether the value was written as a list.
  EXPECT_EQ(r->train, (PathField{{"a", "b"}, true}));
  EXPECT_EQ(r->val, (PathField{{"2017"}, false}));
  EXPECT_FALSE(r->test);
  EXPECT_FALSE(r->names) << "Names with a capital letter is another key";
  EXPECT_EQ(r->kpt_shape, (std::array<std::uint32_t, 2>{17, 2}));
  EXPECT_EQ(r->task, "pose");
  // An empty text, a lone comment and a null names field all read as a description with nothing
  // set.
  for (const char* empty : {"", "# only a comment\n", "names:\n"}) {
    auto e = read(empty);
    ASSERT_TRUE(e) << empty;
    EXPECT_EQ(*e, DataYamlRaw{}) << empty;
  }
}

TEST(DataYamlRead, NameScalarsResolveByTheCoreSchema) {
  // Unquoted numbers are resolved and written out anew, so 1.0 becomes 1 and 0x1F becomes 31,
  // while the quoted '1.0' stays as it is. 007 is not taken as a number. 9223372036854775808 is
  // too large for a signed 64-bit integer and keeps its digits, and 1e999, beyond the range of a
  // double, keeps its text.
  EXPECT_EQ(names_of("names: [person, 7, 1.0, true, 007, .nan, yes, 0x1F, +5, 1e3, "
                     "1e-7, -.inf, -0.0, '1.0', "
                     "9223372036854775808, 1e999]\n"),
            (std::vector<std::string>{"person", "7", "1", "true", "007", "NaN", "yes", "31", "5", "1000", "0.0000001",
                                      "-inf", "-0", "1.0", "9223372036854775808", "1e999"}));
  // Id 0 appears twice and the later name wins. Classes come back in order of id, not in the order
  // of the file.
  auto r = read("names:\n  2: car\n  0: person\n  0: human\n");
  ASSERT_TRUE(r);
  auto classes = classes_of(std::move(*r->names));
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes[0], (domain::ClassDef{0, "human", "#4F8A8B"}));
  EXPECT_EQ(classes[1], (domain::ClassDef{2, "car", "#C0524A"}));
  EXPECT_TRUE(names_of("names: []\n").empty());
}

TEST(DataYamlRead, ClassListFiles) {
  // Each line is one name: spaces around it and the carriage return are removed, and blank lines
  // give no class.
  EXPECT_EQ(names_of("person\r\n\r\n  car  \r\n", "classes.TXT"), (std::vector<std::string>{"person", "car"}));
  EXPECT_EQ(names_of("a\nb", "obj.names"), (std::vector<std::string>{"a", "b"}));
  // In a class list YAML has no meaning, so the whole line is the name.
  EXPECT_EQ(names_of("names: [a]\n", "classes.txt"), (std::vector<std::string>{"names: [a]"}));
  // A blank class list still has a names field, only an empty one, unlike a YAML text without
  // names.
  auto blank = read("\n  \n", "c.txt");
  ASSERT_TRUE(blank && blank->names);
  EXPECT_TRUE(classes_of(*blank->names).empty());
}

TEST(DataYamlFiles, ReadErrorsAndMissingNames) {
  TempDir dir;
  auto missing = read_raw(dir / "nope.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("failed to read {}: No such file or directory (os error 2)", (dir / "nope.yaml").string()));
  std::filesystem::create_directories(dir / "folder.yaml");
  EXPECT_EQ(read_raw(dir / "folder.yaml").error().kind(), DataYamlError::Kind::Read);
  write_bytes(dir / "bad.yaml", "names: [\xFF]\n");
  // Bytes that are not UTF-8 count as a failure to read, not to parse.
  EXPECT_EQ(read_raw(dir / "bad.yaml").error().to_string(),
            fmt::format("failed to read {}: stream did not contain valid UTF-8", (dir / "bad.yaml").string()));
  write_bytes(dir / "none.yaml", "train: a\n");
  // Only parse_data_yaml demands names. The same file passes read_raw, so its split folders can
  // still be used.
  EXPECT_EQ(parse_data_yaml(dir / "none.yaml").error().to_string(),
            (dir / "none.yaml").string() + " has no names field");
  EXPECT_EQ(read_raw(dir / "none.yaml").value().train, (PathField{{"a"}, false}));
}

// A description larger than any real one is refused before it is parsed, and a pipe in its
// place is refused without waiting on it.
TEST(DataYamlFiles, ABoundOnTheSizeAndNoWaitOnAPipe) {
  TempDir dir;
  const std::filesystem::path at = dir / "data.yaml";
  const std::string names = "names: [a]\n";
  // Fills the file with a YAML comment up to an exact size: the names, the # and the final newline
  // leave size - 11 - 2 bytes for the x characters. The text stays valid at every size, so only
  // the limit can refuse it.
  const auto padded = [&](std::size_t size) { return names + "#" + std::string(size - names.size() - 2, 'x') + "\n"; };
  const std::string refused = fmt::format("failed to read {}: {}", at.string(), kDescriptionTooLarge);

  write_bytes(at, padded(kMaxDescriptionBytes));
  auto at_limit = parse_data_yaml(at);
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->size(), 1u);
  write_bytes(at, padded(kMaxDescriptionBytes + 1));
  EXPECT_EQ(read_raw(at).error().to_string(), refused);
  // A gibibyte, sparse: read whole it would take that much memory first.
  std::filesystem::resize_file(at, std::uintmax_t{1} << 30);
  EXPECT_EQ(read_raw(at).error().to_string(), refused);

  std::filesystem::remove(at);
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and none does here. The
  // time limit turns such a wait into a failed test.
  const auto text = test_support::answered_within<std::string>(
      [&] {
        auto r = read_raw(at);
        return r ? std::string("read") : r.error().to_string();
      },
      {at});
  ASSERT_TRUE(text) << "the read waited on the pipe";
  EXPECT_EQ(*text, fmt::format("failed to read {}: it is not a regular file", at.string()));
}

TEST(YamlName, BareOrQuoted) {
  struct Case {
    std::string name;
    std::string written;
  };
  // A name stays bare when it starts with an ASCII letter or underscore, goes on with letters,
  // digits, spaces, dots, hyphens or underscores, does not end in a space and is not a word YAML
  // may read as a boolean or null. Others are quoted, and most control characters and U+FFFF are
  // escaped, while U+0085 is written as it is.
  const Case cases[] = {
      {"person", "person"},
      {"Person_2", "Person_2"},
      {"traffic light", "traffic light"},
      {"x-ray", "x-ray"},
      {"box.large", "box.large"},
      {"_x", "_x"},
      {"2wheeler", "\"2wheeler\""},
      {"end ", "\"end \""},
      {"Yes", "\"Yes\""},
      {"NULL", "\"NULL\""},
      {"Off", "\"Off\""},
      {"y", "\"y\""},
      {"", "\"\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a: b", "\"a: b\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\tb", R"("a\tb")"},
      {"\x01", R"("\u0001")"},
      {"\x7F\xC2\x80\xC2\x85\xEF\xBF\xBF", "\"\\u007f\\u0080\xC2\x85\\uffff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(export_::yaml_name(c.name), c.written) << c.name;
}

TEST(YamlName, WrittenFilesReadBack) {
  // Each of these could change its meaning or break the file if written bare or escaped wrongly,
  // such as 007, a lone tilde or a name with a line feed.
  const std::vector<std::string> names = {
      "person",
      "a \"quoted\" name",
      "back\\slash",
      "key: value",
      "# hash",
      "2wheeler",
      "caf\xC3\xA9 \xE4\xB8\xAD",
      "tab\there",
      "line\nfeed",
      "yes",
      "~",
      "null",
      "007",
      "1.0",
      "-",
      "[list]",
      "{map}",
      "*alias",
      "&anchor",
      "!tag",
      " lead",
      "trail ",
      "\x7F\xEF\xBF\xBE",
      "%percent",
      "@at",
      "`tick`",
      "'single'",
      "a,b",
  };
  std::vector<domain::ClassDef> classes;
  // Ids go up in steps of 3, so the test fails if the writer or the reader replaces ids by
  // positions.
  for (std::size_t i = 0; i < names.size(); ++i)
    classes.push_back({static_cast<domain::ClassId>(i * 3), names[i], "#000000"});
  const std::string text = export_::data_yaml_text({}, classes);
  auto back = read(text);
  ASSERT_TRUE(back) << back.error().to_string() << "\n" << text;
  auto read_classes = classes_of(std::move(*back->names));
  ASSERT_EQ(read_classes.size(), classes.size());
  for (std::size_t i = 0; i < classes.size(); ++i) {
    EXPECT_EQ(read_classes[i].id, classes[i].id);
    EXPECT_EQ(read_classes[i].name, classes[i].name);
  }
}

TEST(ClassInference, FirstFieldsUpTo999) {
  // Lines whose first field is not a number from 0 to 999 are skipped, so 1000 and abc leave 12 as
  // the highest.
  EXPECT_EQ(infer_classes_from_labels::max_class_id("3 0.5 0.5 0.1 0.1\n12 0.2 0.2 0.1 0.1\n1000 0.1\nabc\n"), 12u);
  EXPECT_EQ(infer_classes_from_labels::max_class_id("+7 x\r\n  0009\n"), 9u);
  // The two bytes are a no-break space, which ends the field like an ordinary one.
  EXPECT_EQ(infer_classes_from_labels::max_class_id("5\xC2\xA0rest"), 5u);
  // A plus sign apart from its digits, trailing letters, a minus sign and a number beyond the
  // range all give no class.
  EXPECT_EQ(infer_classes_from_labels::max_class_id("+ 8\n8a\n-1\n4294967296000\n"), std::nullopt);
  // One invalid byte drops the whole text, including the good line before it.
  EXPECT_EQ(infer_classes_from_labels::max_class_id("4\n\xFF\n"), std::nullopt) << "not UTF-8: skipped";
  EXPECT_EQ(infer_classes_from_labels::max_class_id(""), std::nullopt);
}

TEST(DataYamlRead, ANameOverTheLimitRefusesTheFile) {
  // The limit counts bytes and is inclusive: 1024 pass and 1025 are refused. One such name refuses
  // the file, even when the other names are fine.
  const std::string longest(domain::project::kMaxClassNameBytes, 'n');
  const std::string over = longest + "n";
  EXPECT_EQ(names_of("names: [a, " + longest + "]\n"), (std::vector<std::string>{"a", longest}));
  EXPECT_EQ(names_of(longest + "\n", "classes.txt"), (std::vector<std::string>{longest}));
  for (const auto& [text, file] : std::vector<std::pair<std::string, std::string>>{
           {"names: [a, " + over + "]\n", "data.yaml"},
           {"names: {0: a, 7: " + over + "}\n", "data.yaml"},
           {"a\n" + over + "\n", "classes.txt"}}) {
    auto r = read(text, file);
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error().to_string(), "failed to parse YAML in d/" + file + ": class name is longer than 1024 bytes");
  }
}

TEST(ClassInference, ALineTooLongToImportNamesNoClass) {
  const std::size_t most = line_rules::kMaxLineBytes;
  // Pads the id with spaces to the given length. The line ending is added afterwards, because it
  // does not count towards the limit.
  const auto line = [](std::string_view id, std::size_t length, std::string_view end) {
    std::string text(id);
    text.resize(length, ' ');
    return text + std::string(end);
  };
  EXPECT_EQ(infer_classes_from_labels::max_class_id("3\n" + line("7", most, "\n")), 7u);
  EXPECT_EQ(infer_classes_from_labels::max_class_id("3\n" + line("7", most, "\r\n")), 7u);
  EXPECT_EQ(infer_classes_from_labels::max_class_id("3\n" + line("7", most + 1, "\n")), 3u);
  EXPECT_EQ(infer_classes_from_labels::max_class_id("3\n" + line("7", most + 1, "")), 3u);
  // The overlong line is passed over up to its newline, and the next line is read as usual.
  EXPECT_EQ(infer_classes_from_labels::max_class_id(line("7", most + 1, "\n") + "3\n"), 3u);
}

TEST(ClassInference, WalksTextFilesInChunksAsIfWhole) {
  TempDir dir;
  write_bytes(dir / "a.txt", "3 0.5\n");
  write_bytes(dir / "deep" / ".hidden" / "b.txt", "12 x\n");
  write_bytes(dir / "A.TXT", "40\n");
  write_bytes(dir / ".txt", "41\n");
  write_bytes(dir / "c.names", "42\n");
  std::filesystem::create_symlink(dir / "A.TXT", dir / "link.txt");
  // A big file whose lines and a multi-byte space straddle the chunk edges.
  std::string big;
  // The literal is split after \x80 because a hex escape takes in all hex digits that follow, and
  // the 2 would become part of it.
  while (big.size() < 300000)
    big +=
        "1\xE3\x80\x80"
        "2 3\n";
  // The highest id stands on the last line, so the result is right only if the file is read to its
  // end.
  big += "77\n";
  write_bytes(dir / "big" / "x.txt", big);
  EXPECT_EQ(infer_classes_from_labels::max_class_id(big), 77u);
  std::optional<std::uint32_t> max;
  // The maximum is passed by reference and raised by the files found. A folder that does not exist
  // leaves it unset and raises no error.
  infer_classes_from_labels::walk(dir.path(), max);
  EXPECT_EQ(max, 77u);
  std::optional<std::uint32_t> none;
  infer_classes_from_labels::walk(dir / "missing", none);
  EXPECT_EQ(none, std::nullopt);
}

}  // namespace
}  // namespace kestrova::formats::yolo::data_yaml
