// Packing into archives: priorities, stored files, the part plan, ZIP64 sizes, what the
// archives hold (read back by Python's zipfile) and which earlier files a commit removes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kestrova/export/zip/pack.hpp"
#include "kestrova/export/zip/zip_writer.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Creates missing parent folders and replaces a file that is already there.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Empty controls, for runs that nobody cancels.
platform::work::Controls no_controls() { return {}; }

TEST(ZipRules, PrioritiesCompressionAndSizes) {
  // The folder right below images/ or labels/ decides, whatever its case: 0 for validation, 1 for
  // test, 2 for train, 3 for the rest. A path such as val/a.jpg gets 3 because it does not begin
  // with images/ or labels/. Lower numbers are packed first.
  const std::pair<std::string_view, int> priorities[] = {
      {"images/val/a.jpg", 0}, {"images/Validation/a.jpg", 0}, {"labels/valid/a.txt", 0}, {"images/test/a.jpg", 1},
      {"images/testing/a.jpg", 1}, {"labels/train/x.txt", 2}, {"images/unassigned/a.jpg", 3}, {"val/a.jpg", 3},
      {"data.yaml", 3}};
  for (const auto& [path, p] : priorities) EXPECT_EQ(export_zip::split_priority_from_path(path), p) << path;
  // The last extension counts, in upper or lower case. A name like .png has no extension, as its
  // leading dot starts the stem, and so it is not taken for an image.
  for (std::string_view stored : {"x.JPG", "x.Png", "a/b.jpeg", "c.webp"}) EXPECT_TRUE(export_zip::is_already_compressed(stored));
  for (std::string_view deflated : {"x.jpg.txt", "data.yaml", ".png", "..", "a.tif"})
    EXPECT_FALSE(export_zip::is_already_compressed(deflated)) << deflated;
  EXPECT_FALSE(export_zip::needs_zip64(0xFFFFFFFEULL));
  // In the 32-bit size fields of a ZIP this value means that the real size stands in the ZIP64
  // record, so a file of exactly this size needs ZIP64 too.
  EXPECT_TRUE(export_zip::needs_zip64(0xFFFFFFFFULL));
  const std::uint64_t gb = 1000000000ULL;
  // The count is rounded up: 2.5 parts become 3, and 1.01 become 2. Even a single byte gives 2, so
  // a split is planned with two parts or more.
  EXPECT_EQ(export_zip::part_count(2500000000ULL, gb), 3u);
  EXPECT_EQ(export_zip::part_count(1010000000ULL, gb), 2u);
  EXPECT_EQ(export_zip::part_count(1, gb), 2u);
}

// A small staging folder with four images of 3000 bytes. Three have a label, t2.webp has none, and
// orphan.txt is a label without an image. Several tests count on these numbers.
class Staging : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path staging = dir / ".out.staging-01HZZZZZZZZZZZZZZZZZZZZZZZ";
  void SetUp() override {
    write(staging / "data.yaml", "names: {}\n");
    write(staging / "export-manifest.json", "{}");
    write(staging / ".kestrova-staging", "");
    write(staging / "images/train/t1.jpg", std::string(3000, 't'));
    write(staging / "labels/train/t1.txt", "0 0.5 0.5 0.1 0.1\n");
    write(staging / "images/val/v1.jpg", std::string(3000, 'v'));
    write(staging / "labels/val/v1.txt", "1 0.5 0.5 0.1 0.1\n");
    write(staging / "images/test/s1.png", std::string(3000, 's'));
    write(staging / "labels/test/s1.txt", "");
    write(staging / "labels/train/orphan.txt", "2\n");
    write(staging / "images/train/t2.webp", std::string(3000, 'w'));
  }
  // Runs a Python check of the archive at `path`; it prints what is wrong.
  static int python(const std::string& script) {
    // The shell gets the script in single quotes, so a script may use double quotes but no single
    // ones. A failed assert makes Python exit with a status other than 0, which the callers check.
    const std::string command = "/usr/bin/python3 -c '" + script + "'";
    return std::system(command.c_str());
  }
};

