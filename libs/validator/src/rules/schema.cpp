/*
 * Checks a project's class definitions and the class ids its annotations point at. One path reads
 * the definitions alone for shared ids, shared names, missing names and gaps in the numbering. The
 * other turns them into a per-id lookup and tests annotations against it. No state is kept between
 * calls; findings are appended in the order the checks run.
 */
#include "kestrova/validator/rules/schema.hpp"

#include <map>
#include <set>

#include "kestrova/platform/utf8.hpp"
#include "shape_pass.hpp"
#include "text.hpp"

namespace kestrova::validator::rules::schema {

using platform::json::Value;

// The key under which two names count as the same: "Car" and " car " both give "car". A blank name
// gives an empty key, which class_list leaves out of its name comparison.
std::string folded_name(std::string_view name) {
  const std::string_view trimmed = platform::utf8::trim(name);
  // Bytes that are not UTF-8 cannot be mapped; they stand for themselves.
  return platform::utf8::is_valid(trimmed) ? platform::utf8::to_lower(trimmed) : std::string(trimmed);
}

PerClass<unsigned char> defined_classes(std::span<const domain::project::ClassDef> classes) {
  PerClass<unsigned char> defined;
  for (const auto& c : classes) defined[c.id] = 1;
  return defined;
}

// Adds at most one finding per annotation. `defined` must cover the project's full class list, or
// valid references would be reported.
void check_class_reference(const domain::annotation::Annotation& annotation, const PerClass<unsigned char>& defined,
                           std::vector<Finding>& out) {
  if (defined.get(annotation.class_id)) return;
  Value evidence = Value::object();
  evidence["classId"] = annotation.class_id;
  out.push_back(Finding::of("schema.unknown_class",
                            "annotation references undefined class " + std::to_string(annotation.class_id))
                    .on_image(annotation.image_id)
                    .on_annotation(annotation.id)
                    .advice("Reassign this annotation to a defined class, or delete it.")
                    .with_evidence(std::move(evidence)));
}

std::vector<Finding> class_references(const ValidationInput& input) {
  std::vector<Finding> out;
  const PerClass<unsigned char> defined = defined_classes(input.classes);
  // Goes through the lists themselves, not input.images, so annotations filed under an id with no
  // image record are checked too.
  for (const auto& [image_id, list] : *input.annotations)
    for (const auto& annotation : list) check_class_reference(annotation, defined, out);
  return out;
}

std::vector<Finding> class_list(std::span<const domain::project::ClassDef> classes) {
  std::vector<Finding> out;

  // The views borrow the names held by `classes`, so the evidence below gets its own copies.
  std::map<domain::ClassId, std::vector<std::string_view>> by_id;
  for (const auto& c : classes) by_id[c.id].push_back(c.name);
  for (const auto& [id, names] : by_id) {
    if (names.size() < 2) continue;
    std::string joined;
    Value listed = Value::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += names[i];
      listed.push_back(std::string(names[i]));
    }
    Value evidence = Value::object();
    evidence["classId"] = id;
    evidence["names"] = std::move(listed);
    out.push_back(Finding::of("schema.duplicate_class", "class id " + std::to_string(id) + " is defined " +
                                                            std::to_string(names.size()) + " times: " + joined)
                      .advice("Give every class its own id; annotations cannot tell the copies apart.")
                      .with_evidence(std::move(evidence)));
  }

  // Ids are kept as a set, so one id repeated under the same name counts once here: 3 "car" and 3
  // "Car" are reported above as a duplicate id, not again as a shared name.
  std::map<std::string, std::set<domain::ClassId>> by_name;
  for (const auto& c : classes) {
    std::string folded = folded_name(c.name);
    if (!folded.empty()) by_name[std::move(folded)].insert(c.id);
  }
  for (const auto& [name, ids] : by_name) {
    if (ids.size() < 2) continue;
    const std::vector<std::uint64_t> id_list(ids.begin(), ids.end());
    Value evidence = Value::object();
    evidence["classIds"] = id_list;
    evidence["name"] = name;
    out.push_back(
        Finding::of("schema.duplicate_class", "classes " + text::joined(id_list, "{", "}") + " are all named \"" +
                                                  name + "\"")
            .advice("Merge them into one class or rename them.")
            .with_evidence(std::move(evidence)));
  }

  // Runs over entries, not distinct ids: two nameless entries with the same id give two findings.
  for (const auto& c : classes) {
    if (!platform::utf8::trim(c.name).empty()) continue;
    Value evidence = Value::object();
    evidence["classId"] = c.id;
    out.push_back(Finding::of("schema.empty_class_name", "class " + std::to_string(c.id) + " has no name")
                      .advice("Name the class so exports and reports are readable.")
                      .with_evidence(std::move(evidence)));
  }

  // The set drops repeats and sorts ascending, which the count below relies on: 0, 0, 1 passes,
  // while 0, 1, 3 stops at 3, where 2 was expected. One finding is enough, as its evidence lists
  // all the ids.
  std::set<domain::ClassId> distinct;
  for (const auto& c : classes) distinct.insert(c.id);
  std::uint64_t expected = 0;
  for (const domain::ClassId id : distinct) {
    if (id != expected) {
      Value evidence = Value::object();
      evidence["classIds"] = std::vector<std::uint64_t>(distinct.begin(), distinct.end());
      out.push_back(Finding::of("schema.noncontiguous_class_ids",
                                "class ids are not 0, 1, 2 \u2026 without gaps")
                        .advice("YOLO labels index classes by position; renumber the classes before exporting.")
                        .with_evidence(std::move(evidence)));
      break;
    }
    ++expected;
  }
  return out;
}

}  // namespace kestrova::validator::rules::schema
