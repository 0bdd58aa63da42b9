#!/usr/bin/env python3
"""The layering check on small trees made for each case."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_includes  # noqa: E402

ORDER = ["platform", "domain", "image-engine", "store"]

# A tree in order: each library includes and links only those below it.
BASE = {
    "libs/platform/CMakeLists.txt": "kestrova_library(platform DEPS fmt::fmt)\nadd_library(kestrova_testing INTERFACE)\n",
    "libs/platform/include/kestrova/platform/json.hpp": "#pragma once\n",
    "libs/platform/testing/include/kestrova/testing/temp_dir.hpp": "#pragma once\n",
    "libs/domain/CMakeLists.txt": "kestrova_library(domain DEPS kestrova::platform)\n",
    "libs/domain/include/kestrova/domain/ids.hpp": '#pragma once\n#include "kestrova/platform/json.hpp"\n',
    "libs/image-engine/CMakeLists.txt": "kestrova_library(image-engine\n  DEPS kestrova::domain kestrova::platform)\n",
    "libs/image-engine/include/kestrova/image_engine/decode.hpp": "#pragma once\n#include <kestrova/domain/ids.hpp>\n",
    "libs/image-engine/tests/decode_test.cpp": '#include "kestrova/image_engine/decode.hpp"\n#include "kestrova/testing/temp_dir.hpp"\n',
    "libs/store/CMakeLists.txt": "kestrova_library(store DEPS kestrova::image_engine PRIVATE_DEPS kestrova_options)\n",
    "libs/store/src/files.cpp": '// #include "kestrova/later/x.hpp" in a comment is no include\n#include "kestrova/image_engine/decode.hpp"\n',
}


def run(extra):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for rel, text in {**BASE, **extra}.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        return check_includes.check(root, ORDER)


class LayeringCheck(unittest.TestCase):
    def test_a_tree_in_order_passes(self):
        self.assertEqual(run({}), ([], []))

    def test_references_against_the_order_name_file_and_line(self):
        cases = [
            ({"libs/domain/src/ids.cpp": '#include <vector>\n\n#include "kestrova/image_engine/decode.hpp"\n'},
             "libs/domain/src/ids.cpp:3: domain includes image-engine, which comes after it in the order"),
            ({"libs/platform/tests/json_test.cpp": '  #  include <kestrova/store/files.hpp>\n',
              "libs/store/include/kestrova/store/files.hpp": "#pragma once\n"},
             "libs/platform/tests/json_test.cpp:1: platform includes store, which comes after it in the order"),
            ({"libs/domain/CMakeLists.txt": "kestrova_library(domain\n  DEPS kestrova::platform\n  TEST_DEPS kestrova::store)\n"},
             "libs/domain/CMakeLists.txt:3: domain links store, which comes after it in the order"),
        ]
        for extra, expected in cases:
            faults, _ = run(extra)
            self.assertIn(expected, faults)

    def test_a_circle_is_named_with_each_reference_that_closes_it(self):
        # Neither library is placed yet: only the circle can be found.
        faults, notes = run({
            "libs/editing/CMakeLists.txt": "kestrova_library(editing DEPS kestrova::store)\n",
            "libs/editing/include/kestrova/editing/undo.hpp": '#include "kestrova/export/zip.hpp"\n',
            "libs/export/CMakeLists.txt": "kestrova_library(export DEPS kestrova::store)\n",
            "libs/export/src/zip.cpp": '#include "kestrova/editing/undo.hpp"\n',
            "libs/export/include/kestrova/export/zip.hpp": "#pragma once\n",
        })
        self.assertEqual(faults, [
            "circle between libraries: editing, export",
            "  libs/editing/include/kestrova/editing/undo.hpp:1: editing includes export",
            "  libs/export/src/zip.cpp:1: export includes editing",
        ])
        self.assertEqual(len(notes), 2)

    def test_a_library_not_yet_in_the_order_only_gets_a_note(self):
        faults, notes = run({
            "libs/sync/CMakeLists.txt": "kestrova_library(sync DEPS kestrova::store)\nadd_library(kestrova_sync_testing INTERFACE)\n",
            "libs/sync/src/push.cpp": '#include "kestrova/store/files.hpp"\n',
            "libs/store/include/kestrova/store/files.hpp": "#pragma once\n",
        })
        self.assertEqual(faults, [])
        self.assertEqual(notes, ["libs/sync is not in the library order; only circles are checked for it"])


if __name__ == "__main__":
    unittest.main()