TEST_F(Staging, PlanGroupsImagesWithLabelsValidationFirst) {
  // Two images of 3000 bytes do not fit into 4000, so the plan must have more than one part.
  auto plan = export_zip::plan_parts(staging, dir / "out.zip", 4000);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->root_files.size(), 2u);  // the marker is never packed
  EXPECT_EQ(plan->root_files[0].filename(), "data.yaml");
  ASSERT_GE(plan->parts.size(), 2u);
  // Validation has the lowest priority number, so its image leads the first part, with its label
  // right behind it in the same item.
  const auto& first = plan->parts.front().front();
  EXPECT_EQ(first.files.at(0).filename(), "v1.jpg");
  EXPECT_EQ(first.files.at(1).filename(), "v1.txt");
  std::size_t items = 0;
  for (const auto& part : plan->parts)
    for (const auto& item : part) {
      ++items;
      if (item.files[0].filename() == "orphan.txt") {
        // A label without an image still gets its priority from its folder, here labels/train.
        EXPECT_EQ(item.split_priority, 2);
      }
      if (item.files[0].filename() == "t2.webp") {
        EXPECT_EQ(item.files.size(), 1u);
      }
    }
  // Four images, with their labels where they have one, and the orphan label as an item of its
  // own.
  EXPECT_EQ(items, 5u);
  // Part numbers start at 1, so the last path carries the number of parts.
  EXPECT_EQ(plan->final_paths.back(), export_zip::part_archive_path(dir / "out.zip", plan->parts.size()));
}

TEST_F(Staging, ArchivesReadBackWithTheirEntryOptions) {
  auto parts = export_zip::write_zip(staging, dir / "out.zip", std::nullopt, no_controls());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_TRUE(export_zip::is_earlier_export_archive(parts->front()));
  // Checks the archive with a reader that is not ours. testzip() compares the checksums and
  // returns None when all match. The high 16 bits of external_attr hold the Unix mode, here a
  // plain file with 0644. Compression type 0 is stored and 8 is deflated, and the date is the
  // earliest one a ZIP entry can carry.
  const std::string script =
      "import zipfile,sys\n"
      "z=zipfile.ZipFile(\"" + parts->front().string() + "\")\n"
      "assert z.testzip() is None\n"
      "names=[i.filename for i in z.infolist()]\n"
      "assert names[:2]==[\"data.yaml\",\"export-manifest.json\"], names\n"
      "assert \".kestrova-staging\" not in names\n"
      "assert names[2:4]==[\"images/val/v1.jpg\",\"labels/val/v1.txt\"], names\n"
      "for i in z.infolist():\n"
      "  assert i.date_time==(1980,1,1,0,0,0), i.date_time\n"
      "  assert i.external_attr>>16==0o100644, oct(i.external_attr>>16)\n"
      "  stored=i.filename.endswith((\".jpg\",\".png\",\".webp\"))\n"
      "  assert i.compress_type==(0 if stored else 8), (i.filename,i.compress_type)\n"
      "assert z.read(\"images/train/t1.jpg\")==b\"t\"*3000\n";
  EXPECT_EQ(python(script), 0);
}

TEST_F(Staging, ASingleArchiveRemovesOnlyEarlierExportParts) {
  const fs::path out = dir / "out.zip";
  // An earlier split export of three parts, with a user's own file in the place of part 3.
  ASSERT_TRUE(export_zip::write_zip(staging, dir / "old1.zip", std::nullopt, no_controls()));
  // Copies of a real export archive, so that the commit recognises them as earlier parts by their
  // content and not merely by their names.
  fs::copy_file(dir / "old1.zip", dir / "out-part1.zip");
  fs::copy_file(dir / "old1.zip", dir / "out-part2.zip");
  write(dir / "out-part3.zip", "my own notes");
  fs::copy_file(dir / "old1.zip", dir / "out-part4.zip");
  ASSERT_TRUE(export_zip::write_zip(staging, out, std::nullopt, no_controls()));
  EXPECT_FALSE(fs::exists(dir / "out-part1.zip"));
  EXPECT_FALSE(fs::exists(dir / "out-part2.zip"));
  EXPECT_TRUE(fs::exists(dir / "out-part3.zip"));
  EXPECT_TRUE(fs::exists(dir / "out-part4.zip"));  // the walk stopped at a file that is not ours
  EXPECT_FALSE(export_zip::is_earlier_export_archive(dir / "out-part3.zip"));
}

