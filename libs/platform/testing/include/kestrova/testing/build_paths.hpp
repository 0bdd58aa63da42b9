#pragma once
// Where a test or benchmark program finds the checkout, the shared data beside it and the
// build's helper programs. The values are compiled into one generated file per program
// (kestrova_build_paths in cmake/), so that no other object's compile line names the checkout's
// place and a compiler cache can serve them to any clone.

namespace kestrova::test_support {

const char* source_dir();          // the checkout
const char* shared_dir();          // ../shared beside it
const char* test_share_program();  // kestrova-test-share, or "" where it was not built
const char* standin_models_dir();  // the stand-in segmentation models, or "" where not made

}  // namespace kestrova::test_support
