#pragma once
// Class references of annotations and the class list itself.

#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::rules::schema {

// Annotations naming a class the list does not define.
std::vector<Finding> class_references(const ValidationInput& input);

// Shared ids, shared folded names, empty names, gaps in the ids.
std::vector<Finding> class_list(std::span<const domain::project::ClassDef> classes);

// A class name without surrounding white space, in lower case.
std::string folded_name(std::string_view name);

}  // namespace kestrova::validator::rules::schema