// A split export over an earlier one has to clear both forms of it: the single out.zip and the
// parts numbered beyond the new ones.
TEST_F(Staging, ASplitArchiveLeavesNoPartOfTheEarlierExport) {
  const fs::path out = dir / "out.zip";
  ASSERT_TRUE(export_zip::write_zip(staging, dir / "old.zip", std::nullopt, no_controls()));
  // Six parts are more than the five items of the staging folder can fill, so the part after the
  // last new one did exist before the export.
  for (int n = 1; n <= 6; ++n) fs::copy_file(dir / "old.zip", export_zip::part_archive_path(out, n));
  fs::copy_file(dir / "old.zip", out);
  write(dir / "photos.zip", "a user's own archive");
  auto parts = export_zip::write_zip(staging, out, 4000, no_controls());
  ASSERT_TRUE(parts);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(export_zip::part_archive_path(out, parts->size() + 1)));
  EXPECT_TRUE(fs::exists(dir / "photos.zip"));
  for (const auto& p : *parts) {
    // data.yaml and the manifest stand at the front of each part, so a part can be understood
    // without the others.
    const std::string script = "import zipfile\nz=zipfile.ZipFile(\"" + p.string() +
                               "\")\nassert z.testzip() is None\nn=z.namelist()\nassert n[:2]==[\"data.yaml\",\"export-manifest.json\"],n\n";
    EXPECT_EQ(python(script), 0) << p;
  }
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_FALSE(e.path().string().ends_with(".partial"));
}

TEST_F(Staging, CancellingBetweenEntriesLeavesTheEarlierArchive) {
  const fs::path out = dir / "out.zip";
  write(out, "earlier");
  int calls = 0;
  // Says yes from the fourth question on. The staging folder holds ten files to pack, so the
  // cancel arrives while entries are still to be written.
  const platform::work::Controls controls{[&] { return ++calls > 3; }, {}};
  auto parts = export_zip::write_zip(staging, out, std::nullopt, controls);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().code, "export.cancelled");
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The new archive grows under its partial name and takes the place of out.zip only at the end,
  // so a cancelled run leaves the old bytes as they were.
  EXPECT_EQ(text, "earlier");
  EXPECT_FALSE(fs::exists(export_zip::partial_path(out)));
}

// Names that sort differently as whole texts than by components (" " and "-" come before "/"):
// the entries follow the components, and every image still finds its label.
TEST(ZipOrder, EntriesFollowPathComponentsWithLabelsBesideImages) {
  TempDir dir;
  const fs::path staging = dir / "out";
  write(staging / "data.yaml", "names: {}\n");
  write(staging / "export-manifest.json", "{}");
  for (std::string_view stem : {"a.jpg", "a-b.jpg", "a b.jpg", "a/b.jpg"}) {
    write(staging / "images/train" / stem, "image");
    fs::path label = staging / "labels/train" / stem;
    // Swaps the last extension and adds the dot itself: a/b.jpg gives a/b.txt.
    label.replace_extension("txt");
    write(label, "0 0.5 0.5 0.1 0.1\n");
  }
  write(staging / "labels/train/a-c.txt", "orphan\n");
  // By components the folder "a" comes before "a b.jpg", "a-b.jpg" and "a.jpg". Compared as whole
  // texts, a/b.jpg would come last, because "/" sorts after the space, "-" and ".". The orphan
  // a-c.txt follows all the images, although its name alone would put it before a.jpg.
  const std::vector<std::string> expected = {
      "data.yaml", "export-manifest.json", "images/train/a/b.jpg", "labels/train/a/b.txt", "images/train/a b.jpg",
      "labels/train/a b.txt", "images/train/a-b.jpg", "labels/train/a-b.txt", "images/train/a.jpg",
      "labels/train/a.txt", "labels/train/a-c.txt"};
  auto plan = export_zip::plan_parts(staging, dir / "out.zip", std::nullopt);
  ASSERT_TRUE(plan);
  std::vector<std::string> planned;
  for (const fs::path& f : plan->root_files) planned.push_back(export_zip::entry_name(staging, f));
  // Without a size limit there is one part, so part 0 holds all the items.
  for (const auto& item : plan->parts.at(0))
    for (const fs::path& f : item.files) planned.push_back(export_zip::entry_name(staging, f));
  EXPECT_EQ(planned, expected);
  auto parts = export_zip::write_zip(staging, dir / "out.zip", std::nullopt, no_controls());
  ASSERT_TRUE(parts);
  std::string names;
  // Builds the inside of a Python list. The comma after the last name is allowed there.
  for (const std::string& n : expected) names += "\"" + n + "\",";
  const std::string script = "import zipfile\nz=zipfile.ZipFile(\"" + parts->front().string() +
                             "\")\nassert z.testzip() is None\nn=z.namelist()\nassert n==[" + names + "],n\n";
  EXPECT_EQ(std::system(("/usr/bin/python3 -c '" + script + "'").c_str()), 0);
}

