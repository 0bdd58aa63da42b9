#pragma once
// Internal: reading and writing of every type with a JSON form. The record, enumeration,
// variant and codec declarations are in json_record.hpp.

#include "kestrova/platform/json_decode.hpp"
#include "kestrova/platform/json_encode.hpp"