// A read may come back short before the end (a network file system, a pipe here): the entry
// still holds every byte its metadata promised.
TEST_F(Staging, AShortReadBeforeTheEndReadsOn) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::string first(3000, 'a'), second(5000, 'b');
  // 3000 bytes fit into the pipe's buffer, so this write returns although nobody is reading yet.
  ASSERT_EQ(::write(pipe_fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::thread feeder([&] {
    // The rest only once the first part was read, so that the first read is short.
    for (int waiting = 0; waiting < 5000; ++waiting) {
      int queued = 0;
      // FIONREAD gives the number of bytes still unread in the pipe. Zero means that the writer
      // has taken the first 3000. The loop gives up after 5000 rounds of about a millisecond, so
      // the thread cannot wait forever.
      if (::ioctl(pipe_fds[1], FIONREAD, &queued) == 0 && queued == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)!::write(pipe_fds[1], second.data(), second.size());
    ::close(pipe_fds[1]);
  });
  const fs::path archive = dir / "short.zip";
  const int out = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  {
    export_zip::ZipWriter writer(out);
    // The promised size is 8000 bytes, but the first read can return 3000 at most. Taking that
    // short read for the end would lose the 5000 bytes of the second part.
    ASSERT_TRUE(writer.add("labels/a.txt", true, pipe_fds[0], first.size() + second.size(), true));
    ASSERT_TRUE(writer.finish());
  }
  // The thread uses second and the pipe's ends by reference, so it must be done before they go
  // away.
  feeder.join();
  ::close(pipe_fds[0]);
  ::close(out);
  const std::string script =
      "import zipfile\n"
      "z=zipfile.ZipFile(\"" + archive.string() + "\")\n"
      "assert z.testzip() is None\n"
      "data=z.read(\"labels/a.txt\")\n"
      "assert data==b\"a\"*3000+b\"b\"*5000, len(data)\n";
  EXPECT_EQ(python(script), 0);
}

TEST(ArchiveRecogniser, RefusesWhatIsNotOurs) {
  TempDir dir;
  // Starts with the signature of a ZIP's end record, but no valid record follows, so the signature
  // alone is not enough.
  write(dir / "text.zip", "PK\x05\x06 not really");
  EXPECT_FALSE(export_zip::is_earlier_export_archive(dir / "text.zip"));
  EXPECT_FALSE(export_zip::is_earlier_export_archive(dir / "missing.zip"));
  fs::create_directories(dir / "folder.zip");
  EXPECT_FALSE(export_zip::is_earlier_export_archive(dir / "folder.zip"));
  // Makes an ordinary ZIP with Python whose one entry is export-manifest.json. It is accepted
  // below, so the recogniser goes by that entry and not by who wrote the archive.
  ASSERT_EQ(std::system(("cd " + dir.path().string() + " && echo x > export-manifest.json && /usr/bin/python3 -c "
                         "'import zipfile; z=zipfile.ZipFile(\"ours.zip\",\"w\"); z.write(\"export-manifest.json\"); z.close()'")
                            .c_str()),
            0);
  EXPECT_TRUE(export_zip::is_earlier_export_archive(dir / "ours.zip"));
  // The link leads to an archive that was just accepted, so it is refused for being a link.
  fs::create_symlink(dir / "ours.zip", dir / "link.zip");
  EXPECT_FALSE(export_zip::is_earlier_export_archive(dir / "link.zip"));
}

}  // namespace
}  // namespace kestrova
